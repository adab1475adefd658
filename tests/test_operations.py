"""The ten service operations against a scripted transport: the request each one builds
and how it shapes every result pair into its own result.

A Transport object stands in for the module global __kt_post, so each case sees exactly
what an operation hands over and controls exactly what it gets back.
"""

from __future__ import annotations

import copy
from typing import Any

import pytest

OK_REPLY = {"Status": 42424, "Msg": "accepted-message",
            "Data": {"Status": 1, "AppGongGao": "the announcement", "Token": "reply-token",
                     "CryptoKeyAes": "reply-session-key-012345"}}
REFUSED_REPLY = {"Status": 403, "Msg": "refused-message", "Data": {}}
FAILURE_TEXT = "请求失败，状态码：502"


class Transport:
    """Records every request handed over and answers with the scripted pair (or raises)."""

    def __init__(self) -> None:
        self.pair: Any = (True, OK_REPLY)
        self.error: BaseException | None = None
        self.sent: list[dict[str, Any]] = []

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        (param,) = list(args) + list(kwargs.values())
        self.sent.append(param)
        if self.error is not None:
            raise self.error
        return self.pair


class Spy:
    """Stands in for the logger: any use at all is recorded."""

    def __init__(self) -> None:
        self.uses: list[str] = []

    def __getattr__(self, name: str):
        self.uses.append(name)
        return lambda *args, **kwargs: None


@pytest.fixture
def transport(kt):
    scripted = Transport()
    setattr(kt, "__kt_post", scripted)
    return scripted


def typed(value: Any) -> Any:
    """A value with the type of every member kept, so True and 1 (or 1 and 1.0) differ."""
    if isinstance(value, dict):
        return [(key, typed(member)) for key, member in value.items()]
    if isinstance(value, (list, tuple)):
        return (type(value), [typed(member) for member in value])
    return (type(value), value)


def call(kt, name: str, *args: Any, **kwargs: Any) -> Any:
    return getattr(kt, name)(*args, **kwargs)


# --- the request of each operation -------------------------------------------------------------

REQUESTS = [
    ("kt_init", (), [("Api", "GetToken")]),
    ("kt_user_login", ("ann", "pw-1"),
     [("Api", "UserLogin"), ("UserOrKa", "ann"), ("PassWord", "pw-1"), ("Tab", "暂时没有动态标记"),
      ("AppVer", "")]),
    ("kt_user_login", ("ann", "pw-1", "tag-7"),
     [("Api", "UserLogin"), ("UserOrKa", "ann"), ("PassWord", "pw-1"), ("Tab", "tag-7"),
      ("AppVer", "")]),
    ("用户退出登录", (), [("Api", "LogOut")]),
    ("kt_heart_beat", (), [("Api", "HeartBeat")]),
    ("kt_login_state", (), [("Api", "IsLogin")]),
    ("kt_register", ("ann", "pw-1"),
     [("Api", "NewUserInfo"), ("User", "ann"), ("PassWord", "pw-1"), ("SuperPassWord", ""),
      ("Qq", ""), ("Email", ""), ("Phone", "")]),
    ("用户修改密码", ("ann", "old-pw", "new-pw"),
     [("Api", "OldPassWordSetPassWord"), ("User", "ann"), ("NewPassWord", "new-pw"),
      ("OldPassWord", "old-pw")]),
    ("公告", (), [("Api", "GetAppGongGao")]),
    ("取最新版本检测", (), [("Api", "GetAppVersion"), ("Version", ""), ("IsVersionAll", True)]),
    ("最新下载地址", (), [("Api", "GetAppUpDataJson")]),
]


@pytest.mark.parametrize("name, args, members", REQUESTS,
                         ids=[f"{name}/{len(args)}" for name, args, _ in REQUESTS])
def test_each_operation_posts_its_request_once(kt, transport, name, args, members):
    call(kt, name, *args)
    assert len(transport.sent) == 1
    assert typed(transport.sent[0]) == typed(dict(members))


@pytest.mark.parametrize("name, positional, keywords", [
    ("kt_register", ("ann", "pw-1"), {"PassWord": "pw-1", "User": "ann"}),
    ("kt_user_login", ("ann", "pw-1", "暂时没有动态标记"), {"PassWord": "pw-1", "User": "ann"}),
    ("kt_user_login", ("ann", "pw-1", "tag"), {"Tag": "tag", "PassWord": "pw-1", "User": "ann"}),
    ("用户修改密码", ("ann", "old", "new"),
     {"new_password": "new", "User": "ann", "old_password": "old"}),
])
def test_keyword_calls_equal_positional_ones(kt, transport, name, positional, keywords):
    by_position = call(kt, name, *positional)
    by_keyword = call(kt, name, **keywords)
    assert by_keyword == by_position
    assert typed(transport.sent[1]) == typed(transport.sent[0])


def test_version_and_super_password_are_read_at_each_call(kt, transport):
    kt.g_soft.version = "1.4.2"
    kt.super_password = "first-super"
    kt.kt_user_login("ann", "pw")
    kt.取最新版本检测()
    kt.kt_register("ann", "pw")
    kt.g_soft = kt.soft()  # a new record under the global's name is the one read
    kt.g_soft.version = "2.0.0"
    kt.super_password = "second-super"
    kt.kt_user_login("ann", "pw")
    kt.取最新版本检测()
    kt.kt_register("ann", "pw")
    member_read = {"UserLogin": "AppVer", "GetAppVersion": "Version",
                   "NewUserInfo": "SuperPassWord"}
    read = [request[member_read[request["Api"]]] for request in transport.sent]
    assert read == ["1.4.2", "1.4.2", "first-super", "2.0.0", "2.0.0", "second-super"]


def test_the_transport_global_is_looked_up_at_each_call(kt, transport):
    kt.kt_heart_beat()
    replacement = Transport()
    replacement.pair = (True, {"Msg": "m", "Data": {"Status": 5}})
    setattr(kt, "__kt_post", replacement)
    assert kt.kt_heart_beat() == (True, 5)
    assert (len(transport.sent), len(replacement.sent)) == (1, 1)


# --- how each operation shapes the result pair ---------------------------------------------------

ACCEPTED = (True, OK_REPLY)
REFUSED = (False, REFUSED_REPLY)
TEXT = (False, FAILURE_TEXT)
SHAPES = [
    # operation, arguments, the transport's pair, the operation's result
    ("kt_init", (), REFUSED, (False, "ok")),
    ("kt_init", (), TEXT, (False, "ok")),
    ("kt_init", (), ACCEPTED, (True, "ok")),
    ("kt_user_login", ("ann", "pw"), ACCEPTED, (True, OK_REPLY)),
    ("kt_user_login", ("ann", "pw"), REFUSED, (False, "refused-message")),
    ("kt_user_login", ("ann", "pw"), TEXT, (False, FAILURE_TEXT)),
    ("用户退出登录", (), ACCEPTED, (True, "accepted-message")),
    ("用户退出登录", (), REFUSED, (False, "refused-message")),
    ("用户退出登录", (), TEXT, (False, FAILURE_TEXT)),
    ("kt_heart_beat", (), ACCEPTED, (True, 1)),  # Data's Status, not the echoed nonce
    ("kt_heart_beat", (), (True, {"Data": {"Status": "cancelled"}}), (True, "cancelled")),
    ("kt_heart_beat", (), REFUSED, (False, "refused-message")),
    ("kt_heart_beat", (), TEXT, (False, FAILURE_TEXT)),
    ("kt_login_state", (), ACCEPTED, True),
    ("kt_login_state", (), (True, {}), True),
    ("kt_login_state", (), REFUSED, False),
    ("kt_login_state", (), TEXT, False),
    ("kt_register", ("ann", "pw"), ACCEPTED, (True, "注册成功")),
    ("kt_register", ("ann", "pw"), (True, {}), (True, "注册成功")),
    ("kt_register", ("ann", "pw"), REFUSED, (False, "refused-message")),
    ("kt_register", ("ann", "pw"), TEXT, (False, FAILURE_TEXT)),
    ("用户修改密码", ("ann", "old", "new"), ACCEPTED, (True, OK_REPLY)),
    ("用户修改密码", ("ann", "old", "new"), REFUSED, (False, "refused-message")),
    ("用户修改密码", ("ann", "old", "new"), TEXT, (False, FAILURE_TEXT)),
    ("公告", (), ACCEPTED, "the announcement"),
    ("公告", (), REFUSED, "refused-message"),
    ("公告", (), TEXT, FAILURE_TEXT),
    ("取最新版本检测", (), ACCEPTED, (True, OK_REPLY)),
    ("取最新版本检测", (), REFUSED, (False, REFUSED_REPLY)),
    ("取最新版本检测", (), TEXT, (False, FAILURE_TEXT)),
    ("最新下载地址", (), ACCEPTED, OK_REPLY),
    ("最新下载地址", (), REFUSED, REFUSED_REPLY),
    ("最新下载地址", (), TEXT, FAILURE_TEXT),
]


PAIR_NAMES = {id(ACCEPTED): "accepted", id(REFUSED): "refused", id(TEXT): "text"}


def shape_id(case) -> str:
    name, _, pair, _ = case
    return f"{name}-{PAIR_NAMES.get(id(pair), 'other')}"


@pytest.mark.parametrize("name, args, pair, expected", SHAPES, ids=map(shape_id, SHAPES))
def test_result_shape(kt, transport, name, args, pair, expected):
    transport.pair = copy.deepcopy(pair)
    assert typed(call(kt, name, *args)) == typed(expected)


MISSING = [
    # operation, arguments, the transport's pair, the member whose lookup fails
    ("kt_init", (), (True, {"Status": 1, "Msg": "m"}), "Data"),
    ("kt_init", (), (True, {"Data": {"CryptoKeyAes": "k"}}), "Token"),
    ("kt_user_login", ("ann", "pw"), (False, {"Status": 403}), "Msg"),
    ("用户退出登录", (), (True, {"Status": 1, "Data": {}}), "Msg"),
    ("用户退出登录", (), (False, {}), "Msg"),
    ("kt_heart_beat", (), (True, {"Msg": "m"}), "Data"),
    ("kt_heart_beat", (), (True, {"Msg": "m", "Data": {}}), "Status"),
    ("kt_heart_beat", (), (False, {"Data": {"Status": 1}}), "Msg"),
    ("kt_register", ("ann", "pw"), (False, {"Data": {}}), "Msg"),
    ("用户修改密码", ("ann", "old", "new"), (False, {}), "Msg"),
    ("公告", (), (True, {"Msg": "m"}), "Data"),
    ("公告", (), (True, {"Data": {}}), "AppGongGao"),
    ("公告", (), (False, {"Data": {"AppGongGao": "a"}}), "Msg"),
]


@pytest.mark.parametrize("name, args, pair, member", MISSING,
                         ids=[f"{case[0]}-{case[2][0]}-{case[3]}" for case in MISSING])
def test_a_missing_reply_member_raises_key_error(kt, transport, name, args, pair, member):
    transport.pair = pair
    with pytest.raises(KeyError) as raised:
        call(kt, name, *args)
    assert raised.value.args == (member,)


OPERATIONS = [(name, args) for name, args, _ in REQUESTS if name != "kt_user_login"] + [
    ("kt_user_login", ("ann", "pw"))]


@pytest.mark.parametrize("name, args", OPERATIONS, ids=[name for name, _ in OPERATIONS])
def test_transport_exceptions_pass_through_unchanged(kt, transport, name, args):
    transport.error = ConnectionAbortedError("from the transport")
    with pytest.raises(ConnectionAbortedError) as raised:
        call(kt, name, *args)
    assert raised.value is transport.error


# --- what the operations leave alone -------------------------------------------------------------

def record_state(kt) -> dict[str, Any]:
    return {name: (getattr(kt, name), copy.deepcopy(vars(getattr(kt, name))))
            for name in ("g_softPara", "g_soft", "g_user")}


@pytest.mark.parametrize("pair", [ACCEPTED, REFUSED, TEXT], ids=["accepted", "refused", "text"])
@pytest.mark.parametrize("name, args", [case for case in OPERATIONS if case[0] != "kt_init"],
                         ids=[name for name, _ in OPERATIONS if name != "kt_init"])
def test_operations_write_no_record_and_neither_print_nor_log(kt, transport, capsys, name, args,
                                                              pair):
    # Distinct values everywhere, so a write of the reply's token or key would show.
    kt.g_softPara.headers["Token"] = "session-token"
    kt.g_softPara.cryptoKeyAes = "session-key"
    kt.g_user.loginToken = "session-token"
    kt.g_soft.version = "3.1.0"
    kt.logger = spy = Spy()
    before = record_state(kt)
    transport.pair = copy.deepcopy(pair)
    call(kt, name, *args)
    after = record_state(kt)
    for record in before:
        assert after[record][0] is before[record][0]
        assert after[record][1] == before[record][1], record
    assert spy.uses == []
    assert capsys.readouterr() == ("", "")
