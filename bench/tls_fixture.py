"""The TLS material fixture of the benchmark's own tests: import it into a test module.

(A conftest.py here would take the module name that tests/ imports its helpers by.)
"""

from __future__ import annotations

import shutil

import pytest

from service.tls_material import make_tls_material


@pytest.fixture(scope="module")
def tls_material(tmp_path_factory):
    """A test CA, a server certificate for 127.0.0.1 it signed, and the two bundles."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command line tool is needed to make TLS material")
    return make_tls_material(tmp_path_factory.mktemp("tls"))
