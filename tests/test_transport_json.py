"""The transport's JSON is the host's json: the body text is json.dumps' default form and a
reply body reads exactly as json.loads reads it, errors included, whichever way the module
reaches the json module."""

import json
import math
import types

import pytest

from service import load_settings
from stub_server import Answer, json_answer, point_at
from wire_crypto import md5_hex, seal
from stub_server import direct_loopback, stub  # noqa: F401 (fixtures)

pytestmark = pytest.mark.usefixtures("direct_loopback")

REPLY_BODIES = [
    b'{"Status": 1, "Msg": "ok"}',
    b' \t\r\n{"Status": 1}\n ',
    b'{"Status": 1} {"extra": 2}',
    b'{"Status": 1} x',
    b"",
    b"   ",
    b"nul",
    b'{"Status": 1, "Msg": "\\ud800"}',
    '{"Status": 1, "Msg": "中文"}'.encode(),
    b'{"Status": 1, "Msg": "\xff"}',
    b'\xef\xbb\xbf{"Status": 1}',
    '{"Status": 1}'.encode("utf-16"),
    '{"Status": 1}'.encode("utf-16-le"),
    '{"Status": 1}'.encode("utf-32-be"),
    b'{"Status": NaN, "Big": 1e400, "Int": 123456789012345678901234567890}',
    b'{"Status": 1, "Status": 2}',
    b'{"Status": [' * 3 + b"]]]}",
    b'{"a": "x", "b": "y"',
    b'{"Status": 1, "Data": {"List": [1, ]}}',
    b'{"Status": 1, "Msg": }',
]


def outcome(function):
    try:
        return ("value", function())
    except Exception as error:  # noqa: BLE001 - the outcome is compared, whatever it is
        return (type(error), str(error))


def comparable(result):
    kind, value = result
    if kind == "value" and isinstance(value, tuple):
        flag, reply = value
        return kind, flag, json.dumps(reply) if isinstance(reply, dict) else reply
    return result


def expected_reading(body):
    """What the transport makes of a 200 reply, from json.loads itself."""
    def judge():
        reply = json.loads(body)
        if "Status" in reply:
            return (False, reply)
        return reply["a"]
    return outcome(judge)


@pytest.mark.parametrize("body", REPLY_BODIES)
def test_reply_reads_as_json_loads_reads_it(kt, stub, body):
    server = stub([Answer(200, body)])
    point_at(kt.g_softPara, server.url, 1)
    got = outcome(lambda: kt.__kt_post({"Api": "HeartBeat", "Status": -1}))
    want = expected_reading(body)
    if want[0] == "value" and not isinstance(want[1], tuple):
        want = ("value", (False, json.loads(body)))  # an "a" reply in plain mode
    assert comparable(got) == comparable(want)


@pytest.mark.parametrize("body", REPLY_BODIES[:4])
def test_a_host_json_with_its_own_loads_is_used(kt, stub, body):
    server = stub([Answer(200, body)])
    point_at(kt.g_softPara, server.url, 1)
    seen = []

    def loads(text):
        seen.append(text)
        return {"Status": -1}

    kt.json.loads, original = loads, kt.json.loads
    try:
        assert kt.__kt_post({"Api": "HeartBeat", "Status": -1}) == (True, {"Status": -1})
    finally:
        kt.json.loads = original
    assert seen == [body]


@pytest.mark.parametrize(
    "param",
    [
        {"Api": "HeartBeat", "Text": "中文 \u2028 \"quoted\" \\ \x00"},
        {"Api": "X", "Nested": {"List": [1, 2.5, None, True, False, [], {}]}, "Big": 10**30},
        {"Api": "X", "Float": 0.1, "Inf": math.inf, "NaN": math.nan},
        {"Api": "X", 1: "int key", None: "none key", 2.5: "float key", True: "bool key"},
    ],
)
def test_body_is_json_dumps_default_form(kt, stub, param):
    server = stub([Answer(200, b'{"Status": 0}')])
    point_at(kt.g_softPara, server.url, 1)
    kt.__kt_post(param)
    raw = server.requests[0].body
    sent = json.loads(raw)
    assert list(sent)[:2] == ["Time", "Status"]
    request = {"Time": sent["Time"], "Status": sent["Status"], **param}
    assert raw.decode("ascii") == json.dumps(request)


def test_unserialisable_body_fails_each_attempt_as_json_dumps_does(kt, stub):
    from stub_server import ErrorLog

    server = stub([Answer(200, b'{"Status": 0}')])
    point_at(kt.g_softPara, server.url, 1)
    kt.logger = ErrorLog()
    ok, text = kt.__kt_post({"Api": "X", "Bad": object()})
    assert ok is False and text.startswith("请求失败，状态码：TypeError: Object of type object")
    assert len(kt.logger.records) == 3 and server.requests == []
    with pytest.raises(ValueError, match="Circular reference"):
        loop = {}
        loop["self"] = loop
        kt.g_softPara.cryptoType = 3
        kt.g_softPara.pubKey = kt.PUBLIC
        kt.__kt_post({"Api": "X", "Loop": loop})


# Reply texts inside a sealed envelope, for a request whose nonce is 4242.
SEALED_TEXTS = [
    '{"Status": 4242, "Msg": "\\u5fc3\\u8df3", "Data": {"List": [1, 2.5, null, true]}}',
    ' \t\r\n{"Status": 4242}\n ',
    "\ufeff" + '{"Status": 4242}',
    '{"Status": 4242} {"extra": 2}',
    '{"Status": 4242} x',
    "",
    "   ",
    '"Status"',
    '{"Status": "4242"}',
    '{"Status": 4242, "Msg": "\\ud83d\\ude00 \\ud800 \\udc00x"}',
    '{"Status": 4242, "Msg": "tab\tinside"}',
    '{"Status": 4242,}',
]


@pytest.mark.parametrize("text", SEALED_TEXTS)
@pytest.mark.parametrize("mode", [2, 3])
def test_sealed_reply_text_reads_as_json_loads_reads_it(kt, stub, mode, text):
    shared_key, session_key = load_settings().shared_key, "Session-Key-0123456789ab"
    key = shared_key if mode == 2 else session_key
    sealed = seal(key, text.encode())
    envelope = {"a": sealed, "b": md5_hex(sealed + key) if mode == 2 else ""}
    server = stub([json_answer(envelope)])
    point_at(kt.g_softPara, server.url, mode, shared_key if mode == 2 else "")
    if mode == 3:
        kt.g_softPara.pubKey = kt.PUBLIC
        kt.g_softPara.cryptoKeyAes = session_key
    request = {"Api": "HeartBeat", "Status": 4242}
    native = outcome(lambda: kt.__kt_post(request))
    kt.json = types.SimpleNamespace(dumps=json.dumps, loads=json.loads)
    assert comparable(native) == comparable(outcome(lambda: kt.__kt_post(request)))
