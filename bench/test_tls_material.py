"""The benchmark's TLS material: the CA really is what makes the server certificate trusted.

Run: .venv/bin/python -m pytest bench
"""

from __future__ import annotations

import http.client
import ssl

import pytest

from service import load_settings, start_service
from service.tls_material import system_roots
from tls_fixture import tls_material  # noqa: F401 (a fixture)

MARKER = b"-----BEGIN CERTIFICATE-----"


@pytest.fixture(scope="module")
def tls_service(tls_material):
    certificate, key = tls_material.server_pair
    with start_service(load_settings(mode=1, port=0, tls_cert=str(certificate),
                                     tls_key=str(key))) as service:
        yield service


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
@pytest.mark.parametrize(("bundle", "trusted"), [
    ("ca_bundle", True),
    ("system_bundle", True),
    (None, False),  # the system's roots alone
])
def test_server_certificate_verifies_through_the_bundles_alone(tls_service, tls_material,
                                                                bundle, trusted, host):
    cafile = None if bundle is None else str(getattr(tls_material, bundle))
    context = ssl.create_default_context(cafile=cafile)
    if cafile is None:
        context.load_verify_locations(cafile=str(system_roots()))
    connection = http.client.HTTPSConnection(host, tls_service.port, timeout=10,
                                             context=context)
    try:
        if not trusted:
            with pytest.raises(ssl.SSLCertVerificationError):
                connection.connect()
            return
        connection.request("POST", "/Api?AppId=10003", body=b'{"Api": "GetToken", "Status": 1}')
        assert connection.getresponse().status == 200
        assert connection.sock.getpeercert()["subjectAltName"] == (
            ("DNS", "localhost"), ("IP Address", "127.0.0.1"))
    finally:
        connection.close()


def test_system_bundle_is_the_system_roots_with_the_ca_appended(tls_material):
    roots = system_roots().read_bytes()
    bundle = tls_material.system_bundle.read_bytes()
    assert bundle.count(MARKER) == roots.count(MARKER) + 1
    assert bundle.startswith(roots)
    assert bundle.rstrip().endswith(tls_material.ca_certificate.read_bytes().rstrip())
    assert tls_material.ca_bundle.read_bytes() == tls_material.ca_certificate.read_bytes()
