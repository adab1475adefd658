"""No log record and no exception message gives away a secret: the session token, a mode-3
request or reply key, the mode-2 shared key, the session key or a password.

A whole session runs in each mode against the stand-in service, then calls that fail: the
network fails them (each attempt logged) or the reply cannot be read (an exception). The
module's logger is a recorder that also hands every record on to loguru, where a sink keeps
each message as loguru would write it. Keys that exist only inside a call are caught by
putting a recording subclass of AESUtil in the module's aes_util.
"""

from __future__ import annotations

import traceback
from typing import Any, Callable

import pytest
from loguru import logger

from service import load_settings, start_service
from stub_server import Answer, Drop, Stall, json_answer, unused_port
from stub_server import direct_loopback, short_timeouts, stub  # noqa: F401 (fixtures)
from wire_crypto import md5_hex, seal, wrap_reply_key

pytestmark = pytest.mark.usefixtures("direct_loopback", "short_timeouts")

USER = "secret-keeper"
FIRST_PASSWORD = "First-Pass-9f1c2e"
SECOND_PASSWORD = "Second-Pass-4b7d0a"
SUPER_PASSWORD = "Super-Pass-83e6f5"
UNUSABLE_SHARED_KEY = "Shared-Key-25-chars-7c3d1"  # AES refuses a 25-byte key
SHORTEST_SECRET = 8  # mode 1 "keys" are empty texts, which every text contains


class Watch:
    """Everything the module logs or raises, and every secret it handled."""

    def __init__(self, kt) -> None:
        self.records: list[str] = []  # as handed to the logger, and as loguru wrote them
        self.handed_on = 0
        self.written = 0
        self.exceptions: list[str] = []
        self.secrets: set[str] = {FIRST_PASSWORD, SECOND_PASSWORD, SUPER_PASSWORD}
        watch = self

        class Recorder:
            def __getattr__(self, level: str) -> Callable[..., None]:
                def record(*args: Any, **kwargs: Any) -> None:
                    watch.records.append(repr((level, args, kwargs)))
                    watch.handed_on += 1
                    getattr(logger, level)(*args, **kwargs)
                return record

        class RecordingAes(kt.AESUtil):
            def aes_cbc_encrypt(self, key, text):
                watch.secrets.add(key)
                return super().aes_cbc_encrypt(key, text)

            def aes_cbc_decrypt(self, key, text):
                watch.secrets.add(key)
                return super().aes_cbc_decrypt(key, text)

        kt.logger = Recorder()
        kt.aes_util = RecordingAes()

    def sink(self, message) -> None:
        self.written += 1
        self.records.append(str(message))
        self.records.append(repr(message.record["exception"]))

    def call(self, operation: Callable[[], Any]) -> Any:
        """The operation's result, or the exception it raised (its texts kept)."""
        try:
            return operation()
        except Exception as error:  # noqa: BLE001 (every exception is examined)
            self.exceptions += [str(error), repr(error), repr(error.args),
                                "".join(traceback.format_exception(error))]
            return error

    def session_secrets(self, kt) -> None:
        self.secrets |= {kt.g_softPara.headers["Token"], kt.g_user.loginToken,
                         kt.g_softPara.cryptoKeyAes}

    def leaks(self) -> list[tuple[str, str]]:
        secrets = [secret for secret in self.secrets
                   if isinstance(secret, str) and len(secret) >= SHORTEST_SECRET]
        return [(secret, text) for text in self.records + self.exceptions for secret in secrets
                if secret in text]


@pytest.fixture
def watch(kt):
    watching = Watch(kt)
    sink_id = logger.add(watching.sink, level="TRACE", format="{level} {message} {extra}")
    yield watching
    logger.remove(sink_id)


def config_for(kt, running) -> dict[str, Any]:
    config: dict[str, Any] = {"AppWeb": running.url, "CryptoType": running.settings.mode,
                              "CryptoKeyPublic": kt.PUBLIC}
    if running.settings.mode == 2:
        config["CryptoKeyAes"] = running.settings.shared_key
    return config


def run_whole_session(kt, watch: Watch, mode: int) -> None:
    settings = load_settings(port=0, mode=mode, super_password=SUPER_PASSWORD)
    watch.secrets.add(settings.shared_key)
    with start_service(settings) as running:
        assert watch.call(lambda: kt.初始化(config_for(kt, running))) == (True, "ok")
        watch.session_secrets(kt)
        kt.super_password = SUPER_PASSWORD
        steps = [
            (lambda: kt.kt_register(USER, FIRST_PASSWORD), lambda r: r == (True, "注册成功")),
            (lambda: kt.kt_user_login(USER, FIRST_PASSWORD), lambda r: r[0] is True),
            (lambda: kt.kt_heart_beat(), lambda r: r == (True, 1)),
            (lambda: kt.用户修改密码(USER, FIRST_PASSWORD, SECOND_PASSWORD),
             lambda r: r[0] is True),
            (lambda: kt.kt_user_login(USER, FIRST_PASSWORD), lambda r: r[0] is False),
            (lambda: kt.kt_user_login(USER, SECOND_PASSWORD), lambda r: r[0] is True),
            (lambda: kt.用户退出登录(), lambda r: r == (True, "已退出登录")),
        ]
        for step, succeeded in steps:
            result = watch.call(step)
            assert succeeded(result), result
    assert watch.exceptions == []


# Calls that carry secrets: a password in the request, the token in the headers.
SECRET_CALLS = [
    lambda kt: kt.kt_user_login(USER, SECOND_PASSWORD),
    lambda kt: kt.用户修改密码(USER, SECOND_PASSWORD, FIRST_PASSWORD),
    lambda kt: kt.kt_register(USER, FIRST_PASSWORD),
]


def unreadable_replies(mode: int, private_key) -> list[tuple[str, Any]]:
    """(name, behaviour) of replies each secret call raises on, for the mode."""
    shared = load_settings().shared_key
    replies = [("not-json", Answer(200, b"<html>busy</html>")),
               ("not-an-object", json_answer(["Status"])),
               ("missing-a", json_answer({"Msg": "no a"}))]
    if mode == 2:
        sealed = seal("Another-Key-0123456789ab", b'{"Status": 1}')
        replies += [("wrong-key", json_answer({"a": sealed, "b": md5_hex(sealed + shared)})),
                    ("b-not-text", json_answer({"a": sealed, "b": 5})),
                    ("no-status", json_answer({"a": seal(shared, b"{}"),
                                               "b": md5_hex(seal(shared, b"{}") + shared)}))]
    if mode == 3:
        reply_key = "ReplyKeySecret0123456789"

        def under_reply_key(plaintext: bytes) -> Answer:
            # Read as garbage under the reply key by UserLogin, under the session key by others.
            return json_answer({"a": seal(reply_key, plaintext),
                                "b": wrap_reply_key(private_key, reply_key)})

        replies += [("wrong-key", json_answer({"a": seal("Another-Key-0123456789ab", b"{}"),
                                               "b": ""})),
                    ("a-not-text", json_answer({"a": 5, "b": ""})),
                    ("not-utf-8-under-reply-key", under_reply_key(b"\xff\xfe{}")),
                    ("no-status-under-reply-key", under_reply_key(b'{"Token": "x"}'))]
    return replies


@pytest.mark.parametrize("mode", [1, 2, 3])
def test_no_secret_in_logs_or_exceptions(kt, watch, stub, private_key, monkeypatch, mode):
    run_whole_session(kt, watch, mode)
    soft_para = kt.g_softPara

    # Attempts that fail: each one logged, with its traceback.
    logged_before = watch.handed_on
    monkeypatch.setenv("KELTRA_TOTAL_TIMEOUT_MS", "200")
    for url in [stub([Drop(reset=True)]).url, stub([Stall()]).url,
                f"http://127.0.0.1:{unused_port()}/Api?AppId=10003"]:
        soft_para.url = url
        for call in SECRET_CALLS:
            flag, text = watch.call(lambda: call(kt))
            assert flag is False and text.startswith("请求失败，状态码：")
    assert watch.handed_on - logged_before == 3 * 3 * len(SECRET_CALLS)
    monkeypatch.setenv("KELTRA_TOTAL_TIMEOUT_MS", "5000")

    # Replies that cannot be read: each call raises.
    raised_before = len(watch.exceptions)
    for name, behaviour in unreadable_replies(mode, private_key):
        soft_para.url = stub([behaviour]).url
        for call in SECRET_CALLS:
            outcome = watch.call(lambda: call(kt))
            assert isinstance(outcome, (ValueError, TypeError, KeyError, AttributeError)), (
                name, outcome)
    assert len(watch.exceptions) > raised_before

    # Keys the module refuses before anything is sent.
    server = stub([Drop()])
    soft_para.url = server.url
    if mode == 2:
        soft_para.key = UNUSABLE_SHARED_KEY
        watch.secrets.add(UNUSABLE_SHARED_KEY)
        assert isinstance(watch.call(lambda: kt.kt_user_login(USER, SECOND_PASSWORD)),
                          ValueError)
    if mode == 3:
        unkeyed = kt.softPara()  # no public key to wrap the request key with
        unkeyed.url, unkeyed.cryptoType = server.url, 3
        unkeyed.headers = dict(soft_para.headers)
        kt.g_softPara = unkeyed
        assert isinstance(watch.call(lambda: kt.kt_user_login(USER, SECOND_PASSWORD)),
                          AttributeError)
    assert server.connections == 0

    assert watch.written == watch.handed_on > 0
    request_keys = {key for key in watch.secrets if len(key) == 24 and key.isalnum()}
    if mode == 3:
        assert len(request_keys) > 10  # fresh keys per call, all of them watched
    assert watch.leaks() == []
