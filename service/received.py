"""What the service received, kept in memory so tests can check what a client sent.

Nothing here is ever written out or logged: the records hold passwords.
"""

from __future__ import annotations

import collections
import dataclasses
import threading
from typing import Any, Iterator

from .envelope import parse_object

DEFAULT_MAX_BYTES = 4 * 1024 * 1024
# Rough interpreter cost of a record and of a header pair beyond their text.
_RECORD_OVERHEAD = 256
_HEADER_OVERHEAD = 128


@dataclasses.dataclass(frozen=True)
class ReceivedRequest:
    headers: list[tuple[str, str]]  # in the order received, repeats kept
    raw_body: bytes
    mode_seen: int  # 2 or 3 for an {"a", "b"} envelope (by the form of "b"), else 1
    api: str | None
    # The JSON the request object was decoded from (in mode 1 the body itself), kept
    # rather than the object so that a record's size is plain and nothing is held twice.
    request_text: bytes | None = None

    @property
    def request(self) -> dict[str, Any] | None:
        """The decoded request object, a fresh copy; None if it did not decode."""
        return None if self.request_text is None else parse_object(self.request_text)

    @property
    def size(self) -> int:
        """About how many bytes the record holds."""
        text = self.request_text
        extra = len(text) if text is not None and text is not self.raw_body else 0
        return (_RECORD_OVERHEAD + len(self.raw_body) + extra
                + sum(_HEADER_OVERHEAD + len(name) + len(value) for name, value in self.headers))

    def header(self, name: str) -> str | None:
        """The first value of a header, by case-insensitive name."""
        wanted = name.lower()
        return next((value for key, value in self.headers if key.lower() == wanted), None)


class ReceivedLog:
    """The newest records within max_bytes in all, safe to read while request threads append.

    The newest record is kept whatever its size, so the last request can always be checked.
    """

    def __init__(self, max_bytes: int = DEFAULT_MAX_BYTES) -> None:
        self._lock = threading.Lock()
        self._max_bytes = max_bytes
        self._bytes = 0
        self._records: collections.deque[ReceivedRequest] = collections.deque()

    def append(self, record: ReceivedRequest) -> None:
        size = record.size
        with self._lock:
            self._records.append(record)
            self._bytes += size
            while self._bytes > self._max_bytes and len(self._records) > 1:
                self._bytes -= self._records.popleft().size

    def snapshot(self) -> list[ReceivedRequest]:
        with self._lock:
            return list(self._records)

    def clear(self) -> None:
        with self._lock:
            self._records.clear()
            self._bytes = 0

    def __len__(self) -> int:
        with self._lock:
            return len(self._records)

    def __getitem__(self, index):
        return self.snapshot()[index]

    def __iter__(self) -> Iterator[ReceivedRequest]:
        return iter(self.snapshot())
