"""Settings of the development service: a frozen record loaded from JSON.

Every value is checked when the record is built, so a typo in the settings file
fails at start-up instead of in the middle of a request.
"""

from __future__ import annotations

import dataclasses
import json
import re
from pathlib import Path
from typing import Any

PACKAGE_DIR = Path(__file__).resolve().parent
DEFAULT_SETTINGS_FILE = PACKAGE_DIR / "settings.json"

_DOTTED_VERSION = re.compile(r"[0-9]+(\.[0-9]+)*")
_HEX_TEXT = re.compile(r"[0-9a-fA-F]+")


@dataclasses.dataclass(frozen=True)
class Settings:
    host: str = "127.0.0.1"
    port: int = 8787
    app_id: str = "10003"
    mode: int = 3
    aes_iv: str = "KeltraIV-2026-01"
    shared_key: str = "KeltraShared-Key-2026"
    private_key_path: str = "keys/dev_private.pem"
    super_password: str = ""
    session_ttl_seconds: int = 1800
    database: str | None = None
    announcement: str = "欢迎使用Keltra演示服务。"
    latest_version: str = "1.2.0"
    version_notes: str = "修复登录状态偶尔丢失的问题，提升连接稳定性。"
    # Pairs of (version, notes), newest first; empty means "just the latest".
    version_history: tuple[tuple[str, str], ...] = ()
    download_url: str = "https://example.invalid/keltra/app-1.2.0.zip"
    download_sha256: str = "559d8460bf8ad21feb85edbc9fcfc0400fb77e4e86112eb6f769e8da733fa70c"
    # HTTPS when both are set: the PEM certificate (chain) and its private key.
    tls_cert: str | None = None
    tls_key: str | None = None
    # Answer every request with "Connection: close" and close, instead of keeping alive.
    close_connections: bool = False

    def __post_init__(self) -> None:
        for field in dataclasses.fields(self):
            if field.name not in ("port", "mode", "session_ttl_seconds", "database",
                                  "version_history", "tls_cert", "tls_key",
                                  "close_connections"):
                _require_str(field.name, getattr(self, field.name))
        _require_int("port", self.port, 0, 65535)
        _require_int("mode", self.mode, 1, 3)
        _require_int("session_ttl_seconds", self.session_ttl_seconds, 1, 10**9)
        if self.database is not None:
            _require_str("database", self.database)
            if not self.database:
                raise ValueError("database must be a path or null")
        for name in ("tls_cert", "tls_key"):
            value = getattr(self, name)
            if value is not None and (not isinstance(value, str) or not value):
                raise ValueError(f"{name} must be a path or null")
        if (self.tls_cert is None) != (self.tls_key is None):
            raise ValueError("tls_cert and tls_key go together: set both or neither")
        if not isinstance(self.close_connections, bool):
            raise ValueError("close_connections must be true or false")
        if not self.host:
            raise ValueError("host must not be empty")
        if not self.app_id:
            raise ValueError("app_id must not be empty")
        if len(self.aes_iv) != 16 or not self.aes_iv.isascii():
            raise ValueError("aes_iv must be 16 ASCII characters")
        fitted = len(self.shared_key.encode("utf-8")) if len(self.shared_key) >= 24 else 24
        if fitted not in (24, 32):
            raise ValueError("shared_key of 24 characters or more must be 24 or 32 UTF-8 bytes")
        if not _DOTTED_VERSION.fullmatch(self.latest_version):
            raise ValueError("latest_version must be dotted integers, e.g. 1.2.0")
        if not _HEX_TEXT.fullmatch(self.download_sha256):
            raise ValueError("download_sha256 must be hexadecimal text")
        object.__setattr__(self, "version_history", _history_pairs(self.version_history))

    @property
    def private_key_file(self) -> Path:
        """The private key path, relative paths taken from the package folder."""
        path = Path(self.private_key_path)
        return path if path.is_absolute() else PACKAGE_DIR / path

    @property
    def scheme(self) -> str:
        return "https" if self.tls_cert is not None else "http"

    def history(self) -> list[dict[str, str]]:
        """The version history as reply objects (the latest alone when none is set)."""
        pairs = self.version_history or ((self.latest_version, self.version_notes),)
        return [{"Version": version, "Notes": notes} for version, notes in pairs]


def load_settings(path: str | Path | None = None, **overrides: Any) -> Settings:
    """Read a settings file (the package's settings.json by default), then apply overrides.

    Keys missing from the file take the Settings defaults; an unknown key is an error.
    """
    settings_file = Path(path) if path is not None else DEFAULT_SETTINGS_FILE
    with open(settings_file, encoding="utf-8") as stream:
        values = json.load(stream)
    if not isinstance(values, dict):
        raise ValueError(f"{settings_file.name}: the settings must be a JSON object")
    known = {field.name for field in dataclasses.fields(Settings)}
    unknown = sorted((set(values) | set(overrides)) - known)
    if unknown:
        raise ValueError(f"unknown settings: {', '.join(unknown)}")
    values.update(overrides)
    return Settings(**values)


def _require_str(name: str, value: Any) -> None:
    if not isinstance(value, str):
        raise ValueError(f"{name} must be text")


def _require_int(name: str, value: Any, low: int, high: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{name} must be an integer from {low} to {high}")


def _history_pairs(history: Any) -> tuple[tuple[str, str], ...]:
    """Accept [{"Version": ..., "Notes": ...}, ...] (as in JSON) or (version, notes) pairs."""
    if not isinstance(history, (list, tuple)):
        raise ValueError("version_history must be a list")
    pairs = []
    for entry in history:
        if isinstance(entry, dict):
            if set(entry) != {"Version", "Notes"}:
                raise ValueError('version_history entries need exactly "Version" and "Notes"')
            entry = (entry["Version"], entry["Notes"])
        if not (isinstance(entry, (list, tuple)) and len(entry) == 2
                and all(isinstance(item, str) for item in entry)):
            raise ValueError("version_history entries must be a version text and notes text")
        pairs.append((entry[0], entry[1]))
    return tuple(pairs)
