"""The development service on its own, over real HTTP on 127.0.0.1.

The client side here is written from the wire contract with pycryptodome (its AES and MD5
steps in wire_crypto), apart from the service's code, so agreement means the two sides
really meet.
"""

from __future__ import annotations

import base64
import dataclasses
import hashlib
import http.client
import json
import random
import re
import shutil
import signal
import socket
import sqlite3
import ssl
import string
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
from Crypto.Cipher import PKCS1_v1_5
from Crypto.PublicKey import RSA

from service import Settings, load_settings, start_service
from service.store import SessionStore
from service.tls_material import make_tls_material
from wire_crypto import md5_hex, seal, unseal

REPO = Path(__file__).resolve().parent.parent
PUBLIC_KEY = RSA.import_key((REPO / "service" / "keys" / "dev_public.pem").read_bytes())
SETTINGS_FILE = json.loads((REPO / "service" / "settings.json").read_text(encoding="utf-8"))
ALPHANUMERIC = string.ascii_letters + string.digits
MODES = [1, 2, 3]
ACCOUNT = ("carol", "Carol-pass-1")
MIB = 1024 * 1024


# --- the client side of the contract -------------------------------------------------------

def rsa_wrap(key_text: str) -> str:
    return base64.b64encode(PKCS1_v1_5.new(PUBLIC_KEY).encrypt(key_text.encode())).decode()


def open_with_public_key(wrapped: str) -> bytes:
    """The payload of a type-1 block made with the private key: 00 01 FF..FF 00 payload."""
    raw = base64.b64decode(wrapped, validate=True)
    size = PUBLIC_KEY.size_in_bytes()
    assert len(raw) == size
    block = pow(int.from_bytes(raw, "big"), PUBLIC_KEY.e, PUBLIC_KEY.n).to_bytes(size, "big")
    assert block[:2] == b"\x00\x01"
    end_of_filler = block.index(b"\x00", 2)
    assert end_of_filler - 2 >= 8 and set(block[2:end_of_filler]) == {0xFF}
    return block[end_of_filler + 1:]


def random_key() -> str:
    return "".join(random.choice(ALPHANUMERIC) for _ in range(24))


@dataclasses.dataclass
class Reply:
    http_status: int
    body: dict[str, Any]  # the reply object, opened when it came sealed
    sealed: bool
    nonce: Any

    @property
    def status(self) -> Any:
        return self.body["Status"]

    @property
    def data(self) -> dict[str, Any]:
        return self.body["Data"]


class DevClient:
    """Speaks the service's wire contract; keeps the session token and key."""

    open_clients: list[DevClient] = []  # closed after each test by close_clients

    def __init__(self, running, mode: int | None = None) -> None:
        DevClient.open_clients.append(self)
        self.settings = running.settings
        self.mode = mode or running.settings.mode
        self.iv = running.settings.aes_iv.encode("ascii")
        self.path = "/Api?AppId=" + running.settings.app_id
        self.connection = http.client.HTTPConnection("127.0.0.1", running.port, timeout=10)
        self.token = ""
        self.session_key: str | None = None
        self.replies: list[Reply] = []

    def close(self) -> None:
        self.connection.close()

    def headers(self) -> dict[str, str]:
        return {
            "Accept": "application/json", "Accept-Language": "zh-CN,zh;q=0.9",
            "Cache-Control": "no-cache", "Content-Type": "application/json",
            "Pragma": "no-cache", "Token": self.token, "User-Agent": "KeltraTest/1.0",
        }

    def post(self, body: bytes, path: str | None = None, headers: dict[str, str] | None = None,
             method: str = "POST") -> tuple[int, Any]:
        self.connection.request(method, path or self.path, body=body,
                                headers=self.headers() if headers is None else headers)
        response = self.connection.getresponse()
        payload = response.read()
        assert response.getheader("Content-Type", "").startswith("application/json")
        return response.status, json.loads(payload) if payload else None

    def request_object(self, api: str | None, members: dict[str, Any]) -> dict[str, Any]:
        request: dict[str, Any] = {"Time": 1767000000, "Status": random.randint(10000, 99999)}
        if api is not None:
            request["Api"] = api
        request.update(members)
        return request

    def seal(self, request: dict[str, Any], mode: int | None = None) -> bytes:
        text = json.dumps(request).encode()
        mode = mode or self.mode
        if mode == 1:
            return text
        if mode == 2:
            key = self.settings.shared_key
            sealed = seal(key, text, self.iv)
            return json.dumps({"a": sealed, "b": md5_hex(sealed + key)}).encode()
        key = random_key()
        return json.dumps({"a": seal(key, text, self.iv), "b": rsa_wrap(key)}).encode()

    def open(self, envelope: dict[str, Any], api: Any) -> tuple[dict[str, Any], bool]:
        if self.mode == 1 or list(envelope) == ["Status", "Msg", "Data"]:
            return envelope, False
        assert list(envelope) == ["a", "b"]
        sealed, signature = envelope["a"], envelope["b"]
        if self.mode == 2:
            key = self.settings.shared_key
            assert signature == md5_hex(sealed + key).upper()
        elif api in ("GetToken", "UserLogin"):
            key = open_with_public_key(signature).decode()
            assert len(key) == 24 and set(key) <= set(ALPHANUMERIC)
        else:
            assert signature == "" and self.session_key is not None
            key = self.session_key
        return json.loads(unseal(key, sealed, self.iv)), True

    def send(self, request: dict[str, Any]) -> Reply:
        status, envelope = self.post(self.seal(request))
        assert isinstance(envelope, dict)
        body, sealed = self.open(envelope, request.get("Api"))
        assert list(body) == ["Status", "Msg", "Data"]
        reply = Reply(status, body, sealed, request.get("Status"))
        self.replies.append(reply)
        if request.get("Api") == "GetToken" and reply.status == reply.nonce:
            self.token, self.session_key = reply.data["Token"], reply.data["CryptoKeyAes"]
        return reply

    def call(self, api: str | None, **members: Any) -> Reply:
        return self.send(self.request_object(api, members))


def accepted(reply: Reply, message: str | None = None) -> dict[str, Any]:
    assert reply.http_status == 200
    assert reply.status == reply.nonce, reply.body
    if message is not None:
        assert reply.body["Msg"] == message
    return reply.data


def refused(reply: Reply, code: int, message: str) -> None:
    assert reply.http_status == 200
    assert (reply.status, reply.body["Msg"], reply.data) == (code, message, {})
    assert reply.status != reply.nonce


def plain_refusal(code: int, message: str) -> dict[str, Any]:
    return {"Status": code, "Msg": message, "Data": {}}


def register(client: DevClient, user: str, password: str, **extra: Any) -> Reply:
    return client.call("NewUserInfo", User=user, PassWord=password,
                       SuperPassWord=extra.pop("SuperPassWord", ""), Qq="10001",
                       Email=f"{user}@example.invalid", Phone="13800000000", **extra)


def login(client: DevClient, user: str, password: str) -> Reply:
    return client.call("UserLogin", UserOrKa=user, PassWord=password, Tab="main", AppVer="1.0.0")


# --- fixtures ------------------------------------------------------------------------------

@pytest.fixture(autouse=True)
def close_clients():
    yield
    while DevClient.open_clients:
        DevClient.open_clients.pop().close()


@pytest.fixture
def start():
    """Start services (port 0, package settings plus overrides); all stopped afterwards."""
    started = []

    def _start(clock=None, socket_timeout=10.0, **overrides):
        extra = {"clock": clock} if clock is not None else {}
        running = start_service(load_settings(port=0, **overrides), socket_timeout=socket_timeout,
                                **extra)
        started.append(running)
        return running

    yield _start
    for running in started:
        running.stop()


@pytest.fixture(scope="module", params=MODES, ids=lambda mode: f"mode{mode}")
def prepared(request):
    """A service per mode with one account, shared by the refusal cases."""
    with start_service(load_settings(port=0, mode=request.param)) as running:
        client = DevClient(running)
        client.call("GetToken")
        accepted(register(client, *ACCOUNT))
        yield running


@pytest.fixture(scope="module")
def mode1_service():
    with start_service(load_settings(port=0, mode=1)) as running:
        yield running


@pytest.fixture
def mode1_session(mode1_service):
    client = DevClient(mode1_service)
    accepted(client.call("GetToken"))
    return client


@pytest.fixture
def client(prepared):
    client = DevClient(prepared)
    accepted(client.call("GetToken"))
    return client


class FakeClock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


# --- a whole session -----------------------------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
def test_whole_session(start, mode):
    running = start(mode=mode)
    client = DevClient(running)
    call = client.call
    data = accepted(call("GetToken"))
    assert re.fullmatch(r"[0-9a-f]{32}", data["Token"])
    assert len(data["CryptoKeyAes"]) == 24 and set(data["CryptoKeyAes"]) <= set(ALPHANUMERIC)

    assert accepted(register(client, "alice", "first-Pass"), "注册成功") == {"User": "alice"}
    refused(call("IsLogin"), 410, "当前未登录")  # registering does not log in

    data = accepted(login(client, "alice", "first-Pass"), "登录成功")
    assert (data["User"], data["Tab"], data["AppVer"]) == ("alice", "main", "1.0.0")
    assert isinstance(data["LoginTime"], int)

    data = accepted(call("HeartBeat"), "心跳成功")
    assert (data["Status"], data["User"]) == (1, "alice")
    assert 0 < data["ExpiresIn"] <= running.settings.session_ttl_seconds
    accepted(call("IsLogin"), "已登录")

    assert accepted(call("GetAppGongGao")) == {"AppGongGao": SETTINGS_FILE["announcement"]}
    data = accepted(call("GetAppVersion", Version="1.0.0", IsVersionAll=True))
    assert (data["Version"], data["NeedUpdate"]) == (SETTINGS_FILE["latest_version"], True)
    assert data["History"] == SETTINGS_FILE["version_history"]
    assert accepted(call("GetAppUpDataJson")) == {
        "Version": SETTINGS_FILE["latest_version"], "Url": SETTINGS_FILE["download_url"],
        "Sha256": SETTINGS_FILE["download_sha256"]}

    changed = call("OldPassWordSetPassWord", User="alice", NewPassWord="second-Pass",
                   OldPassWord="first-Pass")
    assert accepted(changed, "密码修改成功") == {"User": "alice"}
    refused(login(client, "alice", "first-Pass"), 403, "用户名或密码错误")
    accepted(login(client, "alice", "second-Pass"))

    accepted(call("LogOut"), "已退出登录")
    refused(call("IsLogin"), 410, "当前未登录")
    refused(call("LogOut"), 410, "当前未登录")
    data = accepted(call("HeartBeat"))  # the session outlives the log-out
    assert (data["Status"], data["User"]) == (0, "")

    # Decoded requests are answered in the mode's encoding, refusals included.
    assert len(client.replies) == 16
    assert all(reply.sealed == (mode != 1) for reply in client.replies)


@pytest.mark.parametrize("mode", MODES)
def test_received_records_what_was_sent(start, mode):
    running = start(mode=mode)
    client = DevClient(running)
    client.call("GetToken")
    request = client.request_object("GetAppVersion", {"Version": "1.0.0", "IsVersionAll": False})
    body = client.seal(request)
    client.post(body)

    record = running.received[-1]
    assert (record.api, record.mode_seen, record.raw_body) == ("GetAppVersion", mode, body)
    assert record.request == request and list(record.request) == list(request)
    sent_names = list(client.headers())
    assert [name for name, _ in record.headers if name in sent_names] == sent_names
    assert record.header("token") == client.token


def test_received_log_is_bounded_by_bytes_and_keeps_the_newest(start):
    running = start(mode=1)
    client = DevClient(running)
    large = [client.request_object("NoSuchApi", {"Pad": "x" * (MIB - 100)}) for _ in range(24)]
    for request in large:
        assert client.post(json.dumps(request).encode()) == (200, plain_refusal(400, "未知的接口"))
    kept = [record.request for record in running.received]
    count, held = len(kept), sum(len(record.raw_body) for record in running.received)
    assert 1 <= count and held <= 8 * MIB
    assert kept == large[-count:]

    # Ordinary requests are small: a whole run of them is still there afterwards.
    ordinary = [client.request_object("NoSuchApi", {}) for _ in range(200)]
    for request in ordinary:
        client.post(json.dumps(request).encode())
    assert [record.request for record in running.received][-200:] == ordinary


def test_acceptance_without_nonce_echoes_null(start):
    client = DevClient(start(mode=1))
    status, reply = client.post(json.dumps({"Api": "GetToken"}).encode())
    assert (status, reply["Status"], reply["Msg"]) == (200, None, "获取Token成功")
    status, reply = client.post(json.dumps({"Api": "NoSuchApi"}).encode())
    assert reply == plain_refusal(400, "未知的接口")


def test_mode3_reply_keys_open_with_the_public_key_and_are_fresh(start):
    client = DevClient(start(mode=3))
    keys = []
    for _ in range(2):
        request = client.request_object("GetToken", {})
        status, envelope = client.post(client.seal(request))
        key = open_with_public_key(envelope["b"]).decode()
        reply = json.loads(unseal(key, envelope["a"], client.iv))
        assert reply["Status"] == request["Status"]
        keys.append(key)
    assert keys[0] != keys[1]


def test_mode2_signature_in_upper_case_is_accepted(start):
    running = start(mode=2)
    client = DevClient(running)
    key = running.settings.shared_key
    request = client.request_object("GetToken", {})
    sealed = seal(key, json.dumps(request).encode(), client.iv)
    status, envelope = client.post(json.dumps({"a": sealed,
                                               "b": md5_hex(sealed + key).upper()}).encode())
    reply, _ = client.open(envelope, "GetToken")
    assert reply["Status"] == request["Status"]


# --- refusals of decoded requests (answered in the mode's encoding) ------------------------

LONG_USER = "u" * 33
REFUSAL_CASES = [
    ("unknown api", "NoSuchApi", {}, 400, "未知的接口"),
    ("missing api", None, {}, 400, "未知的接口"),
    ("api not text", 7, {}, 400, "未知的接口"),
    ("wrong password", "UserLogin",
     {"UserOrKa": ACCOUNT[0], "PassWord": "nope", "Tab": "", "AppVer": ""}, 403, "用户名或密码错误"),
    ("unknown user", "UserLogin",
     {"UserOrKa": "nobody", "PassWord": ACCOUNT[1], "Tab": "", "AppVer": ""}, 403, "用户名或密码错误"),
    ("login name not text", "UserLogin",
     {"UserOrKa": ["carol"], "PassWord": "x", "Tab": "", "AppVer": ""}, 422, "用户名或密码格式错误"),
    ("duplicate user", "NewUserInfo", {"User": ACCOUNT[0], "PassWord": "other"}, 409, "用户已存在"),
    ("user too long", "NewUserInfo", {"User": LONG_USER, "PassWord": "p"}, 422, "用户名或密码格式错误"),
    ("user empty", "NewUserInfo", {"User": "", "PassWord": "p"}, 422, "用户名或密码格式错误"),
    ("user control char", "NewUserInfo", {"User": "a\tb", "PassWord": "p"}, 422, "用户名或密码格式错误"),
    ("user lone surrogate", "NewUserInfo", {"User": "a\ud800", "PassWord": "p"}, 422,
     "用户名或密码格式错误"),
    ("password too long", "NewUserInfo", {"User": "dave", "PassWord": "p" * 65}, 422,
     "用户名或密码格式错误"),
    ("password not text", "NewUserInfo", {"User": "dave", "PassWord": 12345}, 422,
     "用户名或密码格式错误"),
    ("contact not text", "NewUserInfo", {"User": "dave", "PassWord": "p", "Qq": {"n": 1}}, 422,
     "联系方式格式错误"),
    ("bad old password", "OldPassWordSetPassWord",
     {"User": ACCOUNT[0], "NewPassWord": "new", "OldPassWord": "nope"}, 403, "旧密码错误"),
    ("old password of unknown user", "OldPassWordSetPassWord",
     {"User": "nobody", "NewPassWord": "new", "OldPassWord": ACCOUNT[1]}, 403, "旧密码错误"),
    ("new password empty", "OldPassWordSetPassWord",
     {"User": ACCOUNT[0], "NewPassWord": "", "OldPassWord": ACCOUNT[1]}, 422, "新密码格式错误"),
    ("log out when not logged in", "LogOut", {}, 410, "当前未登录"),
    ("is-login when not logged in", "IsLogin", {}, 410, "当前未登录"),
]


@pytest.mark.parametrize("api, members, code, message",
                         [case[1:] for case in REFUSAL_CASES], ids=[c[0] for c in REFUSAL_CASES])
def test_refusal_of_decoded_request(client, api, members, code, message):
    reply = client.call(api, **members)
    refused(reply, code, message)
    assert reply.sealed == (client.mode != 1)


def test_refused_password_change_keeps_the_old_password(client):
    refused(client.call("OldPassWordSetPassWord", User=ACCOUNT[0], NewPassWord="x" * 65,
                        OldPassWord=ACCOUNT[1]), 422, "新密码格式错误")
    accepted(login(client, *ACCOUNT))


@pytest.mark.parametrize("token_header", [None, "", "0" * 32], ids=["absent", "empty", "unknown"])
def test_token_missing_or_unknown(prepared, token_header):
    client = DevClient(prepared)
    headers = client.headers()
    if token_header is None:
        del headers["Token"]
    else:
        headers["Token"] = token_header
    request = client.request_object("HeartBeat", {})
    status, envelope = client.post(client.seal(request), headers=headers)
    if client.mode == 3:  # no session, so no key to seal with
        assert (status, envelope) == (200, plain_refusal(401, "Token无效或已过期"))
    else:
        refused(Reply(status, *client.open(envelope, "HeartBeat"), request["Status"]),
                401, "Token无效或已过期")


def test_get_token_ignores_a_stale_token(prepared):
    client = DevClient(prepared)
    client.token = "f" * 32
    accepted(client.call("GetToken"))


@pytest.mark.parametrize("mode", [1, 3])
def test_session_expires_after_idle_time_and_use_renews_it(start, mode):
    clock = FakeClock()
    client = DevClient(start(mode=mode, session_ttl_seconds=60, clock=clock))
    client.call("GetToken")
    for _ in range(2):  # 59 + 59 seconds: alive only because each use renews it
        clock.now += 59
        assert accepted(client.call("HeartBeat"))["ExpiresIn"] == 60
    clock.now += 60
    status, envelope = client.post(client.seal(client.request_object("HeartBeat", {})))
    assert envelope == plain_refusal(401, "Token无效或已过期")


@pytest.mark.parametrize("steps, alive", [
    # A bound of three sessions. "+x": GetToken makes x; "x": a request uses x's token.
    ("+a a +b +c +d +e +f +g", "a f g"),  # one in use outlives a flood of new ones
    ("+a +b +c +d", "b c d"),  # none used yet: the oldest goes
    ("+a +b +c a b c a +d +e", "a c e"),  # all used: the least recently used goes
], ids=["flood", "unused", "all-used"])
def test_full_session_store_evicts_unused_then_least_recently_used(steps, alive):
    store = SessionStore(ttl_seconds=60, clock=FakeClock(), max_sessions=3)
    sessions = {}
    for step in steps.split():
        if step.startswith("+"):
            sessions[step[1:]] = store.create()
        else:
            assert store.touch(sessions[step].token) is sessions[step], step
    assert [name for name, session in sessions.items() if store.peek(session.token)] == (
        alive.split())


@pytest.mark.parametrize("given, expected", [
    (None, "超级密码错误"), ("", "超级密码错误"), ("guess", "超级密码错误"), ("Sup3r", "注册成功")])
def test_registration_with_super_password(start, given, expected):
    client = DevClient(start(mode=1, super_password="Sup3r"))
    client.call("GetToken")
    reply = register(client, "frank", "pw", SuperPassWord=given)
    if expected == "注册成功":
        accepted(reply, expected)
    else:
        refused(reply, 403, expected)


# --- refusals before a request is decoded (always plain) -----------------------------------

def envelope_bodies(client: DevClient) -> dict[int, bytes]:
    request = client.request_object("GetToken", {})
    return {mode: client.seal(request, mode) for mode in MODES}


@pytest.mark.parametrize("path", ["/Api?AppId=99999", "/Api", "/Api?AppId=10003&AppId=10003"])
def test_wrong_app_id(prepared, path):
    client = DevClient(prepared)
    assert client.post(client.seal(client.request_object("GetToken", {})), path=path) == (
        200, plain_refusal(400, "AppId错误"))


@pytest.mark.parametrize("body", [
    b"{not json", b"[1, 2]", b"null", b'"text"', b"", b"\xff\xfe{}",
    b'{"Api": "GetToken", "Status": NaN}', b'{"Api": "GetToken", "Status": 1e400}',
    b"[" * 100_000, b" " * MIB,
], ids=["broken", "array", "null", "string", "empty", "not-utf8", "nan", "infinite", "deep",
        "largest-allowed"])
def test_malformed_body(prepared, body):
    assert DevClient(prepared).post(body) == (200, plain_refusal(400, "请求格式错误"))


def test_wrong_encoding_for_the_mode(prepared):
    client = DevClient(prepared)
    for mode, body in envelope_bodies(client).items():
        if mode != client.mode:
            assert client.post(body) == (200, plain_refusal(415, "加密方式不匹配")), mode


def test_mode2_bad_signature_and_bad_ciphertext(start):
    running = start(mode=2)
    client = DevClient(running)
    key = running.settings.shared_key
    sealed = json.loads(client.seal(client.request_object("GetToken", {})))["a"]
    wrong_signature = {"a": sealed, "b": md5_hex(sealed + "another key")}
    assert client.post(json.dumps(wrong_signature).encode()) == (
        200, plain_refusal(403, "签名校验失败"))
    garbage = base64.b64encode(b"\x01" * 32).decode()
    signed_garbage = {"a": garbage, "b": md5_hex(garbage + key)}
    assert client.post(json.dumps(signed_garbage).encode()) == (
        200, plain_refusal(400, "请求解密失败"))


RSA_BYTES = PUBLIC_KEY.size_in_bytes()


@pytest.mark.parametrize("block", [
    random.Random(7).randbytes(RSA_BYTES),
    b"\x00" * RSA_BYTES,
    b"\x01" * 64,
    PUBLIC_KEY.n.to_bytes(RSA_BYTES, "big"),  # not below the modulus: no RSA ciphertext
    b"\xff" * RSA_BYTES,
    None,
], ids=["random-block", "zero-block", "short-block", "the-modulus", "above-the-modulus",
        "not-base64"])
def test_mode3_undecryptable_request_key(start, caplog, block):
    client = DevClient(start(mode=3))
    sealed = seal(random_key(), b'{"Api": "GetToken"}', client.iv)
    signature = "not base64 at all!" if block is None else base64.b64encode(block).decode()
    assert client.post(json.dumps({"a": sealed, "b": signature}).encode()) == (
        200, plain_refusal(400, "密钥解密失败"))
    assert "internal error" not in caplog.text


def test_mode3_request_sealed_under_another_key(start):
    client = DevClient(start(mode=3))
    sealed = seal("A" * 24, b'{"Api": "GetToken", "Status": 12345}', client.iv)
    # Opening with the wrong key yields garbage: bad padding or, rarely, no JSON object.
    status, reply = client.post(json.dumps({"a": sealed, "b": rsa_wrap("B" * 24)}).encode())
    assert status == 200 and reply in (plain_refusal(400, "请求解密失败"),
                                       plain_refusal(400, "请求格式错误"))


# --- routing and HTTP framing --------------------------------------------------------------

@pytest.mark.parametrize("method, path, status", [
    ("POST", "/Other?AppId=10003", 404), ("POST", "/Api/?AppId=10003", 404),
    ("GET", "/Api?AppId=10003", 405), ("PUT", "/Api?AppId=10003", 405),
    ("DELETE", "/Api?AppId=10003", 405), ("BREW", "/Api?AppId=10003", 405),
])
def test_routing_errors(prepared, method, path, status):
    client = DevClient(prepared)
    got_status, reply = client.post(b"{}", path=path, method=method)
    assert got_status == status and reply["Status"] == 0 and isinstance(reply["Msg"], str)


def raw_exchange(port: int, data: bytes, half_close: bool = True) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(data)
        if half_close:
            connection.shutdown(socket.SHUT_WR)
        chunks = []
        while chunk := connection.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def reply_of(raw_response: bytes) -> tuple[int, dict[str, Any]]:
    head, _, body = raw_response.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(body)


def test_missing_content_length(prepared):
    raw = raw_exchange(prepared.port, b"POST /Api?AppId=10003 HTTP/1.1\r\nHost: x\r\n\r\n",
                       half_close=False)
    assert reply_of(raw) == (200, plain_refusal(400, "请求格式错误"))


@pytest.mark.parametrize("request_line, status", [
    (b"\x00\x01garbage", 400), (b"NOT HTTP", 400), (b"POST /Api?AppId=10003 HTTP/x.y", 400),
    (b"POST /Api?AppId=10003 HTTP/1.1 extra", 400), (b"GET /Api?AppId=10003", 400),
    (b"POST /Api?AppId=10003 HTTP/2.0", 505),
], ids=["binary", "two-words", "bad-version", "four-words", "no-version", "http2"])
def test_unparsable_request_line_gets_a_whole_http_answer(mode1_service, request_line, status):
    raw = raw_exchange(mode1_service.port, request_line + b"\r\n\r\n")
    head, _, body = raw.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    assert re.fullmatch(rf"HTTP/1\.1 {status} \S.*", status_line), raw
    headers = dict(line.split(": ", 1) for line in header_lines)
    assert headers["Content-Type"].startswith("application/json")
    assert (int(headers["Content-Length"]), headers["Connection"]) == (len(body), "close")
    assert json.loads(body) == {"Status": 0, "Msg": "请求格式错误"}


def test_expect_100_continue_gets_the_interim_answer(prepared):
    body = b'{"Api": "GetToken", "Status": 22222}'
    with socket.create_connection(("127.0.0.1", prepared.port), timeout=10) as connection:
        connection.sendall(b"POST /Api?AppId=10003 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        interim = b""
        while not interim.endswith(b"\r\n\r\n"):
            byte = connection.recv(1)
            assert byte, interim
            interim += byte
        assert interim.startswith(b"HTTP/1.1 100")
        connection.sendall(body)
        raw = b""
        while chunk := connection.recv(65536):
            raw += chunk
    status, reply = reply_of(raw)
    if prepared.settings.mode == 1:
        assert (status, reply["Status"]) == (200, 22222)
    else:  # a plain object to an encrypting service: still answered, not left waiting
        assert (status, reply) == (200, plain_refusal(415, "加密方式不匹配"))


def test_body_over_one_mebibyte(prepared):
    status, reply = DevClient(prepared).post(b" " * (MIB + 1))
    assert (status, reply["Status"]) == (413, 413)


@pytest.mark.parametrize("half_close", [True, False], ids=["half-closed", "closed"])
def test_truncated_body_does_not_hang_or_kill_the_server(prepared, half_close):
    head = b"POST /Api?AppId=10003 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
    if half_close:  # the server sees the end of the stream and still answers
        assert reply_of(raw_exchange(prepared.port, head + b'{"Api"')) == (
            200, plain_refusal(400, "请求格式错误"))
    else:
        with socket.create_connection(("127.0.0.1", prepared.port), timeout=10) as connection:
            connection.sendall(head + b'{"Api"')
    accepted(DevClient(prepared).call("GetToken"))


def test_stalled_client_is_answered_after_the_socket_timeout(start):
    running = start(mode=1, socket_timeout=0.3)
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as stalled:
        stalled.sendall(b"POST /Api?AppId=10003 HTTP/1.1\r\nContent-Length: 50\r\n\r\n{")
        accepted(DevClient(running).call("GetToken"))  # served meanwhile
        raw = b""
        while chunk := stalled.recv(65536):
            raw += chunk
    assert reply_of(raw) == (200, plain_refusal(400, "请求格式错误"))


@pytest.mark.parametrize("mode", MODES)
def test_random_and_mutated_bodies_always_get_a_json_object(start, mode):
    running = start(mode=mode)
    client = DevClient(running)
    accepted(client.call("GetToken"))
    generator = random.Random(mode)
    valid = client.seal(client.request_object("GetAppVersion",
                                              {"Version": "1.0", "IsVersionAll": 1}))
    for round_number in range(120):
        if round_number % 2:
            body = generator.randbytes(generator.randrange(0, 300))
        else:  # flip a few bytes of a valid body to reach the deeper checks
            mutated = bytearray(valid)
            for _ in range(generator.randrange(1, 4)):
                mutated[generator.randrange(len(mutated))] = generator.randrange(256)
            body = bytes(mutated)
        status, reply = client.post(body)
        assert status == 200 and isinstance(reply, dict), body
        assert list(reply) in (["Status", "Msg", "Data"], ["a", "b"]), body
        assert reply.get("Status") != 500, body
    accepted(client.call("GetToken"))


@pytest.mark.parametrize("members, code", [
    ({"Api": "UserLogin", "UserOrKa": "\ud800", "PassWord": "\udfff", "Tab": "", "AppVer": ""},
     403),
    ({"Api": "GetAppVersion", "Version": "1" * 5000}, None),
    ({"Api": "GetAppVersion", "Version": {"v": [1, 2]}}, None),
    ({"Api": "HeartBeat", "Status": [1, {"x": None}]}, None),
    ({"Api": "NewUserInfo", "User": "ok\u0000", "PassWord": "p"}, 422),
    ({"Api": "NewUserInfo", "User": "ok", "PassWord": "p", "Email": "\ud83d"}, 422),
])
def test_hostile_members_get_a_clean_answer(client, members, code):
    reply = client.send({"Status": 54321, **members})
    if code is None:
        accepted(reply)
    else:
        assert reply.status == code


def test_internal_error_is_a_logged_plain_refusal(mode1_service, mode1_session, monkeypatch,
                                                 caplog):
    def broken_verify(user, password):
        raise RuntimeError(f"cannot check {password}")

    monkeypatch.setattr(mode1_service.service.accounts, "verify", broken_verify)
    refused(login(mode1_session, "carol", "Secret-in-message"), 500, "服务器内部错误")
    assert "RuntimeError" in caplog.text and "Secret-in-message" not in caplog.text
    monkeypatch.undo()
    accepted(mode1_session.call("HeartBeat"))


# --- the update check ----------------------------------------------------------------------

@pytest.mark.parametrize("version, need_update", [
    ("1.2.0", False), ("1.2", False), ("1.3", False), ("1.10.0", False), ("2", False),
    ("1.1.9", True), ("0.99.99", True), ("1.2.0.0", False), ("", True), ("v1.2.0", True),
    ("1.2.0-beta", True), (120, True), (None, True),
])
def test_need_update_by_dotted_integers(mode1_session, version, need_update):
    # The package settings publish 1.2.0.
    client = mode1_session
    members = {} if version is None else {"Version": version}
    data = accepted(client.call("GetAppVersion", **members))
    assert data["NeedUpdate"] is need_update and "History" not in data


# --- accounts at rest ----------------------------------------------------------------------

def test_accounts_survive_a_restart_and_are_stored_hashed(start, tmp_path):
    database = tmp_path / "accounts.sqlite3"
    secret = "Correct-Horse-7341"
    running = start(mode=1, database=str(database))
    client = DevClient(running)
    client.call("GetToken")
    accepted(register(client, "erin", secret))
    accepted(register(client, "gina", secret))
    running.stop()

    stored = database.read_bytes()
    assert b"erin" in stored and secret.encode() not in stored
    with sqlite3.connect(database) as db:
        rows = db.execute("SELECT salt, password_hash FROM accounts ORDER BY name").fetchall()
    for salt, password_hash in rows:
        assert len(salt) == 16
        assert hashlib.scrypt(secret.encode(), salt=salt, n=2**14, r=8, p=1,
                              dklen=len(password_hash)) == password_hash
    assert rows[0] != rows[1]  # a salt of its own per account

    client = DevClient(start(mode=1, database=str(database)))
    client.call("GetToken")
    accepted(login(client, "erin", secret))
    refused(register(client, "erin", "other"), 409, "用户已存在")


def test_accounts_are_in_memory_without_a_database(start, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    running = start(mode=1)
    client = DevClient(running)
    client.call("GetToken")
    accepted(register(client, "hank", "pw"))
    running.stop()
    client = DevClient(start(mode=1))
    client.call("GetToken")
    refused(login(client, "hank", "pw"), 403, "用户名或密码错误")
    assert list(tmp_path.iterdir()) == []


# --- settings and start-up -----------------------------------------------------------------

def test_default_settings_come_from_the_package_not_the_cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    settings = load_settings()
    assert (settings.port, settings.mode, settings.app_id) == (
        SETTINGS_FILE["port"], SETTINGS_FILE["mode"], SETTINGS_FILE["app_id"])
    assert settings.private_key_file.is_file()
    assert load_settings(mode=1, port=0).mode == 1


def test_partial_settings_file_keeps_defaults(tmp_path):
    path = tmp_path / "settings.json"
    path.write_text('{"app_id": "20001", "mode": 2}', encoding="utf-8")
    settings = load_settings(path)
    assert (settings.app_id, settings.mode, settings.host) == ("20001", 2, "127.0.0.1")


@pytest.mark.parametrize("overrides", [
    {"colour": "blue"}, {"aes_iv": "fifteen-chars.."}, {"aes_iv": "sixteen-chars-ü."},
    {"port": -1}, {"port": "8787"}, {"mode": 4}, {"session_ttl_seconds": 0},
    {"shared_key": "k" * 25}, {"latest_version": "latest"}, {"download_sha256": "xyz"},
    {"tls_cert": "server-cert.pem"}, {"tls_key": "server-key.pem"},
    {"tls_cert": "", "tls_key": "server-key.pem"}, {"close_connections": 1},
], ids=lambda overrides: "+".join(overrides))
def test_bad_settings_are_refused(overrides):
    with pytest.raises(ValueError):
        load_settings(**overrides)


def test_non_loopback_host_needs_allow_remote():
    # 192.0.2.0/24 is reserved for documentation: binding there would fail with OSError.
    with pytest.raises(ValueError, match="loopback"):
        start_service(Settings(host="192.0.2.10", port=0))


@pytest.mark.parametrize(("options", "scheme", "connection_header"), [
    ([], "http", None),
    (["--close-connections"], "http", "close"),
    (["--tls-cert", "CERT", "--tls-key", "KEY"], "https", None),
    (["--tls-cert", "CERT", "--tls-key", "KEY", "--close-connections"], "https", "close"),
], ids=["http", "http-close", "https", "https-close"])
@pytest.mark.skipif(sys.platform == "win32",
                    reason="stops the service with SIGTERM; on Windows a signal to another "
                           "process is TerminateProcess")
def test_command_line_serves_until_sigterm(request, options, scheme, connection_header):
    if scheme == "https":
        tls = request.getfixturevalue("tls_material")
        places = {"CERT": str(tls.server_certificate), "KEY": str(tls.server_key)}
        options = [places.get(option, option) for option in options]
    process = subprocess.Popen([sys.executable, "-m", "service", "--port", "0", "--mode", "1",
                                *options],
                               cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        match = re.fullmatch(rf"listening on {scheme}://127\.0\.0\.1:(\d+)/Api\?AppId=10003\n",
                             line)
        assert match, line
        if scheme == "https":
            connection = http.client.HTTPSConnection("127.0.0.1", int(match.group(1)), timeout=10,
                                                     context=trusting(tls))
        else:
            connection = http.client.HTTPConnection("127.0.0.1", int(match.group(1)), timeout=10)
        connection.request("POST", "/Api?AppId=10003", body=b'{"Api": "GetToken", "Status": 11111}')
        response = connection.getresponse()
        assert json.loads(response.read())["Status"] == 11111
        assert response.getheader("Connection") == connection_header
        connection.close()
        process.send_signal(signal.SIGTERM)
        out, _ = process.communicate(timeout=10)
        assert (process.returncode, out) == (0, "")
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


# --- HTTPS and connection handling ---------------------------------------------------------

@pytest.fixture(scope="module")
def tls_material(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command line tool is needed to make TLS material")
    return make_tls_material(tmp_path_factory.mktemp("tls"))


def trusting(tls_material) -> ssl.SSLContext:
    """A client context that trusts the test CA alone."""
    return ssl.create_default_context(cafile=str(tls_material.ca_bundle))


def tls_settings(tls_material, tls: bool) -> dict[str, str]:
    if not tls:
        return {}
    return {"tls_cert": str(tls_material.server_certificate),
            "tls_key": str(tls_material.server_key)}


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize(("close_connections", "connections"), [(False, 1), (True, 3)],
                         ids=["keep-alive", "close"])
def test_connections_are_kept_alive_unless_told_to_close(start, tls_material, tls,
                                                        close_connections, connections):
    running = start(mode=1, close_connections=close_connections,
                    **tls_settings(tls_material, tls))
    scheme = "https" if tls else "http"
    assert running.url == f"{scheme}://127.0.0.1:{running.port}/Api?AppId=10003"
    if tls:
        connection = http.client.HTTPSConnection("127.0.0.1", running.port, timeout=10,
                                                 context=trusting(tls_material))
    else:
        connection = http.client.HTTPConnection("127.0.0.1", running.port, timeout=10)
    try:
        for nonce in (11111, 22222, 33333):
            body = json.dumps({"Api": "GetToken", "Status": nonce}).encode()
            connection.request("POST", "/Api?AppId=10003", body=body)
            response = connection.getresponse()
            assert json.loads(response.read())["Status"] == nonce
            assert response.getheader("Connection") == ("close" if close_connections else None)
    finally:
        connection.close()
    assert running.connections == connections


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_close_connections_closes_after_the_reply(start, tls_material, tls):
    # An idle connection would be closed after 30 s: the client gives up long before.
    running = start(mode=1, close_connections=True, socket_timeout=30,
                    **tls_settings(tls_material, tls))
    body = b'{"Api": "GetToken", "Status": 44444}'
    # No "Connection: close" from this side: an HTTP/1.1 request asks to keep the connection.
    head = b"POST /Api?AppId=10003 HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body)
    connection = socket.create_connection(("127.0.0.1", running.port), timeout=5)
    if tls:
        connection = trusting(tls_material).wrap_socket(connection, server_hostname="127.0.0.1")
    with connection:
        connection.sendall(head + body)
        raw = b""
        while chunk := connection.recv(65536):  # ends only when the service closes
            raw += chunk
    status, reply = reply_of(raw)
    assert (status, reply["Status"]) == (200, 44444)
    assert b"Connection: close" in raw.partition(b"\r\n\r\n")[0].split(b"\r\n")


def test_https_refuses_an_untrusting_client_and_serves_on(start, tls_material):
    running = start(mode=1, **tls_settings(tls_material, True))
    untrusting = ssl.create_default_context()  # the system's roots: no test CA among them
    with socket.create_connection(("127.0.0.1", running.port), timeout=10) as raw:
        with pytest.raises(ssl.SSLCertVerificationError):
            untrusting.wrap_socket(raw, server_hostname="127.0.0.1")
    connection = http.client.HTTPSConnection("127.0.0.1", running.port, timeout=10,
                                             context=trusting(tls_material))
    connection.request("POST", "/Api?AppId=10003", body=b'{"Api": "GetToken", "Status": 55555}')
    assert json.loads(connection.getresponse().read())["Status"] == 55555
    connection.close()


@pytest.mark.parametrize("problem", ["missing", "not-pem"])
def test_unreadable_certificate_fails_the_start(tls_material, tmp_path, problem):
    certificate = tmp_path / "cert.pem"
    if problem == "not-pem":
        certificate.write_text("not a certificate")
    with pytest.raises(OSError):
        start_service(load_settings(port=0, tls_cert=str(certificate),
                                    tls_key=str(tls_material.server_key)))
