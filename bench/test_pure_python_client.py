"""The pure-Python reference client against the stand-in service, on 127.0.0.1.

The service decodes what the client sends, and its own crypto is the oracle for the
client's helpers, so agreement means the client really speaks the wire format.

Run: .venv/bin/python -m pytest bench
"""

from __future__ import annotations

import base64
import json
import string
import time

import pytest
import requests
from Crypto.Cipher import PKCS1_v1_5
from Crypto.PublicKey import RSA

import pure_python_client
from pure_python_client import DEFAULT_HEADERS, Client, ReplyError
from service import load_settings, start_service
from service import crypto as service_crypto
from tls_fixture import tls_material, tls_service  # noqa: F401 (fixtures)

SHARED_KEY = load_settings().shared_key
PRIVATE_KEY_FILE = load_settings().private_key_file
PUBLIC_PEM = RSA.import_key(PRIVATE_KEY_FILE.read_bytes()).public_key().export_key().decode()


@pytest.fixture
def serve():
    """Starts the service in a given mode on a free port; all are stopped at the end."""
    running = []

    def start(mode):
        service = start_service(load_settings(mode=mode, port=0))
        running.append(service)
        return service

    yield start
    for service in running:
        service.stop()


def started_client(service, mode, shared_key=SHARED_KEY):
    client = Client()
    assert client.init(service.url, mode, PUBLIC_PEM, shared_key) == (True, "ok")
    return client


@pytest.mark.parametrize("mode", [1, 2, 3])
def test_heartbeat_reaches_the_service_as_the_module_sends_it(serve, mode):
    service = serve(mode)
    client = started_client(service, mode)
    before = int(time.time())

    assert client.heart_beat() == (True, 0)  # 0: a session with nobody logged in

    received = service.received.snapshot()[-1]
    assert received.mode_seen == mode
    assert received.api == "HeartBeat"
    assert list(received.request) == ["Time", "Status", "Api"]
    assert before <= received.request["Time"] <= int(time.time())
    assert 10000 <= received.request["Status"] <= 99999
    expected_headers = dict(DEFAULT_HEADERS, Token=client.token)
    for name, value in expected_headers.items():
        assert received.header(name) == value, name
    assert len(client.token) > 0


def test_mode_3_wraps_a_fresh_request_key_per_call(serve):
    service = serve(3)
    client = started_client(service, 3)
    for _ in range(3):
        assert client.heart_beat()[0]

    opener = PKCS1_v1_5.new(RSA.import_key(PRIVATE_KEY_FILE.read_bytes()))
    keys = []
    for received in service.received.snapshot()[-3:]:
        wrapped = json.loads(received.raw_body)["b"]
        keys.append(opener.decrypt(base64.b64decode(wrapped), None).decode())
    assert len(set(keys)) == 3
    alphabet = set(string.ascii_letters + string.digits)
    assert all(len(key) == 24 and set(key) <= alphabet for key in keys)


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize(("keep_alive", "connections"), [(True, 1), (False, 4)],
                         ids=["session", "post-per-call"])
def test_session_client_keeps_its_connection(request, tls_material, tls, keep_alive,
                                             connections):
    service = request.getfixturevalue("tls_service" if tls else "serve")
    if not tls:
        service = service(1)
    verify = str(tls_material.ca_bundle) if tls else True
    with Client(keep_alive=keep_alive, verify=verify) as client:
        assert client.init(service.url, 1) == (True, "ok")
        for _ in range(3):
            assert client.heart_beat() == (True, 0)
    assert service.connections == connections


@pytest.mark.parametrize("keep_alive", [True, False], ids=["session", "post-per-call"])
@pytest.mark.parametrize("trust", ["argument", "environment", None])
def test_https_verifies_against_the_bundle_given(tls_service, tls_material, monkeypatch,
                                                 keep_alive, trust):
    for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
    verify = str(tls_material.ca_bundle) if trust == "argument" else True
    if trust == "environment":
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(tls_material.system_bundle))
    with Client(keep_alive=keep_alive, verify=verify) as client:
        if trust is None:  # certifi's roots alone: the test CA is not among them
            with pytest.raises(requests.exceptions.SSLError):
                client.init(tls_service.url, 1)
        else:
            assert client.init(tls_service.url, 1) == (True, "ok")


@pytest.mark.parametrize(
    ("client_mode", "service_mode", "shared_key"),
    [
        (1, 3, ""),  # plain request to a sealed service
        (3, 1, ""),  # sealed request to a plain service
        (2, 2, "Not-The-Shared-Key-0000"),  # wrong signature key
        (3, 2, ""),  # RSA envelope where an MD5 one is expected
    ],
)
def test_start_up_fails_when_the_sides_do_not_agree(serve, client_mode, service_mode,
                                                    shared_key):
    service = serve(service_mode)
    ok, message = Client().init(service.url, client_mode, PUBLIC_PEM, shared_key)
    assert ok is False
    assert message


@pytest.mark.parametrize("mode", [1, 3])
def test_heartbeat_with_an_unknown_token_is_not_confirmed(serve, mode):
    service = serve(mode)
    client = started_client(service, mode)
    client.headers["Token"] = "0" * 32
    ok, message = client.heart_beat()
    assert ok is False
    assert message


def test_an_unreachable_service_raises(serve):
    service = serve(1)
    url = service.url
    service.stop()
    with pytest.raises(OSError):
        Client().init(url, 1)


@pytest.mark.parametrize("key_text", ["short", "x" * 23, "A" * 24, "B" * 32, "密钥" * 5])
def test_key_fitting_matches_the_service(key_text):
    assert pure_python_client.fit_key(key_text) == service_crypto.fit_key(key_text)


def test_reply_key_made_with_the_private_key_opens_with_the_public_key():
    private = service_crypto.PrivateKey.load(PRIVATE_KEY_FILE)
    public = RSA.import_key(PUBLIC_PEM)
    wrapped = private.wrap_reply_key("ReplyKey0123456789abcdef")
    assert pure_python_client.open_with_public_key(public, wrapped) == "ReplyKey0123456789abcdef"


@pytest.mark.parametrize(
    "make_block",
    [
        # A type-2 (encryption) block is not a reply key.
        pytest.param(lambda public: PKCS1_v1_5.new(public).encrypt(b"key"), id="type-2 block"),
        pytest.param(lambda public: b"\x01" * 16, id="short block"),
    ],
)
def test_malformed_reply_key_blocks_are_refused(make_block):
    public = RSA.import_key(PUBLIC_PEM)
    wrapped = base64.b64encode(make_block(public)).decode()
    with pytest.raises(ReplyError):
        pure_python_client.open_with_public_key(public, wrapped)


def test_mode_2_reply_with_a_wrong_signature_is_refused():
    client = Client()
    client.mode, client.shared_key = 2, SHARED_KEY
    iv = load_settings().aes_iv.encode()
    sealed = service_crypto.aes_encrypt(SHARED_KEY, iv, b'{"Status": 12345}')
    good = {"a": sealed, "b": service_crypto.md5_hex(sealed + SHARED_KEY).upper()}
    assert client.open_reply(good, "HeartBeat") == {"Status": 12345}
    with pytest.raises(ReplyError):
        client.open_reply(dict(good, b="0" * 32), "HeartBeat")
