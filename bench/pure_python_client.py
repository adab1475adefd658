"""The heartbeat contract of Keltra in plain Python: the reference the benchmark holds it to.

Written from the wire format alone (requests, pycryptodome, json, hashlib, secrets), and
doing per call what the module does: build the request, seal it in the chosen mode, POST
it, check the status and the nonce echo, open the reply. By default each POST is a
`requests.post` on a new connection; with keep_alive=True one `requests.Session` keeps
its connection between calls. Over HTTPS it verifies against `verify`: True (the default)
takes REQUESTS_CA_BUNDLE or certifi's bundle, as requests does, or a CA bundle path.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import secrets
import string
import time

import requests
from Crypto.Cipher import AES, PKCS1_v1_5
from Crypto.PublicKey import RSA
from Crypto.Util.Padding import pad, unpad

IV = b"KeltraIV-2026-01"
KEY_ALPHABET = string.ascii_letters + string.digits
REQUEST_KEY_LENGTH = 24
NONCE_LOW, NONCE_HIGH = 10000, 99999
# The GetToken reply carries its own key, made with the service's private key.
OWN_KEY_APIS = ("GetToken", "UserLogin")
DEFAULT_HEADERS = {
    "Accept": "application/json, text/plain, */*",
    "Accept-Language": "zh-CN,zh;q=0.9",
    "Cache-Control": "no-cache",
    "Content-Type": "application/json",
    "Pragma": "no-cache",
    "Token": "",
    "User-Agent": "Mozilla/5.0 (Windows NT 10.0; WOW64)",
}


class ReplyError(ValueError):
    """A reply that cannot be opened: bad signature, key block or padding."""


def fit_key(key_text: str) -> bytes:
    """AES key bytes: under 24 characters cut or zero-filled to 24 bytes, else the whole UTF-8."""
    raw = key_text.encode("utf-8")
    if len(key_text) >= REQUEST_KEY_LENGTH:
        return raw
    return raw[:REQUEST_KEY_LENGTH].ljust(REQUEST_KEY_LENGTH, b"\x00")


def aes_seal(key_text: str, plaintext: str) -> str:
    cipher = AES.new(fit_key(key_text), AES.MODE_CBC, IV)
    return base64.b64encode(cipher.encrypt(pad(plaintext.encode("utf-8"), AES.block_size))).decode()


def aes_open(key_text: str, sealed: str) -> str:
    cipher = AES.new(fit_key(key_text), AES.MODE_CBC, IV)
    try:
        return unpad(cipher.decrypt(base64.b64decode(sealed)), AES.block_size).decode("utf-8")
    except ValueError as error:
        raise ReplyError("reply does not decrypt") from error


def md5_hex(text: str) -> str:
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def random_key_text() -> str:
    return "".join(secrets.choice(KEY_ALPHABET) for _ in range(REQUEST_KEY_LENGTH))


def open_with_public_key(public_key: RSA.RsaKey, wrapped: str) -> str:
    """The key text of a type-1 block raised to the private exponent: undone with e alone."""
    size = public_key.size_in_bytes()
    signed = base64.b64decode(wrapped)
    if len(signed) != size:
        raise ReplyError("reply key block of the wrong length")
    block = pow(int.from_bytes(signed, "big"), public_key.e, public_key.n).to_bytes(size, "big")
    separator = block.find(b"\x00", 2)
    if block[:2] != b"\x00\x01" or separator < 10 or block[2:separator].strip(b"\xff"):
        raise ReplyError("reply key block is not type 1")
    return block[separator + 1:].decode("utf-8")


class Client:
    """One configured client: the URL, the mode, the keys and the session of GetToken."""

    def __init__(self, keep_alive: bool = False, verify: bool | str = True) -> None:
        self.verify = verify
        self._session = requests.Session() if keep_alive else None
        self.url = ""
        self.mode = 1
        self.shared_key = ""
        self.session_key = ""
        self.headers = dict(DEFAULT_HEADERS)
        self._public_key: RSA.RsaKey | None = None
        self._key_wrapper = None

    @property
    def token(self) -> str:
        return self.headers["Token"]

    def close(self) -> None:
        """Closes the kept connection, if any."""
        if self._session is not None:
            self._session.close()

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def init(self, url: str, mode: int, public_pem: str | None = None,
             shared_key: str | None = None) -> tuple[bool, str]:
        """Configure, then GetToken: the session token and the session's reply key."""
        if mode not in (1, 2, 3):
            raise ValueError(f"unknown crypto mode {mode!r}")
        self.url, self.mode = url, mode
        self.shared_key = shared_key or ""
        self.headers = dict(DEFAULT_HEADERS)
        if mode == 3:
            if not public_pem:
                raise ValueError("mode 3 needs the service's public key")
            self._public_key = RSA.import_key(public_pem)
            self._key_wrapper = PKCS1_v1_5.new(self._public_key)
        ok, reply = self.post({"Api": "GetToken"})
        if not ok:
            return False, reply if isinstance(reply, str) else reply.get("Msg", "")
        self.headers["Token"] = reply["Data"]["Token"]
        self.session_key = reply["Data"]["CryptoKeyAes"]
        return True, "ok"

    def heart_beat(self) -> tuple[bool, object]:
        """(True, Data.Status) on a confirmed reply, else (False, the reason)."""
        ok, reply = self.post({"Api": "HeartBeat"})
        if ok:
            return True, reply["Data"]["Status"]
        return False, reply if isinstance(reply, str) else reply.get("Msg", "")

    def request_object(self, members: dict) -> dict:
        request = {"Time": int(time.time()),
                   "Status": NONCE_LOW + secrets.randbelow(NONCE_HIGH - NONCE_LOW + 1)}
        request.update(members)
        return request

    def seal(self, request: dict) -> tuple[dict, str]:
        """The body to send and the key this call sealed it with ("" in mode 1)."""
        if self.mode == 1:
            return request, ""
        if self.mode == 2:
            sealed = aes_seal(self.shared_key, json.dumps(request))
            return {"a": sealed, "b": md5_hex(sealed + self.shared_key)}, self.shared_key
        request_key = random_key_text()
        sealed = aes_seal(request_key, json.dumps(request))
        wrapped = base64.b64encode(self._key_wrapper.encrypt(request_key.encode("ascii"))).decode()
        return {"a": sealed, "b": wrapped}, request_key

    def post(self, members: dict) -> tuple[bool, object]:
        """One exchange: (echo confirmed, the opened reply object or a failure text)."""
        request = self.request_object(members)
        body, _ = self.seal(request)
        send = self._session.post if self._session is not None else requests.post
        response = send(self.url, headers=self.headers, json=body, verify=self.verify)
        if response.status_code != 200:
            return False, f"request failed, status {response.status_code}"
        reply = response.json()
        if "Status" in reply:  # plain: a mode-1 reply or a refusal
            return reply["Status"] == request["Status"], reply
        if self.mode == 1:
            return False, reply
        opened = self.open_reply(reply, request["Api"])
        return opened["Status"] == request["Status"], opened

    def open_reply(self, reply: dict, api: str) -> dict:
        if self.mode == 2:
            expected = md5_hex(reply["a"] + self.shared_key)
            if not hmac.compare_digest(expected.upper(), str(reply["b"]).upper()):
                raise ReplyError("reply signature does not match")
            return json.loads(aes_open(self.shared_key, reply["a"]))
        if api in OWN_KEY_APIS:
            reply_key = open_with_public_key(self._public_key, reply["b"])
        else:
            reply_key = self.session_key
        return json.loads(aes_open(reply_key, reply["a"]))


# Module-level use, the way a host uses Keltra: one client per process.
_client = Client()
init = _client.init
heart_beat = _client.heart_beat
