"""The recorded mode-3 heartbeat: the floor posts it as Keltra sent it, and the service does
a mode-3 call's work for every post.

Run: .venv/bin/python -m pytest bench   (builds the floor with bench/build_floor)
"""

from __future__ import annotations

import dataclasses
import subprocess
import sys

import pytest

import bench_transport
import Keltra
import startup_sequence
from recorded_heartbeat import check_sealed_reply, record_heartbeat
from service import load_settings, start_service
from tls_fixture import tls_material  # noqa: F401 (a fixture)

CALLS = 3
# Host names the relay's port or the service's; the rest must match.
WRITTEN_BY_LIBCURL = ("host", "content-length")


@pytest.fixture(scope="module")
def floor():
    bench_transport.build_floor()
    return str(bench_transport.FLOOR)


@pytest.fixture(params=[False, True], ids=["http", "https"])
def mode_3_service(request, tls_material):
    """(a mode-3 stand-in service, the CA bundle that trusts it or None)."""
    tls = {}
    if request.param:
        certificate, key = tls_material.server_pair
        tls = {"tls_cert": str(certificate), "tls_key": str(key)}
    service = start_service(load_settings(mode=3, port=0, **tls))
    yield service, str(tls_material.ca_bundle) if request.param else None
    service.stop()


def without(headers, names):
    return [(name, value) for name, value in headers if name.lower() not in names]


@pytest.mark.skipif(sys.platform == "win32",
                    reason="the libcurl floor is a Linux benchmark program (bench/build_floor)")
def test_floor_posts_the_recorded_heartbeat_as_keltra_sends_it(floor, mode_3_service, tmp_path):
    service, bundle = mode_3_service
    with bench_transport.trusting(bundle):
        startup_sequence.keltra_config(service.url, 3)
        assert Keltra.kt_heart_beat()[0]
        direct = service.received.snapshot()[-1]
        recorded = record_heartbeat(service.url, bundle)
    check_sealed_reply(service.url, recorded, bundle)
    headers_file, body_file = recorded.write(tmp_path, "heartbeat")
    service.received.clear()

    finished = subprocess.run(
        [floor, "--url", service.url, "--headers-file", str(headers_file), "--body-file",
         str(body_file), "--calls", str(CALLS), "--connection", "kept",
         *(["--ca-bundle", bundle] if bundle else [])],
        capture_output=True, text=True, timeout=60)

    assert finished.returncode == 0, finished.stderr
    token = recorded.header("Token")
    assert token and token != direct.header("Token")  # the recording's own live session
    module_headers = without(direct.headers, (*WRITTEN_BY_LIBCURL, "token"))
    received = service.received.snapshot()
    assert len(received) == CALLS + 1  # one uncounted warm-up call
    for record in received:
        assert record.raw_body == recorded.body
        assert without(record.headers, (*WRITTEN_BY_LIBCURL, "token")) == module_headers
        assert record.header("Token") == token
        assert (record.mode_seen, record.api) == (3, "HeartBeat")  # opened, RSA and AES


@pytest.mark.parametrize("spoil", [
    pytest.param(lambda headers, body: ([(n, "0" * 32 if n == "Token" else v)
                                         for n, v in headers], body), id="dead-token"),
    pytest.param(lambda headers, body: (headers, b'{"a": "", "b": ""}'), id="unopenable-body"),
])
def test_a_recording_answered_by_a_refusal_is_refused(mode_3_service, spoil):
    service, bundle = mode_3_service
    with bench_transport.trusting(bundle):
        recorded = record_heartbeat(service.url, bundle)
    headers, body = spoil(recorded.headers, recorded.body)
    with pytest.raises(RuntimeError, match="not answered as a live session's"):
        check_sealed_reply(service.url, dataclasses.replace(recorded, headers=headers,
                                                            body=body), bundle)
