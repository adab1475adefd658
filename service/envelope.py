"""Opening request bodies and sealing replies in the configured mode.

Mode 1: the body is the request object. Mode 2: {"a": AES under the shared key,
"b": MD5 signature}. Mode 3: {"a": AES under a key the client chose, "b": that key
under our RSA public key}; replies to GetToken/UserLogin carry a fresh key wrapped
with the private key, other replies use the session key.
"""

from __future__ import annotations

import dataclasses
import hmac
import json
import math
import re
from typing import Any

from . import replies
from .crypto import CryptoError, PrivateKey, aes_decrypt, aes_encrypt, fit_key, md5_hex
from .crypto import random_key_text
from .replies import Refusal
from .settings import Settings
from .store import Session

FRESH_KEY_APIS = ("GetToken", "UserLogin")
_MD5_HEX = re.compile(r"[0-9a-fA-F]{32}")


@dataclasses.dataclass(frozen=True)
class Opened:
    mode_seen: int
    request: dict[str, Any] | None = None
    refusal: Refusal | None = None  # set when request is None
    text: bytes | None = None  # the JSON the request was decoded from


def shape_of(body: Any) -> int:
    """Which mode a body looks like: an {"a", "b"} envelope is 2 or 3 by the form of "b"."""
    if isinstance(body, dict) and "a" in body and "b" in body and "Api" not in body:
        signature = body["b"]
        return 2 if isinstance(signature, str) and _MD5_HEX.fullmatch(signature) else 3
    return 1


def parse_object(raw: bytes) -> dict[str, Any] | None:
    """A JSON object from UTF-8 bytes, or None for anything else (including NaN/Infinity,
    which could not be sent back as JSON)."""
    try:
        value = json.loads(raw.decode("utf-8"), parse_constant=_refuse_constant,
                           parse_float=_finite_float)
    except (ValueError, RecursionError):
        return None
    return value if isinstance(value, dict) else None


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):  # 1e400 would come back as Infinity, which is not JSON
        raise ValueError("number out of range")
    return value


def to_json(value: Any) -> bytes:
    return json.dumps(value).encode("ascii")


class Codec:
    def __init__(self, settings: Settings, private_key: PrivateKey | None) -> None:
        if settings.mode == 3 and private_key is None:
            raise ValueError("mode 3 needs the private key")
        self._mode = settings.mode
        self._iv = settings.aes_iv.encode("ascii")
        self._shared_key = settings.shared_key
        self._private_key = private_key

    def open(self, raw_body: bytes) -> Opened:
        body = parse_object(raw_body)
        if body is None:
            return Opened(1, refusal=replies.MALFORMED_REQUEST)
        seen = shape_of(body)
        if seen != self._mode:
            return Opened(seen, refusal=replies.WRONG_ENCODING)
        if seen == 1:
            return Opened(1, request=body, text=raw_body)
        sealed, signature = body["a"], body["b"]
        if not isinstance(sealed, str) or not isinstance(signature, str):
            return Opened(seen, refusal=replies.MALFORMED_REQUEST)
        key_text = self._request_key(sealed, signature)
        if isinstance(key_text, Refusal):
            return Opened(seen, refusal=key_text)
        try:
            plaintext = aes_decrypt(key_text, self._iv, sealed)
        except CryptoError:
            return Opened(seen, refusal=replies.UNDECRYPTABLE_REQUEST)
        request = parse_object(plaintext)
        if request is None:
            return Opened(seen, refusal=replies.MALFORMED_REQUEST)
        return Opened(seen, request=request, text=plaintext)

    def _request_key(self, sealed: str, signature: str) -> str | Refusal:
        if self._mode == 2:
            expected = md5_hex(sealed + self._shared_key)
            # The shape check made the signature 32 hex digits, so it is ASCII.
            if not hmac.compare_digest(signature.lower().encode("ascii"), expected.encode("ascii")):
                return replies.BAD_SIGNATURE
            return self._shared_key
        try:
            key_text = self._private_key.open_request_key(signature)
        except CryptoError:
            return replies.BAD_REQUEST_KEY
        if len(fit_key(key_text)) not in (24, 32):
            return replies.BAD_REQUEST_KEY
        return key_text

    def seal(self, reply: dict[str, Any], api: Any, session: Session | None) -> bytes:
        """The reply body in this mode; plain when mode 3 has no key for it."""
        if self._mode == 1:
            return to_json(reply)
        plaintext = to_json(reply)
        if self._mode == 2:
            sealed = aes_encrypt(self._shared_key, self._iv, plaintext)
            # Upper case on purpose: clients must accept the signature in either case.
            return to_json({"a": sealed, "b": md5_hex(sealed + self._shared_key).upper()})
        if api in FRESH_KEY_APIS:
            reply_key = random_key_text()
            sealed = aes_encrypt(reply_key, self._iv, plaintext)
            return to_json({"a": sealed, "b": self._private_key.wrap_reply_key(reply_key)})
        if session is None:
            return plaintext
        return to_json({"a": aes_encrypt(session.key, self._iv, plaintext), "b": ""})
