"""The numbers a public key may hold: every key import refuses a modulus or exponent that is
even or not above 1, and numbers OpenSSL will not encrypt with (a modulus over 3072 bits with
an exponent over 64 bits), in every encoding; real keys of 512 to 8192 bits, those at that
limit included, keep working."""

import base64
import math
import random
from typing import NamedTuple

import pytest
from Crypto.IO import PEM
from Crypto.PublicKey import RSA
from Crypto.Util.asn1 import DerBitString, DerNull, DerObjectId, DerSequence
from Crypto.Util.number import getPrime, isPrime

from conftest import SERVICE_PUBLIC_PEM, pkcs1_der, pkcs1_pem

SERVICE_N = RSA.import_key(SERVICE_PUBLIC_PEM).n
RSA_ENCRYPTION = "1.2.840.113549.1.1.1"
SECRET = "SECRETrequestKey12345678"


class Numbers(NamedTuple):
    n: int
    e: int


def spki(key):
    algorithm = DerSequence([DerObjectId(RSA_ENCRYPTION).encode(), DerNull().encode()])
    return DerSequence([algorithm.encode(), DerBitString(pkcs1_der(key)).encode()]).encode()


def spki_pem(key):
    return PEM.encode(spki(key), "PUBLIC KEY")


ENCODINGS = {
    "PKCS#1 DER": pkcs1_der,
    "PKCS#1 PEM": pkcs1_pem,
    "SPKI DER": spki,
    "SPKI PEM": spki_pem,
    "SPKI PEM bytes": lambda key: spki_pem(key).encode(),
}

NO_RSA_KEY = pytest.mark.parametrize(
    "numbers",
    [
        pytest.param(Numbers(SERVICE_N, 1), id="exponent 1"),
        pytest.param(Numbers(SERVICE_N, 2), id="exponent 2"),
        pytest.param(Numbers(SERVICE_N, 65536), id="even exponent"),
        pytest.param(Numbers(SERVICE_N, 0), id="exponent 0"),
        pytest.param(Numbers(SERVICE_N + 1, 65537), id="even modulus"),
        pytest.param(Numbers(1, 65537), id="modulus 1"),
        pytest.param(Numbers(0, 65537), id="modulus 0"),
        # Every wrap with these would fail ("bad e value").
        pytest.param(Numbers(2**3073 - 1, 2**101 - 1), id="3073-bit modulus, 101-bit exponent"),
        pytest.param(Numbers(2**4096 - 1, 2**65 - 1), id="4096-bit modulus, 65-bit exponent"),
    ],
)


@NO_RSA_KEY
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_pub_key_refuses_numbers_that_are_no_rsa_key(kt, numbers, encoding):
    para = kt.softPara()
    para.pubKey = kt.PUBLIC
    before = para.pubKey
    with pytest.raises(ValueError, match="RSA key format is not supported"):
        para.pubKey = ENCODINGS[encoding](numbers)
    assert para.pubKey is before


@NO_RSA_KEY
def test_decrypt_with_public_key_refuses_numbers_that_are_no_rsa_key(kt, numbers):
    with pytest.raises(ValueError, match="damaged public key"):
        kt.decrypt_with_public_key("AAAA", spki_pem(numbers))


def test_an_exponent_1_key_never_wraps_the_request_key(kt):
    # With e = 1 the wrap is the padded text itself: the secret would close the block.
    with pytest.raises(ValueError):
        kt.g_softPara.pubKey = spki_pem(Numbers(SERVICE_N, 1))
    with pytest.raises(AttributeError, match="not an RSA public key"):
        kt.rsa_util.encrypt(SECRET)


class MultiPrimeKey:
    """An RSA key of exactly `bits` bits from `count` primes (RFC 8017 allows more than two):
    16 primes of 512 bits make an 8192-bit key in a fraction of a second, where two primes
    of 4096 bits take a minute. The module sees only n and e."""

    def __init__(self, bits, count, e):
        self.e = e
        primes = []
        while len(primes) < count - 1:
            prime = getPrime(bits // count)
            if math.gcd(e, prime - 1) == 1 and prime not in primes:
                primes.append(prime)
        rest = math.prod(primes)
        # The last prime puts n in [2^(bits-1), 2^bits).
        low, high = -(-(1 << (bits - 1)) // rest), ((1 << bits) - 1) // rest
        last = random.randrange(low, (low + high) // 2) | 1
        while not (isPrime(last) and math.gcd(e, last - 1) == 1 and last not in primes):
            last += 2
        assert last <= high
        self.primes = primes + [last]
        self.n = rest * last
        assert self.n.bit_length() == bits
        self.size = bits // 8

    def private_power(self, value):
        """value^d mod n, by the Chinese remainder theorem over the primes."""
        result = 0
        for prime in self.primes:
            part = pow(value % prime, pow(self.e, -1, prime - 1), prime)
            others = self.n // prime
            result += part * others * pow(others, -1, prime)
        return result % self.n

    def open_wrap(self, wrapped):
        """The message of a PKCS#1 v1.5 type-2 block."""
        block = self.private_power(int.from_bytes(base64.b64decode(wrapped), "big"))
        block = block.to_bytes(self.size, "big")
        assert block[:2] == b"\x00\x02"
        end = block.index(0, 2)
        assert end >= 10
        return block[end + 1:]

    def service_block(self, payload):
        """What the service sends: a type-1 block made with the private key."""
        block = b"\x00\x01" + b"\xff" * (self.size - 3 - len(payload)) + b"\x00" + payload
        opened = self.private_power(int.from_bytes(block, "big"))
        return base64.b64encode(opened.to_bytes(self.size, "big")).decode()


@pytest.fixture(scope="module",
                params=[(512, 2, 3), (512, 2, 65537), (8192, 16, 65537),
                        (3072, 6, 2**100 + 277), (4096, 8, 2**63 + 29)],
                ids=["512-bit e=3", "512-bit", "8192-bit", "3072-bit, 101-bit e", "4096-bit, 64-bit e"])
def real_key(request):
    return MultiPrimeKey(*request.param)


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_real_keys_of_every_size_keep_working(kt, real_key, encoding):
    kt.g_softPara.pubKey = ENCODINGS[encoding](real_key)
    key = kt.g_softPara.pubKey
    assert (key.n, key.e, key.size_in_bits()) == (real_key.n, real_key.e, real_key.size * 8)
    assert real_key.open_wrap(kt.rsa_util.encrypt(SECRET)) == SECRET.encode()
    reply_key = "AbCdEfGhIjKlMnOpQrStUvWx"
    pem = spki_pem(real_key)
    assert kt.decrypt_with_public_key(real_key.service_block(reply_key.encode()), pem) == reply_key
