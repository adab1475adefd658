"""The HTTP(S) front of the service: one thread per connection, one background serving thread."""

from __future__ import annotations

import ipaddress
import json
import re
import socket
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import TYPE_CHECKING, Any, Callable

if TYPE_CHECKING:
    import ssl

from . import replies
from .app import JSON_TYPE, Response, Service, routing_error
from .received import ReceivedLog
from .settings import Settings

MAX_BODY_BYTES = 1024 * 1024
# An oversized body up to this size is read and dropped before the 413, so the client
# is not cut off mid-send and does get the answer.
MAX_DRAINED_BYTES = 8 * 1024 * 1024
DEFAULT_SOCKET_TIMEOUT = 10.0
_CONTENT_LENGTH = re.compile(r"[0-9]{1,16}")


class _RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the client expects
    # Head and body go out in two writes: without TCP_NODELAY the body would wait for
    # the client's delayed ACK on a kept connection (some 40 ms a reply).
    disable_nagle_algorithm = True
    server_version = "KeltraDevService/1.0"
    sys_version = ""
    # Head and body leave in one write, with no Nagle delay: otherwise a client's delayed
    # ACK adds ~40 ms to every exchange.
    wbufsize = -1
    disable_nagle_algorithm = True
    server: _Server

    def setup(self) -> None:
        # A client that sends less than it announced must not hold a thread forever.
        self.timeout = self.server.socket_timeout
        super().setup()

    def do_POST(self) -> None:
        try:
            self._respond(self._answer_post())
        except Exception:  # the service already answers its own faults; this is the last net
            self.close_connection = True
            self._respond((200, json.dumps(replies.refuse(replies.INTERNAL_ERROR)).encode(),
                           JSON_TYPE))

    def _answer_post(self) -> Response:
        service = self.server.service
        lengths = self.headers.get_all("Content-Length") or []
        if (self.headers.get("Transfer-Encoding") is not None or len(set(lengths)) != 1
                or not _CONTENT_LENGTH.fullmatch(lengths[0].strip())):
            # The rest of the stream cannot be framed, so this connection ends here.
            self.close_connection = True
            return service.handle_unreadable(self.path, self.headers, b"",
                                             replies.MALFORMED_REQUEST)
        length = int(lengths[0])
        if length > MAX_BODY_BYTES:
            self.close_connection = True
            if length <= MAX_DRAINED_BYTES:
                self._drain(length)
            return service.handle_unreadable(self.path, self.headers, b"",
                                             replies.BODY_TOO_LARGE, status=413)
        body = self._read_body(length)
        if len(body) < length:
            self.close_connection = True
            return service.handle_unreadable(self.path, self.headers, body,
                                             replies.MALFORMED_REQUEST)
        return service.handle(self.path, self.headers, body)

    def handle_expect_100(self) -> bool:
        # The writer is buffered, so the interim answer must be pushed out before reading on.
        proceed = super().handle_expect_100()
        self.wfile.flush()
        return proceed

    def _read_body(self, length: int) -> bytes:
        chunks, missing = [], length
        try:
            while missing > 0:
                chunk = self.rfile.read1(missing)
                if not chunk:
                    break  # the client closed early
                chunks.append(chunk)
                missing -= len(chunk)
        except OSError:  # includes the socket time-out
            pass
        return b"".join(chunks)

    def _drain(self, length: int) -> None:
        missing = length
        try:
            while missing > 0:
                chunk = self.rfile.read1(min(missing, 65536))
                if not chunk:
                    return
                missing -= len(chunk)
        except OSError:
            pass

    def _refuse_method(self) -> None:
        # An unread body would be taken for the next request, so do not keep the connection.
        self.close_connection = True
        self._respond(routing_error(405, "不支持的请求方法"), allow="POST")

    def __getattr__(self, name: str):
        # Every method but POST gets 405 (http.server would answer 501 for unknown ones).
        if name.startswith("do_"):
            return self._refuse_method
        raise AttributeError(name)

    def parse_request(self) -> bool:
        # Only HTTP/1.x is spoken: a request line without a version is no request.
        if not super().parse_request():
            return False
        if self.request_version == "HTTP/0.9":
            self.send_error(400)
            return False
        return True

    def send_error(self, code: int, message: str | None = None, explain: str | None = None) -> None:
        """Protocol-level errors (bad request line, oversized headers) as JSON, not HTML."""
        self.close_connection = True
        if self.request_version == "HTTP/0.9":
            # http.server's guess until a request line parses: it would leave out the
            # status line and headers, which no client of this service could read.
            self.request_version = self.protocol_version
        self._respond(routing_error(code, "请求格式错误"))

    def _respond(self, response: Response, allow: str | None = None) -> None:
        status, body, content_type = response
        if self.server.close_connections:
            self.close_connection = True
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            if allow:
                self.send_header("Allow", allow)
            if self.close_connection:
                self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True  # the client is gone; nothing more to do

    def log_message(self, format: str, *args) -> None:
        pass  # request lines would include nothing useful and clutter test output


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, host: str, port: int, service: Service, socket_timeout: float,
                 tls: ssl.SSLContext | None) -> None:
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.service = service
        self.socket_timeout = socket_timeout
        self.tls = tls
        self.close_connections = service.settings.close_connections
        self._count_lock = threading.Lock()
        self.connections = 0
        super().__init__((host, port), _RequestHandler)

    def server_bind(self) -> None:
        # HTTPServer.server_bind would look up the host's full name (a DNS query): skip it.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request: socket.socket, client_address: Any) -> None:
        with self._count_lock:
            self.connections += 1
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        # The handshake runs in the connection's own thread, bounded like any read.
        request.settimeout(self.socket_timeout)
        try:
            secured = self.tls.wrap_socket(request, server_side=True)
        except OSError:  # ssl.SSLError included: the client refused the certificate
            return
        try:
            super().finish_request(secured, client_address)
        finally:
            secured.close()


def _tls_context(settings: Settings) -> ssl.SSLContext | None:
    if settings.tls_cert is None or settings.tls_key is None:
        return None
    # Imported only here: a plain-HTTP service (the wheel check's, which keeps the
    # interpreter's own OpenSSL out of the process) never loads ssl.
    import ssl

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(settings.tls_cert, settings.tls_key)
    return context


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class RunningService:
    """A service serving in a daemon thread; stop() (or leaving the with block) ends it."""

    def __init__(self, server: _Server, service: Service) -> None:
        self._server = server
        self._stop_lock = threading.Lock()
        self._stopped = False
        self.service = service
        self.settings = service.settings
        self.port: int = server.server_address[1]
        host = service.settings.host
        shown_host = f"[{host}]" if ":" in host else host
        self.url = (f"{service.settings.scheme}://{shown_host}:{self.port}"
                    f"/Api?AppId={service.settings.app_id}")
        self._thread = threading.Thread(target=server.serve_forever,
                                        kwargs={"poll_interval": 0.02},
                                        name=f"service-{self.port}", daemon=True)
        self._thread.start()

    @property
    def received(self) -> ReceivedLog:
        return self.service.received

    @property
    def connections(self) -> int:
        """How many connections the service has accepted so far."""
        return self._server.connections

    def stop(self) -> None:
        with self._stop_lock:
            if self._stopped:
                return
            self._stopped = True
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self.service.close()

    def __enter__(self) -> RunningService:
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()


def start_service(settings: Settings, *, allow_remote: bool = False,
                  clock: Callable[[], float] = time.monotonic,
                  socket_timeout: float = DEFAULT_SOCKET_TIMEOUT) -> RunningService:
    """Serve on settings.host/port (port 0: a free one). Only loopback unless allow_remote."""
    if not allow_remote and not is_loopback(settings.host):
        raise ValueError(f"refusing to serve on non-loopback host {settings.host!r} "
                         "without allow_remote")
    tls = _tls_context(settings)  # an unreadable certificate or key fails here, as OSError
    service = Service(settings, clock=clock)
    try:
        server = _Server(settings.host, settings.port, service, socket_timeout, tls)
    except BaseException:
        service.close()
        raise
    return RunningService(server, service)
