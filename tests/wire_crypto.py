"""The wire cryptography redone with pycryptodome and hashlib for the tests: the service's
side of the sealed modes (a stub seals replies and opens requests), and the AES and MD5 steps
a test client shares with it.

Written from the wire contract apart from both the module and the stand-in service's own
service/crypto.py, so that agreement with either means the two sides really meet.
"""

from __future__ import annotations

import base64
import hashlib
from typing import Any

from Crypto.Cipher import AES, PKCS1_v1_5
from Crypto.Util.Padding import pad, unpad

# The fixed AES IV both sides use.
WIRE_IV = b"KeltraIV-2026-01"


def fit_key(text: str) -> bytes:
    """A key text as AES key bytes, the client's way: shorter than 24 characters, its UTF-8
    form cut or zero-filled to 24 bytes; otherwise the whole UTF-8 form."""
    raw = text.encode("utf-8")
    return raw if len(text) >= 24 else raw[:24].ljust(24, b"\x00")


def seal(key: str, plaintext: bytes, iv: bytes = WIRE_IV) -> str:
    """AES-CBC under the fitted key and the IV, PKCS#7, Base64."""
    cipher = AES.new(fit_key(key), AES.MODE_CBC, iv)
    return base64.b64encode(cipher.encrypt(pad(plaintext, 16))).decode("ascii")


def unseal(key: str, sealed: str, iv: bytes = WIRE_IV) -> bytes:
    cipher = AES.new(fit_key(key), AES.MODE_CBC, iv)
    return unpad(cipher.decrypt(base64.b64decode(sealed, validate=True)), 16)


def md5_hex(text: str) -> str:
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def open_request_key(private_key: Any, wrapped: str) -> str:
    """The request key inside a mode-3 body's "b" (PKCS#1 v1.5 under the public key)."""
    sentinel = object()  # what a block that does not open gives, told apart from any bytes
    opened = PKCS1_v1_5.new(private_key).decrypt(base64.b64decode(wrapped), sentinel)
    if opened is sentinel:
        raise ValueError("the request key does not open with the private key")
    return opened.decode("utf-8")


def wrap_reply_key(private_key: Any, key: str) -> str:
    """A type-1 block over the key, raised to the private exponent: the client opens it with
    the public key."""
    size = private_key.size_in_bytes()
    payload = key.encode("utf-8")
    block = b"\x00\x01" + b"\xff" * (size - 3 - len(payload)) + b"\x00" + payload
    signed = pow(int.from_bytes(block, "big"), private_key.d, private_key.n)
    return base64.b64encode(signed.to_bytes(size, "big")).decode("ascii")
