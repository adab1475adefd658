"""__kt_post when the network or the server misbehaves: attempts, their ERROR records, the
last failure's message, HTTP statuses, headers as sent, TLS and reply sizes. Real HTTP to
stub servers on 127.0.0.1 only; time-outs shortened through the environment override.
"""

from __future__ import annotations

import ast
import builtins
import gzip
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import warnings
import zlib

import pytest

from stub_server import (NO_REPLY, Answer, Drop, ErrorLog, Raw, Stall, chunked, json_answer,
                         UNDER_WINE, point_at, self_signed_certificate, server_tls_context,
                         skip_unchecked_under_wine, unused_port)
from stub_server import direct_loopback, error_log, short_timeouts, stub  # noqa: F401 (fixtures)

pytestmark = pytest.mark.usefixtures("direct_loopback", "short_timeouts")

FRAME = '  File "Keltra", line 1, in Keltra.__kt_post\n'
MIB = 1024 * 1024
LIMIT = 16 * MIB
CA_VARIABLES = ["SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"]


def echo(record):
    return json_answer({"Status": record.json()["Status"], "Msg": "ok", "Data": {}})


def last_line(record_text: str) -> str:
    return record_text.rstrip("\n").splitlines()[-1]


def assert_attempt_failures(result, records: list[str], count: int = 3,
                            pattern: str = r"\w+: .+") -> None:
    """`count` records, each one traceback through the module's frame ending in an ordinary
    exception matching `pattern`; the result names the last of them."""
    assert len(records) == count, records
    for text in records:
        assert text.startswith("Traceback (most recent call last):\n"), text
        assert FRAME in text, text
        line = last_line(text)
        assert re.fullmatch(pattern, line), line
        exception_class = getattr(builtins, line.split(":", 1)[0], None)
        assert isinstance(exception_class, type) and issubclass(exception_class, Exception), line
    assert result == (False, NO_REPLY + last_line(records[-1]))


CHUNKED_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")


# --- one attempt fails: three records, the last one's message --------------------------------

@pytest.mark.parametrize("script, pattern, total_ms", [
    (None, r"ConnectionError: Failed to connect to 127\.0\.0\.1 port \d+.*", None),
    ([Stall()], r"TimeoutError: .+", "300"),
    ([Drop()], r"ConnectionError: .+", None),
    ([Drop(reset=True)], r"ConnectionError: .+", None),
    ([Raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Status\": 1")], r"\w+: .+", None),
    ([Raw(CHUNKED_HEAD + b"zz\r\n{}\r\n0\r\n\r\n")], r"\w+: .+", None),
    ([Raw(CHUNKED_HEAD + b"20\r\n{\"Status\": 1")], r"\w+: .+", None),
    ([Raw(b"NOT HTTP AT ALL\r\n\r\n")], r"\w+: .+", None),
    ([lambda record: Raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (LIMIT + 1)
                         + b" " * (LIMIT + 1))], r"\w+: .+", None),
    ([lambda record: Raw(CHUNKED_HEAD + chunked(b" " * (LIMIT + 1)))], r"\w+: .+", None),
], ids=["nothing-listening", "stall", "closed-without-answer", "reset", "cut-short",
        "broken-chunk-size", "chunked-cut-short", "not-http", "announced-over-16MiB",
        "streamed-over-16MiB"])
def test_fault_fails_each_attempt(kt, stub, error_log, monkeypatch, script, pattern, total_ms):
    if total_ms is not None:
        monkeypatch.setenv("KELTRA_TOTAL_TIMEOUT_MS", total_ms)
    server = stub(script) if script is not None else None
    url = server.url if server else f"http://127.0.0.1:{unused_port()}/Api?AppId=10003"
    point_at(kt.g_softPara, url)
    result = kt.__kt_post({"Api": "HeartBeat"})
    assert_attempt_failures(result, error_log.records, pattern=pattern)
    if server is not None:
        requests = server.requests
        assert len(requests) == 3 and len({record.body for record in requests}) == 1


@pytest.mark.parametrize("variable", ["KELTRA_CONNECT_TIMEOUT_MS", "KELTRA_TOTAL_TIMEOUT_MS"])
@pytest.mark.parametrize("value", ["abc", "0", "-5", "1.5", "86400001", " 7"])
def test_malformed_time_out_fails_each_attempt_naming_the_variable(kt, stub, error_log,
                                                                    monkeypatch, variable, value):
    server = stub([echo])
    point_at(kt.g_softPara, server.url)
    monkeypatch.setenv(variable, value)
    result = kt.__kt_post({"Api": "HeartBeat"})
    expected = (f"ValueError: {variable} must be a whole number of milliseconds from 1 to "
                f"86400000, not '{value}'")
    assert_attempt_failures(result, error_log.records, pattern=re.escape(expected))
    assert server.requests == []
    monkeypatch.setenv(variable, "5000")  # a good value: the next call goes through
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is True


# --- replies cut short, and whole ones in every framing and encoding ---------------------------

def echo_body(record) -> bytes:
    return json.dumps({"Status": record.json()["Status"], "Msg": "ok", "Data": {}}).encode()


def head(*lines: str) -> bytes:
    return "".join(f"{line}\r\n" for line in ("HTTP/1.1 200 OK", *lines, "")).encode()


def sized(body: bytes, *lines: str) -> bytes:
    return head(*lines, f"Content-Length: {len(body)}") + body


def gzip_without_trailer(body: bytes) -> bytes:
    return gzip.compress(body)[:-8]


def gzip_wrong_checksum(body: bytes) -> bytes:
    data = bytearray(gzip.compress(body))
    data[-8] ^= 0xFF  # the first byte of the CRC-32
    return bytes(data)


def raw_deflate(body: bytes) -> bytes:
    packer = zlib.compressobj(wbits=-15)
    return packer.compress(body) + packer.flush()


GZIP = "Content-Encoding: gzip"
CHUNKED = "Transfer-Encoding: chunked"
CUT_SHORT = r"ConnectionError: reply cut short: .+"
NOT_DECODABLE = r"ConnectionError: reply body .+"


# Each maps the echo body (what a whole reply would carry) to the bytes sent, then the close.
@pytest.mark.parametrize("reply, pattern", [
    (lambda body: b"HTTP/1.1 200 OK\r\n", CUT_SHORT),
    (lambda body: b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", CUT_SHORT),
    (lambda body: b"HTTP/1.1 200 OK\r\nContent-Type: applica", CUT_SHORT),
    (lambda body: b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", CUT_SHORT),
    (lambda body: sized(gzip.compress(body)[:20], GZIP), CUT_SHORT),
    (lambda body: sized(gzip_without_trailer(body), GZIP), CUT_SHORT),
    (lambda body: head(GZIP) + gzip_without_trailer(body), CUT_SHORT),
    (lambda body: head(GZIP, CHUNKED) + chunked(gzip_without_trailer(body)), CUT_SHORT),
    (lambda body: sized(zlib.compress(body)[:-4], "Content-Encoding: deflate"), CUT_SHORT),
    (lambda body: sized(gzip.compress(zlib.compress(body)[:-4]), "Content-Encoding: deflate, gzip"),
     CUT_SHORT),
    (lambda body: sized(gzip_wrong_checksum(body), GZIP), NOT_DECODABLE),
    (lambda body: sized(gzip.compress(body) + b"tail", GZIP), NOT_DECODABLE),
    (lambda body: sized(gzip.compress(body), "Content-Encoding: br"), NOT_DECODABLE),
], ids=["after-status-line", "inside-headers", "inside-a-header-line", "after-interim-reply",
        "gzip-cut-in-the-middle", "gzip-without-trailer", "gzip-without-trailer-close-delimited",
        "gzip-without-trailer-chunked", "deflate-without-checksum", "second-coding-cut-short",
        "gzip-wrong-checksum", "data-after-gzip-end", "unsupported-coding"])
def test_reply_cut_short_or_undecodable_fails_each_attempt(kt, stub, error_log, reply, pattern):
    server = stub([lambda record: Raw(reply(echo_body(record)))])
    point_at(kt.g_softPara, server.url)
    result = kt.__kt_post({"Api": "HeartBeat"})
    assert_attempt_failures(result, error_log.records, pattern=pattern)
    assert len(server.requests) == 3


@pytest.mark.parametrize("reply", [
    lambda body: sized(body),
    lambda body: sized(gzip.compress(body), GZIP),
    lambda body: sized(gzip.compress(body), "Content-Encoding: X-GZIP"),
    lambda body: sized(zlib.compress(body), "Content-Encoding: deflate"),
    lambda body: sized(raw_deflate(body), "Content-Encoding: deflate"),
    lambda body: sized(gzip.compress(zlib.compress(body)), "Content-Encoding: deflate",
                       "Content-Encoding: identity, gzip"),
    lambda body: sized(body, "Content-Encoding: identity"),
    lambda body: head(CHUNKED) + chunked(body, 7),
    lambda body: head(GZIP, CHUNKED) + chunked(gzip.compress(body), 5)[:-2] + b"X-Sum: 1\r\n\r\n",
    lambda body: head() + body,
    lambda body: head(GZIP) + gzip.compress(body),
    lambda body: b"HTTP/1.1 100 Continue\r\n\r\n" + sized(gzip.compress(body), GZIP),
    lambda body: sized(body, "X-Pad: " + "p" * 60000),
    lambda body: sized(body).replace(b"\r\n", b"\n"),
], ids=["identity", "gzip", "x-gzip", "deflate", "raw-deflate", "deflate-then-gzip",
        "explicit-identity", "chunked", "chunked-gzip-with-trailer", "close-delimited",
        "close-delimited-gzip", "after-interim-reply", "long-header-line", "lf-line-ends"])
def test_whole_reply_in_any_framing_and_encoding_is_read(kt, stub, error_log, reply):
    server = stub([lambda record: Raw(reply(echo_body(record)))])
    point_at(kt.g_softPara, server.url)
    ok, answer = kt.__kt_post({"Api": "HeartBeat"})
    assert (ok, answer["Msg"]) == (True, "ok")
    assert error_log.records == [] and len(server.requests) == 1


@pytest.mark.parametrize("reply", [
    b"HTTP/1.1 200 OK\r\nX-Long: " + b"x" * 200_000 + b"\r\nContent-Length: 2\r\n\r\n{}",
    b"HTTP/1.1 200 " + b"O" * 200_000 + b"\r\nContent-Length: 2\r\n\r\n{}",
], ids=["header-line", "status-line"])
def test_reply_header_line_over_the_limit_is_named(kt, stub, error_log, reply):
    server = stub([Raw(reply)])
    point_at(kt.g_softPara, server.url)
    result = kt.__kt_post({"Api": "HeartBeat"})
    assert_attempt_failures(result, error_log.records,
                            pattern=r"ConnectionError: reply header line exceeds 100 KiB")
    assert len(server.requests) == 3


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_reply_of_exactly_16_mib_is_accepted(kt, stub, error_log, framing):
    def answer(record):
        head = b'{"Status": %d, "Pad": "' % record.json()["Status"]
        body = head + b"x" * (LIMIT - len(head) - 2) + b'"}'
        assert len(body) == LIMIT
        return Answer(200, body) if framing == "content-length" else Raw(CHUNKED_HEAD
                                                                          + chunked(body))

    server = stub([answer])
    point_at(kt.g_softPara, server.url)
    ok, reply = kt.__kt_post({"Api": "HeartBeat"})
    assert ok is True and len(reply["Pad"]) == LIMIT - len(b'{"Status": 12345, "Pad": ""}')
    assert error_log.records == []


@pytest.mark.parametrize("url", [
    "", "not a url", "ftp://127.0.0.1:{port}/Api", "http://127.0.0.1:99999/Api",
    "http://127.0.0.1:{port}/Api\x00tail", None, 8080,
], ids=["empty", "not-a-url", "other-scheme", "port-out-of-range", "nul", "none", "number"])
def test_url_the_client_rejects(kt, stub, error_log, url):
    server = stub([echo])
    point_at(kt.g_softPara, url.format(port=server.port) if isinstance(url, str) else url)
    result = kt.__kt_post({"Api": "HeartBeat"})
    assert_attempt_failures(result, error_log.records)
    assert server.connections == 0


@pytest.mark.parametrize("name, value", [
    ("Token", "tok\r\nX-Injected: 1"), ("Token", "tok\nX-Injected: 1"), ("Token", "tok\rX"),
    ("Token", "tok\x00"), ("X-Bad\r\nX-Injected", "1"), ("X-Bad\x00", "1"),
    (b"X-Bytes\n", "1"), ("X-Bytes", b"v\r\nX-Injected: 1"), ("X-Number", 5),
    ("X-None", None), (5, "1"), ("X-Wide", "中文"),
], ids=["crlf-value", "lf-value", "cr-value", "nul-value", "crlf-name", "nul-name",
        "lf-bytes-name", "crlf-bytes-value", "int-value", "none-value", "int-name",
        "not-latin-1"])
def test_header_that_cannot_be_sent_is_never_sent(kt, stub, error_log, name, value):
    server = stub([echo])
    point_at(kt.g_softPara, server.url)
    kt.g_softPara.headers[name] = value
    result = kt.__kt_post({"Api": "HeartBeat"})
    assert_attempt_failures(result, error_log.records)
    assert server.connections == 0


# --- attempts that fail, then one that succeeds -----------------------------------------------

@pytest.mark.parametrize("failures", [
    [Drop()], [Drop(reset=True)], [Stall()], [Drop(), Stall()],
], ids=["closed", "reset", "stall", "closed-then-stall"])
def test_failed_attempts_then_success(kt, stub, error_log, monkeypatch, failures):
    monkeypatch.setenv("KELTRA_TOTAL_TIMEOUT_MS", "300")
    server = stub([*failures, echo])
    point_at(kt.g_softPara, server.url)
    ok, reply = kt.__kt_post({"Api": "HeartBeat"})
    assert ok is True and reply["Msg"] == "ok"
    assert len(error_log.records) == len(failures)
    bodies = [record.body for record in server.requests]
    assert len(bodies) == len(failures) + 1 and len(set(bodies)) == 1


@pytest.mark.parametrize("mode", [1, 2, 3])
def test_every_attempt_sends_the_same_bytes_in_every_mode(kt, stub, error_log, mode):
    server = stub([Drop()])
    point_at(kt.g_softPara, server.url, mode, "KeltraShared-Key-2026" if mode == 2 else "")
    kt.g_softPara.pubKey = kt.PUBLIC
    kt.__kt_post({"Api": "GetToken"})
    requests = server.requests
    assert len(requests) == 3 and len({(tuple(r.headers), r.body) for r in requests}) == 1
    assert len(error_log.records) == 3


# --- HTTP statuses other than 200: one attempt, no record -------------------------------------

@pytest.mark.parametrize("status, extra_headers", [
    (301, True), (302, True), (307, True), (304, False), (201, False), (204, False),
    (404, False), (500, False), (503, False),
])
def test_status_other_than_200_is_the_answer(kt, stub, error_log, status, extra_headers):
    elsewhere = stub([echo])

    def answer(record):
        reply = echo(record)  # a body that would confirm, were the status 200
        headers = reply.headers + ((("Location", elsewhere.url),) if extra_headers else ())
        body = b"" if status in (204, 304) else reply.body
        return Answer(status, body, headers)

    server = stub([answer])
    point_at(kt.g_softPara, server.url)
    assert kt.__kt_post({"Api": "HeartBeat"}) == (False, NO_REPLY + str(status))
    assert len(server.requests) == 1 and elsewhere.connections == 0
    assert error_log.records == []


# --- what goes on the wire ------------------------------------------------------------------------

@pytest.mark.parametrize("headers", [
    None,
    {"X-First": "1", "Content-Type": "text/plain; charset=utf-8", "Token": "",
     "X-Latin": "café", "X-Raw": b"\xffraw", "User-Agent": "KeltraTest/2"},
    {},
], ids=["defaults", "custom", "none-given"])
def test_headers_are_sent_in_order_as_given(kt, stub, headers):
    server = stub([echo])
    point_at(kt.g_softPara, server.url)
    if headers is None:  # a fresh softPara's, the empty Token among them
        headers = dict(kt.g_softPara.headers)
    else:
        kt.g_softPara.headers = headers
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is True
    [record] = server.requests
    expected = [(name if isinstance(name, str) else name.decode("latin-1"),
                 value if isinstance(value, str) else value.decode("latin-1"))
                for name, value in headers.items()]
    given_names = {name.lower() for name, _ in expected}
    assert [(n, v) for n, v in record.headers if n.lower() in given_names] == expected
    received_names = [name.lower() for name, _ in record.headers]
    assert "expect" not in received_names
    assert received_names.count("content-type") == 1
    if "content-type" not in given_names:
        assert record.header("Content-Type") == "application/json"
    assert (record.method, record.path) == ("POST", "/Api?AppId=10003")


# --- TLS: verification always on ----------------------------------------------------------------

@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    return {name: self_signed_certificate(directory, name) for name in ("server", "other")}


@pytest.fixture
def tls_stub(stub, certificates, monkeypatch):
    for name in CA_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return stub([echo], tls=server_tls_context(*certificates["server"]))


@skip_unchecked_under_wine
def test_self_signed_server_is_refused(kt, tls_stub, error_log):
    point_at(kt.g_softPara, tls_stub.url)
    result = kt.__kt_post({"Api": "HeartBeat"})
    assert_attempt_failures(result, error_log.records, pattern=r"ConnectionError: .+")
    assert tls_stub.requests == [] and tls_stub.connections == 3


@pytest.mark.parametrize("variable", CA_VARIABLES)
@pytest.mark.parametrize("certificate, accepted", [("server", True), ("other", False)])
def test_ca_bundle_from_the_environment(kt, tls_stub, certificates, error_log, monkeypatch,
                                        variable, certificate, accepted):
    monkeypatch.setenv(variable, str(certificates[certificate][0]))
    point_at(kt.g_softPara, tls_stub.url)
    result = kt.__kt_post({"Api": "HeartBeat"})
    if accepted:
        assert result[0] is True and error_log.records == []
        assert len(tls_stub.requests) == 1
    else:
        assert_attempt_failures(result, error_log.records, pattern=r"ConnectionError: .+")
        assert tls_stub.requests == []


@pytest.mark.parametrize("first, second", [("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"),
                                           ("CURL_CA_BUNDLE", "SSL_CERT_FILE"),
                                           ("REQUESTS_CA_BUNDLE", "SSL_CERT_FILE")])
@pytest.mark.parametrize("first_names_the_server", [True, False])
def test_first_ca_variable_set_wins(kt, tls_stub, certificates, error_log, monkeypatch, first,
                                    second, first_names_the_server):
    server, other = (str(certificates[name][0]) for name in ("server", "other"))
    monkeypatch.setenv(first, server if first_names_the_server else other)
    monkeypatch.setenv(second, other if first_names_the_server else server)
    point_at(kt.g_softPara, tls_stub.url)
    result = kt.__kt_post({"Api": "HeartBeat"})
    assert result[0] is first_names_the_server
    assert len(tls_stub.requests) == (1 if first_names_the_server else 0)


def test_empty_ca_variable_counts_as_unset(kt, tls_stub, certificates, error_log, monkeypatch):
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", "")
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates["server"][0]))
    point_at(kt.g_softPara, tls_stub.url)
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is True


@skip_unchecked_under_wine
def test_ca_bundle_is_read_at_each_call(kt, tls_stub, certificates, error_log, monkeypatch):
    point_at(kt.g_softPara, tls_stub.url)
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is False
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates["server"][0]))
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is True
    monkeypatch.delenv("SSL_CERT_FILE")
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is False


def tls_context(certificate, minimum: ssl.TLSVersion, maximum: ssl.TLSVersion) -> ssl.SSLContext:
    context = server_tls_context(*certificate)
    # TLS 1.0 and 1.1 need the lowest security level, and Python warns of them.
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        context.minimum_version, context.maximum_version = minimum, maximum
    return context


@pytest.fixture
def trusted_server_certificate(certificates, monkeypatch):
    """Only the test server's certificate is trusted, through SSL_CERT_FILE."""
    for name in CA_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates["server"][0]))
    return certificates["server"]


WINDOWS_BUILD = sys.getwindowsversion().build if sys.platform == "win32" else None


@pytest.mark.parametrize("version", [
    ssl.TLSVersion.TLSv1_2,
    pytest.param(ssl.TLSVersion.TLSv1_3, marks=pytest.mark.skipif(
        WINDOWS_BUILD is not None and WINDOWS_BUILD < 20348,
        reason=f"libcurl offers TLS 1.3 through Schannel from Windows build 20348 (Server 2022, "
               f"Windows 11) on; this is build {WINDOWS_BUILD}")),
], ids=["TLSv1.2", "TLSv1.3"])
def test_tls_1_2_and_later_servers_are_accepted(kt, stub, trusted_server_certificate, error_log,
                                                version):
    server = stub([echo], tls=tls_context(trusted_server_certificate, version, version))
    point_at(kt.g_softPara, server.url)
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is True
    assert error_log.records == [] and len(server.requests) == 1


def speaks_tls_1_1(port: int) -> bool:
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.check_hostname, client.verify_mode = False, ssl.CERT_NONE
    client.set_ciphers("DEFAULT:@SECLEVEL=0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        client.minimum_version = client.maximum_version = ssl.TLSVersion.TLSv1_1
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw, \
                client.wrap_socket(raw) as secured:
            return secured.version() == "TLSv1.1"
    except OSError:
        return False


# An OpenSSL configuration that lets any client offer TLS 1.0 and 1.1.
PERMISSIVE_OPENSSL_CONF = """\
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
MinProtocol = TLSv1
CipherString = DEFAULT:@SECLEVEL=0
"""

CLIENT_SCRIPT = """\
import sys
import Keltra
records = []
Keltra.logger = type("Log", (), {"error": staticmethod(records.append)})()
Keltra.g_softPara.url, Keltra.g_softPara.cryptoType = sys.argv[1], 1
print(ascii((Keltra.__kt_post({"Api": "HeartBeat"}), len(records))))
"""


# From Windows 10 1809 (build 17763) on, libcurl sets the protocol bounds through SCH_CREDENTIALS.
@pytest.mark.skipif(UNDER_WINE and WINDOWS_BUILD >= 17763,
                    reason="Wine's Schannel ignores the protocol bounds of SCH_CREDENTIALS "
                           "(Windows 10 1809 and later) and keeps TLS 1.0 and 1.1 enabled")
def test_tls_below_1_2_is_refused_where_the_system_would_allow_it(stub, trusted_server_certificate,
                                                                  tmp_path):
    server = stub([echo], tls=tls_context(trusted_server_certificate, ssl.TLSVersion.TLSv1,
                                          ssl.TLSVersion.TLSv1_1))
    if not speaks_tls_1_1(server.port):
        pytest.skip("this machine's OpenSSL cannot serve TLS 1.1")
    # A process of its own: OpenSSL reads its configuration once, at start.
    configuration = tmp_path / "openssl.cnf"
    configuration.write_text(PERMISSIVE_OPENSSL_CONF)
    environment = {name: value for name, value in os.environ.items()
                   if not name.lower().endswith("_proxy")}
    environment.update(OPENSSL_CONF=str(configuration), NO_PROXY="127.0.0.1,localhost")
    finished = subprocess.run([sys.executable, "-c", CLIENT_SCRIPT, server.url], env=environment,
                              capture_output=True, text=True, timeout=60)
    assert finished.returncode == 0, finished.stderr
    (ok, text), records = ast.literal_eval(finished.stdout.strip().splitlines()[-1])
    assert ok is False and text.startswith(NO_REPLY + "ConnectionError: "), text
    assert records == 3 and server.requests == []


# --- the ERROR records ----------------------------------------------------------------------------

def test_records_reach_loguru(kt, stub):
    from loguru import logger

    messages = []
    sink_id = logger.add(messages.append, level="ERROR", format="{message}")
    try:
        point_at(kt.g_softPara, f"http://127.0.0.1:{unused_port()}/Api")
        result = kt.__kt_post({"Api": "HeartBeat"})
    finally:
        logger.remove(sink_id)
    assert [message.record["level"].name for message in messages] == ["ERROR"] * 3
    assert_attempt_failures(result, [message.record["message"] for message in messages],
                            pattern=r"ConnectionError: .+")


def test_logger_is_looked_up_at_each_call(kt, stub):
    first, second = ErrorLog(), ErrorLog()
    point_at(kt.g_softPara, f"http://127.0.0.1:{unused_port()}/Api")
    kt.logger = first
    kt.__kt_post({"Api": "HeartBeat"})
    kt.logger = second
    kt.__kt_post({"Api": "HeartBeat"})
    assert (len(first.records), len(second.records)) == (3, 3)


SECRET = "SECRET-7f3a9c"


@pytest.mark.parametrize("token, listening", [
    (f"tok-{SECRET}", False), (f"tok-{SECRET}\r\nX: 1", True), (f"tok-{SECRET}\x00", True),
    (f"密-{SECRET}", True), (f"tok-{SECRET}".encode() + b"\n", True),
], ids=["nothing-listening", "crlf", "nul", "not-latin-1", "bytes-lf"])
def test_records_and_messages_hold_no_token_or_password(kt, stub, error_log, token, listening):
    server = stub([echo])
    url = server.url if listening else f"http://127.0.0.1:{unused_port()}/Api"
    point_at(kt.g_softPara, url)
    kt.g_softPara.headers["Token"] = token
    result = kt.__kt_post({"Api": "UserLogin", "UserOrKa": "carol", "PassWord": f"pw-{SECRET}"})
    assert_attempt_failures(result, error_log.records)
    assert not any(SECRET in text for text in [*error_log.records, result[1]])
    assert server.connections == 0
