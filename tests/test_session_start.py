"""Session start: what 初始化 configures and what kt_init stores, with a scripted transport
and against the stand-in service on 127.0.0.1.
"""

from __future__ import annotations

import copy
from typing import Any

import pytest
from Crypto.PublicKey import RSA

from service import load_settings, start_service
from stub_server import ErrorLog, direct_loopback, json_answer, point_at, stub
from conftest import SERVICE_PUBLIC_PEM, config_for

__all__ = ["direct_loopback", "stub"]  # fixtures used by name
pytestmark = pytest.mark.usefixtures("direct_loopback")

SERVICE_KEY = RSA.import_key(SERVICE_PUBLIC_PEM)
NOT_CONFIGURED = "加密类型不能为空!"
UNKNOWN_MODE = "未知的加密类型!"


@pytest.fixture
def start():
    """start(mode, **settings) runs a stand-in service on a free port; all stopped afterwards."""
    started = []

    def _start(mode: int, **overrides: Any):
        running = start_service(load_settings(port=0, mode=mode, **overrides))
        started.append(running)
        return running

    yield _start
    for running in started:
        running.stop()


def session_state(kt) -> tuple[str, str, str]:
    """What kt_init writes: the Token header, the user's login token, the session key."""
    return kt.g_softPara.headers["Token"], kt.g_user.loginToken, kt.g_softPara.cryptoKeyAes


def token_header(record) -> list[str]:
    return [value for name, value in record.headers if name.lower() == "token"]


class ScriptedTransport:
    def __init__(self, pair: Any) -> None:
        self.pair = pair
        self.sent: list[Any] = []

    def __call__(self, param: Any) -> Any:
        self.sent.append(param)
        return self.pair


def with_previous_session(kt) -> None:
    kt.g_softPara.headers["Token"] = "old-token"
    kt.g_user.loginToken = "old-token"
    kt.g_softPara.cryptoKeyAes = "old-key"


# --- kt_init: what it writes, with a scripted reply ----------------------------------------------

class ReadLog(dict):
    """A reply's "Data" that notes, at each read, the session state at that moment."""

    def __init__(self, kt, **members: Any) -> None:
        super().__init__(**members)
        self.kt = kt
        self.reads: list[tuple[str, tuple[str, str, str]]] = []

    def __getitem__(self, name: str) -> Any:
        self.reads.append((name, session_state(self.kt)))
        return super().__getitem__(name)


def test_kt_init_writes_token_twice_then_the_session_key_in_order(kt):
    with_previous_session(kt)
    headers = kt.g_softPara.headers
    header_names = list(headers)
    data = ReadLog(kt, Token="new-token", CryptoKeyAes="new-key")
    setattr(kt, "__kt_post", ScriptedTransport((True, {"Status": 1, "Msg": "m", "Data": data})))
    assert kt.kt_init() == (True, "ok")
    assert data.reads == [
        ("Token", ("old-token", "old-token", "old-key")),
        ("Token", ("new-token", "old-token", "old-key")),
        ("CryptoKeyAes", ("new-token", "new-token", "old-key")),
    ]
    assert session_state(kt) == ("new-token", "new-token", "new-key")
    # The token goes into the existing headers dict; nothing else in it changes.
    assert kt.g_softPara.headers is headers and list(headers) == header_names


@pytest.mark.parametrize("reply, missing, state_after", [
    ({"Data": {"Token": "new-token"}}, "CryptoKeyAes", ("new-token", "new-token", "old-key")),
    ({"Data": {"CryptoKeyAes": "new-key"}}, "Token", ("old-token", "old-token", "old-key")),
    ({"Status": 1, "Msg": "m"}, "Data", ("old-token", "old-token", "old-key")),
], ids=["no session key", "no token", "no data"])
def test_kt_init_partial_reply_keeps_what_was_written(kt, reply, missing, state_after):
    with_previous_session(kt)
    setattr(kt, "__kt_post", ScriptedTransport((True, reply)))
    with pytest.raises(KeyError) as raised:
        kt.kt_init()
    assert raised.value.args == (missing,)
    assert session_state(kt) == state_after


@pytest.mark.parametrize("value", [
    {"Status": 401, "Msg": "refused", "Data": {"Token": "new-token", "CryptoKeyAes": "new-key"}},
    "请求失败，状态码：503",
], ids=["refusal with a token", "failure text"])
def test_kt_init_with_a_false_flag_writes_nothing(kt, value):
    with_previous_session(kt)
    before = copy.deepcopy((vars(kt.g_softPara), vars(kt.g_user)))
    setattr(kt, "__kt_post", ScriptedTransport((False, value)))
    assert kt.kt_init() == (False, "ok")
    assert (vars(kt.g_softPara), vars(kt.g_user)) == before


UNSENDABLE_TOKENS = ["t\r\nX-Injected: 1", "t\nX", "t\rX", "t\x00X", "令牌", 12345, None, ["t"]]


@pytest.mark.parametrize("token", UNSENDABLE_TOKENS)
def test_kt_init_refuses_a_token_that_could_never_be_sent(kt, token):
    with_previous_session(kt)
    before = copy.deepcopy((vars(kt.g_softPara), vars(kt.g_user)))
    reply = {"Status": 1, "Data": {"Token": token, "CryptoKeyAes": "new-key"}}
    setattr(kt, "__kt_post", ScriptedTransport((True, reply)))
    assert kt.kt_init() == (False, "ok")
    assert (vars(kt.g_softPara), vars(kt.g_user)) == before


def test_a_refused_token_leaves_the_next_kt_init_working(kt, stub):
    def token_reply(token):
        return lambda record: json_answer({"Status": record.json()["Status"],
                                           "Data": {"Token": token, "CryptoKeyAes": "k"}})

    server = stub([token_reply("bad\r\nX-Injected: 1"), token_reply("good-token")])
    point_at(kt.g_softPara, server.url)
    assert kt.kt_init() == (False, "ok")
    assert kt.kt_init() == (True, "ok")
    assert session_state(kt) == ("good-token", "good-token", "k")
    assert [token_header(record) for record in server.requests] == [[""], [""]]


# --- 初始化: configuration, then the global kt_init ------------------------------------------------

def configured(kt) -> dict[str, Any]:
    para = kt.g_softPara
    return {"url": para.url, "cryptoType": para.cryptoType, "_key": para._key,
            "pubKeyStr": para.pubKeyStr}


class InitRecorder:
    """Stands in for kt_init: notes the configuration it finds, returns a unique object."""

    def __init__(self, kt) -> None:
        self.kt = kt
        self.result = object()
        self.seen: list[dict[str, Any]] = []

    def __call__(self) -> Any:
        self.seen.append({**configured(self.kt), "pubKey": self.kt.g_softPara.pubKey})
        return self.result


@pytest.fixture
def init_recorder(kt):
    recorder = InitRecorder(kt)
    setattr(kt, "kt_init", recorder)
    return recorder


def test_init_configures_then_returns_kt_init_result_unchanged(kt, init_recorder):
    config = {"AppWeb": "http://127.0.0.1:1/Api?AppId=10003", "CryptoType": 2,
              "CryptoKeyAes": "mode-two-key", "CryptoKeyPublic": SERVICE_PUBLIC_PEM}
    assert kt.初始化(config) is init_recorder.result
    (seen,) = init_recorder.seen
    assert (seen["pubKey"].n, seen["pubKey"].e) == (SERVICE_KEY.n, SERVICE_KEY.e)
    del seen["pubKey"]
    assert seen == {"url": config["AppWeb"], "cryptoType": 2, "_key": "mode-two-key",
                    "pubKeyStr": SERVICE_PUBLIC_PEM}


def test_init_without_optional_keys_clears_the_key_and_keeps_the_public_key(kt, init_recorder):
    kt.g_softPara.key = "earlier-key"
    kt.g_softPara.pubKey = SERVICE_PUBLIC_PEM
    earlier_key_object = kt.g_softPara.pubKey
    kt.初始化({"AppWeb": "http://127.0.0.1:1/Api?AppId=10003", "CryptoType": 1})
    assert init_recorder.seen[0]["_key"] == ""
    assert kt.g_softPara.pubKeyStr == SERVICE_PUBLIC_PEM
    assert kt.g_softPara.pubKey is earlier_key_object


UNCONFIGURED = {"url": "", "cryptoType": "", "_key": "", "pubKeyStr": ""}
CONFIG_ERRORS = [
    # the argument, the exception, its args, the configuration left behind
    ({"CryptoType": 1}, KeyError, ("AppWeb",), UNCONFIGURED),
    ({"AppWeb": "http://127.0.0.1:1/Api"}, KeyError, ("CryptoType",),
     {**UNCONFIGURED, "url": "http://127.0.0.1:1/Api"}),
    ({"AppWeb": "http://127.0.0.1:1/Api", "CryptoType": 3, "CryptoKeyAes": "k",
      "CryptoKeyPublic": "not a key"}, ValueError, None,
     {"url": "http://127.0.0.1:1/Api", "cryptoType": 3, "_key": "k", "pubKeyStr": "not a key"}),
    (None, TypeError, None, UNCONFIGURED),
    (["AppWeb", "CryptoType"], TypeError, None, UNCONFIGURED),
    ("AppWeb", TypeError, None, UNCONFIGURED),
]


@pytest.mark.parametrize("config, error, args, left", CONFIG_ERRORS,
                         ids=["no AppWeb", "no CryptoType", "bad PEM", "None", "list", "str"])
def test_init_configuration_errors_stop_before_kt_init(kt, init_recorder, config, error, args,
                                                       left):
    with pytest.raises(error) as raised:
        kt.初始化(config)
    if args is not None:
        assert raised.value.args == args
    assert configured(kt) == left
    assert kt.g_softPara.pubKey == ""
    assert init_recorder.seen == []


def test_init_bad_pem_after_a_good_one_keeps_the_earlier_key_object(kt, init_recorder):
    kt.g_softPara.pubKey = SERVICE_PUBLIC_PEM
    earlier = kt.g_softPara.pubKey
    with pytest.raises(ValueError):
        kt.初始化({"AppWeb": "u", "CryptoType": 3, "CryptoKeyPublic": "-----BEGIN junk"})
    assert kt.g_softPara.pubKey is earlier
    assert kt.g_softPara.pubKeyStr == "-----BEGIN junk"


def test_init_with_kt_post_failing_passes_the_exception_on(kt):
    error = RuntimeError("transport broke")

    def failing(param):
        raise error

    setattr(kt, "__kt_post", failing)
    with pytest.raises(RuntimeError) as raised:
        kt.初始化({"AppWeb": "http://127.0.0.1:1/Api", "CryptoType": 1})
    assert raised.value is error
    assert kt.g_softPara.url == "http://127.0.0.1:1/Api"


# --- against the stand-in service --------------------------------------------------------------

@pytest.mark.parametrize("mode", [1, 2, 3])
def test_init_starts_a_session_the_service_knows(kt, start, mode):
    running = start(mode)
    assert kt.初始化(config_for(running)) == (True, "ok")
    token, login_token, session_key = session_state(kt)
    session = running.service.sessions.peek(token)
    assert session is not None and login_token == token and session_key == session.key
    (record,) = running.received
    assert record.api == "GetToken" and record.mode_seen == mode
    assert token_header(record) == [""]
    assert kt.kt_heart_beat() == (True, 0)  # not logged in; the session key opens the reply


def test_rebound_transport_and_kt_init_are_used_by_init(kt, start):
    running = start(1)
    original = getattr(kt, "__kt_post")
    relayed = []

    def relay(param):
        relayed.append(dict(param))
        return original(param)

    setattr(kt, "__kt_post", relay)
    assert kt.初始化(config_for(running)) == (True, "ok")
    assert relayed == [{"Api": "GetToken"}] and len(running.received) == 1

    setattr(kt, "kt_init", lambda: "no request")
    assert kt.初始化(config_for(running)) == "no request"
    assert len(relayed) == 1 and len(running.received) == 1


def test_repeated_kt_init_sends_the_previous_token_and_replaces_the_session(kt, start):
    running = start(3)
    kt.初始化(config_for(running))
    first_token, _, first_key = session_state(kt)
    assert kt.kt_init() == (True, "ok")
    second_token, login_token, second_key = session_state(kt)
    assert token_header(running.received[-1]) == [first_token]
    assert running.received[-1].api == "GetToken"
    assert second_token != first_token and login_token == second_token
    assert second_key == running.service.sessions.peek(second_token).key != first_key
    assert kt.kt_heart_beat() == (True, 0)
    assert token_header(running.received[-1]) == [second_token]


def test_second_init_moves_every_later_request_to_the_new_service(kt, start):
    first, second = start(1), start(3)
    kt.初始化(config_for(first))
    assert kt.kt_register("ann", "pw-1") == (True, "注册成功")
    first_token = kt.g_user.loginToken
    requests_at_first = len(first.received)

    assert kt.初始化(config_for(second)) == (True, "ok")
    token, login_token, session_key = session_state(kt)
    assert token_header(second.received[0]) == [first_token]
    assert token != first_token and login_token == token
    assert session_key == second.service.sessions.peek(token).key
    assert first.service.sessions.peek(token) is None

    assert kt.kt_register("ann", "pw-2") == (True, "注册成功")  # a new account there
    assert kt.kt_user_login("ann", "pw-2")[0] is True
    assert kt.kt_heart_beat() == (True, 1)
    assert len(first.received) == requests_at_first
    assert [record.api for record in second.received] == [
        "GetToken", "NewUserInfo", "UserLogin", "HeartBeat"]
    assert all(record.mode_seen == 3 for record in second.received)
    assert all(token_header(record) == [token] for record in second.received[1:])


OPERATIONS = [("kt_init", ()), ("kt_register", ("ann", "pw")), ("kt_user_login", ("ann", "pw")),
              ("用户退出登录", ()), ("kt_heart_beat", ()), ("kt_login_state", ()),
              ("用户修改密码", ("ann", "a", "b")), ("公告", ()), ("取最新版本检测", ()),
              ("最新下载地址", ())]


@pytest.mark.parametrize("name, args", OPERATIONS, ids=[name for name, _ in OPERATIONS])
def test_operations_before_configuration_raise_and_send_nothing(kt, start, name, args):
    running = start(1)
    kt.g_softPara.url = running.url  # reachable, but no crypto type yet
    kt.logger = log = ErrorLog()
    with pytest.raises(ValueError) as raised:
        getattr(kt, name)(*args)
    assert raised.value.args == (NOT_CONFIGURED,)
    assert len(running.received) == 0 and log.records == []


def test_heart_beat_right_after_import_raises(kt):
    with pytest.raises(ValueError) as raised:
        kt.kt_heart_beat()
    assert raised.value.args == (NOT_CONFIGURED,)


@pytest.mark.parametrize("mode", ["3", "1", 0, 4, 2.5, None], ids=repr)
def test_unknown_crypto_type_fails_on_the_first_request(kt, start, mode):
    running = start(3)
    config = {**config_for(running), "CryptoType": mode}
    with pytest.raises(ValueError) as raised:
        kt.初始化(config)
    assert raised.value.args == (UNKNOWN_MODE,)
    assert kt.g_softPara.cryptoType == mode  # configured as given; refused only when used
    with pytest.raises(ValueError) as raised:
        kt.kt_heart_beat()
    assert raised.value.args == (UNKNOWN_MODE,)
    assert len(running.received) == 0


def test_failure_text_from_the_service_side_reaches_every_operation(kt, start):
    running = start(1)
    kt.初始化(config_for(running))
    state = session_state(kt)
    kt.g_softPara.url = running.url.replace("/Api?", "/Elsewhere?")  # the service answers 404
    text = "请求失败，状态码：404"
    results = [kt.kt_init(), kt.kt_user_login("ann", "pw"), kt.用户退出登录(), kt.kt_heart_beat(),
               kt.kt_login_state(), kt.kt_register("ann", "pw"), kt.用户修改密码("ann", "a", "b"),
               kt.公告(), kt.取最新版本检测(), kt.最新下载地址()]
    assert results == [(False, "ok"), (False, text), (False, text), (False, text), False,
                       (False, text), (False, text), text, (False, text), text]
    assert session_state(kt) == state
