"""Scripted HTTP(S) servers on 127.0.0.1 for the transport tests, and the harness around them.

A StubServer answers its n-th request with the n-th behaviour of its script (the last one
repeats) and records every request as received: method, path, headers in order, raw body.
A behaviour may also be a function of the recorded request, for answers that must echo it.
Behaviours that break HTTP on purpose write raw bytes to the socket.

A FastStub serves thousands of calls in a row from one thread on a raw socket. The service's
side of the sealed modes is in wire_crypto.
"""

from __future__ import annotations

import dataclasses
import json
import shutil
import socket
import socketserver
import ssl
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable, Sequence, Union

import pytest

from service import tls_material

LOOPBACK = "127.0.0.1"
PATH = "/Api?AppId=10003"
PROXY_VARIABLES = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY"]
# How the module's text begins when no attempt got a reply: the last failure or HTTP status follows.
NO_REPLY = "请求失败，状态码："
# Every handler thread gives up after this long, so a stuck client never keeps one alive.
SOCKET_TIMEOUT = 10.0


def _under_wine() -> bool:
    if sys.platform != "win32":
        return False
    import ctypes

    return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


# A Windows process that Wine runs, whose Schannel differs from Windows' in what it checks.
UNDER_WINE = _under_wine()
# With no CA bundle named, libcurl leaves the server's certificate to Schannel, which checks
# it against the Windows store. Wine's Schannel checks neither its issuer nor its names there.
skip_unchecked_under_wine = pytest.mark.skipif(
    UNDER_WINE, reason="with no CA bundle, Wine's Schannel accepts any server certificate; "
                       "Windows checks it against its store")


@dataclasses.dataclass(frozen=True)
class Recorded:
    method: str
    path: str
    headers: list[tuple[str, str]]  # as received: order and repeats kept, Latin-1 decoded
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)

    def header(self, name: str) -> str | None:
        wanted = name.lower()
        return next((value for key, value in self.headers if key.lower() == wanted), None)


# --- behaviours ------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Answer:
    """A well-formed reply with Content-Length. The connection then closes, saying so
    ("close"), stays open for the next request ("keep"), or closes without saying so
    ("quiet-close")."""

    status: int = 200
    body: bytes = b""
    headers: tuple[tuple[str, str], ...] = (("Content-Type", "application/json"),)
    connection: str = "close"

    def perform(self, handler: _Handler) -> None:
        handler.send_response(self.status)
        for name, value in self.headers:
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(self.body)))
        if self.connection == "close":
            handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.write(self.body)
        handler.close_connection = self.connection != "keep"


def json_answer(value: Any, status: int = 200, connection: str = "close") -> Answer:
    return Answer(status, json.dumps(value).encode(), connection=connection)


@dataclasses.dataclass(frozen=True)
class Raw:
    """These bytes as the whole reply, then the connection closes: for broken HTTP."""

    data: bytes

    def perform(self, handler: _Handler) -> None:
        handler.wfile.write(self.data)


def chunked(body: bytes, size: int = 1 << 20) -> bytes:
    """The body in chunked transfer coding, pieces of `size` bytes, and the last chunk."""
    pieces = [b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
              for i in range(0, len(body), size)]
    return b"".join(pieces) + b"0\r\n\r\n"


@dataclasses.dataclass(frozen=True)
class Drop:
    """Close without answering: a plain close, or a reset (RST) when `reset`."""

    reset: bool = False

    def perform(self, handler: _Handler) -> None:
        if self.reset:
            # Linger with time-out 0 makes close() send RST instead of FIN.
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                          struct.pack("ii", 1, 0))
            handler.connection.close()


@dataclasses.dataclass(frozen=True)
class Stall:
    """Hold the connection without answering, then close it (at once when the server stops)."""

    seconds: float = 30.0

    def perform(self, handler: _Handler) -> None:
        handler.server.stub.stopping.wait(self.seconds)


Behaviour = Union[Answer, Raw, Drop, Stall]
Script = Sequence[Union[Behaviour, Callable[[Recorded], Behaviour]]]


# --- the server ------------------------------------------------------------------------------

class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in two writes: without TCP_NODELAY the body would wait for
    # the client's delayed ACK on a kept connection (some 40 ms a reply).
    disable_nagle_algorithm = True
    timeout = SOCKET_TIMEOUT
    server: _Server

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        record = Recorded(self.command, self.path, list(self.headers.items()), body)
        behaviour = self.server.stub.take_turn(record)
        if callable(behaviour):
            behaviour = behaviour(record)
        self.close_connection = True
        try:
            behaviour.perform(self)
            self.wfile.flush()
        except OSError:
            pass  # the client gave up first (e.g. it refused an oversized reply)

    do_GET = do_PUT = do_POST

    def log_message(self, format: str, *args: Any) -> None:
        pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, stub: StubServer, tls: ssl.SSLContext | None) -> None:
        self.stub = stub
        self.tls = tls
        super().__init__((LOOPBACK, 0), _Handler)

    def server_bind(self) -> None:
        # HTTPServer.server_bind looks up the host's full name: not needed on loopback.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request: socket.socket, client_address: Any) -> None:
        self.stub.count_connection()
        with self.stub._lock:
            self.stub._live.add(request)
        try:
            self._serve_connection(request, client_address)
        finally:
            with self.stub._lock:
                self.stub._live.discard(request)
            self.stub.count_connection(opened=False)

    def _serve_connection(self, request: socket.socket, client_address: Any) -> None:
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        request.settimeout(SOCKET_TIMEOUT)
        try:  # the handshake runs in this connection's thread, not the accepting one
            secured = self.tls.wrap_socket(request, server_side=True)
        except OSError as error:  # ssl.SSLError included: the client refused the certificate
            self.stub.handshake_failures.append(error)
            return
        try:
            super().finish_request(secured, client_address)
        finally:
            secured.close()

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass  # a client that went away mid-exchange is part of what these tests do


class StubServer:
    def __init__(self, script: Script, tls: ssl.SSLContext | None = None) -> None:
        if not script:
            raise ValueError("a stub server needs at least one behaviour")
        self._script = list(script)
        self._lock = threading.Lock()
        self._requests: list[Recorded] = []
        self._connections = 0
        self._open_connections = 0
        self._live: set[socket.socket] = set()  # connections a handler thread still serves
        self.handshake_failures: list[OSError] = []
        self.stopping = threading.Event()
        self._server = _Server(self, tls)
        self.port: int = self._server.server_address[1]
        # Over HTTPS the URL names the host as the platform's TLS client checks it.
        scheme, host = ("https", tls_material.URL_HOST) if tls is not None else ("http", LOOPBACK)
        self.url = f"{scheme}://{host}:{self.port}{PATH}"
        # A short poll interval: stop() waits for the serving loop to notice, once per test.
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.005},
                                        name=f"stub-{self.port}", daemon=True)
        self._thread.start()

    def take_turn(self, record: Recorded) -> Any:
        with self._lock:
            self._requests.append(record)
            return self._script[min(len(self._requests), len(self._script)) - 1]

    def count_connection(self, opened: bool = True) -> None:
        with self._lock:
            if opened:
                self._connections += 1
                self._open_connections += 1
            else:
                self._open_connections -= 1

    @property
    def requests(self) -> list[Recorded]:
        with self._lock:
            return list(self._requests)

    @property
    def connections(self) -> int:
        """Connections accepted so far."""
        with self._lock:
            return self._connections

    @property
    def open_connections(self) -> int:
        """Connections accepted and not yet closed by either side."""
        with self._lock:
            return self._open_connections

    def stop(self) -> None:
        if self.stopping.is_set():
            return
        self.stopping.set()  # releases stalling handlers
        self._server.shutdown()
        self._server.server_close()
        # Kept connections end too, so no handler thread outlives the server.
        with self._lock:
            live = list(self._live)
        for connection in live:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already closed by the client
        self._thread.join(timeout=5)

    def __enter__(self) -> StubServer:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()


def unused_port() -> int:
    """A loopback port nothing listens on (bound once, then released)."""
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def self_signed_certificate(directory: Path, name: str = "server") -> tuple[Path, Path]:
    """(certificate, private key) for 127.0.0.1 and localhost, made with the openssl command
    line tool."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command line tool is needed to make a test certificate")
    return tls_material.self_signed_certificate(directory, name)


def server_tls_context(certificate: Path, key: Path) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    return context


# --- the client side ---------------------------------------------------------------------------

class ErrorLog:
    """Stands in for the module's logger: keeps every ERROR record's text."""

    def __init__(self) -> None:
        self.records: list[str] = []

    def error(self, text: str) -> None:
        self.records.append(text)


def point_at(soft_para: Any, url: str, mode: int = 1, key: str = "") -> None:
    """Configure a softPara (usually the module's g_softPara) for a stub: URL, crypto mode
    and request key."""
    soft_para.url = url
    soft_para.cryptoType = mode
    soft_para.key = key


# --- fixtures (import them into a test module to use them) --------------------------------------

@pytest.fixture
def stub():
    """stub(script, tls=None) starts a StubServer; every one is stopped after the test."""
    started: list[StubServer] = []

    def start(script: Script, tls: ssl.SSLContext | None = None) -> StubServer:
        server = StubServer(script, tls)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def direct_loopback(monkeypatch):
    """libcurl takes proxies from the environment: keep loopback traffic direct."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost")


@pytest.fixture
def short_timeouts(monkeypatch):
    """Bounds every attempt, so a fault never waits for the production time-outs."""
    monkeypatch.setenv("KELTRA_CONNECT_TIMEOUT_MS", "2000")
    monkeypatch.setenv("KELTRA_TOTAL_TIMEOUT_MS", "5000")


@pytest.fixture
def error_log(kt):
    """The module's logger replaced by an ErrorLog for this test."""
    log = ErrorLog()
    kt.logger = log
    return log


# --- a fast raw-socket server, for thousands of calls in a row -----------------------------------

@dataclasses.dataclass(frozen=True)
class Wire:
    """What a FastStub does with one request: write `data`, then close the connection, with
    RST when `reset`; with `stall`, keep it open and silent until the server stops."""

    data: bytes = b""
    reset: bool = False
    stall: bool = False


def http_reply(body: bytes, status: int = 200, content_length: int | None = None,
               headers: Sequence[tuple[str, str]] = ()) -> bytes:
    """A whole HTTP/1.1 reply; `content_length` may announce a size other than the body's."""
    length = len(body) if content_length is None else content_length
    lines = [f"HTTP/1.1 {status} Whatever", "Content-Type: application/json",
             *(f"{name}: {value}" for name, value in headers), f"Content-Length: {length}",
             "Connection: close"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii") + body


FastScript = Union[Wire, Callable[[Recorded], Wire]]


class FastStub:
    """One thread, one connection at a time, no HTTP library: reads each request (head and
    Content-Length body) and answers it with `answer`, a Wire or a function of the request,
    replaceable between calls. It keeps nothing per request but a count, so it can serve a
    leak check. A fault in the server itself is kept in `errors`, never raised into the
    client's thread."""

    def __init__(self, answer: FastScript) -> None:
        self.answer = answer
        self.count = 0
        self.errors: list[BaseException] = []
        self._parked: list[socket.socket] = []
        self._stopping = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind((LOOPBACK, 0))
        self._listener.listen(64)
        self._listener.settimeout(0.05)  # how often the loop looks at the stop flag
        self.port: int = self._listener.getsockname()[1]
        self.url = f"http://{LOOPBACK}:{self.port}{PATH}"
        self._thread = threading.Thread(target=self._serve, name=f"fast-stub-{self.port}",
                                        daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return  # the listener was closed
            try:
                self._answer(connection)
            except BaseException as error:  # noqa: BLE001 (reported to the test)
                self.errors.append(error)
                connection.close()

    def _answer(self, connection: socket.socket) -> None:
        connection.settimeout(SOCKET_TIMEOUT)
        record = _read_request(connection)
        if record is None:  # the client went away first
            connection.close()
            return
        self.count += 1
        answer = self.answer
        wire = answer(record) if callable(answer) else answer
        try:
            if wire.data:
                connection.sendall(wire.data)
        except OSError:
            pass  # the client gave up first (e.g. it refused an oversized reply)
        if wire.stall:
            self._parked.append(connection)
            return
        if wire.reset:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()

    def stop(self) -> None:
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._thread.join(timeout=5)
        self._listener.close()
        for connection in self._parked:
            connection.close()

    def __enter__(self) -> FastStub:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()


def _read_request(connection: socket.socket) -> Recorded | None:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    request_line, *header_lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in header_lines]
    length = next((int(value) for name, value in headers if name.lower() == "content-length"), 0)
    while len(body) < length:
        chunk = connection.recv(max(65536, length - len(body)))
        if not chunk:
            return None
        body += chunk
    method, path, _ = request_line.split(" ", 2)
    return Recorded(method, path, headers, body)


@pytest.fixture
def fast_stub():
    """fast_stub(answer) starts a FastStub; every one is stopped after the test."""
    started: list[FastStub] = []

    def start(answer: FastScript) -> FastStub:
        server = FastStub(answer)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()
