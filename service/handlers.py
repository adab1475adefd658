"""The ten operations, on a decoded request object. Encoding is not their concern."""

from __future__ import annotations

import dataclasses
import hmac
import time
import unicodedata
from typing import Any, Callable

from . import replies
from .replies import accept, refuse
from .settings import Settings
from .store import AccountStore, Contact, Session, SessionStore
from .versions import needs_update

MAX_USER_CHARS = 32
MAX_PASSWORD_CHARS = 64
MAX_CONTACT_CHARS = 128


@dataclasses.dataclass(frozen=True)
class Outcome:
    reply: dict[str, Any]
    # The live session of the request's token, if any: replies may be keyed by it.
    session: Session | None


@dataclasses.dataclass(frozen=True)
class Call:
    request: dict[str, Any]
    session: Session

    @property
    def nonce(self) -> Any:
        return self.request.get("Status")

    def member(self, name: str) -> Any:
        return self.request.get(name)


class Operations:
    def __init__(self, settings: Settings, accounts: AccountStore, sessions: SessionStore,
                 wall_clock: Callable[[], float] = time.time) -> None:
        self._settings = settings
        self._accounts = accounts
        self._sessions = sessions
        self._wall_clock = wall_clock
        self._table: dict[str, Callable[[Call], dict[str, Any]]] = {
            "UserLogin": self._user_login,
            "LogOut": self._log_out,
            "HeartBeat": self._heart_beat,
            "IsLogin": self._is_login,
            "NewUserInfo": self._new_user,
            "OldPassWordSetPassWord": self._change_password,
            "GetAppGongGao": self._announcement,
            "GetAppVersion": self._app_version,
            "GetAppUpDataJson": self._update_info,
        }

    def run(self, request: dict[str, Any], token: str) -> Outcome:
        api = request.get("Api")
        if api == "GetToken":
            # A new session; whatever token the header still carries is ignored.
            session = self._sessions.create()
            return Outcome(accept(request.get("Status"), "获取Token成功",
                                  {"Token": session.token, "CryptoKeyAes": session.key}), session)
        operation = self._table.get(api) if isinstance(api, str) else None
        if operation is None:
            return Outcome(refuse(replies.UNKNOWN_API), self._sessions.peek(token))
        session = self._sessions.touch(token)
        if session is None:
            return Outcome(refuse(replies.TOKEN_INVALID), None)
        return Outcome(operation(Call(request, session)), session)

    def _user_login(self, call: Call) -> dict[str, Any]:
        user, password = call.member("UserOrKa"), call.member("PassWord")
        if not isinstance(user, str) or not isinstance(password, str):
            return refuse(replies.BAD_CREDENTIAL_FORMAT)
        # A name that could never be registered cannot match; same answer as a wrong password.
        if not (_valid_user_name(user) and self._accounts.verify(user, password)):
            return refuse(replies.WRONG_CREDENTIALS)
        self._sessions.set_user(call.session, user)
        return accept(call.nonce, "登录成功", {
            "User": user,
            "LoginTime": int(self._wall_clock()),
            "Tab": call.member("Tab"),
            "AppVer": call.member("AppVer"),
        })

    def _log_out(self, call: Call) -> dict[str, Any]:
        if self._sessions.user_of(call.session) is None:
            return refuse(replies.NOT_LOGGED_IN)
        self._sessions.set_user(call.session, None)
        return accept(call.nonce, "已退出登录")

    def _heart_beat(self, call: Call) -> dict[str, Any]:
        user = self._sessions.user_of(call.session)
        return accept(call.nonce, "心跳成功", {
            "Status": 0 if user is None else 1,
            "User": user or "",
            "ExpiresIn": self._sessions.expires_in(call.session),
        })

    def _is_login(self, call: Call) -> dict[str, Any]:
        user = self._sessions.user_of(call.session)
        if user is None:
            return refuse(replies.NOT_LOGGED_IN)
        return accept(call.nonce, "已登录", {"User": user})

    def _new_user(self, call: Call) -> dict[str, Any]:
        required = self._settings.super_password
        if required and not _same_secret(call.member("SuperPassWord"), required):
            return refuse(replies.WRONG_SUPER_PASSWORD)
        user, password = call.member("User"), call.member("PassWord")
        if not (_valid_user_name(user) and _valid_password(password)):
            return refuse(replies.BAD_CREDENTIAL_FORMAT)
        contact = _contact(call)
        if contact is None:
            return refuse(replies.BAD_CONTACT_FORMAT)
        if not self._accounts.create(user, password, contact):
            return refuse(replies.USER_EXISTS)
        return accept(call.nonce, "注册成功", {"User": user})

    def _change_password(self, call: Call) -> dict[str, Any]:
        user, old, new = (call.member(name) for name in ("User", "OldPassWord", "NewPassWord"))
        # The cheap format check first: it reveals nothing about the account.
        if not _valid_password(new):
            return refuse(replies.BAD_NEW_PASSWORD)
        if not (_valid_user_name(user) and isinstance(old, str)
                and self._accounts.change_password(user, old, new)):
            return refuse(replies.WRONG_OLD_PASSWORD)
        return accept(call.nonce, "密码修改成功", {"User": user})

    def _announcement(self, call: Call) -> dict[str, Any]:
        return accept(call.nonce, "获取公告成功", {"AppGongGao": self._settings.announcement})

    def _app_version(self, call: Call) -> dict[str, Any]:
        settings = self._settings
        data: dict[str, Any] = {
            "Version": settings.latest_version,
            "NeedUpdate": needs_update(call.member("Version"), settings.latest_version),
            "Notes": settings.version_notes,
        }
        if _is_true(call.member("IsVersionAll")):
            data["History"] = settings.history()
        return accept(call.nonce, "获取版本信息成功", data)

    def _update_info(self, call: Call) -> dict[str, Any]:
        settings = self._settings
        return accept(call.nonce, "获取更新信息成功", {
            "Version": settings.latest_version,
            "Url": settings.download_url,
            "Sha256": settings.download_sha256,
        })


def _clean_text(text: str) -> bool:
    """No control characters, and no lone surrogates (they have no UTF-8 form to store)."""
    return not any(unicodedata.category(char) in ("Cc", "Cs") for char in text)


def _valid_user_name(user: Any) -> bool:
    return isinstance(user, str) and 1 <= len(user) <= MAX_USER_CHARS and _clean_text(user)


def _valid_password(password: Any) -> bool:
    return isinstance(password, str) and 1 <= len(password) <= MAX_PASSWORD_CHARS


def _contact(call: Call) -> Contact | None:
    """The optional contact members ("" when absent); None if one is not short clean text."""
    values = []
    for name in ("Qq", "Email", "Phone"):
        value = call.member(name)
        if value is None:
            value = ""
        if not (isinstance(value, str) and len(value) <= MAX_CONTACT_CHARS and _clean_text(value)):
            return None
        values.append(value)
    return Contact(*values)


def _same_secret(given: Any, expected: str) -> bool:
    if not isinstance(given, str):
        return False
    return hmac.compare_digest(given.encode("utf-8", "surrogatepass"), expected.encode("utf-8"))


def _is_true(flag: Any) -> bool:
    """JSON true, the number 1 or the text "1"/"true": clients differ in how they send flags."""
    if isinstance(flag, bool):
        return flag
    if isinstance(flag, (int, float)):
        return flag == 1
    return isinstance(flag, str) and flag.strip().lower() in ("1", "true")
