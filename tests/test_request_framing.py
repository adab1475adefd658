"""Where a request ends is the module's own business: no header of the host's changes it, and
a header name that is no HTTP token never reaches the wire. A raw keep-alive server on
127.0.0.1 reads request after request from each connection, by the framing HTTP gives it,
and keeps the bytes of every request, and of anything it cannot read as one.
"""

from __future__ import annotations

import dataclasses
import json
import re
import socket
import threading

import pytest

from stub_server import LOOPBACK, NO_REPLY, PATH, SOCKET_TIMEOUT, point_at
from stub_server import direct_loopback, error_log, short_timeouts  # noqa: F401 (fixtures)

pytestmark = pytest.mark.usefixtures("direct_loopback", "short_timeouts")

FRAME = '  File "Keltra", line 1, in Keltra.__kt_post\n'
SECRET = "secret-value-7f3a"
REQUEST_LINE = re.compile(rb"POST /\S* HTTP/1\.1")
# RFC 9110 tchar.
TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")


@dataclasses.dataclass(frozen=True)
class Whole:
    """A request read whole: its head as received, its header names and values, its body."""

    head: bytes
    headers: list[tuple[str, str]]
    body: bytes

    def values(self, name: str) -> list[str]:
        return [value for key, value in self.headers if key.lower() == name.lower()]


def answer(status: int, body: bytes, close: bool = False) -> bytes:
    head = f"HTTP/1.1 {status} Whatever\r\nContent-Type: application/json\r\n" \
           f"Content-Length: {len(body)}\r\n"
    if close:
        head += "Connection: close\r\n"
    return (head + "\r\n").encode("ascii") + body


class FramingServer:
    """Keeps every connection open and reads request after request from it: the head, then
    as many body bytes as its one Content-Length announces. A body that is a call's JSON is
    answered 200 with its "Status" and, in "Msg", the request's number; any other body 400,
    kept alive. Bytes that do not read as a request (no request line, a header name that is
    no token, a Transfer-Encoding, no single Content-Length, a connection that ends inside
    one) are kept in `broken` and answered 400, closing."""

    def __init__(self) -> None:
        self.whole: list[Whole] = []
        self.broken: list[bytes] = []
        self.connections = 0
        self._lock = threading.Lock()
        self._live: list[socket.socket] = []
        self._stopping = threading.Event()
        self._listener = socket.create_server((LOOPBACK, 0))
        self._listener.settimeout(0.05)  # how often the loop looks at the stop flag
        self.url = f"http://{LOOPBACK}:{self._listener.getsockname()[1]}{PATH}"
        self._accepting = threading.Thread(target=self._accept, daemon=True)
        self._accepting.start()

    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return  # the listener was closed
            with self._lock:
                self.connections += 1
                self._live.append(connection)
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection: socket.socket) -> None:
        connection.settimeout(SOCKET_TIMEOUT)
        pending = b""
        with connection:
            while True:
                try:
                    request, pending = self._read_request(connection, pending)
                except (ValueError, OSError):
                    if pending:
                        with self._lock:
                            self.broken.append(pending)
                        try:
                            connection.sendall(answer(400, b"", close=True))
                        except OSError:
                            pass
                    return
                if request is None:
                    return  # the client closed between requests
                with self._lock:
                    self.whole.append(request)
                    number = len(self.whole)
                try:
                    status = json.loads(request.body)["Status"]
                except (ValueError, KeyError, TypeError):
                    reply = answer(400, b"{}")
                else:
                    reply = answer(200, json.dumps({"Status": status,
                                                    "Msg": f"request {number}"}).encode())
                connection.sendall(reply)

    @staticmethod
    def _read_request(connection: socket.socket, pending: bytes) -> tuple[Whole | None, bytes]:
        """The next request and what follows it; ValueError when the bytes are no request
        (`pending` then holds them)."""
        data = pending
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                if data:
                    raise ValueError("the connection ended inside a head")
                return None, b""
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        request_line, *lines = head.split(b"\r\n")
        if not REQUEST_LINE.fullmatch(request_line):
            raise ValueError("no request line")
        headers = []
        for line in lines:
            name, colon, value = line.partition(b":")
            if not colon or not TOKEN.fullmatch(name):
                raise ValueError("a header name that is no token")
            headers.append((name.decode("latin-1"), value.strip(b" \t").decode("latin-1")))
        record = Whole(head, headers, b"")
        lengths = record.values("Content-Length")
        if record.values("Transfer-Encoding") or len(lengths) != 1:
            raise ValueError("no single Content-Length")
        length = int(lengths[0])
        while len(rest) < length:
            chunk = connection.recv(65536)
            if not chunk:
                raise ValueError("the connection ended inside a body")
            rest += chunk
        return dataclasses.replace(record, body=rest[:length]), rest[length:]

    def stop(self) -> None:
        self._stopping.set()
        self._accepting.join(timeout=5)
        self._listener.close()
        with self._lock:
            live = list(self._live)
        for connection in live:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already closed


@pytest.fixture
def server():
    started = FramingServer()
    yield started
    started.stop()


def heartbeat(kt):
    return kt.__kt_post({"Api": "HeartBeat"})


def answered(result):
    """Which of the server's requests a successful call's reply answers; else the result."""
    return result[1]["Msg"] if result[0] is True else result


@pytest.mark.parametrize("name, value", [
    ("Content-Length", "0"), ("Content-Length", "5"), ("Content-Length", "20"),
    ("content-length", "20"), ("CONTENT-LENGTH", "5"), (b"Content-Length", b"0"),
    ("Content-Length", ""), ("Transfer-Encoding", "chunked"), ("transfer-encoding", "gzip"),
])
def test_a_host_framing_header_never_goes_out(kt, server, error_log, name, value):
    point_at(kt.g_softPara, server.url)
    clean = dict(kt.g_softPara.headers)
    kt.g_softPara.headers = {**clean, name: value}
    first = heartbeat(kt)
    kt.g_softPara.headers = clean
    second = heartbeat(kt)
    # Each call gets the answer to its own request, the second over the kept connection.
    assert (answered(first), answered(second)) == ("request 1", "request 2")
    assert server.broken == [] and server.connections == 1
    assert len(server.whole) == 2
    for request in server.whole:
        assert request.values("Content-Length") == [str(len(request.body))]
        assert request.values("Transfer-Encoding") == []
    assert error_log.records == []


@pytest.mark.parametrize("name", [
    "Host: evil.example", "X-Colon:", "X Space", "X-Trailing ", "X-Tab\t", "X-Control\x01",
    "X-Escape\x1b", "X-Delete\x7f", "X(Comment)", "X-Quote\"", "X/Slash", "X@At", "X-Latin-é",
    b"Host: evil.example", b"X-Bytes\x80", "",
])
def test_a_header_name_that_is_no_token_is_never_sent(kt, server, error_log, name):
    point_at(kt.g_softPara, server.url)
    kt.g_softPara.headers[name] = SECRET
    result = heartbeat(kt)
    records = error_log.records
    assert len(records) == 3, records
    for text in records:
        assert text.startswith("Traceback (most recent call last):\n") and FRAME in text
        last = text.rstrip("\n").splitlines()[-1]
        # The header is named; its value, which may be the session token, never is.
        assert last.startswith("ValueError: invalid header ") and repr(name) in last, last
        assert SECRET not in text
    assert result == (False, NO_REPLY + last)
    assert server.connections == 0
