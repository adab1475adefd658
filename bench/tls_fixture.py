"""The TLS fixtures of the benchmark's own tests: import them into a test module.

(A conftest.py here would take the module name that tests/ imports its helpers by.)
"""

from __future__ import annotations

import shutil

import pytest

from service import load_settings, start_service
from service.tls_material import make_tls_material


@pytest.fixture(scope="module")
def tls_material(tmp_path_factory):
    """A test CA, a server certificate for 127.0.0.1 it signed, and the two bundles."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command line tool is needed to make TLS material")
    return make_tls_material(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def tls_service(tls_material):
    """A mode-1 stand-in service over HTTPS with the server certificate of `tls_material`."""
    certificate, key = tls_material.server_pair
    service = start_service(load_settings(mode=1, port=0, tls_cert=str(certificate),
                                          tls_key=str(key)))
    yield service
    service.stop()
