# Type information and editor documentation for the Keltra extension module.
#
# Results that pair a flag with a value are typed as unions of tuples whose first
# member is Literal[True] or Literal[False], so a test of the flag narrows the value:
# `match` and `result[0] is True` in every checker, `if result[0]:` in mypy only (the
# README's Type checking section has the table, which tests/test_typing.py checks).
# Reply dicts are JSON objects whose members the service decides, hence dict[str, Any].
#
# Docstrings: where the module's own __doc__ has a text, the docstring starts with
# that text and an English description follows; the others are English alone.
# Module globals carry theirs as a string literal after the annotation.
#
# PyInstaller learns the module's own imports from the imports of this stub beside it:
# json, traceback and loguru stay imported here, or a frozen host misses them.

"""Client of the Keltra back-end service: a session, the login, accounts and the
application's information, each call one JSON message POSTed to one URL in one of
three crypto modes, its reply checked against the request's random nonce.

Call 初始化 with the configuration first, then the operations in any order. A call
blocks until its reply (the interpreter lock is released while it waits) and makes
up to three attempts; each failed attempt is logged once through `logger`. When no
reply came at all, the value is the failure text "请求失败，状态码：" followed by the
last failure (request failed, status code).
"""

import json as _json
import traceback as _traceback
from collections.abc import Mapping
from typing import Any, Literal, NotRequired, TypedDict, final, type_check_only

from loguru import Logger as _Logger

json = _json
"""The json module that encodes requests and decodes replies."""
traceback = _traceback
"""The traceback module whose format_exc() gives the text of a failed attempt's record."""
logger: _Logger
"""loguru's logger: each failed attempt is logged once with logger.error."""

# A crypto mode: 1 plain, 2 shared-key AES with an MD5 signature, 3 per-request AES
# key wrapped with the service's RSA public key.
_CryptoMode = Literal[1, 2, 3]

# The JSON object of a reply, plain or decrypted.
_Reply = dict[str, Any]

@type_check_only
class AppConfig(TypedDict):
    """The configuration that 初始化 takes (the form of `app_config`)."""

    AppWeb: str
    """The service URL every request is posted to, e.g. "https://host/Api?AppId=10003"."""
    CryptoType: _CryptoMode
    """The crypto mode: the int 1, 2 or 3 (the text "3" is no mode)."""
    CryptoKeyAes: NotRequired[str]
    """Mode 2: the key shared with the service; absent means the empty key."""
    CryptoKeyPublic: NotRequired[str | bytes]
    """Mode 3: the service's RSA public key, PEM text; absent or empty keeps the current key."""

@final
@type_check_only
class RsaPublicKey:
    """An RSA public key.

    The object that `softPara.pubKey` holds. Not bound in the module: instances come
    only from assigning a key to pubKey.
    """

    @property
    def n(self) -> int:
        """The modulus."""
    @property
    def e(self) -> int:
        """The public exponent."""
    def size_in_bits(self) -> int:
        """Modulus size in bits.

        1024 for the stand-in service's key.
        """
    def has_private(self) -> Literal[False]:
        """Always False: a public key."""
    def export_key(self) -> str:
        """The key as PEM text (SubjectPublicKeyInfo).

        The label is PUBLIC KEY in whichever form the key was given.
        """

rsa_api_list: list[str]
"""The operations whose mode-3 replies carry their own reply key, which is opened with
the service's public key; the others come under the session key. Starts as
["GetToken", "UserLogin"]; read at each call, so a change applies to the next call."""

class softPara:
    """The client configuration: service URL, crypto mode, keys and request headers.

    The module's instance is `g_softPara`: 初始化 fills it, kt_init stores the session
    token and key in it, and every call reads it afresh, so a change applies to the
    next call.
    """

    url: str
    """The service URL every request is posted to; set by 初始化 from "AppWeb"."""
    sid: str
    """For the host's own use: the module neither reads nor writes it."""
    cryptoType: _CryptoMode | Literal[""]
    """The crypto mode, 1, 2 or 3; the empty string until configured. A call while it is
    empty raises ValueError("加密类型不能为空!"), one with any other value
    ValueError("未知的加密类型!"), and nothing is sent."""
    autoHeartBeat: bool
    """For the host's own use: the module never sends a heartbeat by itself."""
    cryptoKeyAes: str
    """The session key from GetToken (stored by kt_init): mode-3 replies of the
    operations not in `rsa_api_list` come under it."""
    pubKeyStr: str | bytes
    """The key text last given to pubKey, as given (a rejected one too): mode-3 replies
    of the operations in `rsa_api_list` are opened with it."""
    headers: dict[str, str]
    """The HTTP headers sent with every request, changed in place; kt_init puts the
    session token under "Token". A name that is no HTTP token, or a value holding CR,
    LF or NUL, fails the attempt; Content-Length and Transfer-Encoding from here are
    never sent."""
    def __init__(self) -> None:
        """An unconfigured record: empty texts, mode "", no key, autoHeartBeat False,
        and its own dict of the seven default headers with an empty "Token"."""
    @property
    def pubKey(self) -> RsaPublicKey | Literal[""]:
        """The service's RSA public key, which wraps each mode-3 request key; the empty
        string until a key is set.

        Assign the key as PEM or DER (SubjectPublicKeyInfo or PKCS#1): the text goes
        into pubKeyStr first, then it is parsed. A key that cannot be read, or whose
        numbers are no RSA key, raises ValueError and the previous key stays. Assigning
        the empty string changes nothing.
        """
    @pubKey.setter
    def pubKey(self, value: str | bytes) -> None:
        """Store the key text in pubKeyStr, then parse it into the key (see the getter)."""
    @property
    def key(self) -> str:
        """The request key of the current mode: the empty string in mode 1, the stored
        key (the shared key) in mode 2, a fresh random key of 24 letters and digits on
        every read in mode 3.

        Reading raises ValueError("加密类型不能为空!") while the mode is unset and
        ValueError("未知的加密类型!") when it is unknown. Assigning stores the value
        unchanged, in any mode.
        """
    @key.setter
    def key(self, value: str) -> None:
        """Store the mode-2 key (read back in mode 2 only)."""

class soft:
    """Information about the host application; the module's instance is `g_soft`.

    The module reads only `version`; the other attributes are for the host's own use.
    """

    name: str
    """For the host's own use: the module neither reads nor writes it."""
    login: str
    """For the host's own use: the module neither reads nor writes it."""
    captcha: str
    """For the host's own use: the module neither reads nor writes it."""
    version: str
    """The host application's version text, sent as "AppVer" by kt_user_login and as
    "Version" by 取最新版本检测; the empty string until the host sets it."""
    notice: str
    """For the host's own use: the module neither reads nor writes it."""
    para: str
    """For the host's own use: the module neither reads nor writes it."""
    qq: str
    """For the host's own use: the module neither reads nor writes it."""
    type: str
    """For the host's own use: the module neither reads nor writes it."""
    loginimg: str
    """For the host's own use: the module neither reads nor writes it."""
    website: str
    """For the host's own use: the module neither reads nor writes it."""
    heartbeatTime: str
    """For the host's own use: the module neither reads nor writes it."""
    clientIp: str
    """For the host's own use: the module neither reads nor writes it."""
    status: str
    """For the host's own use: the module neither reads nor writes it."""
    stateInfo: str
    """For the host's own use: the module neither reads nor writes it."""
    def __init__(self) -> None:
        """A record whose fourteen attributes are all the empty string."""

class fast:
    """A record for the host's own use: the module makes no instance and reads none."""

    para: str
    """The empty string at first."""
    clientIp: str
    """The empty string at first."""
    heartBeat: bool
    """False at first."""
    def __init__(self) -> None:
        """A record with para and clientIp empty and heartBeat False."""

class user:
    """The session's user; the module's instance is `g_user`.

    kt_init writes the session token into loginToken; nothing else here is read or
    written by the module (the login stores neither the name nor the password).
    """

    username: str
    """For the host's own use: the module neither reads nor writes it."""
    password: str
    """For the host's own use: the module neither reads nor writes it."""
    para: str
    """For the host's own use: the module neither reads nor writes it."""
    loginToken: str
    """The session token, written by a successful kt_init (also sent as the "Token"
    header)."""
    loginAuth: str
    """For the host's own use: the module neither reads nor writes it."""
    ip: str
    """For the host's own use: the module neither reads nor writes it."""
    def __init__(self) -> None:
        """A record whose six attributes are all the empty string."""

class errorMsg:
    """A record for the host's own use: the module makes no instance and reads none."""

    code: int
    """0 at first."""
    msg: str
    """The empty string at first."""
    def __init__(self) -> None:
        """A record with code 0 and msg empty."""

class RSAUtil:
    """Wraps mode-3 request keys with the service's RSA public key (PKCS#1 v1.5).

    The module's instance is `rsa_util`. It holds no key: encrypt reads
    `g_softPara.pubKey` at each call.
    """

    def __init__(self, key_size: int = 1024) -> None:
        """key_size is accepted and ignored: the key comes from g_softPara.pubKey."""
    def encrypt(self, /, message: str) -> str:
        """Wrap message (its UTF-8 bytes) with g_softPara.pubKey under PKCS#1 v1.5 with
        fresh random padding, and return the Base64 text of the block (172 characters
        for a 1024-bit key).

        Raises AttributeError while no key is set, ValueError for a message longer than
        the key allows (117 bytes for a 1024-bit key).
        """

class AESUtil:
    """AES-CBC with PKCS#7 padding and a fixed IV, as both ends of modes 2 and 3 use it.

    The module's instance is `aes_util`. Every key is a text fitted by adjust_key_iv;
    every ciphertext travels as standard Base64.
    """

    Key: bytes
    """The constructor's key after adjust_key_iv; encryption and decryption take their
    key from each call, not from here."""
    IV: bytes
    """The 16-byte IV, read at each call. It never travels, so it must be the service's."""
    def __init__(self, key: str = "KeltraDefault15", iv: bytes = b"KeltraIV-2026-01") -> None:
        """Key becomes adjust_key_iv(key), IV becomes iv as given."""
    def adjust_key_iv(self, /, key_str: str, length: int = 24) -> bytes:
        """
        调整密钥和IV的长度，不足时用0x00填充，超出部分忽略。

        Fit a key text to length bytes: a text shorter than 24 characters gives its
        UTF-8 bytes cut to length or filled up with 0x00; a text of 24 characters or more
        gives all of its UTF-8 bytes (24 or 32 of them serve as AES-192 or AES-256 keys).
        """
    def aes_cbc_encrypt(self, /, key: str, data: str) -> str:
        """
        使用AES-192-CBC加密数据。

        Encrypt the UTF-8 bytes of data under the fitted key and the IV, and return the
        Base64 text. A fitted key of another length than 24 or 32 bytes raises ValueError.
        """
    def aes_cbc_decrypt(self, /, key: str, encrypted_data: str | bytes) -> str:
        """
        使用AES-192-CBC解密数据。

        Decrypt Base64 text (str of ASCII characters, or bytes; characters outside the
        alphabet are skipped) under the fitted key and the IV, and return the text. A
        wrong key or IV, or a damaged text, raises ValueError.
        """

g_soft: soft
"""The host application's information: set `g_soft.version` before logging in."""
g_softPara: softPara
"""The client configuration that every call reads; 初始化 fills it."""
g_user: user
"""The session's user: `g_user.loginToken` holds the session token after kt_init."""
aes_util: AESUtil
"""The AES helper the transport encrypts and decrypts with (modes 2 and 3)."""
rsa_util: RSAUtil
"""The RSA helper the transport wraps mode-3 request keys with."""

def decrypt_with_public_key(ciphertext: str | bytes, public_key_pem: str | bytes) -> str:
    """Open a value the service made with its private key (a PKCS#1 v1.5 type-1 block,
    as Base64 text or bytes) with the public key given as PEM text, and return the
    payload as Base64 text. The transport opens mode-3 reply keys this way, with
    g_softPara.pubKeyStr.

    A key text without a PUBLIC KEY block raises ValueError, and so, as a rule, does a
    block that another key made.
    """

def md5_encrypt(input_string: str) -> str:
    """
    使用MD5算法对字符串进行加密。

    参数:
    input_string (str): 需要加密的原始字符串。

    返回:
    str: 加密后的MD5哈希值，以32位小写十六进制字符串表示。

    The MD5 digest of the text's UTF-8 bytes, as 32 lower-case hexadecimal digits;
    mode 2 signs bodies and replies with it.
    """

def __kt_post(
    param: Mapping[str, Any],
) -> tuple[Literal[True], _Reply] | tuple[Literal[False], _Reply | str]:
    """The transport that every operation calls once: one request to the service.

    param names the remote operation under "Api" and carries its fields; the time and
    a random nonce are added, the body is built for g_softPara.cryptoType and posted to
    g_softPara.url with g_softPara.headers. The flag is True when the reply echoes the
    nonce; the value is the (decrypted) reply, or a failure text when no reply came, the
    HTTP status was not 200, or a mode-2 signature did not match. Internal: hosts call
    the operations, and a host that rebinds it changes what every operation sends.
    """

def kt_init() -> tuple[bool, Literal["ok"]]:
    """
    软件初始化Token

    Start a session (GetToken). On success the session token goes into
    g_softPara.headers["Token"] and g_user.loginToken, and the session key into
    g_softPara.cryptoKeyAes. The value is "ok" whatever the flag, so the pair carries
    no reason: a failure leaves the previous token, and each failed attempt is logged.
    """

def kt_register(
    User: str, PassWord: str
) -> tuple[Literal[True], Literal["注册成功"]] | tuple[Literal[False], str]:
    """
    用户注册

    Create the account User with PassWord (NewUserInfo), sending `super_password`:
    (True, "注册成功"), or (False, the service's message or the failure text).
    """

def kt_heart_beat() -> tuple[Literal[True], Any] | tuple[Literal[False], str]:
    """
    更新心跳,并获取当前状态,如果是Token已注销,可以看状态码,注销原因

    Send a heartbeat (HeartBeat): (True, the session state, the reply's
    Data["Status"], whatever the service put there), or (False, the service's message
    or the failure text). Nothing sends heartbeats unless the host calls this.
    """

def kt_user_login(
    User: str, PassWord: str, Tag: str = "暂时没有动态标记"
) -> tuple[Literal[True], _Reply] | tuple[Literal[False], str]:
    """
    用户登录

    Log User in with PassWord (UserLogin), sending Tag as "Tab" and g_soft.version as
    "AppVer": (True, the whole reply), or (False, the service's message or the failure
    text). The service keeps the login state; the module keeps none.
    """

def 用户退出登录() -> tuple[bool, str]:
    """Log out (LogOut): the flag with the service's message in both outcomes (or the
    failure text). The session token stays."""

def 公告() -> str:
    """The announcement (GetAppGongGao): the reply's Data["AppGongGao"], or the
    service's message when it refuses, or the failure text. One text, not a pair."""

def kt_login_state() -> bool:
    """Whether the service reports the session as logged in (IsLogin): the flag alone."""

def 取最新版本检测() -> (
    tuple[Literal[True], _Reply] | tuple[Literal[False], _Reply | str]
):
    """The version check (GetAppVersion), sending g_soft.version as "Version": the flag
    with the whole reply, in which the service says whether an update is due; a refusal
    passes the reply on too, and a failed exchange gives (False, the failure text)."""

def 最新下载地址() -> _Reply | str:
    """The download information (GetAppUpDataJson): the whole reply whatever its flag,
    or the failure text. Not a pair."""

def 用户修改密码(
    User: str, old_password: str, new_password: str
) -> tuple[Literal[True], _Reply] | tuple[Literal[False], str]:
    """Change User's password from old_password to new_password
    (OldPassWordSetPassWord): (True, the whole reply), or (False, the service's message
    or the failure text)."""

def 初始化(app_config: AppConfig) -> tuple[bool, Literal["ok"]]:
    """Configure g_softPara from app_config, then start the session with the global
    kt_init and return its pair.

    "AppWeb" becomes url, "CryptoType" cryptoType, "CryptoKeyAes" key (empty when
    absent) and "CryptoKeyPublic" pubKey (absent or empty keeps the key). A missing
    "AppWeb" or "CryptoType" raises KeyError, an unreadable key ValueError.
    """

PUBLIC: str
"""The stand-in service's development RSA public key, PEM text; a real service has its
own."""

app_config: AppConfig
"""An example configuration: the stand-in service at
http://127.0.0.1:8787/Api?AppId=10003 in mode 3 with PUBLIC."""

super_password: str
"""Sent as "SuperPassWord" by every kt_register; the empty string at first."""
