"""__kt_post end to end against the stand-in service on 127.0.0.1, in each crypto mode: what
the service decoded is what the caller asked for, and the reply is confirmed."""

from __future__ import annotations

import hashlib
import json

import pytest

from service import load_settings, start_service
from stub_server import direct_loopback, error_log  # noqa: F401 (fixtures)

pytestmark = pytest.mark.usefixtures("direct_loopback")


@pytest.fixture(params=[1, 2, 3], ids=lambda mode: f"mode{mode}")
def session(kt, request):
    """The module after 初始化 against a service of the mode."""
    settings = load_settings(port=0, mode=request.param)
    with start_service(settings) as running:
        config = {"AppWeb": running.url, "CryptoType": request.param,
                  "CryptoKeyPublic": kt.PUBLIC}
        if request.param == 2:
            config["CryptoKeyAes"] = settings.shared_key
        assert kt.初始化(config)[0] is True
        yield running


def test_heartbeat_is_decoded_and_confirmed(kt, session, error_log):
    ok, reply = kt.__kt_post({"Api": "HeartBeat", "Note": "心跳"})
    assert ok is True and reply["Msg"] == "心跳成功"
    assert reply["Data"]["Status"] == 0  # a session, nobody logged in
    record = session.received[-1]
    assert (record.api, record.mode_seen) == ("HeartBeat", session.settings.mode)
    assert list(record.request) == ["Time", "Status", "Api", "Note"]
    assert record.request["Note"] == "心跳" and record.request["Status"] == reply["Status"]
    token = kt.g_softPara.headers["Token"]
    assert len(token) == 32 and record.header("Token") == token
    given = list(kt.g_softPara.headers)
    assert [name for name, _ in record.headers if name in given] == given
    assert record.header("Expect") is None
    assert error_log.records == []


def test_body_form_in_each_mode(kt, session):
    kt.__kt_post({"Api": "HeartBeat", "Note": "心跳"})
    raw = session.received[-1].raw_body
    body = json.loads(raw)
    assert raw == json.dumps(body).encode("ascii")
    if session.settings.mode == 1:
        assert b'"Note": "\\u5fc3\\u8df3"' in raw
    else:
        assert list(body) == ["a", "b"]
    if session.settings.mode == 2:
        key = session.settings.shared_key
        assert body["b"] == hashlib.md5((body["a"] + key).encode()).hexdigest()


def test_login_carries_the_password_only_inside_the_body(kt, session):
    ok, reply = kt.__kt_post({"Api": "UserLogin", "UserOrKa": "nobody", "PassWord": "Pw-123",
                              "Tab": "main", "AppVer": "1.0.0"})
    assert ok is False and reply["Msg"] == "用户名或密码错误"  # refused: a different Status
    record = session.received[-1]
    assert record.request["PassWord"] == "Pw-123"
    assert (b"Pw-123" in record.raw_body) == (session.settings.mode == 1)
