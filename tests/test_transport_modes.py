"""__kt_post's request object, its body in each crypto mode, how it judges a reply, and its
late lookup of globals, against stub servers on 127.0.0.1.

The wire crypto is redone in wire_crypto with pycryptodome and hashlib, apart from the
module, so agreement means both sides really meet.
"""

from __future__ import annotations

import copy
import json
import string
import time
import types
from typing import Any, Callable

import pytest

from service import load_settings
from stub_server import Answer, Recorded, json_answer, point_at
from stub_server import direct_loopback, error_log, short_timeouts, stub  # noqa: F401 (fixtures)
from wire_crypto import md5_hex, open_request_key, seal, unseal, wrap_reply_key

pytestmark = pytest.mark.usefixtures("direct_loopback", "short_timeouts")

SETTINGS = load_settings()
SHARED_KEY = SETTINGS.shared_key
SESSION_KEY = "Session-Key-0123456789ab"
ALPHANUMERIC = set(string.ascii_letters + string.digits)
SIGNATURE_FAILED = "封包签名校验失败，请检查。"
MODES = [1, 2, 3]


# --- the other side of the wire --------------------------------------------------------------

def opened_request(record: Recorded, mode: int, private_key) -> tuple[dict[str, Any], str]:
    """The request object inside a recorded body, and the key it was sealed under."""
    body = record.json()
    if mode == 1:
        return body, ""
    assert list(body) == ["a", "b"]
    key = SHARED_KEY if mode == 2 else open_request_key(private_key, body["b"])
    return json.loads(unseal(key, body["a"])), key


def configure(kt, url: str, mode: int) -> None:
    """A session as 初始化 leaves it: mode 2 keyed by the shared key, mode 3 with the
    service's public key and a session reply key."""
    point_at(kt.g_softPara, url, mode, SHARED_KEY if mode == 2 else "")
    if mode == 3:
        kt.g_softPara.pubKey = kt.PUBLIC
        kt.g_softPara.cryptoKeyAes = SESSION_KEY


def reply_object(status: Any) -> dict[str, Any]:
    return {"Status": status, "Msg": "成功", "Data": {"Token": "t-1", "Note": "备注"}}


def echo(record: Recorded) -> Answer:
    return json_answer(reply_object(record.json()["Status"]))


class SealedReplier:
    """Answers each request with reply_object(...) sealed the way the options say, and keeps
    what it sealed so the test can compare it with what the module returns."""

    def __init__(self, mode: int, private_key, *, status: Callable[[Any], Any] = lambda n: n,
                 key: str | None = None, signature_case: Callable[[str], str] = str.upper,
                 alter_signature: bool = False, with_b: bool = True, wrap_key: bool | None = None,
                 b_text: str | None = None) -> None:
        self.mode, self.private_key = mode, private_key
        self.status, self.key, self.signature_case = status, key, signature_case
        self.alter_signature, self.with_b, self.wrap_key, self.b_text = (
            alter_signature, with_b, wrap_key, b_text)
        self.sent: dict[str, Any] | None = None

    def __call__(self, record: Recorded) -> Answer:
        request, _ = opened_request(record, self.mode, self.private_key)
        self.sent = reply_object(self.status(request["Status"]))
        plaintext = json.dumps(self.sent).encode()
        if self.mode == 2:
            key = self.key or SHARED_KEY
            sealed = seal(key, plaintext)
            signature = self.signature_case(md5_hex(sealed + SHARED_KEY))
            if self.alter_signature:
                signature = ("1" if signature[0] == "0" else "0") + signature[1:]
            envelope = {"a": sealed, "b": signature}
        else:
            # By default as the service does it: a fresh wrapped key for the operations that
            # start a session, the session key for the others.
            wrap_key = self.wrap_key
            if wrap_key is None:
                wrap_key = request.get("Api") in ("GetToken", "UserLogin")
            # Letters and digits only, as the service makes them: the module reads this key
            # back through Base64.
            fresh = "FreshReplyKey0123456789a"
            key = self.key or (fresh if wrap_key else SESSION_KEY)
            envelope = {"a": seal(key, plaintext)}
            b = self.b_text if self.b_text is not None else (
                wrap_reply_key(self.private_key, fresh) if wrap_key else "")
            envelope["b"] = b
        if not self.with_b:
            del envelope["b"]
        return json_answer(envelope)


# --- the request object ----------------------------------------------------------------------

@pytest.mark.parametrize("param, members", [
    ({"Api": "HeartBeat"}, ["Time", "Status", "Api"]),
    ({"Api": "UserLogin", "UserOrKa": "u", "PassWord": "p"},
     ["Time", "Status", "Api", "UserOrKa", "PassWord"]),
    ({"Api": "HeartBeat", "Status": "mine"}, ["Time", "Status", "Api"]),
    ({"Time": 5, "Api": "HeartBeat"}, ["Time", "Status", "Api"]),
    ({"Api": "HeartBeat", "Status": 7, "Time": 8}, ["Time", "Status", "Api"]),
    ({"AdminNote": "n", "Api": "HeartBeat"}, ["AdminNote", "Api"]),
    ({"Api": "HeartBeat", "AdminNote": None, "Status": 3}, ["Api", "AdminNote", "Status"]),
    (types.MappingProxyType({"Api": "HeartBeat", "X": 1}), ["Time", "Status", "Api", "X"]),
], ids=["api", "members", "own-status", "own-time", "own-both", "admin-note",
        "admin-note-later", "read-only-mapping"])
def test_request_object_members_and_order(kt, stub, param, members):
    server = stub([echo])
    point_at(kt.g_softPara, server.url, 1)
    given = dict(param)
    before = int(time.time())
    kt.__kt_post(param)
    after = int(time.time())
    sent = server.requests[0].json()
    assert list(sent) == members
    for name in members:
        if name in given:
            assert sent[name] == given[name]
    if "AdminNote" not in given:
        if "Time" not in given:
            assert type(sent["Time"]) is int and before <= sent["Time"] <= after
        if "Status" not in given:
            assert type(sent["Status"]) is int and 10000 <= sent["Status"] <= 99999


def test_nonce_is_drawn_anew_for_each_call(kt, stub):
    server = stub([echo])
    point_at(kt.g_softPara, server.url, 1)
    for _ in range(20):
        kt.__kt_post({"Api": "HeartBeat"})
    nonces = [record.json()["Status"] for record in server.requests]
    assert len(set(nonces)) > 1 and all(10000 <= nonce <= 99999 for nonce in nonces)


@pytest.mark.parametrize("mode", MODES)
def test_callers_dict_is_left_unchanged(kt, stub, private_key, mode):
    server = stub([SealedReplier(mode, private_key)] if mode != 1 else [echo])
    configure(kt, server.url, mode)
    nested = {"List": [1, 2]}
    param = {"Api": "HeartBeat", "Nested": nested, "Status": 4242}
    snapshot = copy.deepcopy(param)
    kt.__kt_post(param)
    assert param == snapshot and list(param) == list(snapshot)
    assert param["Nested"] is nested and nested == {"List": [1, 2]}


@pytest.mark.parametrize("call", [
    lambda post: post(),
    lambda post: post(""),
    lambda post: post(param=None),
    lambda post: post([("Api", "HeartBeat")]),
    lambda post: post("Api"),
    lambda post: post(5),
], ids=["default", "empty-text", "none", "pairs", "text", "number"])
def test_param_that_is_not_a_mapping(kt, stub, error_log, call):
    server = stub([echo])
    point_at(kt.g_softPara, server.url, 1)
    with pytest.raises(TypeError):
        call(kt.__kt_post)
    assert server.connections == 0 and error_log.records == []


@pytest.mark.parametrize("mode, message", [
    ("", "加密类型不能为空!"), (0, "未知的加密类型!"), (4, "未知的加密类型!"),
    ("1", "未知的加密类型!"), (None, "未知的加密类型!"),
])
def test_crypto_mode_without_a_rule(kt, stub, error_log, mode, message):
    server = stub([echo])
    point_at(kt.g_softPara, server.url, 1)
    kt.g_softPara.cryptoType = mode
    with pytest.raises(ValueError) as raised:
        kt.__kt_post({"Api": "HeartBeat"})
    assert str(raised.value) == message
    assert server.connections == 0 and error_log.records == []


# --- the body in each mode -------------------------------------------------------------------

def test_mode1_body_is_the_request_object_in_default_json_form(kt, stub):
    server = stub([echo])
    point_at(kt.g_softPara, server.url, 1)
    kt.__kt_post({"Api": "HeartBeat", "Note": "心跳 é", "List": [1, None, True]})
    raw = server.requests[0].body
    request = json.loads(raw)
    assert raw == json.dumps(request).encode("ascii")
    assert b'"Note": "\\u5fc3\\u8df3 \\u00e9"' in raw
    assert request["Note"] == "心跳 é" and request["List"] == [1, None, True]


def test_mode2_body_is_sealed_and_signed(kt, stub, private_key):
    server = stub([SealedReplier(2, private_key)])
    configure(kt, server.url, 2)
    kt.__kt_post({"Api": "HeartBeat", "Note": "备注"})
    raw = server.requests[0].body
    body = json.loads(raw)
    assert list(body) == ["a", "b"] and raw == json.dumps(body).encode()
    assert body["b"] == md5_hex(body["a"] + SHARED_KEY)  # lower-case hex
    plaintext = unseal(SHARED_KEY, body["a"])
    request = json.loads(plaintext)
    assert plaintext == json.dumps(request).encode() and list(request) == [
        "Time", "Status", "Api", "Note"]
    assert request["Note"] == "备注"


def test_mode3_body_carries_a_fresh_key_per_call(kt, stub, private_key):
    server = stub([SealedReplier(3, private_key)])
    configure(kt, server.url, 3)
    for _ in range(2):
        kt.__kt_post({"Api": "HeartBeat"})
    keys = []
    for record in server.requests:
        body = record.json()
        assert list(body) == ["a", "b"] and record.body == json.dumps(body).encode()
        key = open_request_key(private_key, body["b"])
        assert len(key) == 24 and set(key) <= ALPHANUMERIC
        request = json.loads(unseal(key, body["a"]))
        assert list(request) == ["Time", "Status", "Api"] and request["Api"] == "HeartBeat"
        keys.append(key)
    assert keys[0] != keys[1]


def counting_soft_para(kt) -> Any:
    """A softPara that counts the reads of its cryptoType."""

    class CountingSoftPara(kt.softPara):
        reads = 0

        @property
        def cryptoType(self) -> Any:
            self.reads += 1
            return self._mode

        @cryptoType.setter
        def cryptoType(self, value: Any) -> None:
            self._mode = value

    return CountingSoftPara()


@pytest.mark.parametrize("mode, reply, reads", [
    (1, "echo", 1 + 3),  # the key, then the three body tests; a "Status" reply reads none
    (1, {"a": "x"}, 1 + 3 + 2),  # and both reply tests, neither a rule in mode 1
    (2, "sealed", 1 + 3 + 1),  # the signed reply test is the first
    (3, "sealed", 1 + 3 + 2),
], ids=["plain-status-reply", "plain-sealed-looking-reply", "signed", "wrapped"])
def test_each_mode_test_reads_the_mode_afresh(kt, stub, private_key, mode, reply, reads):
    if reply == "echo":
        answer = echo
    elif reply == "sealed":
        answer = SealedReplier(mode, private_key)
    else:
        answer = json_answer(reply)
    server = stub([answer])
    kt.g_softPara = counting_soft_para(kt)
    configure(kt, server.url, mode)
    kt.g_softPara.reads = 0
    kt.__kt_post({"Api": "HeartBeat"})
    assert kt.g_softPara.reads == reads and len(server.requests) == 1


# --- judging the reply -----------------------------------------------------------------------

@pytest.mark.parametrize("param, reply_status, confirmed", [
    ({"Api": "HeartBeat"}, lambda nonce: nonce, True),
    ({"Api": "HeartBeat"}, lambda nonce: nonce + 1, False),
    ({"Api": "HeartBeat"}, str, False),
    ({"Api": "HeartBeat"}, lambda nonce: None, False),
    ({"Api": "HeartBeat", "Status": "caller-nonce"}, lambda nonce: nonce, True),
    ({"Api": "HeartBeat", "Status": "caller-nonce"}, lambda nonce: 12345, False),
    ({"AdminNote": "x", "Status": 777}, lambda nonce: nonce, True),
], ids=["echoed", "other-number", "as-text", "null", "caller-status", "caller-status-not-echoed",
        "admin-note"])
@pytest.mark.parametrize("mode", MODES)
def test_reply_with_status_is_judged_by_its_echo_alone_in_every_mode(kt, stub, private_key, mode,
                                                                   param, reply_status,
                                                                   confirmed):
    sent = []

    def answer(record):
        request, _ = opened_request(record, mode, private_key)
        # "a" and "b" beside "Status" are neither checked nor opened.
        sent.append({**reply_object(reply_status(request["Status"])), "a": "not sealed",
                     "b": "not signed"})
        return json_answer(sent[-1])

    server = stub([answer])
    configure(kt, server.url, mode)
    assert kt.__kt_post(param) == (confirmed, sent[0])
    if "Status" in param:
        assert opened_request(server.requests[0], mode, private_key)[0]["Status"] == (
            param["Status"])


def check_outcome(call: Callable[[], Any], expected: Any, replier: SealedReplier) -> None:
    """expected: True/False (confirmed or not, with the opened reply), a message (False with
    it), a KeyError instance (raised with that key) or an exception class (raised)."""
    if isinstance(expected, bool):
        assert call() == (expected, replier.sent)
    elif isinstance(expected, str):
        assert call() == (False, expected)
    elif isinstance(expected, KeyError):
        with pytest.raises(KeyError) as raised:
            call()
        assert raised.value.args == expected.args
    else:
        with pytest.raises(expected):
            call()


@pytest.mark.parametrize("body, expected", [
    (b"[1, 2]", TypeError), (b'["Status"]', TypeError), (b'"Status"', TypeError),
    (b"null", TypeError), (b"7", TypeError),
    (b"{}", KeyError("a")), (b'{"b": "x"}', KeyError("a")), (b'{"Msg": "m"}', KeyError("a")),
    (b"<html>busy</html>", json.JSONDecodeError), (b"", json.JSONDecodeError),
], ids=["array", "array-naming-status", "text-naming-status", "null", "number", "empty-object",
        "only-b", "no-status-no-a", "html", "empty-body"])
@pytest.mark.parametrize("mode", MODES)
def test_reply_that_cannot_be_judged(kt, stub, error_log, mode, body, expected):
    server = stub([Answer(200, body)])
    configure(kt, server.url, mode)
    check_outcome(lambda: kt.__kt_post({"Api": "HeartBeat"}), expected, None)
    assert len(server.requests) == 1 and error_log.records == []


@pytest.mark.parametrize("reply", [{"a": "x"}, {"a": "x", "b": "y"}, {"Msg": "m", "a": None}])
def test_mode1_sealed_looking_reply_is_not_a_confirmation(kt, stub, reply):
    server = stub([json_answer(reply)])
    point_at(kt.g_softPara, server.url, 1)
    assert kt.__kt_post({"Api": "HeartBeat"}) == (False, reply)


@pytest.mark.parametrize("options, expected", [
    ({}, True),
    ({"signature_case": str.lower}, True),
    ({"signature_case": lambda digest: digest[:16].upper() + digest[16:]}, True),
    ({"status": lambda nonce: nonce + 1}, False),
    ({"status": str}, False),
    ({"alter_signature": True}, SIGNATURE_FAILED),
    ({"alter_signature": True, "signature_case": str.lower}, SIGNATURE_FAILED),
    ({"with_b": False}, KeyError("b")),
    ({"key": "Another-Key-0123456789ab"}, ValueError),
], ids=["upper-case", "lower-case", "mixed-case", "other-status", "status-as-text",
        "one-digit-altered", "one-digit-altered-lower-case", "no-signature", "wrong-key"])
def test_mode2_reply(kt, stub, private_key, error_log, options, expected):
    replier = SealedReplier(2, private_key, **options)
    server = stub([replier])
    configure(kt, server.url, 2)
    check_outcome(lambda: kt.__kt_post({"Api": "HeartBeat"}), expected, replier)
    assert len(server.requests) == 1 and error_log.records == []


@pytest.mark.parametrize("api, options, expected", [
    ("GetToken", {}, True),
    ("UserLogin", {}, True),
    ("GetToken", {"status": lambda nonce: nonce + 1}, False),
    ("GetToken", {"with_b": False}, KeyError("b")),
    ("GetToken", {"key": "Another-Key-0123456789ab"}, ValueError),
    ("HeartBeat", {}, True),
    ("HeartBeat", {"with_b": False}, True),
    ("HeartBeat", {"b_text": "not a key at all"}, True),
    ("HeartBeat", {"status": str}, False),
    ("HeartBeat", {"wrap_key": True}, ValueError),
], ids=["get-token", "user-login", "get-token-other-status", "get-token-no-key",
        "get-token-sealed-under-another-key", "heartbeat",
        "heartbeat-no-b", "heartbeat-b-ignored", "heartbeat-status-as-text",
        "heartbeat-under-a-fresh-key"])
def test_mode3_reply(kt, stub, private_key, error_log, api, options, expected):
    replier = SealedReplier(3, private_key, **options)
    server = stub([replier])
    configure(kt, server.url, 3)
    check_outcome(lambda: kt.__kt_post({"Api": api, "UserOrKa": "u"}), expected, replier)
    assert len(server.requests) == 1 and error_log.records == []


# --- every global is looked up at call time ----------------------------------------------------

def test_rebound_soft_para_gives_url_mode_and_key(kt, stub, private_key):
    first, second = stub([echo]), stub([SealedReplier(2, private_key)])
    point_at(kt.g_softPara, first.url, 1)
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is True
    other = kt.softPara()
    point_at(other, second.url, 2, SHARED_KEY)
    kt.g_softPara = other
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is True
    assert (len(first.requests), len(second.requests)) == (1, 1)
    assert list(second.requests[0].json()) == ["a", "b"]


def sealed_echo(record: Recorded, private_key) -> str:
    """A mode-2 reply object echoing the request's nonce, sealed under the shared key."""
    request, _ = opened_request(record, 2, private_key)
    return seal(SHARED_KEY, json.dumps(reply_object(request["Status"])).encode())


class RecordingAes:
    def __init__(self, inner) -> None:
        self.inner, self.calls = inner, []

    def aes_cbc_encrypt(self, key, text):
        self.calls.append(("encrypt", key, text))
        return self.inner.aes_cbc_encrypt(key, text)

    def aes_cbc_decrypt(self, key, text):
        self.calls.append(("decrypt", key, text))
        return self.inner.aes_cbc_decrypt(key, text)


def test_rebound_aes_util_seals_and_opens(kt, stub, private_key):
    sealed_replies = []

    def answer(record):
        sealed_replies.append(sealed_echo(record, private_key))
        return json_answer({"a": sealed_replies[-1],
                            "b": md5_hex(sealed_replies[-1] + SHARED_KEY)})

    server = stub([answer])
    configure(kt, server.url, 2)
    recording = kt.aes_util = RecordingAes(kt.aes_util)
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is True
    request, _ = opened_request(server.requests[0], 2, private_key)
    assert recording.calls == [("encrypt", SHARED_KEY, json.dumps(request)),
                               ("decrypt", SHARED_KEY, sealed_replies[0])]


def test_rebound_md5_encrypt_signs_and_checks(kt, stub, private_key):
    digests, sealed_replies = [], []

    def fake_md5(text):
        digests.append(text)
        return "ab" * 16

    def answer(record):
        sealed_replies.append(sealed_echo(record, private_key))
        return json_answer({"a": sealed_replies[-1], "b": "AB" * 16})

    server = stub([answer])
    configure(kt, server.url, 2)
    kt.md5_encrypt = fake_md5
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is True
    body = server.requests[0].json()
    assert body["b"] == "ab" * 16
    assert digests == [body["a"] + SHARED_KEY, sealed_replies[0] + SHARED_KEY]


def test_rebound_rsa_util_and_decrypt_with_public_key(kt, stub, private_key):
    opened = []

    def open_reply_key(wrapped, pem):
        opened.append((wrapped, pem))
        return SESSION_KEY

    def answer(record):
        key = record.json()["b"].removeprefix("wrapped:")
        request = json.loads(unseal(key, record.json()["a"]))
        return json_answer({"a": seal(SESSION_KEY, json.dumps(reply_object(
            request["Status"])).encode()), "b": "reply-key-block"})

    server = stub([answer])
    configure(kt, server.url, 3)
    kt.rsa_util = types.SimpleNamespace(encrypt=lambda key: "wrapped:" + key)
    kt.decrypt_with_public_key = open_reply_key
    assert kt.__kt_post({"Api": "GetToken"})[0] is True
    assert opened == [("reply-key-block", kt.PUBLIC)]


@pytest.mark.parametrize("own_key_list, api, wrap_key", [
    (["HeartBeat"], "HeartBeat", True),
    ([], "GetToken", False),
    (("UserLogin",), "GetToken", False),
], ids=["heartbeat-added", "emptied", "tuple-without-get-token"])
def test_rebound_rsa_api_list_chooses_the_reply_key(kt, stub, private_key, own_key_list, api,
                                                   wrap_key):
    replier = SealedReplier(3, private_key, wrap_key=wrap_key)
    server = stub([replier])
    configure(kt, server.url, 3)
    kt.rsa_api_list = own_key_list
    assert kt.__kt_post({"Api": api}) == (True, replier.sent)


def test_rebound_json_writes_the_body_and_reads_the_reply(kt, stub):
    dumped = []

    def compact_dumps(value):
        dumped.append(value)
        return json.dumps(value, separators=(",", ":"))

    server = stub([echo])
    point_at(kt.g_softPara, server.url, 1)
    kt.json = types.SimpleNamespace(dumps=compact_dumps,
                                    loads=lambda text: {**json.loads(text), "Read": "here"})
    ok, reply = kt.__kt_post({"Api": "HeartBeat", "List": [1, 2]})
    raw = server.requests[0].body
    assert raw == json.dumps(json.loads(raw), separators=(",", ":")).encode()
    assert json.loads(raw) in dumped
    assert ok is True and reply["Read"] == "here"
