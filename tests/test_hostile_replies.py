"""Thousands of calls in each crypto mode against a server on 127.0.0.1 that answers with
seeded hostile replies: random bytes, cut-short and deeply nested JSON, huge numbers, wrong
types at every member the client reads, valid ciphertext and signatures over garbage,
compressed and oversized bodies, and network faults before or instead of an answer (replies cut
short in the head or inside a gzip stream among them).

Every outcome is held against a model of the documented contract, worked out apart from the
module with the host's json module and pycryptodome. Where the model cannot tell (text that
the client decodes leniently as Base64), the outcome must still be a well-formed pair or one
of the documented exceptions. KELTRA_HOSTILE_SEED and KELTRA_HOSTILE_CALLS (per mode) change
the run; a failure names the seed, the case and the bytes that were sent.
"""

from __future__ import annotations

import base64
import binascii
import dataclasses
import gc
import gzip
import hashlib
import json
import os
import random
import string
import traceback
from collections import Counter
from typing import Any, Callable

import pytest
from Crypto.Cipher import AES
from Crypto.Util.Padding import unpad

from service import load_settings
from stub_server import NO_REPLY, ErrorLog, Wire, chunked, http_reply, point_at
from stub_server import direct_loopback, fast_stub, short_timeouts  # noqa: F401 (fixtures)
from wire_crypto import WIRE_IV, fit_key, md5_hex, open_request_key, seal, unseal, wrap_reply_key

pytestmark = pytest.mark.usefixtures("direct_loopback", "short_timeouts")

SEED = int(os.environ.get("KELTRA_HOSTILE_SEED", "20260114"))
CALLS_PER_MODE = int(os.environ.get("KELTRA_HOSTILE_CALLS", "2000"))
SHARED_KEY = load_settings().shared_key
SESSION_KEY = "SessionKey0123456789abcd"
RSA_APIS = ("GetToken", "UserLogin")  # the module's rsa_api_list
SIGNATURE_FAILED = "封包签名校验失败，请检查。"
MIB = 1024 * 1024
LIMIT = 16 * MIB
STALL_TIMEOUT_MS = "250"
ALPHANUMERIC = string.ascii_letters + string.digits


def _deep_nesting_error() -> type | None:
    try:
        json.loads("[" * 100000 + "]" * 100000)
    except Exception as error:  # noqa: BLE001 (what the host raises is the question)
        return type(error)
    return None


# The host's json gives up on deep nesting with this; only then is it a documented outcome.
DEEP_NESTING_ERROR = _deep_nesting_error()
DOCUMENTED = (ValueError, TypeError, KeyError, AttributeError) + (
    (RecursionError,) if DEEP_NESTING_ERROR is RecursionError else ())
# Narrowest first: a RecursionError is no ValueError, a UnicodeDecodeError is one.
FAMILIES = (KeyError, AttributeError, RecursionError, TypeError, ValueError)


def family(error: BaseException) -> type:
    return next((cls for cls in FAMILIES if isinstance(error, cls)), type(error))


# --- what the contract says a reply gives --------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Returns:
    value: Any


@dataclasses.dataclass(frozen=True)
class Raises:
    family: type


@dataclasses.dataclass(frozen=True)
class NoAnswer:
    """Every attempt failed: (False, "请求失败，状态码：" + the last failure)."""


@dataclasses.dataclass(frozen=True)
class CannotTell:
    """Garbage the client reads leniently: only the documented outcomes are known."""


class _Lenient(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class Exchange:
    mode: int
    api: str
    nonce: int


def open_sealed(key: str, sealed: Any) -> Any:
    """What the client reads out of a sealed "a": the JSON value of its plaintext."""
    if not isinstance(sealed, str):
        raise TypeError("sealed text must be text")
    if not sealed.isascii():
        raise ValueError("Base64 is ASCII")
    try:
        raw = base64.b64decode(sealed, validate=True)
    except binascii.Error:
        raise _Lenient from None  # the client skips what is not Base64
    fitted = fit_key(key)
    if len(fitted) not in (24, 32) or not raw or len(raw) % 16:
        raise ValueError("no AES-CBC ciphertext under this key")
    plaintext = unpad(AES.new(fitted, AES.MODE_CBC, WIRE_IV).decrypt(raw), 16)
    return json.loads(plaintext.decode("utf-8"))


def open_reply_key(wrapped: Any, wrapped_keys: dict[str, str]) -> str:
    if not isinstance(wrapped, str):
        raise TypeError("the reply key block must be text")
    if not wrapped.isascii():
        raise ValueError("Base64 is ASCII")
    if wrapped not in wrapped_keys:
        raise _Lenient
    # The opened payload comes back as canonical Base64.
    return base64.b64encode(base64.b64decode(wrapped_keys[wrapped], validate=True)).decode()


def judge(status: int, body: bytes, exchange: Exchange, wrapped_keys: dict[str, str]) -> Any:
    if status != 200:
        return False, NO_REPLY + str(status)
    reply = json.loads(body)
    if "Status" in reply:
        return reply["Status"] == exchange.nonce, reply
    sealed = reply["a"]
    if exchange.mode == 2:
        expected = hashlib.md5((sealed + SHARED_KEY).encode("utf-8")).hexdigest().upper()
        if expected != reply["b"].upper():
            return False, SIGNATURE_FAILED
        opened = open_sealed(SHARED_KEY, sealed)
    elif exchange.mode == 3:
        key = (open_reply_key(reply["b"], wrapped_keys) if exchange.api in RSA_APIS
               else SESSION_KEY)
        opened = open_sealed(key, sealed)
    else:
        return False, reply
    return opened["Status"] == exchange.nonce, opened


def message(value: Any) -> Any:
    return value if isinstance(value, str) else value["Msg"]


# name: (Api, the call, its result from the transport's pair)
OPERATIONS: dict[str, tuple[str, Callable[[Any], Any], Callable[[bool, Any], Any]]] = {
    "post-heartbeat": ("HeartBeat", lambda kt: kt.__kt_post({"Api": "HeartBeat"}),
                       lambda flag, value: (flag, value)),
    "post-get-token": ("GetToken", lambda kt: kt.__kt_post({"Api": "GetToken"}),
                       lambda flag, value: (flag, value)),
    "kt_heart_beat": ("HeartBeat", lambda kt: kt.kt_heart_beat(),
                      lambda flag, value: (flag, value["Data"]["Status"] if flag
                                           else message(value))),
    "kt_login_state": ("IsLogin", lambda kt: kt.kt_login_state(),
                       lambda flag, value: flag),
    "公告": ("GetAppGongGao", lambda kt: kt.公告(),
           lambda flag, value: value["Data"]["AppGongGao"] if flag else message(value)),
    "用户退出登录": ("LogOut", lambda kt: kt.用户退出登录(),
               lambda flag, value: (flag, message(value))),
    "kt_user_login": ("UserLogin", lambda kt: kt.kt_user_login("hostile", "hostile-pw"),
                      lambda flag, value: (flag, value if flag else message(value))),
    "取最新版本检测": ("GetAppVersion", lambda kt: kt.取最新版本检测(),
                lambda flag, value: (flag, value)),
    "最新下载地址": ("GetAppUpDataJson", lambda kt: kt.最新下载地址(),
               lambda flag, value: value),
}
OPERATION_WEIGHTS = {"post-heartbeat": 30, "post-get-token": 15, "kt_heart_beat": 10,
                     "kt_login_state": 5, "公告": 10, "用户退出登录": 5, "kt_user_login": 15,
                     "取最新版本检测": 5, "最新下载地址": 5}


def expected_outcome(operation: str, reply: Reply | None, exchange: Exchange,
                     wrapped_keys: dict[str, str]) -> Any:
    if reply is None or reply.status is None:
        return NoAnswer()
    shape = OPERATIONS[operation][2]
    try:
        flag, value = judge(reply.status, reply.body, exchange, wrapped_keys)
        return Returns(shape(flag, value))
    except _Lenient:
        return CannotTell()
    except Exception as error:  # noqa: BLE001 (the model's own answer)
        return Raises(family(error))


# --- replies -------------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Reply:
    """What goes on the wire, and the status and body the client should read from it (status
    None: the attempt fails)."""

    wire: Wire
    status: int | None
    body: bytes


def plain(body: bytes, status: int = 200) -> Reply:
    return Reply(Wire(http_reply(body, status)), status, body)


CHUNKED_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
STREAMED_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"


def framed(rng: random.Random, body: bytes) -> Reply:
    """A 200 reply in one of the framings the client reads: Content-Length, chunked, gzip,
    or a Content-Length shorter than what follows (the client reads only that much)."""
    choice = rng.randrange(10)
    if choice == 0:
        return Reply(Wire(CHUNKED_HEAD + chunked(body, rng.randrange(1, 64))), 200, body)
    if choice == 1:
        return Reply(Wire(http_reply(gzip.compress(body), headers=[("Content-Encoding", "gzip")])),
                     200, body)
    if choice == 2 and body:
        length = rng.randrange(len(body))
        return Reply(Wire(http_reply(body, content_length=length)), 200, body[:length])
    return plain(body)


def reply_object(nonce: Any) -> dict[str, Any]:
    return {"Status": nonce, "Msg": "成功",
            "Data": {"Status": 1, "AppGongGao": "公告", "User": "hostile", "Version": "1.2.0"}}


class Builder:
    """Hostile replies for one exchange; `keys` are reply keys wrapped once for the run."""

    def __init__(self, rng: random.Random, exchange: Exchange, keys: dict[str, str]) -> None:
        self.rng, self.exchange = rng, exchange
        self.by_key = {key: wrapped for wrapped, key in keys.items()}

    def reply_key(self) -> tuple[str, Any]:
        """Mode 3: the key a reply is sealed under and its "b"."""
        if self.exchange.api in RSA_APIS:
            key = self.rng.choice(VALID_REPLY_KEYS)
            return key, self.by_key[key]
        return SESSION_KEY, self.rng.choice(["", "not a key block", None])

    def envelope(self, plaintext: bytes) -> dict[str, Any]:
        """The mode's body around a plaintext, sealed and signed as the service does it."""
        if self.exchange.mode == 2:
            sealed = seal(SHARED_KEY, plaintext)
            digest = md5_hex(sealed + SHARED_KEY)
            return {"a": sealed, "b": self.rng.choice([digest, digest.upper()])}
        key, block = self.reply_key()
        return {"a": seal(key, plaintext), "b": block}

    def wrapped(self, value: Any) -> bytes:
        """The reply object as the mode sends it: plain, or sealed (and signed)."""
        text = json.dumps(value).encode()
        if self.exchange.mode == 1 or self.rng.random() < 0.2:
            return text  # a reply with "Status" is judged as it stands in every mode
        return json.dumps(self.envelope(text)).encode()

    def nonce_or_other(self) -> Any:
        nonce = self.exchange.nonce
        return self.rng.choice([nonce, nonce, nonce + 1, str(nonce), float(nonce), None])


def garbage_text(rng: random.Random) -> bytes:
    tokens = ['{', '}', '[', ']', '"Status"', '"a"', '"b"', '"Msg"', '"Data"', ':', ',', '1',
              '-', '.', 'e', 'null', 'true', 'NaN', '"x"', '"\\u', '\\', ' ', '12345', '"']
    return "".join(rng.choice(tokens) for _ in range(rng.randrange(0, 30))).encode()


def garbage_plaintext(rng: random.Random, nonce: int) -> bytes:
    choice = rng.randrange(12)
    if choice == 0:
        return rng.randbytes(rng.randrange(0, 200))
    if choice == 1:
        return garbage_text(rng)
    if choice == 2:
        return json.dumps(rng.choice([[], [nonce], "Status", nonce, None, True, 1.5])).encode()
    if choice == 3:
        return json.dumps({"Msg": "no status", "Data": {}}).encode()
    if choice == 4:
        return b"\xff\xfe" + json.dumps(reply_object(nonce)).encode()  # not UTF-8
    if choice == 5:
        return "\ufeff".encode() + json.dumps(reply_object(nonce)).encode()  # a BOM
    if choice == 6:
        return b""
    if choice == 7:
        return b'{"Status": 1' + b"0" * rng.choice([4000, 5000]) + b"}"
    if choice == 8:
        return deep(rng, nonce)
    if choice == 9:
        return json.dumps(reply_object(nonce)).encode()[:rng.randrange(1, 40)]
    if choice == 10:
        return b'{"Status": %d, "Msg": "\\ud800", "Data": {"Status": "\\udfff"}}' % nonce
    return json.dumps(reply_object(rng.choice([nonce, nonce + 1, str(nonce)]))).encode()


def deep(rng: random.Random, nonce: int) -> bytes:
    # Far past any recursion limit, or well inside it: never near it, where the caller's
    # own stack depth would decide.
    depth = rng.choice([20000, 100000, 50])
    choice = rng.randrange(4)
    if choice == 0:
        return b"[" * depth + b"]" * depth
    if choice == 1:
        return b"[" * depth
    if choice == 2:
        return b'{"Status": %d, "Data": %s%s}' % (nonce, b"[" * depth, b"]" * depth)
    return b'{"a": ' * depth + b"1" + b"}" * depth


HUGE_NUMBERS = ["1" + "0" * 5000, "1" + "0" * 4000, "1e400", "-1e400", "1e-400", "-0",
                "123456789012345678901234567890", "NaN", "Infinity"]
WRONG_VALUES = [None, True, False, 0, -1, 1.5, 10**40, "", "text", "\ud800", [], [1, "Status"],
                {}, {"Status": 1}, "Status", "ABSENT"]
MEMBERS = ["Status", "Msg", "Data", "Data.Status", "Data.AppGongGao", "a", "b"]


def with_member(value: dict[str, Any], member: str, replacement: Any) -> dict[str, Any]:
    value = json.loads(json.dumps(value))
    *path, last = member.split(".")
    target = value
    for name in path:
        target = target[name]
    if replacement == "ABSENT":
        del target[last]
    else:
        target[last] = replacement
    return value


def body_random_bytes(b: Builder) -> Reply:
    return framed(b.rng, b.rng.randbytes(b.rng.randrange(0, 400)))


def body_garbage_text(b: Builder) -> Reply:
    return framed(b.rng, garbage_text(b.rng))


def body_cut_short(b: Builder) -> Reply:
    whole = b.wrapped(reply_object(b.exchange.nonce))
    return framed(b.rng, whole[:b.rng.randrange(len(whole))])


def body_deep(b: Builder) -> Reply:
    body = deep(b.rng, b.exchange.nonce)
    if b.exchange.mode != 1 and b.rng.random() < 0.5:
        body = json.dumps(b.envelope(body)).encode()
    return plain(body)


def body_huge_numbers(b: Builder) -> Reply:
    status = b.rng.choice(HUGE_NUMBERS + [f"{b.exchange.nonce}.0", f"{b.exchange.nonce}e0"])
    inner = b.rng.choice(HUGE_NUMBERS)
    text = b'{"Status": %s, "Msg": %s, "Data": {"Status": %s, "AppGongGao": %s}}' % (
        status.encode(), inner.encode(), inner.encode(), inner.encode())
    if b.exchange.mode != 1 and b.rng.random() < 0.5:
        text = json.dumps(b.envelope(text)).encode()
    return framed(b.rng, text)


def body_wrong_type(b: Builder) -> Reply:
    member = b.rng.choice(MEMBERS)
    replacement = b.rng.choice(WRONG_VALUES)
    if member in ("a", "b"):
        if b.exchange.mode == 1:
            envelope = {"a": "sealed?", "b": "signed?"}
        else:
            envelope = b.envelope(json.dumps(reply_object(b.exchange.nonce)).encode())
        return framed(b.rng, json.dumps(with_member(envelope, member, replacement)).encode())
    obj = reply_object(b.exchange.nonce if member != "Msg" else b.nonce_or_other())
    return framed(b.rng, b.wrapped(with_member(obj, member, replacement)))


def body_sealed_garbage(b: Builder) -> Reply:
    return framed(b.rng, json.dumps(b.envelope(garbage_plaintext(b.rng, b.exchange.nonce)))
                  .encode())


def garbage_sealed_text(rng: random.Random) -> str:
    choice = rng.randrange(5)
    if choice == 0:
        return base64.b64encode(rng.randbytes(rng.randrange(0, 100))).decode()
    if choice == 1:
        return base64.b64encode(rng.randbytes(16 * rng.randrange(1, 6))).decode()
    if choice == 2:
        return "".join(rng.choice(string.printable) for _ in range(rng.randrange(0, 60)))
    if choice == 3:
        return rng.choice(["", "密文", "\ud800", "QUJD" * 4 + "é"])
    return seal("".join(rng.choice(ALPHANUMERIC) for _ in range(24)), garbage_text(rng))


def body_garbage_sealed_text(b: Builder) -> Reply:
    """Mode 2: a "b" that signs the garbage "a" correctly; mode 3: garbage "a" as it stands."""
    sealed = garbage_sealed_text(b.rng)
    if b.exchange.mode == 2:
        digest = hashlib.md5((sealed + SHARED_KEY).encode("utf-8", "surrogatepass")).hexdigest()
        envelope = {"a": sealed, "b": b.rng.choice([digest, digest.upper()])}
    else:
        envelope = {"a": sealed, "b": b.reply_key()[1]}
    return framed(b.rng, json.dumps(envelope).encode())


def body_bad_signature(b: Builder) -> Reply:
    sealed = seal(SHARED_KEY, json.dumps(reply_object(b.exchange.nonce)).encode())
    digest = md5_hex(sealed + SHARED_KEY)
    flipped = ("1" if digest[0] == "0" else "0") + digest[1:]
    signature = b.rng.choice([flipped, digest[:-1], digest + "0", "", md5_hex(sealed),
                              md5_hex(SHARED_KEY + sealed), digest[:16].upper() + digest[16:],
                              " " + digest])
    return framed(b.rng, json.dumps({"a": sealed, "b": signature}).encode())


def body_wrong_key(b: Builder) -> Reply:
    plaintext = json.dumps(reply_object(b.exchange.nonce)).encode()
    other = "".join(b.rng.choice(ALPHANUMERIC) for _ in range(24))
    if b.exchange.mode == 2:
        sealed = seal(other, plaintext)
        return framed(b.rng, json.dumps({"a": sealed, "b": md5_hex(sealed + SHARED_KEY)})
                      .encode())
    if b.exchange.api not in RSA_APIS:
        return framed(b.rng, json.dumps({"a": seal(other, plaintext), "b": ""}).encode())
    choice = b.rng.randrange(4)
    if choice == 0:  # a key block that opens, over a key the reply was not sealed under
        return framed(b.rng, json.dumps({"a": seal(other, plaintext),
                                         "b": b.by_key[b.rng.choice(VALID_REPLY_KEYS)]}).encode())
    if choice == 1:  # a block over a key AES cannot use, or over text that is not Base64
        key = b.rng.choice(UNUSABLE_REPLY_KEYS)
        return framed(b.rng, json.dumps({"a": seal(SESSION_KEY, plaintext),
                                         "b": b.by_key[key]}).encode())
    if choice == 2:  # random bytes where the block should be
        block = base64.b64encode(b.rng.randbytes(128)).decode()
        return framed(b.rng, json.dumps({"a": seal(SESSION_KEY, plaintext), "b": block}).encode())
    return framed(b.rng, json.dumps({"a": seal(SESSION_KEY, plaintext),
                                     "b": b.rng.choice(WRONG_VALUES[:-1])}).encode())


def body_valid(b: Builder) -> Reply:
    return framed(b.rng, b.wrapped(reply_object(b.nonce_or_other())))


def body_http_status(b: Builder) -> Reply:
    status = b.rng.choice([201, 202, 204, 301, 302, 304, 400, 401, 403, 404, 418, 500, 502, 503,
                           599])
    body = b"" if status in (204, 304) else b.wrapped(reply_object(b.exchange.nonce))
    return plain(body, status)


SEALED_MODES = (2, 3)
BODY_KINDS: dict[str, tuple[int, tuple[int, ...], Callable[[Builder], Reply]]] = {
    # name: (weight, the modes it applies to, builder)
    "random-bytes": (8, (1, 2, 3), body_random_bytes),
    "garbage-text": (8, (1, 2, 3), body_garbage_text),
    "cut-short-json": (8, (1, 2, 3), body_cut_short),
    "deep-nesting": (3, (1, 2, 3), body_deep),
    "huge-numbers": (6, (1, 2, 3), body_huge_numbers),
    "wrong-member-type": (20, (1, 2, 3), body_wrong_type),
    "valid": (8, (1, 2, 3), body_valid),
    "http-status": (3, (1, 2, 3), body_http_status),
    "sealed-garbage": (14, SEALED_MODES, body_sealed_garbage),
    "garbage-sealed-text": (8, SEALED_MODES, body_garbage_sealed_text),
    "bad-signature": (6, (2,), body_bad_signature),
    "wrong-key": (8, SEALED_MODES, body_wrong_key),
}


def kinds_of(mode: int) -> list[str]:
    return [name for name, (_, modes, _) in BODY_KINDS.items() if mode in modes]


# --- attempt failures ----------------------------------------------------------------------------

def head_with_length(length: int) -> bytes:
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (
        length)


def fault_reset_mid_body(rng: random.Random) -> Wire:
    return Wire(head_with_length(200) + rng.randbytes(rng.randrange(0, 100)), reset=True)


def fault_long_content_length(rng: random.Random) -> Wire:
    body = json.dumps(reply_object(12345)).encode()
    return Wire(http_reply(body, content_length=len(body) + rng.randrange(1, 1000)))


def fault_closed(rng: random.Random) -> Wire:
    return Wire(b"", reset=rng.random() < 0.5)


def fault_not_http(rng: random.Random) -> Wire:
    return Wire(b"X" + rng.randbytes(rng.randrange(1, 200)))


def fault_bad_gzip(rng: random.Random) -> Wire:
    # Neither a gzip nor a zlib header can start this way.
    body = b"plain, not compressed: " + rng.randbytes(rng.randrange(0, 64))
    return Wire(http_reply(body, headers=[("Content-Encoding", "gzip")]))


def fault_head_cut_short(rng: random.Random) -> Wire:
    # Anywhere before the blank line that ends the head, then the close.
    whole = http_reply(json.dumps(reply_object(12345)).encode())
    return Wire(whole[:rng.randrange(1, whole.index(b"\r\n\r\n") + 4)])


def fault_gzip_cut_short(rng: random.Random) -> Wire:
    # Whole by its framing, a strict prefix of its gzip stream.
    stream = gzip.compress(json.dumps(reply_object(12345)).encode())
    cut = stream[:rng.randrange(1, len(stream))]
    if rng.random() < 0.5:
        return Wire(http_reply(cut, headers=[("Content-Encoding", "gzip")]))
    return Wire(STREAMED_HEAD.replace(b"\r\n\r\n", b"\r\nContent-Encoding: gzip\r\n\r\n") + cut)


def fault_stall(rng: random.Random) -> Wire:
    return Wire(rng.choice([b"", head_with_length(100) + b'{"Status": 1']), stall=True)


def fault_over_limit(rng: random.Random) -> Wire:
    size = LIMIT + 1 + rng.randrange(1000)
    choice = rng.randrange(4)
    if choice == 0:  # announced: refused before any body, so sending a little is enough
        return Wire(head_with_length(size) + b" " * 1000)
    if choice == 1:
        return Wire(STREAMED_HEAD + b" " * size)
    if choice == 2:
        return Wire(CHUNKED_HEAD + chunked(b" " * size, MIB))
    # Small on the wire, over the limit once decoded.
    compressed = gzip.compress(b" " * size)
    return Wire(http_reply(compressed, headers=[("Content-Encoding", "gzip")]))


CHEAP_FAULTS = [fault_reset_mid_body, fault_long_content_length, fault_closed, fault_not_http,
                fault_bad_gzip, fault_head_cut_short, fault_gzip_cut_short]
# Kinds that cost a time-out or 16 MiB each: a few cases per mode, by quota.
QUOTAS = {"stall": (5, fault_stall), "over-16MiB": (4, fault_over_limit)}


# --- cases ---------------------------------------------------------------------------------------

@dataclasses.dataclass
class Case:
    index: int
    seed: int
    kind: str
    operation: str
    faults: list[Wire]
    build: Callable[[Builder], Reply] | None
    stalls: bool = False


def cases(mode: int, count: int, seed: int) -> list[Case]:
    rng = random.Random(seed)
    names = kinds_of(mode)
    weights = [BODY_KINDS[name][0] for name in names]
    kinds: list[str] = []
    for name, (quota, _) in QUOTAS.items():
        kinds += [name] * quota
    kinds += ["faults-then-reply"] * (count // 12)
    kinds += rng.choices(names, weights, k=max(0, count - len(kinds)))
    rng.shuffle(kinds)
    operations = list(OPERATION_WEIGHTS)
    made = []
    for index, kind in enumerate(kinds):
        case_seed = rng.getrandbits(48)
        case_rng = random.Random(case_seed)
        operation = rng.choices(operations, [OPERATION_WEIGHTS[name] for name in operations])[0]
        faults: list[Wire] = []
        build = None
        if kind in QUOTAS:
            fault = QUOTAS[kind][1]
            faults = [fault(case_rng) for _ in range(case_rng.randrange(1, 4))]
            build = body_valid
        elif kind == "faults-then-reply":
            faults = [case_rng.choice(CHEAP_FAULTS)(case_rng)
                      for _ in range(case_rng.randrange(1, 4))]
            build = case_rng.choice([body_valid, body_wrong_type, body_cut_short])
        else:
            build = BODY_KINDS[kind][2]
        made.append(Case(index, case_seed, kind, operation, faults, build,
                         stalls=any(wire.stall for wire in faults)))
    return made


class Responder:
    """The server's side: opens each request (nonce, Api), plays the case's faults, then
    builds its reply once and sends it to every later attempt."""

    def __init__(self, mode: int, private_key: Any, keys: dict[str, str]) -> None:
        self.mode, self.private_key, self.keys = mode, private_key, keys
        self._opened: tuple[bytes, Exchange] | None = None
        self.start(None)

    def start(self, case: Case | None) -> None:
        self.case, self.attempts, self.exchange, self.reply = case, 0, None, None

    def open(self, body: bytes) -> Exchange:
        if self._opened is None or self._opened[0] != body:
            envelope = json.loads(body)
            if self.mode == 1:
                request = envelope
            else:
                key = SHARED_KEY if self.mode == 2 else open_request_key(self.private_key,
                                                                           envelope["b"])
                request = json.loads(unseal(key, envelope["a"]))
            self._opened = (body, Exchange(self.mode, request["Api"], request["Status"]))
        return self._opened[1]

    def __call__(self, record) -> Wire:
        self.exchange = self.open(record.body)
        attempt, self.attempts = self.attempts, self.attempts + 1
        if attempt < len(self.case.faults):
            return self.case.faults[attempt]
        if self.reply is None:
            builder = Builder(random.Random(self.case.seed), self.exchange, self.keys)
            self.reply = self.case.build(builder)
        return self.reply.wire


# Reply keys the client can use (AES-192, AES-256, zero-filled) and ones it cannot.
VALID_REPLY_KEYS = ["FreshReplyKey0123456789a", "Another24CharReplyKeyXyz", "Short12Chars",
                    "ThirtyTwoCharacterReplyKey012345"]
UNUSABLE_REPLY_KEYS = ["TwentyEightCharReplyKey01234", "TenCharKey"]


@pytest.fixture(scope="module")
def wrapped_keys(private_key) -> dict[str, str]:
    return {wrap_reply_key(private_key, key): key
            for key in VALID_REPLY_KEYS + UNUSABLE_REPLY_KEYS}


def configure(kt, url: str, mode: int) -> None:
    point_at(kt.g_softPara, url, mode, SHARED_KEY if mode == 2 else "")
    kt.g_softPara.pubKey = kt.PUBLIC
    kt.g_softPara.cryptoKeyAes = SESSION_KEY


def describe(mode: int, case: Case, responder: Responder, expected: Any, observed: Any,
             records: list[str]) -> str:
    reply = responder.reply
    shown = b"" if reply is None else reply.wire.data
    if isinstance(observed, Exception):
        observed = "".join(traceback.format_exception(observed)).rstrip()
    return (f"mode {mode}, seed {SEED}, case {case.index} (seed {case.seed}): {case.kind} via "
            f"{case.operation}, {len(case.faults)} failed attempt(s) scripted, "
            f"{len(records)} logged\n  reply on the wire ({len(shown)} bytes): "
            f"{shown[:300]!r}\n  expected: {expected}\n  observed: {observed}")


def documented_value(operation: str, value: Any) -> bool:
    if not operation.startswith("post"):
        return True  # the operations hand on whatever the reply holds
    if not (type(value) is tuple and len(value) == 2 and type(value[0]) is bool):
        return False
    flag, member = value
    if flag:
        return type(member) is dict
    return type(member) is dict or (type(member) is str and (
        member == SIGNATURE_FAILED or member.startswith(NO_REPLY)))


def verdict(case: Case, responder: Responder, observed: Any, records: list[str],
            wrapped_keys: dict[str, str]) -> tuple[str | None, Any, str]:
    """(what is wrong, or None; what the contract expected; what kind of outcome that is)."""
    exchange = responder.exchange
    if exchange is None:
        return "no request reached the server", None, "nothing"
    expected = expected_outcome(case.operation, responder.reply, exchange, wrapped_keys)
    foreseen = type(expected).__name__
    failed_attempts = min(len(case.faults), 3)
    if OPERATIONS[case.operation][0] != exchange.api:
        return f"sent Api {exchange.api!r}", expected, foreseen
    if len(records) != failed_attempts:
        return f"{len(records)} records for {failed_attempts} failed attempts", expected, foreseen
    if isinstance(observed, Exception) and not isinstance(observed, DOCUMENTED):
        return "an exception outside the documented ones", expected, foreseen
    if isinstance(expected, NoAnswer):
        no_reply = NO_REPLY + records[-1].rstrip("\n").splitlines()[-1]
        expected = Returns(OPERATIONS[case.operation][2](False, no_reply))
    problem = None
    if isinstance(expected, Returns):
        # repr: types kept (1 is not True), and NaN equal to NaN.
        if not (isinstance(observed, Returns) and repr(observed) == repr(expected)):
            problem = "not the contract's result"
    elif isinstance(expected, Raises):
        if not (isinstance(observed, Exception) and family(observed) is expected.family):
            problem = "not the contract's exception"
    elif isinstance(observed, Returns) and not documented_value(case.operation, observed.value):
        problem = "not a well-formed result"
    return problem, expected, foreseen


@pytest.mark.parametrize("mode", [1, 2, 3])
def test_hostile_replies(kt, fast_stub, private_key, wrapped_keys, monkeypatch, mode, capsys):
    log = ErrorLog()
    kt.logger = log
    responder = Responder(mode, private_key, wrapped_keys)
    server = fast_stub(responder)
    configure(kt, server.url, mode)
    tried, foreseen, outcomes, mismatches = Counter(), Counter(), Counter(), []
    for case in cases(mode, CALLS_PER_MODE, SEED + mode):
        responder.start(case)
        logged_before = len(log.records)
        monkeypatch.setenv("KELTRA_TOTAL_TIMEOUT_MS", STALL_TIMEOUT_MS if case.stalls else "5000")
        try:
            observed: Any = Returns(OPERATIONS[case.operation][1](kt))
        except Exception as error:  # noqa: BLE001 (judged below)
            observed = error
        records = log.records[logged_before:]
        problem, expected, kind_of_outcome = verdict(case, responder, observed, records,
                                                     wrapped_keys)
        tried[case.kind] += 1
        foreseen[kind_of_outcome] += 1
        outcomes["returned" if isinstance(observed, Returns) else type(observed).__name__] += 1
        if problem is not None:
            mismatches.append(f"{problem}: "
                              + describe(mode, case, responder, expected, observed, records))
    summary = (f"mode {mode}, seed {SEED}: {sum(tried.values())} calls; kinds tried "
               f"{dict(sorted(tried.items()))}; the model foresaw "
               f"{dict(sorted(foreseen.items()))}; outcomes {dict(sorted(outcomes.items()))}")
    with capsys.disabled():
        print("\n" + summary)
    assert not server.errors, server.errors
    assert not mismatches, f"{len(mismatches)} of {sum(tried.values())} cases:\n" + "\n".join(
        mismatches[:8])
    assert set(tried) == set(kinds_of(mode)) | set(QUOTAS) | {"faults-then-reply"}, summary

    # The interpreter and the module are still sound.
    gc.collect()
    monkeypatch.setenv("KELTRA_TOTAL_TIMEOUT_MS", "5000")
    echo = Case(-1, 1, "valid", "post-heartbeat", [],
                lambda b: plain(json.dumps(reply_object(b.exchange.nonce)).encode()))
    responder.start(echo)
    flag, reply = kt.__kt_post({"Api": "HeartBeat"})
    assert flag is True and reply == reply_object(responder.exchange.nonce)
    responder.start(echo)
    assert kt.kt_heart_beat() == (True, 1)
