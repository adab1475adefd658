"""Calls share connections where the host cannot tell: keep-alive, quiet replacement of a
connection the server closed, fork, threads, the idle bound, and TLS settings that change,
over HTTP and HTTPS. Connections are counted on the server side.
"""

from __future__ import annotations

import gc
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

from conftest import config_for, new_module
from service import load_settings, start_service
from service.tls_material import URL_HOST
from stub_server import (Answer, Drop, json_answer, point_at, self_signed_certificate,
                         server_tls_context)
from stub_server import direct_loopback, error_log, short_timeouts, stub  # noqa: F401 (fixtures)

pytestmark = pytest.mark.usefixtures("direct_loopback", "short_timeouts")

CA_VARIABLES = ["SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"]
IDLE_BOUND = 8


def echo(connection="keep"):
    return lambda record: json_answer({"Status": record.json()["Status"]},
                                      connection=connection)


def heartbeat(kt):
    return kt.__kt_post({"Api": "HeartBeat"})


def succeeded(result) -> bool:
    return result[0] is True


def wait_until(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


@pytest.fixture(params=["http", "https"])
def serve(request, stub):
    """serve(script) starts a stub server over the test's scheme; over HTTPS the module
    trusts its certificate."""
    if request.param == "http":
        return stub
    request.getfixturevalue("trusted")("server")
    tls = server_tls_context(*request.getfixturevalue("certificates")["server"])
    return lambda script: stub(script, tls=tls)


def test_calls_to_one_server_share_a_connection(kt, serve, error_log):
    server = serve([echo()])
    point_at(kt.g_softPara, server.url)
    assert all(succeeded(heartbeat(kt)) for _ in range(50))
    assert len(server.requests) == 50 and server.connections <= 2
    assert error_log.records == []


@pytest.mark.parametrize("connection", ["quiet-close", "close"])
def test_a_server_that_closes_every_connection_still_works(kt, serve, error_log, connection):
    server = serve([echo(connection)])
    point_at(kt.g_softPara, server.url)
    assert all(succeeded(heartbeat(kt)) for _ in range(20))
    assert error_log.records == []
    assert len(server.requests) == 20 and server.connections == 20


def test_a_kept_connection_that_dies_before_the_reply_is_sent_again_once(kt, serve, error_log):
    # The second request arrives on the kept connection, which the server then closes
    # without a reply byte: libcurl sends it once more on a new connection.
    server = serve([echo(), Drop(), echo()])
    point_at(kt.g_softPara, server.url)
    assert succeeded(heartbeat(kt))
    second = heartbeat(kt)
    assert succeeded(second) and error_log.records == []
    first_try, retry = server.requests[1:]
    assert first_try.body == retry.body and server.connections == 2


def test_a_new_url_reaches_the_new_server(kt, serve):
    first, second = serve([echo()]), serve([echo()])
    point_at(kt.g_softPara, first.url)
    assert succeeded(heartbeat(kt))
    kt.g_softPara.url = second.url
    assert succeeded(heartbeat(kt))
    assert (len(first.requests), len(second.requests)) == (1, 1)


def test_threads_each_get_their_own_connection(kt, serve, error_log):
    server = serve([echo()])
    point_at(kt.g_softPara, server.url)
    results = []
    start = threading.Barrier(8)

    def calls():
        start.wait()
        results.extend(heartbeat(kt) for _ in range(50))

    threads = [threading.Thread(target=calls) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 400 and all(succeeded(result) for result in results)
    assert server.connections <= 8 + IDLE_BOUND
    assert error_log.records == []


def test_many_servers_leave_at_most_the_idle_bound_open(kt, serve):
    servers = [serve([echo()]) for _ in range(20)]
    for server in servers:
        point_at(kt.g_softPara, server.url)
        assert succeeded(heartbeat(kt))
    assert sum(server.connections for server in servers) == 20
    assert wait_until(lambda: sum(server.open_connections for server in servers) <= IDLE_BOUND)


def test_module_teardown_closes_its_connections(serve):
    server = serve([echo()])
    module = new_module()
    point_at(module.g_softPara, server.url)
    assert succeeded(heartbeat(module))
    assert server.open_connections == 1
    del module
    gc.collect()
    assert wait_until(lambda: server.open_connections == 0)


@pytest.mark.parametrize("mode", [1, 2, 3], ids=lambda mode: f"mode{mode}")
def test_a_session_over_https_keeps_its_connection_for_the_heartbeats(kt, certificates, trusted,
                                                                     error_log, mode):
    certificate, key = certificates["server"]
    trusted("server")
    settings = load_settings(port=0, mode=mode, host=URL_HOST, tls_cert=str(certificate),
                             tls_key=str(key))
    with start_service(settings) as running:
        assert running.url.startswith(f"https://{URL_HOST}:")
        assert kt.初始化(config_for(running))[0] is True
        assert [kt.kt_heart_beat() for _ in range(5)] == [(True, 0)] * 5
        assert [record.api for record in running.received] == ["GetToken"] + ["HeartBeat"] * 5
        assert running.connections == 1
    assert error_log.records == []


# --- fork --------------------------------------------------------------------------------------

FORKING_HOST = """
import os, sys
import Keltra

Keltra.g_softPara.url = sys.argv[1]
Keltra.g_softPara.cryptoType = 1
post = getattr(Keltra, "__kt_post")
assert post({"Api": "HeartBeat"})[0] is True
pid = os.fork()
if pid == 0:
    # The child ends through the interpreter's usual exit, module teardown included.
    if sys.argv[2] == "child-calls":
        sys.exit(0 if post({"Api": "HeartBeat"})[0] is True else 1)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), post({"Api": "HeartBeat"})[0])
"""


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    return {name: self_signed_certificate(directory, name) for name in ("server", "other")}


@pytest.fixture
def trusted(monkeypatch, certificates):
    """Sets the CA bundle variable to the bundle of a certificate, by name."""
    for name in CA_VARIABLES:
        monkeypatch.delenv(name, raising=False)

    def trust(name):
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(certificates[name][0]))
    return trust


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("child, connections", [("child-calls", 2), ("child-exits", 1)])
def test_a_child_after_fork_leaves_the_parents_connection_alone(stub, certificates, trusted,
                                                                scheme, child, connections):
    tls = server_tls_context(*certificates["server"]) if scheme == "https" else None
    trusted("server")
    server = stub([echo()], tls=tls)
    finished = subprocess.run([sys.executable, "-c", FORKING_HOST, server.url, child],
                              capture_output=True, text=True, timeout=60)
    assert (finished.returncode, finished.stdout, finished.stderr) == (0, "0 True\n", "")
    # A child that calls opens its own connection. The parent's was neither used nor
    # closed by the child (over TLS, no close_notify written on it): the parent's last
    # call went over it again.
    assert len(server.requests) == (3 if child == "child-calls" else 2)
    assert server.connections == connections


# --- TLS settings read at each call ---------------------------------------------------------------

def test_a_changed_ca_bundle_is_verified_afresh(kt, stub, error_log, certificates, trusted):
    server = stub([echo()], tls=server_tls_context(*certificates["server"]))
    point_at(kt.g_softPara, server.url)
    trusted("server")
    assert succeeded(heartbeat(kt))
    trusted("other")
    assert not succeeded(heartbeat(kt))
    assert len(server.requests) == 1  # refused before any request was sent
    assert len(error_log.records) == 3
    trusted("server")
    assert succeeded(heartbeat(kt))
    assert len(server.requests) == 2


CA_STORE_HOST = """
import sys
import Keltra

Keltra.g_softPara.url = sys.argv[1]
Keltra.g_softPara.cryptoType = 1
post = getattr(Keltra, "__kt_post")
sys.exit(0 if all(post({"Api": "HeartBeat"})[0] is True for _ in range(int(sys.argv[2]))) else 1)
"""


@pytest.mark.parametrize("connection", ["keep", "close"])
def test_the_ca_store_is_loaded_once(stub, certificates, tmp_path, connection):
    # Even when the server closes every connection, the bundle is read once, not per call.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("LeakSanitizer cannot run under strace's ptrace")
    strace = shutil.which("strace")
    trace = tmp_path / "trace.txt"
    command = [strace, "-f", "-e", "trace=open,openat", "-o", str(trace)]
    if strace is None or subprocess.run([*command, "true"], capture_output=True).returncode:
        pytest.skip("strace is needed, and allowed to trace, to watch the bundle being opened")
    bundle = str(certificates["server"][0])
    server = stub([echo(connection)], tls=server_tls_context(*certificates["server"]))
    environment = {**os.environ, "REQUESTS_CA_BUNDLE": bundle}
    finished = subprocess.run([*command, sys.executable, "-c", CA_STORE_HOST, server.url, "10"],
                              env=environment, capture_output=True, text=True, timeout=60)
    assert finished.returncode == 0, finished.stderr
    assert len(server.requests) == 10
    opened = [line for line in trace.read_text().splitlines() if f'"{bundle}"' in line]
    assert len(opened) == 1, opened


def test_a_changed_proxy_variable_is_honoured_with_the_next_call(kt, stub, monkeypatch):
    server, proxy = stub([echo()]), stub([echo()])
    point_at(kt.g_softPara, server.url)
    assert succeeded(heartbeat(kt))
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)  # one variable on Windows, whatever its case
    monkeypatch.setenv("http_proxy", f"http://127.0.0.1:{proxy.port}")
    assert succeeded(heartbeat(kt))
    monkeypatch.delenv("http_proxy")
    assert succeeded(heartbeat(kt))
    assert [record.path for record in proxy.requests] == [server.url]
    assert len(server.requests) == 2
