"""Throw-away TLS material for serving HTTPS on 127.0.0.1: a test CA, a server certificate
it signed, and the CA bundles a client trusts it through. Made with the openssl command
line tool, valid for two days. The certificates name localhost as well as 127.0.0.1, for
clients that match DNS names only (URL_HOST).

    python -m service.tls_material DIRECTORY    (prints the paths it wrote)
"""

from __future__ import annotations

import dataclasses
import pathlib
import secrets
import shutil
import subprocess
import sys

# Debian and Ubuntu; elsewhere certifi's copy of the same public roots stands in.
SYSTEM_BUNDLE = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
HOST = "127.0.0.1"
# libcurl's Schannel backend (Windows) checks a certificate's DNS names only, never an IP
# address: there an HTTPS URL names localhost, which resolves to the address served on.
URL_HOST = "localhost" if sys.platform == "win32" else HOST
_NAMES = f"DNS:localhost, IP:{HOST}"
_TIMEOUT = 60

# Whole configurations, so the system's openssl.cnf is never read.
_CA_CONFIG = """\
[req]
prompt = no
distinguished_name = name
x509_extensions = ca
[name]
CN = Keltra test CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""
_SERVER_REQUEST_CONFIG = f"""\
[req]
prompt = no
distinguished_name = name
[name]
CN = {HOST}
"""
_SERVER_EXTENSIONS = f"""\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {_NAMES}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
"""
# A server certificate that is its own issuer, with the extensions openssl req gives one.
_SELF_SIGNED_CONFIG = f"""\
[req]
prompt = no
distinguished_name = name
x509_extensions = server
[name]
CN = {HOST}
[server]
basicConstraints = critical, CA:TRUE
subjectAltName = {_NAMES}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer
"""


@dataclasses.dataclass(frozen=True)
class TlsMaterial:
    ca_certificate: pathlib.Path
    server_certificate: pathlib.Path  # for 127.0.0.1 and localhost, signed by the CA
    server_key: pathlib.Path
    ca_bundle: pathlib.Path  # the CA alone
    system_bundle: pathlib.Path  # the system's roots with the CA appended

    @property
    def server_pair(self) -> tuple[pathlib.Path, pathlib.Path]:
        """(certificate, key), as the service's tls settings take them."""
        return self.server_certificate, self.server_key


def openssl() -> str:
    found = shutil.which("openssl")
    if found is None:
        raise RuntimeError("the openssl command line tool is needed to make TLS material")
    return found


def _run(*arguments: str) -> None:
    subprocess.run([openssl(), *arguments], check=True, capture_output=True, timeout=_TIMEOUT)


def system_roots() -> pathlib.Path:
    """The system's CA bundle, as a default deployment trusts it."""
    if SYSTEM_BUNDLE.is_file():
        return SYSTEM_BUNDLE
    import certifi  # comes with requests

    return pathlib.Path(certifi.where())


def self_signed_certificate(directory: pathlib.Path,
                            name: str = "server") -> tuple[pathlib.Path, pathlib.Path]:
    """(certificate, private key) for 127.0.0.1 and localhost, its own issuer: trusted by
    nothing else."""
    certificate, key = directory / f"{name}-cert.pem", directory / f"{name}-key.pem"
    config = directory / f"{name}.cnf"
    config.write_text(_SELF_SIGNED_CONFIG, encoding="ascii")
    _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-config", str(config),
         "-keyout", str(key), "-out", str(certificate))
    return certificate, key


def make_tls_material(directory: pathlib.Path) -> TlsMaterial:
    """A new CA and server certificate in `directory` (created if missing), and the bundles."""
    directory.mkdir(parents=True, exist_ok=True)
    ca_certificate, ca_key = directory / "ca-cert.pem", directory / "ca-key.pem"
    server_certificate, server_key = directory / "server-cert.pem", directory / "server-key.pem"
    request = directory / "server.csr"
    configs = {"ca.cnf": _CA_CONFIG, "server-request.cnf": _SERVER_REQUEST_CONFIG,
               "server.ext": _SERVER_EXTENSIONS}
    for name, text in configs.items():
        (directory / name).write_text(text, encoding="ascii")

    _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-config", str(directory / "ca.cnf"), "-keyout", str(ca_key), "-out", str(ca_certificate))
    _run("req", "-new", "-newkey", "rsa:2048", "-nodes",
         "-config", str(directory / "server-request.cnf"),
         "-keyout", str(server_key), "-out", str(request))
    _run("x509", "-req", "-in", str(request), "-CA", str(ca_certificate), "-CAkey", str(ca_key),
         "-set_serial", f"0x{secrets.randbits(63):x}", "-days", "2",
         "-extfile", str(directory / "server.ext"), "-out", str(server_certificate))

    ca_bundle = directory / "ca-bundle.pem"
    ca_bundle.write_bytes(ca_certificate.read_bytes())
    system_bundle = directory / "system-and-ca-bundle.pem"
    roots = system_roots().read_bytes()
    separator = b"" if roots.endswith(b"\n") else b"\n"
    system_bundle.write_bytes(roots + separator + ca_certificate.read_bytes())
    return TlsMaterial(ca_certificate, server_certificate, server_key, ca_bundle, system_bundle)


def main(argv: list[str] | None = None) -> int:
    arguments = sys.argv[1:] if argv is None else argv
    if len(arguments) != 1:
        print("usage: python -m service.tls_material DIRECTORY", file=sys.stderr)
        return 2
    material = make_tls_material(pathlib.Path(arguments[0]))
    for field in dataclasses.fields(material):
        print(f"{field.name} {getattr(material, field.name)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
