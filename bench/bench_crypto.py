"""CPU per call of the crypto helpers against pycryptodome and hashlib from Python.

Run: .venv/bin/python bench/bench_crypto.py
"""

import base64
import hashlib
import pathlib
import secrets
import string
import sys

from Crypto.Cipher import AES, PKCS1_v1_5
from Crypto.PublicKey import RSA
from Crypto.Util.Padding import pad, unpad

import Keltra

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from measure import cpu_per_call, report  # noqa: E402

IV = b"KeltraIV-2026-01"
TEXT = ("载荷 payload " * 20)[:200]
KEY_TEXT = "AbCdEfGhIjKlMnOpQrStUvWx"


def fit(key_text):
    raw = key_text.encode("utf-8")
    return (raw[:24] + b"\x00" * 24)[:24] if len(key_text) < 24 else raw


def python_aes_pair():
    key = fit(KEY_TEXT)
    sealed = base64.b64encode(AES.new(key, AES.MODE_CBC, IV).encrypt(pad(TEXT.encode(), 16))).decode()
    return unpad(AES.new(key, AES.MODE_CBC, IV).decrypt(base64.b64decode(sealed)), 16).decode()


PUBLIC_KEY = RSA.import_key(Keltra.PUBLIC)


def python_rsa_wrap():
    return base64.b64encode(PKCS1_v1_5.new(PUBLIC_KEY).encrypt(KEY_TEXT.encode())).decode()


ALPHANUMERIC = string.ascii_letters + string.digits


def python_request_key():
    return "".join(secrets.choice(ALPHANUMERIC) for _ in range(24))


def python_md5():
    return hashlib.md5(TEXT.encode("utf-8")).hexdigest()


def main():
    Keltra.g_softPara.pubKey = Keltra.PUBLIC
    aes = Keltra.aes_util

    def keltra_aes_pair():
        return aes.aes_cbc_decrypt(KEY_TEXT, aes.aes_cbc_encrypt(KEY_TEXT, TEXT))

    assert keltra_aes_pair() == python_aes_pair() == TEXT
    rsa_wrap = Keltra.rsa_util.encrypt
    md5 = Keltra.md5_encrypt
    assert md5(TEXT) == python_md5()
    para = Keltra.softPara()
    para.cryptoType = 3
    assert len(para.key) == len(python_request_key()) == 24

    rows = {
        "AES pair, pycryptodome": cpu_per_call(python_aes_pair, 20000),
        "AES pair, Keltra": cpu_per_call(keltra_aes_pair, 20000),
        "RSA wrap, pycryptodome": cpu_per_call(python_rsa_wrap, 3000),
        "RSA wrap, Keltra": cpu_per_call(lambda: rsa_wrap(KEY_TEXT), 3000),
        "Request key, secrets.choice": cpu_per_call(python_request_key, 20000),
        "Request key, Keltra (softPara.key, mode 3)": cpu_per_call(lambda: para.key, 100000),
        "MD5 hex, hashlib": cpu_per_call(python_md5, 100000),
        "MD5 hex, Keltra": cpu_per_call(lambda: md5(TEXT), 100000),
    }
    failed = report(
        "crypto helpers: CPU per call",
        rows,
        [
            ("AES pair: Keltra / pycryptodome", rows["AES pair, Keltra"] / rows["AES pair, pycryptodome"], 0.1),
            ("RSA wrap: Keltra / pycryptodome", rows["RSA wrap, Keltra"] / rows["RSA wrap, pycryptodome"], 0.1),
            ("MD5: Keltra / hashlib", rows["MD5 hex, Keltra"] / rows["MD5 hex, hashlib"], 1.0),
        ],
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
