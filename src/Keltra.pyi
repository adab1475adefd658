# Type information for the Keltra extension module.
#
# Results that pair a flag with a value are typed as unions of tuples whose first
# member is Literal[True] or Literal[False]: matching on the pair, or testing
# `result[0]`, narrows the value. Reply dicts are JSON objects whose members the
# service decides, hence dict[str, Any].

import json as json
import traceback as traceback
from typing import Any, Literal, NotRequired, TypedDict, final, type_check_only

from loguru import logger as logger

# A crypto mode: 1 plain, 2 shared-key AES with an MD5 signature, 3 per-request AES
# key wrapped with the service's RSA public key.
_CryptoMode = Literal[1, 2, 3]

# The JSON object of a reply, plain or decrypted.
_Reply = dict[str, Any]

@type_check_only
class AppConfig(TypedDict):
    """The argument of 初始化 (the form of `app_config`)."""

    AppWeb: str
    CryptoType: _CryptoMode
    # The mode-2 shared key; absent means the empty key.
    CryptoKeyAes: NotRequired[str]
    # The service's public key, PEM text; needed in mode 3.
    CryptoKeyPublic: NotRequired[str | bytes]

# The key object that softPara.pubKey holds. It is not bound in the module:
# instances come only from assigning a key to pubKey.
@final
@type_check_only
class RsaPublicKey:
    @property
    def n(self) -> int: ...
    @property
    def e(self) -> int: ...
    def size_in_bits(self) -> int: ...
    def has_private(self) -> Literal[False]: ...
    def export_key(self) -> str: ...

# The operations whose mode-3 replies carry their own key, opened with the public key.
rsa_api_list: list[str]

class softPara:
    url: str
    sid: str
    # The empty string until configured.
    cryptoType: _CryptoMode | Literal[""]
    autoHeartBeat: bool
    # The session key from GetToken: mode-3 replies of other operations are under it.
    cryptoKeyAes: str
    # The key text last given to pubKey, as given.
    pubKeyStr: str | bytes
    headers: dict[str, str]
    def __init__(self) -> None: ...
    # The parsed service key; the empty string until a key is set. Assigning the
    # empty string keeps the current key.
    @property
    def pubKey(self) -> RsaPublicKey | Literal[""]: ...
    @pubKey.setter
    def pubKey(self, value: str | bytes) -> None: ...
    # The request key of the current mode: empty in mode 1, the stored key in
    # mode 2, a fresh random key on every read in mode 3. Reading raises
    # ValueError while the mode is unset or unknown.
    @property
    def key(self) -> str: ...
    @key.setter
    def key(self, value: str) -> None: ...

class soft:
    name: str
    login: str
    captcha: str
    # Sent with the login and the version check: set it to the host's version.
    version: str
    notice: str
    para: str
    qq: str
    type: str
    loginimg: str
    website: str
    heartbeatTime: str
    clientIp: str
    status: str
    stateInfo: str
    def __init__(self) -> None: ...

class fast:
    para: str
    clientIp: str
    heartBeat: bool
    def __init__(self) -> None: ...

class user:
    username: str
    password: str
    para: str
    loginToken: str
    loginAuth: str
    ip: str
    def __init__(self) -> None: ...

class errorMsg:
    code: int
    msg: str
    def __init__(self) -> None: ...

class RSAUtil:
    # key_size is accepted and ignored: the key comes from g_softPara.pubKey.
    def __init__(self, key_size: int = 1024) -> None: ...
    def encrypt(self, /, message: str) -> str: ...

class AESUtil:
    Key: bytes
    IV: bytes
    def __init__(self, key: str = ..., iv: bytes = ...) -> None: ...
    def adjust_key_iv(self, /, key_str: str, length: int = 24) -> bytes: ...
    def aes_cbc_encrypt(self, /, key: str, data: str) -> str: ...
    def aes_cbc_decrypt(self, /, key: str, encrypted_data: str | bytes) -> str: ...

g_soft: soft
g_softPara: softPara
g_user: user
aes_util: AESUtil
rsa_util: RSAUtil

def decrypt_with_public_key(ciphertext: str | bytes, public_key_pem: str | bytes) -> str: ...
def md5_encrypt(input_string: str) -> str: ...

# The session start; on success the token and the session key are stored.
def kt_init() -> tuple[bool, Literal["ok"]]: ...
def kt_register(
    User: str, PassWord: str
) -> tuple[Literal[True], Literal["注册成功"]] | tuple[Literal[False], str]: ...

# The value of a true flag is the reply's Data["Status"], whatever the service put there.
def kt_heart_beat() -> tuple[Literal[True], Any] | tuple[Literal[False], str]: ...
def kt_user_login(
    User: str, PassWord: str, Tag: str = "暂时没有动态标记"
) -> tuple[Literal[True], _Reply] | tuple[Literal[False], str]: ...

# Log out: the service's message in both outcomes.
def 用户退出登录() -> tuple[bool, str]: ...

# The announcement, or the service's message (or failure text) when refused.
def 公告() -> str: ...
def kt_login_state() -> bool: ...

# The version check: a refusal passes the service's reply on; a failed exchange
# gives its failure text.
def 取最新版本检测() -> (
    tuple[Literal[True], _Reply] | tuple[Literal[False], _Reply | str]
): ...

# The download address: the reply whatever its flag, or the failure text.
def 最新下载地址() -> _Reply | str: ...

# Change the password.
def 用户修改密码(
    User: str, old_password: str, new_password: str
) -> tuple[Literal[True], _Reply] | tuple[Literal[False], str]: ...

# Configure g_softPara from the dict, then start the session (kt_init).
def 初始化(app_config: AppConfig) -> tuple[bool, Literal["ok"]]: ...

# The public key of the local stand-in service, PEM text.
PUBLIC: str

# An example configuration for the local stand-in service.
app_config: AppConfig

# Sent as "SuperPassWord" by every registration.
super_password: str
