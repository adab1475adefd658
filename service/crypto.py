"""The service side of the wire cryptography: key fitting, AES-CBC, MD5 signatures, RSA."""

from __future__ import annotations

import base64
import binascii
import hashlib
import secrets
import string
from pathlib import Path

from Crypto.Cipher import AES, PKCS1_v1_5
from Crypto.PublicKey import RSA
from Crypto.Util.Padding import pad, unpad

KEY_ALPHABET = string.ascii_lowercase + string.ascii_uppercase + string.digits
KEY_LENGTH = 24


class CryptoError(ValueError):
    """Raised for anything that cannot be opened: bad Base64, key, padding or RSA block."""


def fit_key(key_text: str) -> bytes:
    """The AES key bytes for a key text, the way the client fits it.

    Shorter than 24 characters: the UTF-8 bytes cut or zero-filled to 24 bytes.
    Otherwise the whole UTF-8 form (AES then accepts only 24 or 32 bytes).
    """
    raw = key_text.encode("utf-8", "surrogatepass")
    if len(key_text) >= KEY_LENGTH:
        return raw
    return raw[:KEY_LENGTH].ljust(KEY_LENGTH, b"\x00")


def random_key_text(length: int = KEY_LENGTH) -> str:
    return "".join(secrets.choice(KEY_ALPHABET) for _ in range(length))


def decode_base64(text: str) -> bytes:
    """Standard Base64, strictly: the client never sends line breaks or other bytes."""
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (UnicodeEncodeError, binascii.Error) as error:
        raise CryptoError("not standard Base64") from error


def aes_encrypt(key_text: str, iv: bytes, plaintext: bytes) -> str:
    """AES-CBC with PKCS#7 padding, as standard Base64 text."""
    cipher = _aes(key_text, iv)
    return base64.b64encode(cipher.encrypt(pad(plaintext, AES.block_size))).decode("ascii")


def aes_decrypt(key_text: str, iv: bytes, ciphertext_base64: str) -> bytes:
    ciphertext = decode_base64(ciphertext_base64)
    if not ciphertext or len(ciphertext) % AES.block_size:
        raise CryptoError("ciphertext is not a whole number of blocks")
    try:
        return unpad(_aes(key_text, iv).decrypt(ciphertext), AES.block_size)
    except ValueError as error:
        raise CryptoError("bad padding") from error


def _aes(key_text: str, iv: bytes):
    key = fit_key(key_text)
    if len(key) not in (24, 32):
        raise CryptoError(f"a fitted key of {len(key)} bytes is not an AES key")
    return AES.new(key, AES.MODE_CBC, iv)


def md5_hex(text: str) -> str:
    return hashlib.md5(text.encode("utf-8", "surrogatepass")).hexdigest()


class PrivateKey:
    """The service's RSA key: opens request keys and wraps reply keys."""

    def __init__(self, key: RSA.RsaKey) -> None:
        if not key.has_private():
            raise ValueError("the service needs an RSA private key")
        self._key = key
        self.size_bytes = key.size_in_bytes()
        # Chinese-remainder form of the private exponent, for the reply-key blocks.
        self._p, self._q, self._p_inverse_mod_q = int(key.p), int(key.q), int(key.u)
        self._d_mod_p1 = int(key.d) % (self._p - 1)
        self._d_mod_q1 = int(key.d) % (self._q - 1)

    @classmethod
    def load(cls, path: Path) -> PrivateKey:
        return cls(RSA.import_key(path.read_bytes()))

    def open_request_key(self, wrapped_base64: str) -> str:
        """The key text inside a PKCS#1 v1.5 block made with our public key."""
        block = decode_base64(wrapped_base64)
        if len(block) != self.size_bytes:
            raise CryptoError("RSA block of the wrong length")
        # A random sentinel keeps the failure path free of padding-oracle detail.
        sentinel = secrets.token_bytes(16)
        try:
            opened = PKCS1_v1_5.new(self._key).decrypt(block, sentinel)  # a cipher per thread
        except ValueError as error:  # a block not below the modulus is no ciphertext at all
            raise CryptoError("RSA block out of range") from error
        if opened is sentinel or not opened:
            raise CryptoError("RSA block does not open")
        try:
            return opened.decode("utf-8")
        except UnicodeDecodeError as error:
            raise CryptoError("request key is not UTF-8") from error

    def wrap_reply_key(self, key_text: str) -> str:
        """Base64 of a type-1 block over the key, raised to the private exponent.

        The client recovers the key with the public key alone.
        """
        payload = key_text.encode("utf-8")
        filler = self.size_bytes - 3 - len(payload)
        if filler < 8:
            raise ValueError("reply key too long for the RSA block")
        block = b"\x00\x01" + b"\xff" * filler + b"\x00" + payload
        signed = self._private_power(int.from_bytes(block, "big"))
        return base64.b64encode(signed.to_bytes(self.size_bytes, "big")).decode("ascii")

    def _private_power(self, value: int) -> int:
        """value ** d mod n by the Chinese remainder theorem: about three times faster than pow."""
        p, q = self._p, self._q
        at_p, at_q = pow(value, self._d_mod_p1, p), pow(value, self._d_mod_q1, q)
        return at_p + p * ((self._p_inverse_mod_q * (at_q - at_p)) % q)
