"""The crypto helpers against independent oracles: pycryptodome, hashlib and the
host's base64 module."""

import base64
import hashlib
import random

import pytest
from Crypto.Cipher import AES, PKCS1_v1_5
from Crypto.PublicKey import RSA
from Crypto.Util.Padding import pad

from conftest import ZERO_MODULUS_PEM, pkcs1_pem

IV = b"KeltraIV-2026-01"


def oracle_fit(key_text, length=24):
    raw = key_text.encode("utf-8")
    if len(key_text) < 24:
        raw = raw[:length]
        return raw + b"\x00" * (length - len(raw))
    return raw


def oracle_encrypt(key_text, data, iv=IV):
    cipher = AES.new(oracle_fit(key_text), AES.MODE_CBC, iv)
    return base64.b64encode(cipher.encrypt(pad(data.encode("utf-8"), 16))).decode()


@pytest.mark.parametrize(
    ("key_text", "length", "expected"),
    [
        ("", 24, b"\x00" * 24),
        ("a" * 15, 24, b"a" * 15 + b"\x00" * 9),
        ("a" * 23, 24, b"a" * 23 + b"\x00"),
        ("b" * 24, 24, b"b" * 24),
        ("密" * 10, 24, ("密" * 10).encode()[:24]),
        ("c" * 32, 24, b"c" * 32),
        ("d" * 25, 24, b"d" * 25),
        ("abc", 16, b"abc" + b"\x00" * 13),
        ("e" * 20, 16, b"e" * 16),
        ("f" * 26, 16, b"f" * 26),
        ("abcdef", -2, b"abcd"),
        ("abc", 0, b""),
        ("ab", True, b"a"),
    ],
)
def test_adjust_key_iv(kt, key_text, length, expected):
    assert kt.aes_util.adjust_key_iv(key_text, length) == expected
    assert expected == oracle_fit(key_text, length) or length < 0


def test_trailing_nul_characters_give_the_same_key(kt):
    fit = kt.aes_util.adjust_key_iv
    assert fit("key") == fit("key\x00") == fit("key\x00\x00\x00")


def test_constructor_fits_its_key_and_keeps_its_iv(kt):
    default = kt.AESUtil()
    assert default.Key == oracle_fit("KeltraDefault15") and default.IV == IV
    custom = kt.AESUtil("short", b"0123456789abcdef")
    assert list(vars(custom)) == ["Key", "IV"]
    assert custom.Key == oracle_fit("short") and custom.IV == b"0123456789abcdef"
    with pytest.raises(TypeError):
        kt.AESUtil(5)
    kt.AESUtil("k", iv="not checked until used")


@pytest.mark.parametrize("data", ["", "x", "a" * 15, "a" * 16, "b" * 17, "中文 text ✓", "\U0001f600" * 40])
@pytest.mark.parametrize("key_text", ["", "short key", "k" * 24, "密钥", "w" * 32])
def test_aes_matches_the_oracle_and_round_trips(kt, key_text, data):
    sealed = kt.aes_util.aes_cbc_encrypt(key_text, data)
    assert sealed == oracle_encrypt(key_text, data)
    assert kt.aes_util.aes_cbc_decrypt(key_text, sealed) == data
    assert kt.aes_util.aes_cbc_decrypt(key_text, sealed.encode()) == data


def test_aes_ciphertext_sizes(kt):
    assert len(kt.aes_util.aes_cbc_encrypt("k", "")) == 24
    assert kt.aes_util.aes_cbc_encrypt("k", "").endswith("==")
    assert len(kt.aes_util.aes_cbc_encrypt("k", "a" * 16)) == 44


def test_aes_uses_the_current_iv(kt):
    util = kt.AESUtil()
    util.IV = b"\x01" * 16
    assert util.aes_cbc_encrypt("k", "data") == oracle_encrypt("k", "data", b"\x01" * 16)


def test_decryption_input_is_read_leniently(kt):
    sealed = kt.aes_util.aes_cbc_encrypt("k", "some plaintext that spans blocks")
    noisy = "\n".join(sealed[i:i + 5] for i in range(0, len(sealed), 5))
    noisy_bytes = b" \x80".join(noisy.encode()[i:i + 3] for i in range(0, len(noisy), 3))
    assert kt.aes_util.aes_cbc_decrypt("k", noisy) == "some plaintext that spans blocks"
    assert kt.aes_util.aes_cbc_decrypt("k", noisy_bytes + b"\x00\n") == (
        "some plaintext that spans blocks")
    # A pad that completes the last group ends the input: what follows is ignored.
    short = kt.aes_util.aes_cbc_encrypt("k", "abc")
    assert short.endswith("==")
    assert kt.aes_util.aes_cbc_decrypt("k", short + "QUJD trailing") == "abc"


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda u: u.adjust_key_iv(5), TypeError),
        (lambda u: u.adjust_key_iv(b"bytes key"), AttributeError),
        (lambda u: u.adjust_key_iv("k", "24"), TypeError),
        (lambda u: u.aes_cbc_encrypt(None, "x"), TypeError),
        (lambda u: u.aes_cbc_encrypt(b"k", "x"), AttributeError),
        (lambda u: u.aes_cbc_encrypt("k", b"x"), AttributeError),
        (lambda u: u.aes_cbc_encrypt("k" * 25, "x"), ValueError),
        (lambda u: u.aes_cbc_decrypt("k" * 31, "AAAA"), ValueError),
        (lambda u: u.aes_cbc_decrypt("k", "ÄÖ"), ValueError),
        (lambda u: u.aes_cbc_decrypt("k", "QUJD="), ValueError),
        (lambda u: u.aes_cbc_decrypt("k", ""), ValueError),
        (lambda u: u.aes_cbc_decrypt("k", base64.b64encode(b"x" * 15)), ValueError),
        (lambda u: u.aes_cbc_decrypt("other", u.aes_cbc_encrypt("k", "secret text")), ValueError),
        (lambda u: u.aes_cbc_decrypt("k", 42), TypeError),
    ],
)
def test_aes_errors(kt, call, error):
    with pytest.raises(error):
        call(kt.aes_util)


def test_aes_error_order(kt):
    util = kt.AESUtil()
    util.IV = "text IV"
    # A key that cannot be fitted fails before the Base64, the Base64 before the IV.
    with pytest.raises(AttributeError):
        util.aes_cbc_decrypt(b"k", "Q")
    with pytest.raises(ValueError, match="base64|[Pp]adding"):
        util.aes_cbc_decrypt("k", "Q")
    with pytest.raises(TypeError):
        util.aes_cbc_decrypt("k", "AAAA")
    # A key of a length AES refuses fails before the IV.
    with pytest.raises(ValueError, match="key length"):
        util.aes_cbc_encrypt("k" * 25, "x")
    for bad_iv in [b"short", None, 7]:
        util.IV = bad_iv
        with pytest.raises(ValueError):
            util.aes_cbc_encrypt("k", "x")


def test_unpadded_plaintext_must_be_utf8(kt):
    cipher = AES.new(oracle_fit("k"), AES.MODE_CBC, IV)
    sealed = base64.b64encode(cipher.encrypt(pad(b"\xff\xfe", 16)))
    with pytest.raises(UnicodeDecodeError):
        kt.aes_util.aes_cbc_decrypt("k", sealed)


MD5_RFC_1321 = ["", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "1234567890" * 8]


@pytest.mark.parametrize("text", [*MD5_RFC_1321, "密码 ✓", "x" * 100000])
def test_md5_matches_hashlib(kt, text):
    assert kt.md5_encrypt(text) == hashlib.md5(text.encode("utf-8")).hexdigest()


@pytest.mark.parametrize("bad", [b"bytes", 1, None])
def test_md5_refuses_non_text(kt, bad):
    with pytest.raises(AttributeError):
        kt.md5_encrypt(bad)


def configured(kt):
    kt.g_softPara.pubKey = kt.PUBLIC
    return kt


def test_rsa_encrypt_opens_with_the_private_key(kt, private_key):
    configured(kt)
    opener = PKCS1_v1_5.new(private_key)
    first, second = kt.rsa_util.encrypt("a" * 24), kt.rsa_util.encrypt("a" * 24)
    assert first != second
    for wrapped in (first, second):
        assert len(wrapped) == 172 and wrapped.endswith("=") and not wrapped.endswith("==")
        assert opener.decrypt(base64.b64decode(wrapped), None) == b"a" * 24
    assert opener.decrypt(base64.b64decode(kt.rsa_util.encrypt("密" * 39)), None) == (
        "密" * 39).encode()


def test_rsa_encrypt_limits_and_errors(kt):
    with pytest.raises(AttributeError):
        kt.rsa_util.encrypt("no key yet")
    configured(kt)
    kt.rsa_util.encrypt("x" * 117)
    with pytest.raises(ValueError):
        kt.rsa_util.encrypt("x" * 118)
    with pytest.raises(AttributeError):
        kt.rsa_util.encrypt(b"bytes")


def test_rsa_util_ignores_its_key_size_and_reads_the_key_at_call_time(kt, private_key):
    configured(kt)
    for util in (kt.RSAUtil(), kt.RSAUtil(2048), kt.RSAUtil(key_size="text")):
        assert PKCS1_v1_5.new(private_key).decrypt(base64.b64decode(util.encrypt("k")), None) == b"k"
    other = RSA.generate(1024)
    kt.g_softPara = kt.softPara()
    kt.g_softPara.pubKey = other.public_key().export_key()
    assert PKCS1_v1_5.new(other).decrypt(base64.b64decode(kt.rsa_util.encrypt("k")), None) == b"k"


def private_block(private_key, payload, block_type=1):
    """What the service sends: a PKCS#1 v1.5 type-1 block made with its private key."""
    k = private_key.size_in_bytes()
    block = b"\x00" + bytes([block_type]) + b"\xff" * (k - 3 - len(payload)) + b"\x00" + payload
    opened = pow(int.from_bytes(block, "big"), private_key.d, private_key.n)
    return base64.b64encode(opened.to_bytes(k, "big")).decode()


@pytest.mark.parametrize(
    ("payload", "expected"),
    [
        (b"AbCdEfGhIjKlMnOpQrStUvWx", "AbCdEfGhIjKlMnOpQrStUvWx"),
        (b"QUJD", "QUJD"),
        (b"QUI=", "QUI="),
        (b"Ab-Cd_Ef-Gh", "AbCdEfGh"),  # characters outside the alphabet are dropped
        (b"", ""),
    ],
)
def test_decrypt_with_public_key_opens_service_blocks(kt, private_key, payload, expected):
    opened = kt.decrypt_with_public_key(private_block(private_key, payload), kt.PUBLIC)
    assert opened == expected
    assert opened == base64.b64encode(base64.b64decode(payload)).decode()


def test_decrypt_with_public_key_reads_its_inputs_leniently(kt, private_key):
    wrapped = private_block(private_key, b"K" * 24)
    with_breaks = "\r\n".join(wrapped[i:i + 64] for i in range(0, len(wrapped), 64))
    pem = "notes before\n" + kt.PUBLIC + "\ntrailing text"
    assert kt.decrypt_with_public_key(with_breaks.encode(), pem.encode()) == "K" * 24


@pytest.mark.parametrize(
    ("ciphertext", "pem", "error"),
    [
        ("ÄÄ", None, ValueError),
        ("QUJDR", None, ValueError),
        ("AAAA", "no key here", ValueError),
        ("AAAA", "RSA_PUBLIC", ValueError),
        ("AAAA", "-----BEGIN PUBLIC KEY-----\nMIGfMA0G\n", ValueError),
        ("AAAA", "ключ", ValueError),
        ("AAAA", ZERO_MODULUS_PEM, ValueError),
        ("AAAA", 5, TypeError),
    ],
)
def test_decrypt_with_public_key_errors(kt, private_key, ciphertext, pem, error):
    if pem is None:
        pem = kt.PUBLIC
    elif pem == "RSA_PUBLIC":
        pem = pkcs1_pem(private_key)
    with pytest.raises(error):
        kt.decrypt_with_public_key(ciphertext, pem)


def test_decrypt_with_public_key_refuses_other_algorithms(kt):
    from Crypto.PublicKey import ECC

    ec_pem = ECC.generate(curve="P-256").public_key().export_key(format="PEM")
    with pytest.raises(TypeError):
        kt.decrypt_with_public_key("AAAA", ec_pem)


def test_a_block_of_another_key_pair_never_opens(kt):
    # A fixed pair, so the count of refusals below is the same on every run.
    other = RSA.generate(1024, randfunc=random.Random(20261225).randbytes)
    failures = 0
    for index in range(12):
        payload = ("%02dKeyOfTheOtherPairXYZW" % index).encode()
        try:
            opened = kt.decrypt_with_public_key(private_block(other, payload), kt.PUBLIC)
        except ValueError:
            failures += 1
        else:
            assert opened != payload.decode()
    # Random bytes leave an incomplete Base64 group three times in four.
    assert failures >= 3


# The documented exception types of each helper; anything else is a fault.
HELPER_ERRORS = (TypeError, ValueError, AttributeError, OverflowError, MemoryError)


def random_value(rng):
    kind = rng.randrange(9)
    if kind == 0:
        return rng.randbytes(rng.randrange(0, 300))
    if kind == 1:
        return "".join(chr(rng.randrange(0x20, 0x3000)) for _ in range(rng.randrange(0, 60)))
    if kind == 2:
        return base64.b64encode(rng.randbytes(rng.randrange(0, 200))).decode()
    if kind == 3:
        return rng.choice([None, 0, -1, 2**70, 3.5, [], {}, object(), True, b"", ""])
    if kind == 4:
        return "A" * rng.choice([0, 1, 23, 24, 25, 32, 33, 10**5])
    if kind == 5:
        return "".join(rng.choice("ABCD=\n \x00") for _ in range(rng.randrange(0, 40)))
    if kind == 6:
        return rng.randrange(-40, 40)
    if kind == 7:
        return "\ud800" + "x" * rng.randrange(5)
    return bytearray(rng.randbytes(16))


def test_helpers_survive_random_input(kt, private_key):
    rng = random.Random(20261223)
    configured(kt)
    pem = kt.PUBLIC
    calls = [
        (lambda a, b: kt.aes_util.adjust_key_iv(a, b if isinstance(b, int) and abs(b) < 4096 else a), bytes),
        (lambda a, b: kt.aes_util.aes_cbc_encrypt(a, b), str),
        (lambda a, b: kt.aes_util.aes_cbc_decrypt(a, b), str),
        (lambda a, b: kt.rsa_util.encrypt(a), str),
        (lambda a, b: kt.decrypt_with_public_key(a, pem), str),
        (lambda a, b: kt.decrypt_with_public_key(a, b), str),
        (lambda a, b: kt.md5_encrypt(a), str),
    ]
    outcomes = {"value": 0, "error": 0}
    for _ in range(4000):
        call, result_type = rng.choice(calls)
        try:
            result = call(random_value(rng), random_value(rng))
        except HELPER_ERRORS:
            outcomes["error"] += 1
        else:
            assert type(result) is result_type
            outcomes["value"] += 1
    assert outcomes["value"] > 100 and outcomes["error"] > 100
