"""The transport reaches json and the crypto helpers only through the module's globals and
their public methods: the request text is what json.dumps gives, whatever json's own settings, and
a host that rebinds a global, subclasses a helper, patches its class or shadows a method on the
instance gets its own code from the next call on. Real HTTP to stub servers on 127.0.0.1; the
service's side of the wire crypto is pycryptodome's.
"""

from __future__ import annotations

import enum
import json
import threading
import types
from typing import Any, Callable

import pytest

from service import load_settings
from stub_server import Recorded, json_answer
from wire_crypto import md5_hex, open_request_key, seal, unseal, wrap_reply_key
from stub_server import direct_loopback, error_log, short_timeouts, stub  # noqa: F401 (fixtures)

pytestmark = pytest.mark.usefixtures("direct_loopback", "short_timeouts")

SHARED_KEY = load_settings().shared_key
SESSION_KEY = "Session-Key-0123456789ab"
FRESH_KEY = "FreshReplyKey0123456789a"
REQUEST_KEY = "FixedRequestKey-01234567"
REQUEST_KEYS = {1: "", 2: SHARED_KEY, 3: REQUEST_KEY}
MODES = [1, 2, 3]


class Service:
    """Opens each request as the service does and answers it, sealed as the mode wants, with a
    reply echoing its nonce; keeps the opened request and its key."""

    def __init__(self, mode: int, private_key: Any) -> None:
        self.mode, self.private_key = mode, private_key
        self.opened: list[tuple[Any, str]] = []

    def __call__(self, record: Recorded):
        body = record.json()
        if self.mode == 1:
            request, key = body, ""
        else:
            key = SHARED_KEY if self.mode == 2 else open_request_key(self.private_key, body["b"])
            request = json.loads(unseal(key, body["a"]))
        self.opened.append((request, key))
        reply = {"Status": request.get("Status"), "Msg": "心跳成功",
                 "Data": {"Status": 0, "User": "", "ExpiresIn": 1799, "Note": "a\"b\\c\u2028"}}
        if self.mode == 1:
            return json_answer(reply)
        text = json.dumps(reply).encode()
        if self.mode == 2:
            sealed = seal(SHARED_KEY, text)
            return json_answer({"a": sealed, "b": md5_hex(sealed + SHARED_KEY).upper()})
        if request.get("Api") in ("GetToken", "UserLogin"):
            return json_answer({"a": seal(FRESH_KEY, text),
                                "b": wrap_reply_key(self.private_key, FRESH_KEY)})
        return json_answer({"a": seal(SESSION_KEY, text), "b": ""})


MODE_KEY = object()


def configure(kt, url: str, mode: int, key: Any = MODE_KEY) -> None:
    """g_softPara for `mode`, with a request key fixed per mode (or `key`): the class's own key
    property draws a fresh one in mode 3, and two calls are to send the same bytes."""
    fixed = REQUEST_KEYS[mode] if key is MODE_KEY else key

    class FixedKeySoftPara(kt.softPara):
        key = property(lambda self: fixed)

    soft_para = FixedKeySoftPara()
    soft_para.url, soft_para.cryptoType = url, mode
    if mode == 3:
        soft_para.pubKey = kt.PUBLIC
        soft_para.cryptoKeyAes = SESSION_KEY
    kt.g_softPara = soft_para


# --- the request text is json.dumps text ---------------------------------------------------

class Level(enum.IntEnum):
    HIGH = 3


class Text(str):
    pass


# Text whose escapes (and the plain characters at the edges of the plain range) fall at every
# place of an 8-byte word, and every kind of character ensure_ascii escapes or not.
ESCAPES = ([f"{'x' * k}{c}{'y' * (17 - k)}" for k in range(18)
            for c in '"\\\n\x00\x1f \x7e\x7f\x80\xff']
           + ["", "plain", "/", "\x00\x01\x1f \x7e", "\x80\xa0\xff", "é", "中文心跳", "😀",
              "\ud800", "\udfff", "\ud83d\ude00", "\u2028\u2029", "".join(map(chr, range(0x300)))])

PARAMS = {
    "heartbeat": {"Api": "HeartBeat"},
    "get-token": {"Api": "GetToken"},
    "login-text": {"Api": "UserLogin", "UserOrKa": "用户 \"名\"", "PassWord": "p\\w\td\x00 é 😀"},
    "escapes-in-values": {"Api": "HeartBeat", **{f"s{i}": text for i, text in enumerate(ESCAPES)}},
    "escapes-in-keys": {"Api": "HeartBeat", **{text: i for i, text in enumerate(ESCAPES)}},
    "ints": {"Api": "HeartBeat", "Zero": 0, "Minus": -1, "Max": 2**63 - 1, "Past": 2**63,
             "Min": -2**63, "Below": -2**63 - 1, "Big": 10**30, "Small": -10**40},
    "bool": {"Api": "HeartBeat", "Flag": True, "Other": False},
    "int-subclass": {"Api": "HeartBeat", "Level": Level.HIGH},
    "str-subclass-value": {"Api": "HeartBeat", "Note": Text("sub\"class")},
    "str-subclass-key": {"Api": "HeartBeat", Text("Note"): "x"},
    "other-keys": {"Api": "HeartBeat", 1: "int", None: "none", 2.5: "float", True: "bool"},
    "nested": {"Api": "HeartBeat", "List": [1, "two", None], "Map": {"k": 1.5}},
    "float": {"Api": "HeartBeat", "Rate": 0.1},
    "admin-note": {"AdminNote": "n", "Api": "HeartBeat"},
}


def sent_text(record: Recorded, mode: int) -> bytes:
    """The request object's JSON text as it left the client, opened in the sealed modes."""
    if mode == 1:
        return record.body
    body = record.json()
    assert record.body == json.dumps(body).encode("ascii")
    return unseal(REQUEST_KEYS[mode], body["a"])


@pytest.mark.parametrize("param", PARAMS.values(), ids=PARAMS.keys())
@pytest.mark.parametrize("mode", MODES)
def test_request_text_is_json_dumps_text(kt, stub, private_key, mode, param):
    server = stub([Service(mode, private_key)])
    configure(kt, server.url, mode)
    request = {"Time": 1700000000, "Status": 4242, **param}
    assert kt.__kt_post(request)[0] is True
    assert sent_text(server.requests[0], mode) == json.dumps(request).encode("ascii")


@pytest.mark.parametrize("setting, value", [("sort_keys", True), ("item_separator", ","),
                                            ("key_separator", ":")])
@pytest.mark.parametrize("mode", [1, 3])
def test_json_dumps_own_settings_shape_the_request_text(kt, stub, private_key, monkeypatch,
                                                        mode, setting, value):
    server = stub([Service(mode, private_key)])
    configure(kt, server.url, mode)
    monkeypatch.setattr(json._default_encoder, setting, value)
    request = {"Time": 1700000000, "Status": 4242, "Api": "HeartBeat", "Note": "x"}
    assert kt.__kt_post(request)[0] is True
    text = sent_text(server.requests[0], mode)
    assert text == json.dumps(request).encode("ascii")
    assert text != json.JSONEncoder().encode(request).encode("ascii")


# --- whatever the host puts in place is used from the next call on -----------------------------

class Log(list):
    """Tags of the calls a host's replacement saw, from the test's own thread only (the stub
    server's thread uses json too)."""

    def __init__(self) -> None:
        super().__init__()
        self.thread = threading.get_ident()

    def wrap(self, tag: str, function: Callable) -> Callable:
        def recorded(*args, **kwargs):
            if threading.get_ident() == self.thread:
                self.append(tag)
            return function(*args, **kwargs)
        return recorded


HELPER_METHODS = {"AESUtil": {"aes_cbc_encrypt": "encrypt", "aes_cbc_decrypt": "decrypt"},
                  "RSAUtil": {"encrypt": "rsa"}}
INSTANCES = {"AESUtil": "aes_util", "RSAUtil": "rsa_util"}


def recording_subclass(kt, class_name: str, log: Log) -> type:
    base = getattr(kt, class_name)

    def method(name, tag):
        def overriding(self, *args):
            log.append(tag)
            return getattr(super(subclass, self), name)(*args)
        return overriding

    subclass = type(f"Recording{class_name}", (base,), {
        name: method(name, tag) for name, tag in HELPER_METHODS[class_name].items()})
    return subclass


def rebound_global(kt, class_name, log, monkeypatch):
    helper = getattr(kt, INSTANCES[class_name])
    stand_in = types.SimpleNamespace(**{
        name: log.wrap(tag, getattr(helper, name))
        for name, tag in HELPER_METHODS[class_name].items()})
    setattr(kt, INSTANCES[class_name], stand_in)


def subclass_instance(kt, class_name, log, monkeypatch):
    setattr(kt, INSTANCES[class_name], recording_subclass(kt, class_name, log)())


def class_assigned(kt, class_name, log, monkeypatch):
    getattr(kt, INSTANCES[class_name]).__class__ = recording_subclass(kt, class_name, log)


def instance_attribute(kt, class_name, log, monkeypatch):
    helper = getattr(kt, INSTANCES[class_name])
    for name, tag in HELPER_METHODS[class_name].items():
        setattr(helper, name, log.wrap(tag, getattr(helper, name)))


def class_method_replaced(kt, class_name, log, monkeypatch):
    cls = getattr(kt, class_name)
    for name, tag in HELPER_METHODS[class_name].items():
        setattr(cls, name, log.wrap(tag, getattr(cls, name)))


def class_getattribute(kt, class_name, log, monkeypatch):
    tags = HELPER_METHODS[class_name]

    def getattribute(self, name):
        if name in tags:
            log.append(tags[name])
        return object.__getattribute__(self, name)

    getattr(kt, class_name).__getattribute__ = getattribute


def rebound_function(name, tag):
    def rebind(kt, class_name, log, monkeypatch):
        setattr(kt, name, log.wrap(tag, getattr(kt, name)))
    rebind.__name__ = f"rebound_{name}"
    return rebind


def json_stand_in(kt, class_name, log, monkeypatch):
    kt.json = types.SimpleNamespace(dumps=log.wrap("dumps", json.dumps),
                                    loads=log.wrap("loads", json.loads))


def json_functions_patched(kt, class_name, log, monkeypatch):
    monkeypatch.setattr(json, "dumps", log.wrap("dumps", json.dumps))
    monkeypatch.setattr(json, "loads", log.wrap("loads", json.loads))


def string_encoder_patched(kt, class_name, log, monkeypatch):
    monkeypatch.setattr(json.encoder, "encode_basestring_ascii",
                        log.wrap("string", json.encoder.encode_basestring_ascii))


def make_encoder_patched(kt, class_name, log, monkeypatch):
    monkeypatch.setattr(json.encoder, "c_make_encoder",
                        log.wrap("encoder", json.encoder.c_make_encoder))


HELPER_CHANGES = [rebound_global, subclass_instance, class_assigned, instance_attribute,
                  class_method_replaced, class_getattribute]
HEARTBEAT_STRINGS = ["string"] * 4  # "Time", "Status", "Api" and "HeartBeat"
ENVELOPE_STRINGS = ["string"] * 4  # "a", "b" and their texts

REBINDINGS = [
    *[(change, "AESUtil", 2, "HeartBeat", ["encrypt", "decrypt"]) for change in HELPER_CHANGES],
    *[(change, "RSAUtil", 3, "HeartBeat", ["rsa"]) for change in HELPER_CHANGES],
    (rebound_function("md5_encrypt", "md5"), None, 2, "HeartBeat", ["md5", "md5"]),
    (rebound_function("decrypt_with_public_key", "open"), None, 3, "GetToken", ["open"]),
    (json_stand_in, None, 1, "HeartBeat", ["dumps", "loads"]),
    (json_stand_in, None, 3, "HeartBeat", ["dumps", "dumps", "loads", "loads"]),
    (json_functions_patched, None, 1, "HeartBeat", ["dumps", "loads"]),
    (json_functions_patched, None, 2, "HeartBeat", ["dumps", "dumps", "loads", "loads"]),
    (string_encoder_patched, None, 1, "HeartBeat", HEARTBEAT_STRINGS),
    (string_encoder_patched, None, 3, "HeartBeat", HEARTBEAT_STRINGS + ENVELOPE_STRINGS),
    (make_encoder_patched, None, 2, "HeartBeat", ["encoder", "encoder"]),
]


@pytest.mark.parametrize("change, class_name, mode, api, expected", REBINDINGS, ids=[
    f"{change.__name__}-{class_name or ''}-mode{mode}" for change, class_name, mode, *_ in
    REBINDINGS])
def test_what_the_host_puts_in_place_is_used_from_the_next_call(kt, stub, private_key,
                                                              monkeypatch, change, class_name,
                                                              mode, api, expected):
    server = stub([Service(mode, private_key)])
    configure(kt, server.url, mode)
    assert kt.__kt_post({"Api": api})[0] is True
    log = Log()
    change(kt, class_name, log, monkeypatch)
    assert kt.__kt_post({"Api": api})[0] is True
    assert log == expected
    assert len(server.requests) == 2


def test_another_built_in_function_in_place_of_md5_encrypt(kt, stub, private_key):
    server = stub([Service(2, private_key)])
    configure(kt, server.url, 2)
    kt.md5_encrypt = ascii
    assert kt.__kt_post({"Api": "HeartBeat"}) == (False, "封包签名校验失败，请检查。")
    body = server.requests[0].json()
    assert body["b"] == ascii(body["a"] + SHARED_KEY)
