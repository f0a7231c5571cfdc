"""TLS material: a private CA made on the first start, a server certificate signed by it
for 127.0.0.1 and localhost, and the server's TLS context."""

import os
import secrets
import ssl
import subprocess
import tempfile
from pathlib import Path
from typing import NamedTuple

from .log import die


class TlsFiles(NamedTuple):
    ca_cert: Path
    ca_key: Path
    server_cert: Path
    server_key: Path


SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
"""


def ensure_tls_files(tls_dir: Path) -> TlsFiles:
    """Makes a private CA and a server certificate signed by it, unless the folder has them."""
    files = TlsFiles(tls_dir / "ca.pem", tls_dir / "ca.key", tls_dir / "server.pem", tls_dir / "server.key")
    tls_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    made_ca = False
    if not (files.ca_cert.exists() and files.ca_key.exists()):
        with tempfile.TemporaryDirectory(dir=tls_dir) as work:
            make_ca(Path(work))
            install(Path(work), files.ca_key, files.ca_cert)
        made_ca = True
    if made_ca or not (files.server_cert.exists() and files.server_key.exists()):
        with tempfile.TemporaryDirectory(dir=tls_dir) as work:
            make_server_certificate(Path(work), files)
            install(Path(work), files.server_key, files.server_cert)
    return files


def install(work: Path, key: Path, cert: Path) -> None:
    (work / key.name).chmod(0o600)
    os.replace(work / key.name, key)
    os.replace(work / cert.name, cert)


def make_ca(work: Path) -> None:
    run_openssl(
        "req", "-x509", "-new", "-nodes",
        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-keyout", work / "ca.key", "-out", work / "ca.pem",
        "-days", "3650", "-subj", "/CN=dorvs local storage CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
    )  # fmt: skip


def make_server_certificate(work: Path, files: TlsFiles) -> None:
    (work / "extensions.cnf").write_text(SERVER_EXTENSIONS)
    run_openssl(
        "req", "-new", "-nodes",
        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-keyout", work / "server.key", "-out", work / "server.csr",
        "-subj", "/CN=127.0.0.1",
    )  # fmt: skip
    run_openssl(
        "x509", "-req", "-in", work / "server.csr",
        "-CA", files.ca_cert, "-CAkey", files.ca_key,
        "-set_serial", f"0x{secrets.token_hex(16)}", "-days", "825", "-sha256",
        "-extfile", work / "extensions.cnf", "-out", work / "server.pem",
    )  # fmt: skip


def run_openssl(*arguments) -> None:
    try:
        subprocess.run(["openssl", *map(str, arguments)], check=True, capture_output=True, text=True)
    except FileNotFoundError:
        die("the openssl command is needed to make certificates (Debian package openssl)")
    except subprocess.CalledProcessError as error:
        die(f"openssl {arguments[0]} failed:\n{error.stderr.strip()}")


def server_tls_context(files: TlsFiles) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(files.server_cert, files.server_key)
    context.set_alpn_protocols(["http/1.1"])
    return context
