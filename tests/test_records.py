"""The configuration and session records, and softPara's two properties."""

import os
import string

import pytest
from Crypto.PublicKey import RSA

from conftest import ZERO_MODULUS_PEM, pkcs1_der, pkcs1_pem

RECORD_ATTRIBUTES = {
    "softPara": [
        ("url", ""),
        ("sid", ""),
        ("cryptoType", ""),
        ("_key", ""),
        ("autoHeartBeat", False),
        ("_pubKey", ""),
        ("cryptoKeyAes", ""),
        ("pubKeyStr", ""),
        (
            "headers",
            {
                "Accept": "application/json, text/plain, */*",
                "Accept-Language": "zh-CN,zh;q=0.9",
                "Cache-Control": "no-cache",
                "Content-Type": "application/json",
                "Pragma": "no-cache",
                "Token": "",
                "User-Agent": "Mozilla/5.0 (Windows NT 10.0; WOW64)",
            },
        ),
    ],
    "soft": [(name, "") for name in [
        "name", "login", "captcha", "version", "notice", "para", "qq", "type", "loginimg",
        "website", "heartbeatTime", "clientIp", "status", "stateInfo"]],
    "user": [(name, "") for name in
             ["username", "password", "para", "loginToken", "loginAuth", "ip"]],
    "fast": [("para", ""), ("clientIp", ""), ("heartBeat", False)],
    "errorMsg": [("code", 0), ("msg", "")],
}


@pytest.mark.parametrize("name", RECORD_ATTRIBUTES)
def test_constructor_sets_attributes_in_order(kt, name):
    record = getattr(kt, name)()
    assert list(vars(record).items()) == RECORD_ATTRIBUTES[name]
    assert [type(value) for _, value in vars(record).items()] == [
        type(value) for _, value in RECORD_ATTRIBUTES[name]]
    if name == "softPara":
        assert list(record.headers) == list(RECORD_ATTRIBUTES[name][-1][1])


@pytest.mark.parametrize("name", [*RECORD_ATTRIBUTES, "AESUtil", "RSAUtil"])
def test_classes_are_plain_subclassable_classes(kt, name):
    cls = getattr(kt, name)
    assert cls.__bases__ == (object,)
    assert type(cls) is type
    assert cls.__module__ == "Keltra" and cls.__qualname__ == name

    class Derived(cls):
        def extra(self):
            return "extra"

    instance = Derived()
    assert isinstance(instance, cls) and instance.extra() == "extra"
    instance.anything = 1
    assert vars(instance)["anything"] == 1


def test_instances_are_mutable_and_collectable(kt):
    import gc
    import weakref

    record = kt.user()
    record.self_reference = record
    alive = weakref.ref(record)
    del record
    gc.collect()
    assert alive() is None


def test_headers_are_separate_per_instance(kt):
    first, second = kt.softPara(), kt.softPara()
    first.headers["Token"] = "abc"
    assert second.headers["Token"] == ""


@pytest.mark.parametrize("mode", ["", 0, 4, "3", "1", None, 2.5])
def test_key_refuses_missing_and_unknown_modes(kt, mode):
    para = kt.softPara()
    para.cryptoType = mode
    message = "加密类型不能为空!" if mode == "" else "未知的加密类型!"
    with pytest.raises(ValueError, match=message):
        para.key
    assert para._key == ""


def test_key_by_mode(kt):
    para = kt.softPara()
    para.key = "shared"
    assert para._key == "shared"
    para.cryptoType = 1
    assert para.key == ""
    para.cryptoType = True  # numerically 1
    assert para.key == ""
    para.cryptoType = 2.0
    assert para.key == "shared"
    para.key = 123  # stored unchanged, no check
    assert para.key == 123
    fresh = kt.softPara()
    fresh.cryptoType = 2
    assert fresh.key == ""


def test_mode_three_key_is_fresh_random_alphanumeric(kt):
    para = kt.softPara()
    para.key = "kept"
    para.cryptoType = 3
    keys = {para.key for _ in range(200)}
    assert len(keys) == 200
    alphabet = set(string.ascii_letters + string.digits)
    assert all(len(key) == 24 and set(key) <= alphabet for key in keys)
    # Every character of the alphabet turns up: the draw covers all 62.
    assert set("".join(keys)) == alphabet
    assert para._key == "kept"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
def test_a_forked_child_never_draws_the_request_keys_of_its_parent(kt):
    para = kt.softPara()
    para.cryptoType = 3
    assert len(para.key) == 24  # the generator has drawn in the parent before the fork
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(reader)
            os.write(writer, " ".join(para.key for _ in range(4)).encode())
        finally:
            os._exit(0)
    os.close(writer)
    parent_keys = [para.key for _ in range(4)]
    with os.fdopen(reader, "rb") as stream:
        child_keys = stream.read().decode().split()
    assert os.waitpid(pid, 0)[1] == 0
    assert len(child_keys) == 4
    assert not set(child_keys) & set(parent_keys)


def test_pub_key_assignment(kt):
    para = kt.softPara()
    para.pubKey = ""
    assert para.pubKey == "" and para.pubKeyStr == ""
    para.pubKey = kt.PUBLIC
    key = para.pubKey
    oracle = RSA.import_key(kt.PUBLIC)
    assert (key.n, key.e) == (oracle.n, oracle.e)
    assert key.size_in_bits() == 1024 and key.has_private() is False
    assert key.export_key() == kt.PUBLIC
    assert para.pubKeyStr is kt.PUBLIC
    para.pubKey = ""
    assert para.pubKey is key and para.pubKeyStr is kt.PUBLIC


@pytest.mark.parametrize("bad", ["not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----",
                                 b"\x30\x03\x02\x01\x01", 12345, "ключ", ZERO_MODULUS_PEM])
def test_pub_key_refusal_keeps_the_previous_key(kt, bad):
    para = kt.softPara()
    para.pubKey = kt.PUBLIC
    before = para.pubKey
    with pytest.raises(ValueError):
        para.pubKey = bad
    assert para.pubKeyStr == bad
    assert para.pubKey is before


def test_pub_key_accepts_every_public_key_encoding(kt, private_key):
    public = private_key.public_key()
    encodings = [
        public.export_key("PEM"),
        public.export_key("PEM").decode(),
        public.export_key("DER"),
        pkcs1_pem(public),
        pkcs1_der(public),
    ]
    assert pkcs1_pem(public).startswith("-----BEGIN RSA PUBLIC KEY-----")
    for encoding in encodings:
        para = kt.softPara()
        para.pubKey = encoding
        assert (para.pubKey.n, para.pubKey.e) == (public.n, public.e)


def test_pub_key_refuses_private_keys(kt, private_key):
    para = kt.softPara()
    with pytest.raises(ValueError):
        para.pubKey = private_key.export_key().decode()


def test_key_type_is_not_a_module_global(kt):
    para = kt.softPara()
    para.pubKey = kt.PUBLIC
    key_type = type(para.pubKey)
    assert key_type not in vars(kt).values()
    with pytest.raises(TypeError):
        key_type()
