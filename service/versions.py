"""Dotted-integer version comparison for the update check."""

from __future__ import annotations

import re
from typing import Any

_DOTTED = re.compile(r"[0-9]+(?:\.[0-9]+)*")


def parse_version(text: Any) -> tuple[int, ...] | None:
    """(1, 2, 0) for "1.2.0"; None for anything that is not dotted integers."""
    # The length bound keeps int() clear of its digit limit on hostile input.
    if not isinstance(text, str) or len(text) > 64 or not _DOTTED.fullmatch(text):
        return None
    return tuple(int(part) for part in text.split("."))


def needs_update(client_version: Any, latest_version: str) -> bool:
    """True when the client's version is older than the latest.

    Missing parts count as zero ("1.2" is "1.2.0"); a version that cannot be read
    needs the update, since nothing says it is current.
    """
    if client_version == latest_version:
        return False
    client, latest = parse_version(client_version), parse_version(latest_version)
    if client is None or latest is None:
        return True
    width = max(len(client), len(latest))
    return client + (0,) * (width - len(client)) < latest + (0,) * (width - len(latest))
