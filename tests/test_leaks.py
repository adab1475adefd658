"""Memory stays flat over many calls: every crypto helper 20,000 times, on its success and
its refusal paths, and the transport on success in each mode and on every failure kind.

Measured after a warm-up: resident memory (/proc/self/statm), the collector's live objects
and the memory tracemalloc traces. These tests bound memory, never time.
KELTRA_LEAK_CALLS sets the number of transport calls per kind (see TRANSPORT_CALLS).
"""

from __future__ import annotations

import dataclasses
import gc
import json
import os
import sys
import tracemalloc
from pathlib import Path
from typing import Any, Callable

import pytest

from service import load_settings
from stub_server import NO_REPLY, Wire, http_reply, point_at, unused_port
from stub_server import direct_loopback, fast_stub, short_timeouts  # noqa: F401 (fixtures)
from wire_crypto import md5_hex, seal, wrap_reply_key

STATM = Path("/proc/self/statm")
pytestmark = [pytest.mark.usefixtures("direct_loopback", "short_timeouts"),
              pytest.mark.skipif(sys.platform == "win32" or not STATM.exists(),
                                 reason="resident memory is read from /proc/self/statm (POSIX)")]

HELPER_CALLS = 20_000
# Each exchange opens a new loopback connection (some 0.3 ms), so the transport kinds run
# 5,000 calls by default to keep this file within a minute: enough for the collector to show
# a leaked object per call, tracemalloc some 16 bytes per call, resident memory some 400. KELTRA_LEAK_CALLS=20000 runs the full count. Calls whose
# three attempts all fail cost three connections each: 2,000 of them.
TRANSPORT_CALLS = int(os.environ.get("KELTRA_LEAK_CALLS", "5000"))
FAILED_ATTEMPT_CALLS = 2000
WARM_UP = 300
MAX_RESIDENT_GROWTH = 2 * 1024 * 1024
MAX_OBJECT_GROWTH = 20
MAX_TRACED_GROWTH = 16 * 1024
PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 0

SHARED_KEY = load_settings().shared_key
SESSION_KEY = "SessionKey0123456789abcd"
REPLY_KEY = "FreshReplyKey0123456789a"
NONCE = 4242  # the caller's own Status: every reply can be made once, ahead of the calls
TEXT = "心跳 heartbeat ✓ " * 12
SIGNATURE_FAILED = "封包签名校验失败，请检查。"


def resident_bytes() -> int:
    return int(STATM.read_text().split()[1]) * PAGE


@dataclasses.dataclass(frozen=True)
class Growth:
    resident: int
    objects: int
    traced: int

    def within_bounds(self) -> bool:
        return (self.resident < MAX_RESIDENT_GROWTH and self.objects <= MAX_OBJECT_GROWTH
                and self.traced <= MAX_TRACED_GROWTH)


def growth(run: Callable[[int], None], calls: int) -> Growth:
    """What `calls` more calls leave behind, once warm (caches filled). Tracing doubles the
    cost of a call, and it counts single bytes, so it watches a fifth of the calls."""
    run(WARM_UP)
    gc.collect()
    resident, objects = resident_bytes(), len(gc.get_objects())
    run(calls)
    gc.collect()
    resident, objects = resident_bytes() - resident, len(gc.get_objects()) - objects
    tracemalloc.start()
    try:
        run(WARM_UP)
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0]
        run(calls // 5)
        gc.collect()
        return Growth(resident, objects, tracemalloc.get_traced_memory()[0] - traced)
    finally:
        tracemalloc.stop()


def repeat(call: Callable[[], Any], expected: type[BaseException] | None,
           wrong: list[Any]) -> Callable[[int], None]:
    """A loop of `call`, each result or exception checked; the first misfit is kept."""
    def run(count: int) -> None:
        for _ in range(count):
            try:
                call()
            except Exception as error:  # noqa: BLE001 (checked below)
                if expected is None or not isinstance(error, expected):
                    wrong[:] = [repr(error)]
            else:
                if expected is not None:
                    wrong[:] = [f"no {expected.__name__}"]
    return run


# --- the crypto helpers ---------------------------------------------------------------------

def helper_cases(kt, private_key) -> dict[str, tuple[Callable[[], Any], type | None]]:
    kt.g_softPara.pubKey = kt.PUBLIC
    aes = kt.aes_util
    sealed = aes.aes_cbc_encrypt(SESSION_KEY, TEXT)
    other_sealed = aes.aes_cbc_encrypt("another key", TEXT)
    block = wrap_reply_key(private_key, REPLY_KEY)
    mode3 = kt.softPara()
    mode3.cryptoType = 3
    para = kt.softPara()

    def assign_public_key() -> None:
        para.pubKey = kt.PUBLIC

    def assign_refused_key() -> None:
        para.pubKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"

    return {
        "adjust_key_iv": (lambda: aes.adjust_key_iv("短 key", 24), None),
        "aes_cbc_encrypt": (lambda: aes.aes_cbc_encrypt(SESSION_KEY, TEXT), None),
        "aes_cbc_encrypt-refused-key": (lambda: aes.aes_cbc_encrypt("k" * 25, TEXT), ValueError),
        "aes_cbc_decrypt": (lambda: aes.aes_cbc_decrypt(SESSION_KEY, sealed), None),
        "aes_cbc_decrypt-wrong-key": (lambda: aes.aes_cbc_decrypt(SESSION_KEY, other_sealed),
                                      ValueError),
        "aes_cbc_decrypt-not-base64": (lambda: aes.aes_cbc_decrypt(SESSION_KEY, "QUJD="),
                                       ValueError),
        "rsa_util.encrypt": (lambda: kt.rsa_util.encrypt(SESSION_KEY), None),
        "rsa_util.encrypt-too-long": (lambda: kt.rsa_util.encrypt("x" * 118), ValueError),
        "decrypt_with_public_key": (lambda: kt.decrypt_with_public_key(block, kt.PUBLIC), None),
        "decrypt_with_public_key-bad-pem": (lambda: kt.decrypt_with_public_key(block, "no key"),
                                            ValueError),
        "md5_encrypt": (lambda: kt.md5_encrypt(TEXT), None),
        "md5_encrypt-not-text": (lambda: kt.md5_encrypt(b"bytes"), AttributeError),
        "softPara.key-mode-3": (lambda: mode3.key, None),
        "softPara.pubKey-assignment": (assign_public_key, None),
        "softPara.pubKey-refused": (assign_refused_key, ValueError),
    }


HELPERS = ["adjust_key_iv", "aes_cbc_encrypt", "aes_cbc_encrypt-refused-key", "aes_cbc_decrypt",
           "aes_cbc_decrypt-wrong-key", "aes_cbc_decrypt-not-base64", "rsa_util.encrypt",
           "rsa_util.encrypt-too-long", "decrypt_with_public_key",
           "decrypt_with_public_key-bad-pem", "md5_encrypt", "md5_encrypt-not-text",
           "softPara.key-mode-3", "softPara.pubKey-assignment", "softPara.pubKey-refused"]


@pytest.mark.parametrize("name", HELPERS)
def test_crypto_helper_leaves_nothing_behind(kt, private_key, name):
    call, expected = helper_cases(kt, private_key)[name]
    wrong: list[Any] = []
    measured = growth(repeat(call, expected, wrong), HELPER_CALLS)
    assert wrong == []
    assert measured.within_bounds(), f"{HELPER_CALLS} calls left {measured}"


# --- the transport ---------------------------------------------------------------------------

class CountingLog:
    """Counts the ERROR records and keeps none of them."""

    def __init__(self) -> None:
        self.count = 0

    def error(self, text: str) -> None:
        self.count += 1


def reply_object() -> dict[str, Any]:
    return {"Status": NONCE, "Msg": "成功", "Data": {"Status": 1}}


def sealed_reply(mode: int, private_key, api: str = "HeartBeat") -> bytes:
    plaintext = json.dumps(reply_object()).encode()
    if mode == 2:
        sealed = seal(SHARED_KEY, plaintext)
        return json.dumps({"a": sealed, "b": md5_hex(sealed + SHARED_KEY).upper()}).encode()
    if api == "GetToken":
        return json.dumps({"a": seal(REPLY_KEY, plaintext),
                           "b": wrap_reply_key(private_key, REPLY_KEY)}).encode()
    return json.dumps({"a": seal(SESSION_KEY, plaintext), "b": ""}).encode()


def signed_under_wrong_digest(private_key) -> bytes:
    sealed = seal(SHARED_KEY, json.dumps(reply_object()).encode())
    return json.dumps({"a": sealed, "b": md5_hex(sealed)}).encode()


def sealed_under_another_key(private_key) -> bytes:
    return json.dumps({"a": seal("Another-Key-0123456789ab", b"{}"), "b": ""}).encode()


@dataclasses.dataclass(frozen=True)
class Kind:
    mode: int
    wire: Callable[[Any], Wire] | None  # of the private key; None: nothing listens
    expected: Any  # the result, or the exception class
    api: str = "HeartBeat"
    failed_attempts: int = 0


def answer(body: Callable[[Any], bytes], status: int = 200) -> Callable[[Any], Wire]:
    return lambda private_key: Wire(http_reply(body(private_key), status))


TRANSPORT_KINDS = {
    "success-mode-1": Kind(1, answer(lambda key: json.dumps(reply_object()).encode()),
                           (True, reply_object())),
    "success-mode-2": Kind(2, answer(lambda key: sealed_reply(2, key)), (True, reply_object())),
    "success-mode-3": Kind(3, answer(lambda key: sealed_reply(3, key)), (True, reply_object())),
    "success-mode-3-reply-key": Kind(3, answer(lambda key: sealed_reply(3, key, "GetToken")),
                                     (True, reply_object()), api="GetToken"),
    "http-500": Kind(3, answer(lambda key: b"busy", 500), (False, NO_REPLY + "500")),
    "not-json": Kind(2, answer(lambda key: b"<html>busy</html>"), json.JSONDecodeError),
    "signature-mismatch": Kind(2, answer(signed_under_wrong_digest), (False, SIGNATURE_FAILED)),
    "decryption-error": Kind(3, answer(sealed_under_another_key), ValueError),
    "missing-a": Kind(3, answer(lambda key: b'{"Msg": "no a"}'), KeyError),
    "not-an-object": Kind(1, answer(lambda key: b'["Status"]'), TypeError),
    "b-not-text": Kind(2, answer(lambda key: b'{"a": "QUJD", "b": 5}'), AttributeError),
    "connection-reset": Kind(2, lambda key: Wire(b"HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{",
                                                 reset=True), None, failed_attempts=3),
    "refused-connection": Kind(3, None, None, failed_attempts=3),
}


@pytest.mark.parametrize("name", list(TRANSPORT_KINDS))
def test_transport_leaves_nothing_behind(kt, fast_stub, private_key, name):
    kind = TRANSPORT_KINDS[name]
    server = fast_stub(kind.wire(private_key)) if kind.wire is not None else None
    url = server.url if server else f"http://127.0.0.1:{unused_port()}/Api?AppId=10003"
    point_at(kt.g_softPara, url, kind.mode, SHARED_KEY if kind.mode == 2 else "")
    kt.g_softPara.pubKey = kt.PUBLIC
    kt.g_softPara.cryptoKeyAes = SESSION_KEY
    log = kt.logger = CountingLog()
    param = {"Api": kind.api, "Status": NONCE}
    wrong: list[Any] = []

    if kind.failed_attempts:
        def call() -> None:
            flag, text = kt.__kt_post(param)
            if flag is not False or not text.startswith(NO_REPLY):
                wrong[:] = [(flag, text)]
        run, calls = repeat(call, None, wrong), FAILED_ATTEMPT_CALLS
    elif isinstance(kind.expected, type):
        run, calls = repeat(lambda: kt.__kt_post(param), kind.expected, wrong), TRANSPORT_CALLS
    else:
        def call() -> None:
            result = kt.__kt_post(param)
            if result != kind.expected:
                wrong[:] = [result]
        run, calls = repeat(call, None, wrong), TRANSPORT_CALLS

    measured = growth(run, calls)
    assert wrong == []
    made = calls + calls // 5 + 2 * WARM_UP
    assert log.count == kind.failed_attempts * made
    if server is not None:
        assert server.errors == [] and server.count == made * max(1, kind.failed_attempts)
    assert measured.within_bounds(), f"{calls} calls left {measured}"
