"""Reply objects and the refusal codes.

An acceptance echoes the request's nonce in "Status"; a refusal puts a code there.
Nonces are 10000..99999, so a code (1..999) can never be mistaken for an echo.
"""

from __future__ import annotations

import dataclasses
import enum
from typing import Any


class Code(enum.IntEnum):
    MALFORMED = 400
    TOKEN_INVALID = 401
    FORBIDDEN = 403
    NOT_LOGGED_IN = 410
    USER_EXISTS = 409
    BODY_TOO_LARGE = 413
    WRONG_ENCODING = 415
    INVALID_INPUT = 422
    INTERNAL = 500


@dataclasses.dataclass(frozen=True)
class Refusal:
    code: Code
    message: str


# Refusals met before (or instead of) a decoded request.
WRONG_APP_ID = Refusal(Code.MALFORMED, "AppId错误")
MALFORMED_REQUEST = Refusal(Code.MALFORMED, "请求格式错误")
UNDECRYPTABLE_REQUEST = Refusal(Code.MALFORMED, "请求解密失败")
BAD_SIGNATURE = Refusal(Code.FORBIDDEN, "签名校验失败")
BAD_REQUEST_KEY = Refusal(Code.MALFORMED, "密钥解密失败")
WRONG_ENCODING = Refusal(Code.WRONG_ENCODING, "加密方式不匹配")
BODY_TOO_LARGE = Refusal(Code.BODY_TOO_LARGE, "请求内容过大")
INTERNAL_ERROR = Refusal(Code.INTERNAL, "服务器内部错误")

# Refusals of the operations.
UNKNOWN_API = Refusal(Code.MALFORMED, "未知的接口")
TOKEN_INVALID = Refusal(Code.TOKEN_INVALID, "Token无效或已过期")
WRONG_CREDENTIALS = Refusal(Code.FORBIDDEN, "用户名或密码错误")
WRONG_SUPER_PASSWORD = Refusal(Code.FORBIDDEN, "超级密码错误")
WRONG_OLD_PASSWORD = Refusal(Code.FORBIDDEN, "旧密码错误")
NOT_LOGGED_IN = Refusal(Code.NOT_LOGGED_IN, "当前未登录")
USER_EXISTS = Refusal(Code.USER_EXISTS, "用户已存在")
BAD_CREDENTIAL_FORMAT = Refusal(Code.INVALID_INPUT, "用户名或密码格式错误")
BAD_CONTACT_FORMAT = Refusal(Code.INVALID_INPUT, "联系方式格式错误")
BAD_NEW_PASSWORD = Refusal(Code.INVALID_INPUT, "新密码格式错误")


def accept(nonce: Any, message: str, data: dict[str, Any] | None = None) -> dict[str, Any]:
    return {"Status": nonce, "Msg": message, "Data": data if data is not None else {}}


def refuse(refusal: Refusal) -> dict[str, Any]:
    return {"Status": int(refusal.code), "Msg": refusal.message, "Data": {}}
