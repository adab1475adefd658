"""Development back-end of Keltra: the demo, the tests and the benchmarks talk to it."""

from .server import RunningService, start_service
from .settings import Settings, load_settings

__all__ = ["RunningService", "Settings", "load_settings", "start_service"]
