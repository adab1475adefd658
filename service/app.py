"""Request handling without HTTP: path, headers and body in; status, body and type out."""

from __future__ import annotations

import logging
import time
import traceback
import urllib.parse
from typing import Any, Callable, Mapping

from . import replies
from .crypto import PrivateKey
from .envelope import Codec, Opened, parse_object, shape_of, to_json
from .handlers import Operations
from .received import ReceivedLog, ReceivedRequest
from .replies import Refusal, refuse
from .settings import Settings
from .store import AccountStore, SessionStore

API_PATH = "/Api"
JSON_TYPE = "application/json; charset=utf-8"

Response = tuple[int, bytes, str]
log = logging.getLogger("service")


def routing_error(status: int, message: str) -> Response:
    return status, to_json({"Status": 0, "Msg": message}), JSON_TYPE


NOT_FOUND: Response = routing_error(404, "未找到")


class Service:
    def __init__(self, settings: Settings, *, clock: Callable[[], float] = time.monotonic,
                 wall_clock: Callable[[], float] = time.time) -> None:
        self.settings = settings
        self.received = ReceivedLog()
        private_key = PrivateKey.load(settings.private_key_file) if settings.mode == 3 else None
        self._codec = Codec(settings, private_key)
        self.accounts = AccountStore(settings.database)
        self.sessions = SessionStore(settings.session_ttl_seconds, clock)
        self._operations = Operations(settings, self.accounts, self.sessions, wall_clock)

    def close(self) -> None:
        self.accounts.close()

    def handle(self, path_with_query: str, headers: Mapping[str, str], body: bytes) -> Response:
        app_id = self._route(path_with_query)
        if app_id is None:
            return NOT_FOUND
        opened = Opened(1, refusal=replies.INTERNAL_ERROR)
        try:
            if app_id != self.settings.app_id:
                opened = Opened(shape_of(parse_object(body)), refusal=replies.WRONG_APP_ID)
                return _plain(opened.refusal)
            opened = self._codec.open(body)
            if opened.request is None:
                return _plain(opened.refusal)
            api = opened.request.get("Api")
            outcome = self._operations.run(opened.request, _header(headers, "Token").strip())
            return 200, self._codec.seal(outcome.reply, api, outcome.session), JSON_TYPE
        except Exception as error:  # a request must never take the service down
            _log_internal_error(error)
            return _plain(replies.INTERNAL_ERROR)
        finally:
            self._record(headers, body, opened)

    def handle_unreadable(self, path_with_query: str, headers: Mapping[str, str],
                          partial_body: bytes, refusal: Refusal, status: int = 200) -> Response:
        """The answer to a POST whose body could not be read whole (no length, too big, cut)."""
        if self._route(path_with_query) is None:
            return NOT_FOUND
        self._record(headers, partial_body, Opened(1, refusal=refusal))
        return status, to_json(refuse(refusal)), JSON_TYPE

    @staticmethod
    def _route(path_with_query: str) -> str | None:
        """The AppId of an /Api URL ("" when absent or repeated); None for another path."""
        url = urllib.parse.urlsplit(path_with_query)
        if url.path != API_PATH:
            return None
        values = urllib.parse.parse_qs(url.query, keep_blank_values=True).get("AppId", [])
        return values[0] if len(values) == 1 else ""

    def _record(self, headers: Mapping[str, str], body: bytes, opened: Opened) -> None:
        request = opened.request
        api = request.get("Api") if request is not None else None
        self.received.append(ReceivedRequest(
            headers=[(str(name), str(value)) for name, value in headers.items()],
            raw_body=bytes(body),
            mode_seen=opened.mode_seen,
            api=api if isinstance(api, str) else None,
            request_text=opened.text if request is not None else None,
        ))


def _plain(refusal: Refusal) -> Response:
    return 200, to_json(refuse(refusal)), JSON_TYPE


def _header(headers: Mapping[str, Any], name: str) -> str:
    wanted = name.lower()
    for key, value in headers.items():
        if str(key).lower() == wanted:
            return str(value)
    return ""


def _log_internal_error(error: BaseException) -> None:
    # Type and place only: an exception's message can quote request content.
    frames = traceback.extract_tb(error.__traceback__)
    where = ", ".join(f"{frame.name} ({frame.filename.rsplit('/', 1)[-1]}:{frame.lineno})"
                      for frame in frames[-3:])
    log.error("internal error while handling a request: %s in %s", type(error).__name__, where)
