"""Accounts (SQLite: a file, or memory when no path is given) and sessions (memory)."""

from __future__ import annotations

import collections
import dataclasses
import secrets
import sqlite3
import threading
import time
from typing import Callable

from . import passwords
from .crypto import random_key_text

Clock = Callable[[], float]


@dataclasses.dataclass(frozen=True)
class Contact:
    qq: str = ""
    email: str = ""
    phone: str = ""


class AccountStore:
    """User accounts; one connection shared by the request threads behind a lock.

    Hashing runs outside the lock so slow scrypt work does not serialise requests.
    """

    _SCHEMA = """
        CREATE TABLE IF NOT EXISTS accounts (
            name TEXT PRIMARY KEY,
            salt BLOB NOT NULL,
            password_hash BLOB NOT NULL,
            qq TEXT NOT NULL DEFAULT '',
            email TEXT NOT NULL DEFAULT '',
            phone TEXT NOT NULL DEFAULT '',
            created INTEGER NOT NULL
        )"""

    def __init__(self, database: str | None = None) -> None:
        self._lock = threading.Lock()
        self._db = sqlite3.connect(database or ":memory:", check_same_thread=False,
                                   isolation_level=None)
        self._db.execute(self._SCHEMA)

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def exists(self, name: str) -> bool:
        return self._record(name) is not None

    def create(self, name: str, password: str, contact: Contact) -> bool:
        """Add an account; False when the name is taken."""
        if self.exists(name):
            return False
        salt, password_hash = passwords.new_password_record(password)
        try:
            with self._lock:
                self._db.execute(
                    "INSERT INTO accounts (name, salt, password_hash, qq, email, phone, created)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?)",
                    (name, salt, password_hash, contact.qq, contact.email, contact.phone,
                     int(time.time())))
        except sqlite3.IntegrityError:
            return False  # registered by a concurrent request meanwhile
        return True

    def verify(self, name: str, password: str) -> bool:
        record = self._record(name)
        if record is None:
            passwords.burn_password_check(password)
            return False
        return passwords.password_matches(password, *record)

    def change_password(self, name: str, old_password: str, new_password: str) -> bool:
        """Replace the password when the old one matches; False otherwise."""
        record = self._record(name)
        if record is None:
            passwords.burn_password_check(old_password)
            return False
        if not passwords.password_matches(old_password, *record):
            return False
        salt, password_hash = passwords.new_password_record(new_password)
        with self._lock:
            # Only if nobody changed it in between, so the old password really was current.
            changed = self._db.execute(
                "UPDATE accounts SET salt = ?, password_hash = ?"
                " WHERE name = ? AND password_hash = ?",
                (salt, password_hash, name, record[1])).rowcount
        return changed == 1

    def _record(self, name: str) -> tuple[bytes, bytes] | None:
        with self._lock:
            row = self._db.execute("SELECT salt, password_hash FROM accounts WHERE name = ?",
                                   (name,)).fetchone()
        return None if row is None else (bytes(row[0]), bytes(row[1]))


@dataclasses.dataclass
class Session:
    token: str
    key: str
    user: str | None = None
    last_seen: float = 0.0


class SessionStore:
    """Live sessions, each expiring ttl seconds after its last use.

    The number of sessions is capped so a flood of GetToken cannot exhaust memory. When
    full, sessions that no request has used yet go first, oldest first, and only then the
    least recently used: a session in use outlives any number of new ones.
    """

    def __init__(self, ttl_seconds: float, clock: Clock = time.monotonic,
                 max_sessions: int = 10_000) -> None:
        if max_sessions < 1:
            raise ValueError("max_sessions must be at least 1")
        self._ttl = ttl_seconds
        self._clock = clock
        self._max = max_sessions
        self._lock = threading.Lock()
        # Each ordered by last use (for the unused, by creation), oldest first.
        self._unused: collections.OrderedDict[str, Session] = collections.OrderedDict()
        self._used: collections.OrderedDict[str, Session] = collections.OrderedDict()

    def create(self) -> Session:
        with self._lock:
            now = self._clock()
            self._drop_expired(self._unused, now)
            self._drop_expired(self._used, now)
            while len(self._unused) + len(self._used) >= self._max:
                (self._unused or self._used).popitem(last=False)
            session = Session(token=secrets.token_hex(16), key=random_key_text(), last_seen=now)
            self._unused[session.token] = session
            return session

    def touch(self, token: str) -> Session | None:
        """The live session of a token, its expiry renewed; None if unknown or expired."""
        with self._lock:
            now = self._clock()
            session = self._live(token, now)
            if session is not None:
                session.last_seen = now
                self._unused.pop(token, None)
                self._used.pop(token, None)
                self._used[token] = session
            return session

    def peek(self, token: str) -> Session | None:
        """The live session of a token, without renewing it."""
        with self._lock:
            return self._live(token, self._clock())

    def set_user(self, session: Session, user: str | None) -> None:
        with self._lock:
            session.user = user

    def user_of(self, session: Session) -> str | None:
        with self._lock:
            return session.user

    def expires_in(self, session: Session) -> int:
        with self._lock:
            return max(0, int(session.last_seen + self._ttl - self._clock()))

    def _live(self, token: str, now: float) -> Session | None:
        if not token:
            return None
        for group in (self._used, self._unused):
            session = group.get(token)
            if session is not None:
                if now - session.last_seen >= self._ttl:
                    del group[token]
                    return None
                return session
        return None

    def _drop_expired(self, group: collections.OrderedDict[str, Session], now: float) -> None:
        # Ordered by last use, so the expired ones are all at the front.
        while group:
            oldest = next(iter(group.values()))
            if now - oldest.last_seen < self._ttl:
                break
            group.popitem(last=False)
