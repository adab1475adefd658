"""What the service received, kept in memory so tests can check what a client sent.

Nothing here is ever written out or logged: the records hold passwords.
"""

from __future__ import annotations

import collections
import dataclasses
import threading
from typing import Any, Iterator


@dataclasses.dataclass(frozen=True)
class ReceivedRequest:
    headers: list[tuple[str, str]]  # in the order received, repeats kept
    raw_body: bytes
    mode_seen: int  # 2 or 3 for an {"a", "b"} envelope (by the form of "b"), else 1
    request: dict[str, Any] | None  # the decoded request object; None if it did not decode
    api: str | None

    def header(self, name: str) -> str | None:
        """The first value of a header, by case-insensitive name."""
        wanted = name.lower()
        return next((value for key, value in self.headers if key.lower() == wanted), None)


class ReceivedLog:
    """The last `capacity` records, safe to read while request threads append."""

    def __init__(self, capacity: int = 1000) -> None:
        self._lock = threading.Lock()
        self._records: collections.deque[ReceivedRequest] = collections.deque(maxlen=capacity)

    def append(self, record: ReceivedRequest) -> None:
        with self._lock:
            self._records.append(record)

    def snapshot(self) -> list[ReceivedRequest]:
        with self._lock:
            return list(self._records)

    def clear(self) -> None:
        with self._lock:
            self._records.clear()

    def __len__(self) -> int:
        with self._lock:
            return len(self._records)

    def __getitem__(self, index):
        return self.snapshot()[index]

    def __iter__(self) -> Iterator[ReceivedRequest]:
        return iter(self.snapshot())
