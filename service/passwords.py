"""Salted password hashes (scrypt); the clear text is never stored."""

from __future__ import annotations

import hashlib
import hmac
import secrets

SALT_BYTES = 16
HASH_BYTES = 32
SCRYPT_COST = {"n": 2**14, "r": 8, "p": 1}


def _password_bytes(password: str) -> bytes:
    # JSON can carry lone surrogates; hash them rather than fail on them.
    return password.encode("utf-8", "surrogatepass")


def hash_password(password: str, salt: bytes) -> bytes:
    return hashlib.scrypt(_password_bytes(password), salt=salt, dklen=HASH_BYTES, **SCRYPT_COST)


def new_password_record(password: str) -> tuple[bytes, bytes]:
    """A fresh (salt, hash) pair for storing."""
    salt = secrets.token_bytes(SALT_BYTES)
    return salt, hash_password(password, salt)


def password_matches(password: str, salt: bytes, expected_hash: bytes) -> bool:
    return hmac.compare_digest(hash_password(password, salt), expected_hash)


def burn_password_check(password: str) -> None:
    """Spend the same work as a real check, so an unknown user is not told apart by timing."""
    hash_password(password, b"\x00" * SALT_BYTES)
