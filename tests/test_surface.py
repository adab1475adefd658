"""The module's exported surface: names and their order, signatures, documentation
texts, traceback frames, and the start-up sequence."""

import base64
import inspect
import pydoc
import sys
import traceback

import pytest
from Crypto.Cipher import PKCS1_v1_5

import Keltra
from conftest import new_module

FUNCTIONS = [
    "decrypt_with_public_key",
    "md5_encrypt",
    "__kt_post",
    "kt_init",
    "kt_register",
    "kt_heart_beat",
    "kt_user_login",
    "用户退出登录",
    "公告",
    "kt_login_state",
    "取最新版本检测",
    "最新下载地址",
    "用户修改密码",
    "初始化",
]
CLASSES = ["softPara", "soft", "fast", "user", "errorMsg", "RSAUtil", "AESUtil"]
INSTANCES = ["g_soft", "g_softPara", "g_user", "aes_util", "rsa_util"]
START_UP_ORDER = (
    ["json", "traceback", "logger", "rsa_api_list"]
    + CLASSES
    + INSTANCES
    + FUNCTIONS
    + ["PUBLIC", "app_config", "super_password"]
)


MODULE_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_globals_are_bound_in_start_up_order(kt):
    names = [name for name in vars(kt) if name not in MODULE_ATTRIBUTES]
    assert names == START_UP_ORDER


def test_imported_names_are_the_host_packages(kt):
    import json
    import traceback as traceback_module

    from loguru import logger

    assert kt.json is json
    assert kt.traceback is traceback_module
    assert kt.logger is logger
    for unused in ["requests", "Crypto", "rsa", "hashlib", "random", "string", "base64", "time",
                   "AES", "RSA", "PKCS1_v1_5", "pad", "unpad", "core", "transform", "PublicKey"]:
        assert not hasattr(kt, unused)


def test_initial_globals(kt):
    assert kt.rsa_api_list == ["GetToken", "UserLogin"]
    assert type(kt.rsa_api_list) is list
    for instance, cls in zip(INSTANCES, ["soft", "softPara", "user", "AESUtil", "RSAUtil"]):
        assert type(getattr(kt, instance)) is getattr(kt, cls)
    assert kt.super_password == ""
    assert list(kt.app_config.items()) == [
        ("AppWeb", "http://127.0.0.1:8787/Api?AppId=10003"),
        ("CryptoKeyPublic", kt.PUBLIC),
        ("CryptoType", 3),
    ]
    assert kt.app_config["CryptoKeyPublic"] is kt.PUBLIC
    assert type(kt.app_config["CryptoType"]) is int


def test_public_key_text_has_the_configured_form(kt, private_key):
    lines = kt.PUBLIC.split("\n")
    assert len(kt.PUBLIC) == 271
    assert [len(line) for line in lines] == [26, 64, 64, 64, 24, 24]
    assert lines[0] == "-----BEGIN PUBLIC KEY-----" and lines[-1] == "-----END PUBLIC KEY-----"
    # It is the public half of the stand-in service's key pair.
    assert kt.PUBLIC == private_key.public_key().export_key().decode()


def test_functions_are_builtins_of_this_module(kt):
    for name in FUNCTIONS:
        function = getattr(kt, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__module__ == "Keltra"
        assert function.__name__ == name
        assert function.__self__ is kt


SIGNATURES = {
    "decrypt_with_public_key": "(ciphertext, public_key_pem)",
    "md5_encrypt": "(input_string)",
    "__kt_post": "(param='')",
    "kt_init": "()",
    "kt_register": "(User, PassWord)",
    "kt_heart_beat": "()",
    "kt_user_login": "(User, PassWord, Tag='暂时没有动态标记')",
    "用户退出登录": "()",
    "公告": "()",
    "kt_login_state": "()",
    "取最新版本检测": "()",
    "最新下载地址": "()",
    "用户修改密码": "(User, old_password, new_password)",
    "初始化": "(app_config)",
}
METHOD_SIGNATURES = {
    ("AESUtil", None): "(key='KeltraDefault15', iv=b'KeltraIV-2026-01')",
    ("AESUtil", "adjust_key_iv"): "(self, /, key_str, length=24)",
    ("AESUtil", "aes_cbc_encrypt"): "(self, /, key, data)",
    ("AESUtil", "aes_cbc_decrypt"): "(self, /, key, encrypted_data)",
    ("RSAUtil", None): "(key_size=1024)",
    ("RSAUtil", "encrypt"): "(self, /, message)",
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_signature(kt, name):
    signature = inspect.signature(getattr(kt, name))
    assert str(signature) == SIGNATURES[name]
    kinds = {parameter.kind for parameter in signature.parameters.values()}
    assert kinds <= {inspect.Parameter.POSITIONAL_OR_KEYWORD}


@pytest.mark.parametrize(("owner", "method"), METHOD_SIGNATURES)
def test_class_and_method_signatures(kt, owner, method):
    target = getattr(kt, owner) if method is None else getattr(getattr(kt, owner), method)
    assert str(inspect.signature(target)) == METHOD_SIGNATURES[(owner, method)]


def module_doc(*lines):
    return "\n" + "\n".join("    " + line if line else "" for line in lines) + "\n    "


def method_doc(line):
    return "\n        " + line + "\n        "


DOCS = {
    "md5_encrypt": module_doc(
        "使用MD5算法对字符串进行加密。",
        "",
        "参数:",
        "input_string (str): 需要加密的原始字符串。",
        "",
        "返回:",
        "str: 加密后的MD5哈希值，以32位小写十六进制字符串表示。",
    ),
    "kt_init": module_doc("软件初始化Token"),
    "kt_register": module_doc("用户注册"),
    "kt_heart_beat": module_doc("更新心跳,并获取当前状态,如果是Token已注销,可以看状态码,注销原因"),
    "kt_user_login": module_doc("用户登录"),
}
METHOD_DOCS = {
    "adjust_key_iv": method_doc("调整密钥和IV的长度，不足时用0x00填充，超出部分忽略。"),
    "aes_cbc_encrypt": method_doc("使用AES-192-CBC加密数据。"),
    "aes_cbc_decrypt": method_doc("使用AES-192-CBC解密数据。"),
}


def test_documentation_texts(kt):
    for name in FUNCTIONS:
        assert getattr(kt, name).__doc__ == DOCS.get(name), name
    for name, doc in METHOD_DOCS.items():
        assert getattr(kt.AESUtil, name).__doc__ == doc
    assert kt.RSAUtil.encrypt.__doc__ is None
    for name in CLASSES:
        assert getattr(kt, name).__doc__ is None


def instances(kt):
    """One instance of each of the module's classes, and the key type behind pubKey."""
    objects = {name: getattr(kt, name)() for name in CLASSES}
    objects["softPara"].pubKey = kt.PUBLIC
    objects["RsaPublicKey"] = objects["softPara"].pubKey
    return objects


# The documentation text of every public method, as the class and each bound method show it.
BOUND_METHOD_DOCS = {
    ("RSAUtil", "encrypt"): None,
    **{("AESUtil", name): doc for name, doc in METHOD_DOCS.items()},
    ("RsaPublicKey", "size_in_bits"): "Modulus size in bits.",
    ("RsaPublicKey", "has_private"): "Always False: a public key.",
    ("RsaPublicKey", "export_key"): "The key as PEM text (SubjectPublicKeyInfo).",
}
PUBLIC_METHODS = [
    (owner, name)
    for owner, instance in instances(Keltra).items()
    for name, attribute in vars(type(instance)).items()
    if not name.startswith("_") and inspect.ismethoddescriptor(attribute)
]


def test_every_public_method_has_its_documentation_listed():
    assert sorted(PUBLIC_METHODS) == sorted(BOUND_METHOD_DOCS)


@pytest.mark.parametrize(("owner", "name"), PUBLIC_METHODS)
def test_bound_methods_show_the_documentation_and_signature(kt, owner, name):
    instance = instances(kt)[owner]
    unbound, bound = getattr(type(instance), name), getattr(instance, name)
    assert unbound.__doc__ == BOUND_METHOD_DOCS[(owner, name)]
    assert bound.__doc__ == unbound.__doc__
    assert bound.__self__ is instance
    signature = inspect.signature(unbound)
    assert list(signature.parameters)[0] == "self"
    without_self = signature.replace(parameters=list(signature.parameters.values())[1:])
    assert inspect.signature(bound) == without_self
    if unbound.__doc__ is not None:
        assert unbound.__doc__.strip() in pydoc.render_doc(bound, renderer=pydoc.plaintext)


def test_methods_find_their_module_from_subclass_instances(kt, private_key):
    class Aes(kt.AESUtil):
        pass

    class Rsa(kt.RSAUtil):
        pass

    aes = Aes()
    assert aes.adjust_key_iv("k") == kt.aes_util.adjust_key_iv("k")
    sealed = aes.aes_cbc_encrypt("k", "text")
    assert sealed == kt.aes_util.aes_cbc_encrypt("k", "text")
    assert aes.aes_cbc_decrypt("k", sealed) == "text"
    kt.g_softPara.pubKey = kt.PUBLIC
    wrapped = base64.b64decode(Rsa().encrypt("request key"))
    assert PKCS1_v1_5.new(private_key).decrypt(wrapped, None) == b"request key"


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda kt: kt.md5_encrypt(), "missing required argument 'input_string'"),
        (lambda kt: kt.md5_encrypt("a", "b"), "takes exactly 1 positional argument"),
        (lambda kt: kt.md5_encrypt(text="a"), "unexpected keyword argument 'text'"),
        (lambda kt: kt.kt_register("u", User="v"), "multiple values for argument 'User'"),
        (lambda kt: kt.kt_init(1), "takes no arguments"),
        (lambda kt: kt.kt_heart_beat(x=1), "unexpected keyword argument 'x'"),
        (lambda kt: kt.kt_user_login("u"), "missing required argument 'PassWord'"),
        (lambda kt: kt.kt_user_login("u", "p", "t", "x"), "takes at most 3 positional arguments"),
        (lambda kt: kt.初始化(), "missing required argument 'app_config'"),
        (lambda kt: kt.__kt_post({}, {}), "takes at most 1 positional argument"),
        (lambda kt: kt.softPara(1), "takes no arguments"),
        (lambda kt: kt.errorMsg(code=1), "unexpected keyword argument 'code'"),
        (lambda kt: kt.AESUtil("k", b"0" * 16, 3), "takes at most 2 positional arguments"),
        (lambda kt: kt.aes_util.aes_cbc_encrypt("k"), "missing required argument 'data'"),
        (lambda kt: kt.rsa_util.encrypt(), "missing required argument 'message'"),
    ],
)
def test_wrong_argument_lists_raise_type_error(kt, call, message):
    with pytest.raises(TypeError, match=message):
        call(kt)


def test_keyword_and_positional_calls_are_the_same_call(kt):
    assert kt.md5_encrypt(input_string="abc") == kt.md5_encrypt("abc")
    aes = kt.aes_util
    assert aes.aes_cbc_encrypt(data="x", key="k") == aes.aes_cbc_encrypt("k", "x")
    assert aes.adjust_key_iv(length=16, key_str="abc") == aes.adjust_key_iv("abc", 16)


def frames_of(error):
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(error.__traceback__)]


def test_traceback_frames_name_the_module_functions(kt):
    with pytest.raises(ValueError, match="加密类型不能为空!") as caught:
        kt.kt_heart_beat()
    frames = frames_of(caught.value)
    assert frames[-3:] == [
        ("Keltra", "Keltra.kt_heart_beat"),
        ("Keltra", "Keltra.__kt_post"),
        ("Keltra", "Keltra.softPara.key"),
    ]
    with pytest.raises(AttributeError) as caught:
        kt.aes_util.aes_cbc_encrypt(b"key", "data")
    assert frames_of(caught.value)[-1] == ("Keltra", "Keltra.AESUtil.aes_cbc_encrypt")


def test_importing_again_returns_the_same_module():
    import importlib

    assert importlib.import_module("Keltra") is sys.modules["Keltra"] is Keltra


def test_each_module_instance_has_its_own_globals(kt):
    other = new_module()
    assert other is not kt
    assert other.g_softPara is not kt.g_softPara
    other.rsa_api_list.append("HeartBeat")
    assert kt.rsa_api_list == ["GetToken", "UserLogin"]


def test_start_up_stops_at_a_missing_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "loguru", None)
    with pytest.raises(ImportError) as caught:
        new_module()
    assert ("Keltra", "init Keltra") in frames_of(caught.value)


def test_start_up_sends_nothing_and_configures_nothing(kt):
    assert kt.g_softPara.cryptoType == ""
    assert kt.g_softPara.headers["Token"] == ""
    with pytest.raises(ValueError, match="加密类型不能为空!"):
        kt.kt_heart_beat()


def test_version_comes_from_the_package_metadata_alone(kt):
    import importlib.metadata
    import pathlib
    import tomllib

    pyproject = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
    declared = tomllib.loads(pyproject.read_text(encoding="utf-8"))["project"]["version"]
    assert importlib.metadata.version("keltra") == declared
    assert not hasattr(kt, "__version__")
