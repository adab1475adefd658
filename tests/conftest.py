"""Shared fixtures: a fresh Keltra module per test, and the development key pair."""

import importlib.util
import pathlib

import pytest
from Crypto.PublicKey import RSA

ROOT = pathlib.Path(__file__).resolve().parent.parent
PRIVATE_KEY_PATH = ROOT / "service" / "keys" / "dev_private.pem"
SERVICE_PUBLIC_PEM = (ROOT / "service" / "keys" / "dev_public.pem").read_text(encoding="ascii")

# An RSA key whose modulus is 0: it parses, but no operation is defined for it.
ZERO_MODULUS_PEM = (
    "-----BEGIN PUBLIC KEY-----\nMBwwDQYJKoZIhvcNAQEBBQADCwAwCAIBAAIDAQAB\n-----END PUBLIC KEY-----"
)


def new_module(name=None):
    """A new, independent instance of the extension module (multi-phase start-up).

    With `name`, the module's __name__ is set before its execution step runs,
    which is how a launcher runs it as the main program.
    """
    spec = importlib.util.find_spec("Keltra")
    module = importlib.util.module_from_spec(spec)
    if name is not None:
        module.__name__ = name
    spec.loader.exec_module(module)
    return module


def pkcs1_der(key):
    """The bare PKCS#1 RSAPublicKey form of a key."""
    from Crypto.Util.asn1 import DerSequence

    return DerSequence([key.n, key.e]).encode()


def pkcs1_pem(key):
    from Crypto.IO import PEM

    return PEM.encode(pkcs1_der(key), "RSA PUBLIC KEY")


def config_for(running):
    """The 初始化 argument that reaches a running stand-in service in its own mode."""
    config = {"AppWeb": running.url, "CryptoType": running.settings.mode}
    if running.settings.mode == 2:
        config["CryptoKeyAes"] = running.settings.shared_key
    if running.settings.mode == 3:
        config["CryptoKeyPublic"] = SERVICE_PUBLIC_PEM
    return config


@pytest.fixture
def kt():
    """A freshly started module: its globals are this test's alone."""
    return new_module()


@pytest.fixture(scope="session")
def private_key():
    return RSA.import_key(PRIVATE_KEY_PATH.read_bytes())
