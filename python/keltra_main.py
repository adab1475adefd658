"""Runs Keltra as the main program.

The module's start-up sees ``__name__ == "__main__"``: it starts a session from
its example configuration ``app_config`` and prints the heartbeat's pair as one
line. An ordinary ``import Keltra`` never does this.
"""

import importlib.util


def main() -> int:
    spec = importlib.util.find_spec("Keltra")
    if spec is None or spec.loader is None:
        raise SystemExit("keltra-main: the Keltra module is not installed")
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    spec.loader.exec_module(module)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
