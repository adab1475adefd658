"""The libcurl floor against the stand-in service, on 127.0.0.1.

Run: .venv/bin/python -m pytest bench   (builds the floor with bench/build_floor)
"""

from __future__ import annotations

import shutil
import subprocess
import sys

import pytest

import bench_transport
from pure_python_client import DEFAULT_HEADERS, Client
from service import load_settings, start_service
from tls_fixture import tls_material, tls_service  # noqa: F401 (fixtures)

pytestmark = pytest.mark.skipif(
    sys.platform == "win32",
    reason="the libcurl floor is a Linux benchmark program (bench/build_floor)")


@pytest.fixture(scope="module")
def floor():
    bench_transport.build_floor()
    return str(bench_transport.FLOOR)


CALLS = 4
CONNECTIONS = ["new", "kept-ca", "kept"]


@pytest.fixture
def plain_service():
    service = start_service(load_settings(mode=1, port=0))
    yield service
    service.stop()


def run_floor(floor, *arguments):
    return subprocess.run([floor, *arguments], capture_output=True, text=True, timeout=60)


def started_client(service, verify=True):
    client = Client(verify=verify)
    assert client.init(service.url, 1) == (True, "ok")
    return client


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize(("connection", "connections"), [
    ("new", CALLS + 1),  # one uncounted warm-up call, then the four
    ("kept-ca", CALLS + 1),
    ("kept", 1),
])
def test_floor_posts_the_body_as_given_on_the_connections_of_its_mode(
        floor, request, tls_material, tls, connection, connections):
    service = request.getfixturevalue("tls_service" if tls else "plain_service")
    bundle = ["--ca-bundle", str(tls_material.ca_bundle)] if tls else []
    client = started_client(service, str(tls_material.ca_bundle) if tls else True)
    body = bench_transport.heartbeat_body(client)
    service.received.clear()
    connections_before = service.connections

    finished = run_floor(floor, "--url", service.url, "--token", client.token,
                         "--calls", str(CALLS), "--body", body, "--connection", connection,
                         *bundle)

    assert finished.returncode == 0, finished.stderr
    label, figure = finished.stdout.split()
    assert label == "cpu_us_per_call" and float(figure) > 0
    assert service.connections - connections_before == connections
    received = service.received.snapshot()
    assert len(received) == CALLS + 1
    for record in received:
        assert record.raw_body == body.encode()
        assert record.api == "HeartBeat"
        assert record.header("Expect") is None
        for name, value in dict(DEFAULT_HEADERS, Token=client.token).items():
            assert record.header(name) == value, name


@pytest.mark.parametrize("connection", CONNECTIONS)
def test_floor_over_https_trusts_the_bundle_given_and_no_other(floor, tls_service,
                                                                 tls_material, connection):
    arguments = ["--url", tls_service.url, "--token", "t", "--calls", "1", "--body", "{}",
                 "--connection", connection]
    # Without it, libcurl's default store, which does not hold the test CA.
    finished = run_floor(floor, *arguments)
    assert finished.returncode == 1 and "certificate" in finished.stderr.lower(), finished.stderr
    assert tls_service.received.snapshot() == []
    finished = run_floor(floor, *arguments, "--ca-bundle", str(tls_material.system_bundle))
    assert finished.returncode == 0, finished.stderr


@pytest.mark.parametrize(("connection", "reads"), [
    ("new", CALLS + 1),  # parsed again for every call
    ("kept-ca", 1),  # cached in the kept multi handle
    ("kept", 1),  # one handshake in all
])
def test_floor_reads_the_ca_bundle_as_often_as_its_mode_says(floor, tls_service, tls_material,
                                                              tmp_path, connection, reads):
    strace = shutil.which("strace")
    trace = tmp_path / "trace.txt"
    command = [strace, "-f", "-e", "trace=open,openat", "-o", str(trace)]
    if strace is None or subprocess.run([*command, "true"], capture_output=True).returncode:
        pytest.skip("strace is needed, and allowed to trace, to watch the bundle being opened")
    bundle = str(tls_material.ca_bundle)
    finished = subprocess.run(
        [*command, floor, "--url", tls_service.url, "--token", "t", "--calls", str(CALLS),
         "--body", "{}", "--connection", connection, "--ca-bundle", bundle],
        capture_output=True, text=True, timeout=60)
    assert finished.returncode == 0, finished.stderr
    opened = [line for line in trace.read_text().splitlines() if f'"{bundle}"' in line]
    assert len(opened) == reads, opened


def test_floor_reads_the_body_from_a_file(floor, plain_service, tmp_path):
    client = started_client(plain_service)
    body_file = tmp_path / "body.json"
    body_file.write_text(bench_transport.heartbeat_body(client))
    plain_service.received.clear()

    finished = run_floor(floor, "--url", plain_service.url, "--token", client.token,
                         "--calls", "1", "--body-file", str(body_file))

    assert finished.returncode == 0, finished.stderr
    assert [r.raw_body for r in plain_service.received.snapshot()] == [body_file.read_bytes()] * 2


def test_floor_sends_the_lines_of_a_headers_file_in_place_of_its_own(floor, plain_service,
                                                                     tmp_path):
    lines = [("Accept-Encoding", "gzip, deflate"), ("Token", ""), ("X-Colon", "a: b"),
             ("Content-Type", "application/json"), ("Accept", "text/plain")]
    headers_file = tmp_path / "request.headers"
    # A CRLF line and a blank line, as a hand-edited file may have them.
    headers_file.write_bytes(b"Accept-Encoding: gzip, deflate\r\nToken:\n\nX-Colon: a: b\n"
                             b"Content-Type: application/json\nAccept: text/plain")
    plain_service.received.clear()

    finished = run_floor(floor, "--url", plain_service.url, "--headers-file", str(headers_file),
                         "--calls", "1", "--body", "{}")

    assert finished.returncode == 0, finished.stderr
    for record in plain_service.received.snapshot():
        assert [(name, value) for name, value in record.headers
                if name not in ("Host", "Content-Length")] == lines


def test_floor_never_announces_expect(floor, plain_service, tmp_path):
    # libcurl 7.88 announces "Expect: 100-continue" only past 1 MiB, which the service
    # refuses with 413 (a failed call for the floor); the headers are logged all the same.
    body_file = tmp_path / "large.json"
    body_file.write_bytes(b" " * (1024 * 1024 + 1))
    plain_service.received.clear()

    finished = run_floor(floor, "--url", plain_service.url, "--token", "t", "--calls", "1",
                         "--body-file", str(body_file))

    assert finished.returncode == 1 and "status 413" in finished.stderr
    [received] = plain_service.received.snapshot()
    assert received.header("Expect") is None


HEADER_FILES = {"HEADERS": "Token: t\n", "NO_COLON": "Token t\n", "NO_NAME": ": t\n",
                "BLANK": "\n\n"}


@pytest.mark.parametrize(
    ("arguments", "status"),
    [
        (["--token", "t", "--calls", "1", "--body", "{}"], 2),  # no URL
        (["--url", "URL", "--token", "t", "--calls", "0", "--body", "{}"], 2),
        (["--url", "URL", "--token", "t", "--calls", "x", "--body", "{}"], 2),
        (["--url", "URL", "--token", "t", "--calls", "1"], 2),  # no body
        (["--url", "URL", "--calls", "1", "--body", "{}", "--verbose", "1"], 2),
        (["--url", "URL", "--token", "t", "--calls", "1", "--body", "{}", "--connection",
          "pooled"], 2),
        (["--url", "URL", "--token", "t", "--calls", "1", "--body", "{}", "--ca-bundle", ""], 2),
        (["--url", "URL", "--token", "t", "--calls", "1", "--body-file", "/nonexistent"], 2),
        # One source of headers: the token with the module's, or a file.
        (["--url", "URL", "--token", "t", "--headers-file", "HEADERS", "--calls", "1",
          "--body", "{}"], 2),
        (["--url", "URL", "--headers-file", "NO_COLON", "--calls", "1", "--body", "{}"], 2),
        (["--url", "URL", "--headers-file", "NO_NAME", "--calls", "1", "--body", "{}"], 2),
        (["--url", "URL", "--headers-file", "BLANK", "--calls", "1", "--body", "{}"], 2),
        # The service answers 404 off its /Api path: a failed call, not a measurement.
        (["--url", "ELSEWHERE", "--token", "t", "--calls", "1", "--body", "{}"], 1),
        (["--url", "CLOSED", "--token", "t", "--calls", "1", "--body", "{}"], 1),
    ],
)
def test_floor_refuses_bad_arguments_and_failed_calls(floor, plain_service, tmp_path, arguments,
                                                      status):
    closed = start_service(load_settings(mode=1, port=0))
    closed.stop()
    places = {"URL": plain_service.url, "CLOSED": closed.url,
              "ELSEWHERE": plain_service.url.split("/Api")[0] + "/elsewhere"}
    for name, text in HEADER_FILES.items():
        (tmp_path / name).write_text(text)
        places[name] = str(tmp_path / name)
    filled = [places.get(argument, argument) for argument in arguments]
    finished = run_floor(floor, *filled)
    assert finished.returncode == status
    assert finished.stdout == ""
    assert finished.stderr.startswith("curl_floor: ")
