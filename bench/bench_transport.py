"""Client CPU per heartbeat: Keltra against the libcurl floor and pure-Python clients.

Run: .venv/bin/python bench/bench_transport.py   (builds the floor with bench/build_floor)

Candidates: Keltra in modes 1 and 3; the libcurl floor posting the mode-1 body with one
kept connection (kept), a new connection per call with the CA store kept (kept-ca) and a
new easy handle and connection per call (new); the floor with one kept connection posting
a real mode-3 heartbeat of Keltra's, its headers and body recorded on their way to the
service (recorded_heartbeat.py), so the service does a mode-3 call's work and the floor
waits as long; the pure-Python client with a requests.Session (keep-alive) and with
requests.post per call, in mode 1. They run over plain HTTP, over HTTPS trusting the
system roots with the test CA appended (as in a default deployment), and over HTTPS
trusting a bundle of the test CA alone; Keltra and requests take the bundle from
REQUESTS_CA_BUNDLE, the floor as its CAINFO. Against a service that closes every
connection, Keltra mode 1 runs against the kept-ca floor.

The stand-in service runs in child processes (one per mode, scheme and connection
handling), so only the client's CPU is counted. With six CPUs or more, the client (this
process, and the floor it starts) and the service processes run on two CPUs each of their
own. Each measurement makes as many calls as fit its time budget (--seconds, at most
--calls), from a short probe of the candidate, so slow candidates make fewer; the
candidates then run in alternating rounds, each taking every candidate once, and each is
reported by its best round. Exits non-zero when a target is missed, after printing every
figure.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import Keltra

BENCH_DIR = pathlib.Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
FLOOR = ROOT / "build" / "bench" / "curl_floor"
sys.path[:0] = [str(BENCH_DIR), str(ROOT)]
import pure_python_client  # noqa: E402
import recorded_heartbeat  # noqa: E402
import startup_sequence  # noqa: E402
from measure import cpu_per_call, report  # noqa: E402

from service import service_process  # noqa: E402
from service.tls_material import TlsMaterial, make_tls_material  # noqa: E402

MIB = 1024 * 1024
MEMORY_GROWTH_LIMIT = 2 * MIB
# Keltra may keep this many idle connections; none stays in flight after a call.
OPEN_SOCKET_LIMIT = 8
CA_VARIABLE = "REQUESTS_CA_BUNDLE"
# A probe grows its calls eightfold until it has run this long.
PROBE_SECONDS = 0.1
PROBE_FIRST_CALLS = 4
MIN_CALLS = 10
# Under this many CPUs, pinning would leave too few for the rest of the machine.
PINNING_MIN_CPUS = 6
PINNED_CPUS = 2  # for the client, and for the service processes

KELTRA_1, KELTRA_3 = "Keltra, mode 1", "Keltra, mode 3"
FLOOR_KEPT, FLOOR_KEPT_CA, FLOOR_NEW = (
    "libcurl floor, kept", "libcurl floor, kept-ca", "libcurl floor, new")
FLOOR_KEPT_3 = "libcurl floor, kept, recorded mode 3"
SESSION, POST = "requests.Session, mode 1", "requests.post, mode 1"


@dataclasses.dataclass(frozen=True)
class Network:
    label: str
    tls: bool
    bundle: str | None = None  # "system" or "ca": which bundle HTTPS trusts
    closing: bool = False  # the service closes every connection after its reply


HTTP = Network("HTTP", tls=False)
HTTPS_SYSTEM = Network("HTTPS, system roots + test CA", tls=True, bundle="system")
HTTPS_CA = Network("HTTPS, test CA alone", tls=True, bundle="ca")
CLOSING_HTTP = Network("HTTP, service closing every connection", tls=False, closing=True)
CLOSING_HTTPS = Network("HTTPS (system roots + test CA), service closing every connection",
                        tls=True, bundle="system", closing=True)


def confirmed(call):
    """`call` wrapped so that a refused or unconfirmed reply stops the benchmark."""
    def checked():
        ok, value = call()
        if not ok:
            raise RuntimeError(f"heartbeat not confirmed: {value!r}")
    return checked


def start_keltra(url, mode):
    startup_sequence.keltra_config(url, mode)
    return confirmed(Keltra.kt_heart_beat)


def start_pure_python(url, mode, keep_alive=False):
    client = pure_python_client.Client(keep_alive=keep_alive)
    result = client.init(url, mode, Keltra.PUBLIC)
    if result != (True, "ok"):
        client.close()
        raise RuntimeError(f"pure-Python start-up failed in mode {mode}: {result!r}")
    return client


def heartbeat_body(client):
    """The exact JSON text of one heartbeat in the client's mode, valid for its token."""
    body, _ = client.seal(client.request_object({"Api": "HeartBeat"}))
    return json.dumps(body)


def build_floor():
    """Brings FLOOR up to date: the CMake target in build/bench (a no-op when nothing changed)."""
    subprocess.run([str(BENCH_DIR / "build_floor")], check=True)


def floor_per_call(url, request, calls, connection="new", ca_bundle=None):
    """One run of the floor: CPU seconds per call, as it reports them. `request` is the
    floor's arguments for what it posts: --token and --body, or --headers-file and
    --body-file."""
    command = [str(FLOOR), "--url", url, *request, "--calls", str(calls),
               "--connection", connection]
    if ca_bundle is not None:
        command += ["--ca-bundle", str(ca_bundle)]
    finished = subprocess.run(command, capture_output=True, text=True)
    if finished.returncode != 0:
        raise RuntimeError(f"curl_floor failed: {finished.stderr.strip()}")
    label, figure = finished.stdout.split()
    if label != "cpu_us_per_call":
        raise RuntimeError(f"unexpected curl_floor output: {finished.stdout!r}")
    return float(figure) / 1e6


def resident_bytes():
    """Current resident set size (not the peak that ru_maxrss gives)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def rss_growth(call, warm_up_calls, calls):
    for _ in range(warm_up_calls):
        call()
    before = resident_bytes()
    for _ in range(calls):
        call()
    return resident_bytes() - before


def open_sockets():
    """How many of this process's file descriptors are sockets."""
    count = 0
    for entry in os.scandir("/proc/self/fd"):
        try:
            count += os.readlink(entry.path).startswith("socket:")
        except OSError:  # the descriptor of the listing itself, already closed
            pass
    return count


def calls_within(seconds_per_call, budget, most):
    return max(min(MIN_CALLS, most), min(most, int(budget / seconds_per_call)))


def probe(measure, most):
    """Wall seconds per call of `measure(calls)`, from a few short runs after an untimed one
    (which pays for a service's first requests)."""
    calls = min(PROBE_FIRST_CALLS, most)
    measure(calls)
    while True:
        start = time.perf_counter()
        measure(calls)
        elapsed = time.perf_counter() - start
        if elapsed >= PROBE_SECONDS or calls >= most:
            return elapsed / calls
        calls = min(most, calls * 8)


def cpu_plan(available):
    """(client CPUs, service CPUs) out of `available`: the highest-numbered two for the
    client and the two below them for the services; None under PINNING_MIN_CPUS."""
    cpus = sorted(available)
    if len(cpus) < PINNING_MIN_CPUS:
        return None
    return cpus[-PINNED_CPUS:], cpus[-2 * PINNED_CPUS:-PINNED_CPUS]


@contextlib.contextmanager
def running_on(cpus):
    """The calling thread on `cpus` for the block (None: as it is), so that the processes it
    starts there inherit them; its own CPUs come back after."""
    if cpus is None:
        yield
        return
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


class Services:
    """The service processes the run needs, started on first use (on `cpus`, when given),
    all stopped at the end."""

    def __init__(self, stack: contextlib.ExitStack, material: TlsMaterial | None,
                 cpus=None) -> None:
        self._stack = stack
        self._material = material
        self._cpus = cpus
        self._urls: dict[tuple[bool, int, bool], str] = {}

    def url(self, network: Network, mode: int) -> str:
        key = (network.tls, mode, network.closing)
        if key not in self._urls:
            tls = self._material.server_pair if network.tls else None
            with running_on(self._cpus):
                self._urls[key] = self._stack.enter_context(
                    service_process(mode, tls=tls, close_connections=network.closing))
        return self._urls[key]


def bundle_of(network: Network, material: TlsMaterial | None) -> pathlib.Path | None:
    if network.bundle is None:
        return None
    return material.system_bundle if network.bundle == "system" else material.ca_bundle


@contextlib.contextmanager
def trusting(bundle: pathlib.Path | None):
    """REQUESTS_CA_BUNDLE names `bundle` (or nothing) for the block."""
    saved = os.environ.get(CA_VARIABLE)
    if bundle is None:
        os.environ.pop(CA_VARIABLE, None)
    else:
        os.environ[CA_VARIABLE] = str(bundle)
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop(CA_VARIABLE, None)
        else:
            os.environ[CA_VARIABLE] = saved


def recorded_floor_request(url, bundle, directory):
    """The floor's arguments for Keltra's mode-3 heartbeat to the service at `url`, recorded
    and checked to be answered as a live session's call."""
    ca_bundle = None if bundle is None else str(bundle)
    recorded = recorded_heartbeat.record_heartbeat(url, ca_bundle)
    recorded_heartbeat.check_sealed_reply(url, recorded, ca_bundle)
    headers_file, body_file = recorded.write(directory, "heartbeat-mode-3")
    return ["--headers-file", str(headers_file), "--body-file", str(body_file)]


def candidates_of(network, services, bundle, stack):
    """name -> measure(calls) giving CPU seconds per call, for the network."""
    url1 = services.url(network, 1)
    per_call_client = start_pure_python(url1, 1)
    mode_1_request = ["--token", per_call_client.token, "--body", heartbeat_body(per_call_client)]

    def floor(connection, url=url1, request=mode_1_request):
        return lambda calls: floor_per_call(url, request, calls, connection, bundle)

    def keltra(mode):
        return lambda calls: cpu_per_call(start_keltra(services.url(network, mode), mode),
                                          calls, 1)

    if network.closing:
        return {KELTRA_1: keltra(1), FLOOR_KEPT_CA: floor("kept-ca")}
    url3 = services.url(network, 3)
    directory = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory()))
    mode_3_request = recorded_floor_request(url3, bundle, directory)
    session_client = stack.enter_context(start_pure_python(url1, 1, keep_alive=True))
    return {
        KELTRA_1: keltra(1),
        KELTRA_3: keltra(3),
        FLOOR_KEPT: floor("kept"),
        FLOOR_KEPT_3: floor("kept", url3, mode_3_request),
        FLOOR_KEPT_CA: floor("kept-ca"),
        FLOOR_NEW: floor("new"),
        SESSION: lambda calls: cpu_per_call(confirmed(session_client.heart_beat), calls, 1),
        POST: lambda calls: cpu_per_call(confirmed(per_call_client.heart_beat), calls, 1),
    }


def best_of_rounds(candidates, calls, rounds):
    """Best CPU per call of every candidate over `rounds` rounds, each of which takes every
    candidate once, in turn, so that load from elsewhere on the machine falls on all alike."""
    best = dict.fromkeys(candidates, float("inf"))
    for _ in range(rounds):
        for name, measure in candidates.items():
            best[name] = min(best[name], measure(calls[name]))
    return best


def measure_network(network, services, material, args):
    """Best CPU per call of every candidate, and the calls each made per round."""
    bundle = bundle_of(network, material)
    with trusting(bundle), contextlib.ExitStack() as clients:
        candidates = candidates_of(network, services, bundle, clients)
        calls = {name: calls_within(probe(measure, args.calls), args.seconds, args.calls)
                 for name, measure in candidates.items()}
        return best_of_rounds(candidates, calls, args.repeats), calls


def targets_of(network, rows):
    """(label, ratio, limit) for the network's targets."""
    if network.closing:
        return [("Keltra mode 1 / floor kept-ca", rows[KELTRA_1] / rows[FLOOR_KEPT_CA], 1.3)]
    return [
        ("Keltra mode 1 / floor kept", rows[KELTRA_1] / rows[FLOOR_KEPT], 1.4),
        ("Keltra mode 3 / floor kept, recorded mode 3", rows[KELTRA_3] / rows[FLOOR_KEPT_3],
         1.8),
        ("Keltra mode 1 / requests.Session", rows[KELTRA_1] / rows[SESSION],
         0.15 if network.tls else 0.1),
    ]


def information_of(network, rows):
    if network.closing:
        return []
    return [("Keltra mode 1 / floor new", rows[KELTRA_1] / rows[FLOOR_NEW]),
            ("Keltra mode 1 / requests.post", rows[KELTRA_1] / rows[POST])]


def networks_of(args):
    plain = [HTTP, CLOSING_HTTP]
    secured = [HTTPS_SYSTEM, HTTPS_CA, CLOSING_HTTPS]
    if args.http_only:
        return plain
    if args.https_only:
        return secured
    return [HTTP, HTTPS_SYSTEM, HTTPS_CA, CLOSING_HTTP, CLOSING_HTTPS]


def arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--http-only", action="store_true", help="plain HTTP only")
    only.add_argument("--https-only", action="store_true",
                      help="HTTPS only (the memory check still runs over HTTP)")
    parser.add_argument("--calls", type=int, default=2000, help="most calls per measurement")
    parser.add_argument("--seconds", type=float, default=1.0,
                        help="wall-time budget of one measurement, which sets its calls")
    parser.add_argument("--repeats", type=int, default=3,
                        help="alternating rounds; each candidate is reported by its best")
    parser.add_argument("--memory-calls", type=int, default=20000, help="0: no memory check")
    parser.add_argument("--memory-warm-up", type=int, default=500)
    parser.add_argument("--startup-runs", type=int, default=3,
                        help="start-up sequences over HTTPS per client (0: none)")
    args = parser.parse_args(argv)
    if args.calls < 1 or args.repeats < 1 or args.seconds <= 0:
        parser.error("--calls, --repeats and --seconds must be positive")
    return args


def pin_cpus():
    """Pins this thread (and so the floor and every thread started later) to the client's
    CPUs; returns the service's CPUs, or None without pinning. Prints which."""
    if not hasattr(os, "sched_getaffinity"):
        print("CPUs: not pinned (this system has no os.sched_setaffinity)")
        return None
    available = os.sched_getaffinity(0)
    plan = cpu_plan(available)
    if plan is None:
        print(f"CPUs: not pinned ({len(available)} available; pinning needs "
              f"{PINNING_MIN_CPUS} or more)")
        return None
    client, service = plan
    os.sched_setaffinity(0, client)
    print(f"CPUs: client (this process and the floor) on {client}, service processes on "
          f"{service}, of {len(available)} available")
    return service


def main(argv=None):
    args = arguments(argv)
    build_floor()
    networks = networks_of(args)
    failed = False
    service_cpus = pin_cpus()
    with contextlib.ExitStack() as stack:
        material = None
        if any(network.tls for network in networks):
            directory = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory()))
            material = make_tls_material(directory)
        services = Services(stack, material, service_cpus)

        for network in networks:
            rows, calls = measure_network(network, services, material, args)
            failed |= report(f"{network.label}: client CPU per heartbeat call, best of "
                             f"{args.repeats} alternating rounds", rows,
                             targets_of(network, rows), calls)
            for label, ratio in information_of(network, rows):
                print(f"  {label:<44} {ratio:10.3f}   (for information)")

        if material is not None and args.startup_runs > 0:
            url = services.url(HTTPS_SYSTEM, 3)
            with trusting(material.system_bundle):
                startup_sequence.register_account(url, 3)
                best = startup_sequence.best_wall_times(url, 3, args.startup_runs)
            print(f"start-up sequence over HTTPS, mode 3, system roots + test CA "
                  f"(初始化, log-in, version check, announcement, download address), "
                  f"best of {args.startup_runs} wall times (for information):")
            for name, seconds in best.items():
                print(f"  {name:<44} {seconds * 1e3:10.1f} ms")

        if args.memory_calls > 0:
            growth = rss_growth(start_keltra(services.url(HTTP, 3), 3), args.memory_warm_up,
                                args.memory_calls)
            memory_ok = growth < MEMORY_GROWTH_LIMIT
            failed |= not memory_ok
            print(f"memory: RSS growth over {args.memory_calls} Keltra mode-3 heartbeats over "
                  f"HTTP (after {args.memory_warm_up} warm-up calls): {growth / MIB:.3f} MiB "
                  f"(target < {MEMORY_GROWTH_LIMIT / MIB:g} MiB) {'ok' if memory_ok else 'MISSED'}")

        # The pure-Python clients are closed by now: what stays open is Keltra's.
        sockets = open_sockets()
        sockets_ok = sockets <= OPEN_SOCKET_LIMIT
        failed |= not sockets_ok
        print(f"sockets: open in the benchmark process after the run: {sockets} "
              f"(target <= {OPEN_SOCKET_LIMIT} idle, none in flight) "
              f"{'ok' if sockets_ok else 'MISSED'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
