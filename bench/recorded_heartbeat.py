"""A real mode-3 heartbeat as Keltra sends it, recorded for the libcurl floor to post again.

Keltra starts (GetToken) and sends one heartbeat through a loopback relay that records each
request whole and forwards it to the stand-in service, so the recording's token names a live
session of that service. The floor, posting the recorded headers and body as they are, has
the service open the request and seal its reply as for the module's own call.
"""

from __future__ import annotations

import contextlib
import dataclasses
import http.client
import http.server
import json
import pathlib
import ssl
import threading
import urllib.parse
from collections.abc import Iterator

import Keltra
import startup_sequence

# Written by libcurl itself from the URL and the body's size, so never passed to the floor.
LIBCURL_WRITES = frozenset({"host", "content-length"})
FORWARD_TIMEOUT = 30


@dataclasses.dataclass(frozen=True)
class Recorded:
    """One request as the relay received it."""

    headers: list[tuple[str, str]]  # in the order received
    body: bytes

    def header(self, name: str) -> str | None:
        wanted = name.lower()
        return next((value for key, value in self.headers if key.lower() == wanted), None)

    def own_headers(self) -> list[tuple[str, str]]:
        """The headers a poster sends itself: all but the ones libcurl writes."""
        return [(name, value) for name, value in self.headers
                if name.lower() not in LIBCURL_WRITES]

    def write(self, directory: pathlib.Path, stem: str) -> tuple[pathlib.Path, pathlib.Path]:
        """The floor's --headers-file and --body-file for this request."""
        headers = directory / f"{stem}.headers"
        body = directory / f"{stem}.body"
        headers.write_text("".join(f"{name}: {value}\n" for name, value in self.own_headers()))
        body.write_bytes(self.body)
        return headers, body


class _Forwarder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Relay

    def do_POST(self) -> None:
        length = self.headers.get("Content-Length")
        if length is None:
            self.send_error(411)
            return
        recorded = Recorded(list(self.headers.items()), self.rfile.read(int(length)))
        self.server.add(recorded)
        status, reply, content_type = self.server.forward(self.path, recorded)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(reply)))
        # Nothing of the relay stays in the client's pool once the recording is done.
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)
        self.close_connection = True

    def log_message(self, format: str, *args: object) -> None:
        pass


class _Relay(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, upstream: str, ca_bundle: str | None) -> None:
        super().__init__(("127.0.0.1", 0), _Forwarder)
        self._upstream = urllib.parse.urlsplit(upstream)
        self._ca_bundle = ca_bundle
        self._lock = threading.Lock()
        self._records: list[Recorded] = []

    def add(self, recorded: Recorded) -> None:
        with self._lock:
            self._records.append(recorded)

    def records(self) -> list[Recorded]:
        with self._lock:
            return list(self._records)

    def forward(self, path: str, recorded: Recorded) -> tuple[int, bytes, str]:
        return post(self._upstream, path, recorded, self._ca_bundle)


def post(url: urllib.parse.SplitResult, path: str, recorded: Recorded,
         ca_bundle: str | None) -> tuple[int, bytes, str]:
    """Posts the recorded headers and body to `path` of the service at `url` (over HTTPS
    trusting `ca_bundle`): the status, the reply and its type."""
    if url.scheme == "https":
        connection = http.client.HTTPSConnection(
            url.hostname, url.port, timeout=FORWARD_TIMEOUT,
            context=ssl.create_default_context(cafile=ca_bundle))
    else:
        connection = http.client.HTTPConnection(url.hostname, url.port, timeout=FORWARD_TIMEOUT)
    try:
        connection.request("POST", path, recorded.body, dict(recorded.own_headers()))
        response = connection.getresponse()
        return response.status, response.read(), response.getheader("Content-Type", "")
    finally:
        connection.close()


@contextlib.contextmanager
def recording_relay(upstream: str, ca_bundle: str | None = None) -> Iterator[tuple[str, _Relay]]:
    """A relay to the service at `upstream` (its full /Api URL); yields the URL that reaches
    the service through it, and the relay, whose records() are what it received."""
    relay = _Relay(upstream, ca_bundle)
    thread = threading.Thread(target=relay.serve_forever, daemon=True)
    thread.start()
    parts = urllib.parse.urlsplit(upstream)
    url = urllib.parse.urlunsplit(("http", f"127.0.0.1:{relay.server_address[1]}", parts.path,
                                   parts.query, ""))
    try:
        yield url, relay
    finally:
        relay.shutdown()
        relay.server_close()
        thread.join()


def record_heartbeat(url: str, ca_bundle: str | None = None) -> Recorded:
    """Keltra's mode-3 heartbeat to the service at `url`, recorded on its way there."""
    with recording_relay(url, ca_bundle) as (relay_url, relay):
        startup_sequence.keltra_config(relay_url, 3)
        started = len(relay.records())
        ok, value = Keltra.kt_heart_beat()
        sent = relay.records()[started:]
    if not ok or len(sent) != 1:
        raise RuntimeError(f"recording a heartbeat: {ok!r}, {value!r}, {len(sent)} requests")
    return sent[0]


def check_sealed_reply(url: str, recorded: Recorded, ca_bundle: str | None = None) -> None:
    """Posts the recording once straight to `url`; raises unless the reply is sealed under the
    session's key, which it is only after the service opened the request and found its session
    live. A refusal, plain, would cost the service less than the call it stands for."""
    parts = urllib.parse.urlsplit(url)
    path = urllib.parse.urlunsplit(("", "", parts.path, parts.query, ""))
    status, reply, _ = post(parts, path, recorded, ca_bundle)
    try:
        opened = json.loads(reply)
    except ValueError:
        opened = None
    sealed = isinstance(opened, dict) and bool(opened.get("a")) and opened.get("b") == ""
    if status != 200 or not sealed:
        raise RuntimeError(f"the recorded heartbeat is not answered as a live session's: "
                           f"{status} {reply[:200]!r}")
