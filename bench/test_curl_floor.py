"""The libcurl floor against the stand-in service, on 127.0.0.1.

Run: .venv/bin/python -m pytest bench   (builds the floor with bench/build_floor)
"""

from __future__ import annotations

import subprocess

import pytest

import bench_transport
from pure_python_client import DEFAULT_HEADERS, Client
from service import load_settings, start_service


@pytest.fixture(scope="module")
def floor():
    bench_transport.build_floor()
    return str(bench_transport.FLOOR)


@pytest.fixture
def plain_service():
    service = start_service(load_settings(mode=1, port=0))
    yield service
    service.stop()


def run_floor(floor, *arguments):
    return subprocess.run([floor, *arguments], capture_output=True, text=True, timeout=60)


def started_client(service):
    client = Client()
    assert client.init(service.url, 1) == (True, "ok")
    return client


def test_floor_posts_the_body_as_given_once_per_call(floor, plain_service):
    client = started_client(plain_service)
    body = bench_transport.heartbeat_body(client)
    plain_service.received.clear()

    finished = run_floor(floor, "--url", plain_service.url, "--token", client.token,
                         "--calls", "4", "--body", body)

    assert finished.returncode == 0, finished.stderr
    label, figure = finished.stdout.split()
    assert label == "cpu_us_per_call" and float(figure) > 0
    received = plain_service.received.snapshot()
    assert len(received) == 5  # one uncounted warm-up call, then the four
    for request in received:
        assert request.raw_body == body.encode()
        assert request.api == "HeartBeat"
        assert request.header("Expect") is None
        for name, value in dict(DEFAULT_HEADERS, Token=client.token).items():
            assert request.header(name) == value, name


def test_floor_reads_the_body_from_a_file(floor, plain_service, tmp_path):
    client = started_client(plain_service)
    body_file = tmp_path / "body.json"
    body_file.write_text(bench_transport.heartbeat_body(client))
    plain_service.received.clear()

    finished = run_floor(floor, "--url", plain_service.url, "--token", client.token,
                         "--calls", "1", "--body-file", str(body_file))

    assert finished.returncode == 0, finished.stderr
    assert [r.raw_body for r in plain_service.received.snapshot()] == [body_file.read_bytes()] * 2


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


@pytest.mark.parametrize(
    ("arguments", "status"),
    [
        (["--token", "t", "--calls", "1", "--body", "{}"], 2),  # no URL
        (["--url", "URL", "--token", "t", "--calls", "0", "--body", "{}"], 2),
        (["--url", "URL", "--token", "t", "--calls", "x", "--body", "{}"], 2),
        (["--url", "URL", "--token", "t", "--calls", "1"], 2),  # no body
        (["--url", "URL", "--calls", "1", "--body", "{}", "--verbose", "1"], 2),
        (["--url", "URL", "--token", "t", "--calls", "1", "--body-file", "/nonexistent"], 2),
        # The service answers 404 off its /Api path: a failed call, not a measurement.
        (["--url", "ELSEWHERE", "--token", "t", "--calls", "1", "--body", "{}"], 1),
        (["--url", "CLOSED", "--token", "t", "--calls", "1", "--body", "{}"], 1),
    ],
)
def test_floor_refuses_bad_arguments_and_failed_calls(floor, plain_service, arguments, status):
    closed = start_service(load_settings(mode=1, port=0))
    closed.stop()
    places = {"URL": plain_service.url, "CLOSED": closed.url,
              "ELSEWHERE": plain_service.url.split("/Api")[0] + "/elsewhere"}
    filled = [places.get(argument, argument) for argument in arguments]
    finished = run_floor(floor, *filled)
    assert finished.returncode == status
    assert finished.stdout == ""
    assert finished.stderr.startswith("curl_floor: ")
