"""Whole sessions against the stand-in service on 127.0.0.1, in each crypto mode: what each
operation returns, what the service received, and the service's refusals as the host sees them.

The expected values come from the service's own settings, session store and refusal texts.
"""

from __future__ import annotations

from typing import Any

import pytest

from service import load_settings, replies, start_service
from stub_server import direct_loopback
from conftest import config_for

__all__ = ["direct_loopback"]  # fixture used by name
pytestmark = pytest.mark.usefixtures("direct_loopback")

MODES = [1, 2, 3]
DEFAULT_TAG = "暂时没有动态标记"


def token_header(record) -> list[str]:
    return [value for name, value in record.headers if name.lower() == "token"]


@pytest.fixture(params=MODES, ids=lambda mode: f"mode{mode}")
def session(request, kt):
    """A module with a started session on a service of its own, in each mode."""
    with start_service(load_settings(port=0, mode=request.param)) as running:
        assert kt.初始化(config_for(running)) == (True, "ok")
        yield kt, running


def test_whole_session(session):
    kt, running = session
    settings = running.settings
    kt.g_soft.version = "1.0.0"

    def last_nonce() -> int:
        return running.received[-1].request["Status"]

    assert kt.kt_register("alice", "first-Pass") == (True, "注册成功")
    assert kt.kt_login_state() is False  # registering does not log in

    flag, reply = kt.kt_user_login("alice", "first-Pass")
    assert flag is True and list(reply) == ["Status", "Msg", "Data"]
    assert (reply["Status"], reply["Msg"]) == (last_nonce(), "登录成功")
    data = reply["Data"]
    assert (data["User"], data["Tab"], data["AppVer"]) == ("alice", DEFAULT_TAG, "1.0.0")

    assert kt.kt_heart_beat() == (True, 1)
    assert kt.kt_login_state() is True
    assert kt.公告() == settings.announcement

    flag, reply = kt.取最新版本检测()
    assert flag is True and reply["Status"] == last_nonce()
    assert reply["Data"] == {"Version": settings.latest_version, "NeedUpdate": True,
                             "Notes": settings.version_notes, "History": settings.history()}

    reply = kt.最新下载地址()
    assert reply["Status"] == last_nonce()
    assert reply["Data"] == {"Version": settings.latest_version, "Url": settings.download_url,
                             "Sha256": settings.download_sha256}

    flag, reply = kt.用户修改密码("alice", "first-Pass", "second-Pass")
    assert flag is True and (reply["Status"], reply["Msg"]) == (last_nonce(), "密码修改成功")
    assert kt.kt_user_login("alice", "first-Pass") == (False, replies.WRONG_CREDENTIALS.message)
    assert kt.kt_user_login("alice", "second-Pass")[0] is True

    assert kt.用户退出登录() == (True, "已退出登录")
    assert kt.kt_login_state() is False
    assert kt.kt_heart_beat() == (True, 0)  # the session outlives the log-out

    records = running.received
    assert [record.api for record in records] == [
        "GetToken", "NewUserInfo", "IsLogin", "UserLogin", "HeartBeat", "IsLogin",
        "GetAppGongGao", "GetAppVersion", "GetAppUpDataJson", "OldPassWordSetPassWord",
        "UserLogin", "UserLogin", "LogOut", "IsLogin", "HeartBeat"]
    assert all(record.mode_seen == settings.mode for record in records)
    # Every request after the session start carries its token, the log-out changes nothing.
    token = kt.g_softPara.headers["Token"]
    assert running.service.sessions.peek(token).key == kt.g_softPara.cryptoKeyAes
    assert token_header(records[0]) == [""]
    assert all(token_header(record) == [token] for record in records[1:])


# The members after "Time" and "Status", as the service decoded them, in order.
AS_RECEIVED = [
    (lambda kt: kt.kt_init(), [("Api", "GetToken")]),
    (lambda kt: kt.kt_register("bob", "pw-1"),
     [("Api", "NewUserInfo"), ("User", "bob"), ("PassWord", "pw-1"), ("SuperPassWord", "su-7"),
      ("Qq", ""), ("Email", ""), ("Phone", "")]),
    (lambda kt: kt.kt_user_login("bob", "pw-1"),
     [("Api", "UserLogin"), ("UserOrKa", "bob"), ("PassWord", "pw-1"), ("Tab", DEFAULT_TAG),
      ("AppVer", "")]),
    (lambda kt: kt.kt_user_login("bob", "pw-1", "tag-2"),
     [("Api", "UserLogin"), ("UserOrKa", "bob"), ("PassWord", "pw-1"), ("Tab", "tag-2"),
      ("AppVer", "")]),
    (lambda kt: kt.kt_heart_beat(), [("Api", "HeartBeat")]),
    (lambda kt: kt.kt_login_state(), [("Api", "IsLogin")]),
    (lambda kt: kt.公告(), [("Api", "GetAppGongGao")]),
    (lambda kt: kt.取最新版本检测(),
     [("Api", "GetAppVersion"), ("Version", ""), ("IsVersionAll", True)]),
    (lambda kt: kt.最新下载地址(), [("Api", "GetAppUpDataJson")]),
    (lambda kt: kt.用户修改密码("bob", "pw-1", "pw-2"),
     [("Api", "OldPassWordSetPassWord"), ("User", "bob"), ("NewPassWord", "pw-2"),
      ("OldPassWord", "pw-1")]),
    (lambda kt: kt.用户退出登录(), [("Api", "LogOut")]),
]


def test_requests_as_the_service_received_them(session):
    kt, running = session
    kt.super_password = "su-7"
    for operation, members in AS_RECEIVED:
        before = len(running.received)
        operation(kt)
        assert len(running.received) == before + 1
        request = running.received[-1].request
        assert list(request)[:2] == ["Time", "Status"]
        sent = [(name, type(value), value) for name, value in list(request.items())[2:]]
        assert sent == [(name, type(value), value) for name, value in members]


REFUSALS = [
    # steps before, the call, its result (messages are the service's own texts)
    pytest.param([], lambda kt: kt.kt_login_state(), False, id="login state before login"),
    pytest.param([], lambda kt: kt.用户退出登录(), (False, replies.NOT_LOGGED_IN.message),
                 id="log out before login"),
    pytest.param([lambda kt: kt.kt_register("carol", "right-pw")],
                 lambda kt: kt.kt_user_login("carol", "wrong-pw"),
                 (False, replies.WRONG_CREDENTIALS.message), id="wrong password"),
    pytest.param([], lambda kt: kt.kt_user_login("nobody", "pw"),
                 (False, replies.WRONG_CREDENTIALS.message), id="unknown user"),
    pytest.param([lambda kt: kt.kt_register("carol", "right-pw")],
                 lambda kt: kt.kt_register("carol", "other-pw"),
                 (False, replies.USER_EXISTS.message), id="duplicate user"),
    pytest.param([lambda kt: kt.kt_register("carol", "right-pw")],
                 lambda kt: kt.用户修改密码("carol", "wrong-pw", "new-pw"),
                 (False, replies.WRONG_OLD_PASSWORD.message), id="wrong old password"),
    pytest.param([], lambda kt: kt.kt_register("", "pw"),
                 (False, replies.BAD_CREDENTIAL_FORMAT.message), id="empty user name"),
    pytest.param([lambda kt: kt.g_softPara.headers.update(Token="forged-token")],
                 lambda kt: kt.kt_heart_beat(), (False, replies.TOKEN_INVALID.message),
                 id="unknown token"),
]


@pytest.mark.parametrize("steps, operation, expected", REFUSALS)
def test_refusals_carry_the_service_message(session, steps, operation, expected):
    kt, _ = session
    for step in steps:
        step(kt)
    assert operation(kt) == expected


@pytest.mark.parametrize("mode", MODES)
def test_registration_sends_the_current_super_password(kt, mode):
    settings = load_settings(port=0, mode=mode, super_password="Super-Secret-1")
    with start_service(settings) as running:
        kt.初始化(config_for(running))
        kt.super_password = "not-it"
        assert kt.kt_register("dave", "pw") == (False, replies.WRONG_SUPER_PASSWORD.message)
        kt.super_password = "Super-Secret-1"
        assert kt.kt_register("dave", "pw") == (True, "注册成功")
        assert kt.kt_user_login("dave", "pw")[0] is True
