"""Runs the portable artefact in a bare Debian 11 root, as a CI runner would after a download.

The root (tests/portable/make-bare-root) is of the tarball's target and has no libcurl, no
OpenSSL library and no certificate bundle. The tarball is checked against its .sha256 and
unpacked inside the root; dorvs runs there, chrooted, and the local storage server runs
outside, on 127.0.0.1.

The aarch64 tarball runs in an arm64 root under qemu-aarch64-static, which is copied into the
root and started there: no binfmt registration is needed, and nothing outside the root is
seen. Never `qemu -L ROOT` from outside: a file missing in the root would then be taken from
this machine, its CA bundle too. Under emulation the socket counters take their fallback
path (qemu's TCP_INFO is 4 bytes long); no case here depends on them.

DORVS_PORTABLE_TARBALL names the tarball (its .sha256 lies beside it); DORVS_BARE_ROOT the
folder of the cached bare root (default: build-portable/bare-root, or bare-root-aarch64, in
the source tree). Needs root and debootstrap, and qemu-user-static for aarch64; skips itself
without DORVS_PORTABLE_TARBALL.
"""

import hashlib
import os
import re
import resource
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from server_harness import SOURCE_DIR, StorageServer  # noqa: E402

TARBALL = os.environ.get("DORVS_PORTABLE_TARBALL", "")
TARBALL_NAME = re.compile(r"dorvs-(.+)-linux-(x86_64|aarch64)\.tar\.gz")
RUN_TIMEOUT_SECONDS = 120
EMULATOR = "qemu-aarch64-static"
EMULATOR_IN_ROOT = "/usr/bin/" + EMULATOR
# Larger than the size above which a file is asked about first (8 MiB), and many times the
# buffer its bytes pass through.
LARGE_FILE_BYTES = 20 << 20
# More descriptors than select() can watch (FD_SETSIZE, 1024), held open when dorvs starts,
# as a runner that leaks descriptors would: every socket dorvs opens is numbered above them.
HELD_OPEN_DESCRIPTORS = 1100

# Where systems keep their bundle of certificate authorities, in the order dorvs tries them.
BUNDLE_PLACES = [
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
]
RHEL_BUNDLE = "/etc/pki/tls/certs/ca-bundle.crt"


def lines(*texts: str) -> bytes:
    return "".join(text + "\n" for text in texts).encode()


def summary(*paths: str) -> bytes:
    return lines(f"Positional arguments: [{', '.join(paths)}]", "Done")


def tarball_target() -> tuple[str, str]:
    """Returns (version, target) from the tarball's name."""
    match = TARBALL_NAME.fullmatch(Path(TARBALL).name)
    if not match:
        raise AssertionError(f"{Path(TARBALL).name} is not named dorvs-VERSION-linux-(x86_64|aarch64).tar.gz")
    return match.group(1), match.group(2)


def bare_root(target: str) -> Path:
    default = "bare-root" if target == "x86_64" else f"bare-root-{target}"
    return Path(os.environ.get("DORVS_BARE_ROOT") or SOURCE_DIR / "build-portable" / default)


def setUpModule():
    if not TARBALL:
        raise unittest.SkipTest("DORVS_PORTABLE_TARBALL is not set")
    if os.geteuid() != 0:
        raise unittest.SkipTest("chroot needs root")
    _, target = tarball_target()
    root = bare_root(target)
    subprocess.run([str(HERE / "make-bare-root"), str(root), target], check=True)
    if target == "aarch64":
        emulator = shutil.which(EMULATOR)
        if not emulator:
            raise AssertionError(f"{EMULATOR} is missing: run scripts/setup (qemu-user-static)")
        shutil.copy2(emulator, root / EMULATOR_IN_ROOT.lstrip("/"))


def entering(root: Path, folder: str):
    """Returns what the child runs before its exec: chroot into root, then change to folder.

    chroot leaves the working folder at /, and an emulated program cannot exec another one
    without binfmt (`chroot ROOT env -C ...` fails there), so the child does both itself."""

    def enter():
        os.chroot(root)
        os.chdir(folder)

    return enter


class PortableTestCase(unittest.TestCase):
    """One unpacked artefact in the bare root for the whole class; a fresh server per case."""

    @classmethod
    def setUpClass(cls):
        cls.tarball = Path(TARBALL).resolve()
        cls.version, cls.target = tarball_target()
        cls.top_name = f"dorvs-{cls.version}-linux-{cls.target}"
        cls.root = bare_root(cls.target)
        cls.work = Path(tempfile.mkdtemp(prefix="dorvs-portable-", dir=cls.root / "tmp"))
        subprocess.run(["tar", "-xzf", str(cls.tarball), "-C", str(cls.work)], check=True)
        binary = f"{cls.in_root(cls.work)}/{cls.top_name}/bin/dorvs"
        cls.command = [EMULATOR_IN_ROOT, binary] if cls.target == "aarch64" else [binary]
        cls.tls_dir = Path(tempfile.mkdtemp(prefix="dorvs-portable-tls-")) / "tls"
        cls.other_tls_dir = cls.tls_dir.parent / "other-tls"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        shutil.rmtree(cls.tls_dir.parent, ignore_errors=True)

    def setUp(self):
        # A bundle left at a known place by an earlier, interrupted run would hide a fault.
        for place in BUNDLE_PLACES:
            self.assertFalse((self.root / place.lstrip("/")).exists(), f"{place} is in the bare root")
        self.workspace = Path(tempfile.mkdtemp(dir=self.work))
        self.addCleanup(shutil.rmtree, self.workspace, True)

    @classmethod
    def in_root(cls, path: Path) -> str:
        return "/" + str(path.relative_to(cls.root))

    def run_dorvs(self, args, settings: dict, held_open: int = 0) -> subprocess.CompletedProcess:
        """Runs the binary in the root, in the workspace, with only PATH, LC_ALL and settings,
        and held_open descriptors of /dev/null open beside its standard streams."""
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", **settings}
        held = [os.open(os.devnull, os.O_RDONLY) for _ in range(held_open)]
        try:
            result = subprocess.run([*self.command, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                    preexec_fn=entering(self.root, self.in_root(self.workspace)), pass_fds=held,
                                    timeout=RUN_TIMEOUT_SECONDS)
        finally:
            for descriptor in held:
                os.close(descriptor)
        key = settings.get("DORVS_API_KEY", "")
        if key:
            self.assertNotIn(key.encode(), result.stdout + result.stderr, "the API key was printed")
        return result

    def service(self, server: StorageServer) -> dict:
        return {"DORVS_BASE_URL": server.url, "DORVS_API_KEY": server.key}

    def ca_inside(self, server: StorageServer) -> str:
        """Copies the server's CA into the workspace and returns its path in the root."""
        copy = self.workspace / "ca.pem"
        shutil.copyfile(server.ca_file, copy)
        return self.in_root(copy)

    def write(self, path: str, data: bytes) -> None:
        target = self.workspace / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)

    def place_bundle(self, place: str, server: StorageServer) -> None:
        """Puts the server's CA at place in the root, until the case ends."""
        target = self.root / place.lstrip("/")
        topmost_missing = next((folder for folder in reversed(target.parents) if not folder.exists()), None)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(server.ca_file, target)
        if topmost_missing:
            self.addCleanup(shutil.rmtree, topmost_missing, True)
        else:
            self.addCleanup(target.unlink, True)


class ArtefactTest(PortableTestCase):
    def test_checksum_matches_and_the_tarball_holds_what_it_says(self):
        recorded = Path(str(self.tarball) + ".sha256").read_text().split()
        self.assertEqual(recorded, [hashlib.sha256(self.tarball.read_bytes()).hexdigest(), self.tarball.name])
        top = self.work / self.top_name
        for part in ["bin/dorvs", "share/man/man1/dorvs.1.gz", "VERSIONS"] + [
            f"share/doc/dorvs/licenses/{name}.copyright" for name in ("curl", "openssl", "zlib", "nghttp2")
        ]:
            self.assertTrue((top / part).is_file(), part)
        versions = (top / "VERSIONS").read_text()
        for name in ("zlib", "openssl 3.0.", "nghttp2", "curl"):
            self.assertIn(f"  {name}", versions)
        self.assertTrue(versions.startswith(f"dorvs {self.version} for linux-{self.target} "), versions)

    def test_runs_alone_in_the_bare_root(self):
        """Each case: (what, files in the workspace, arguments, settings, bundle placed,
        exit status, standard output, a piece of the error stream)."""
        with StorageServer(tls_dir=self.tls_dir) as server, StorageServer(tls_dir=self.other_tls_dir) as other:
            cases = [
                ("the version, with no setting at all", {}, ["--version"], {}, None,
                 0, f"dorvs version: {self.version}\n".encode(), b""),
                ("the CA only where RHEL keeps its bundle, no setting", {"a.txt": b"rhel"}, ["a.txt"],
                 self.service(server), RHEL_BUNDLE,
                 0, lines("Uploading a.txt") + summary("a.txt"), b""),
                ("an untrusted CA: another server's", {"b.txt": b"b"}, ["b.txt"],
                 dict(self.service(server), SSL_CERT_FILE="other"), None,
                 1, lines("Uploading b.txt"), b" is not trusted: a private certificate authority is trusted"),
                ("no bundle anywhere and no setting", {"c.txt": b"c"}, ["c.txt"],
                 self.service(server), None,
                 1, lines("Uploading c.txt"),
                 b"No bundle of certificate authorities was found (tried " + ", ".join(BUNDLE_PLACES).encode()
                 + b"): set SSL_CERT_FILE to the file of the system's certificate authorities"),
            ]
            for what, files, args, settings, bundle, status, stdout, stderr_piece in cases:
                with self.subTest(what):
                    try:
                        self.setUp()
                        for path, data in files.items():
                            self.write(path, data)
                        if settings.get("SSL_CERT_FILE") == "other":
                            settings = dict(settings, SSL_CERT_FILE=self.ca_inside(other))
                        if bundle:
                            self.place_bundle(bundle, server)
                        result = self.run_dorvs(args, settings)
                        self.assertEqual(result.returncode, status, result.stderr)
                        self.assertEqual(result.stdout, stdout)
                        self.assertIn(stderr_piece, result.stderr)
                        if status == 0:
                            for path, data in files.items():
                                self.assertEqual(server.object_bytes(path), data)
                    finally:
                        self.doCleanups()

    def test_publishes_and_replaces_files_over_https(self):
        paths = ["index.html", "assets/app.js", "with space.txt"]
        with StorageServer(tls_dir=self.tls_dir) as server:
            settings = dict(self.service(server), SSL_CERT_FILE=self.ca_inside(server))
            first = {path: secrets.token_bytes(70_000) + path.encode() for path in paths}
            for path, data in first.items():
                self.write(path, data)
            result = self.run_dorvs(paths, settings)
            self.assertEqual((result.stdout, result.returncode),
                             (lines(*(f"Uploading {path}" for path in paths)) + summary(*paths), 0), result.stderr)
            for path, data in first.items():
                self.assertEqual(server.object_bytes(path), data, path)

            second = {path: secrets.token_bytes(1_000) + b"again" for path in paths}
            for path, data in second.items():
                self.write(path, data)
            result = self.run_dorvs(paths, settings)
            replaced = [line for path in paths for line in (f"Uploading {path}", f"File exists, updating {path} instead")]
            self.assertEqual((result.stdout, result.returncode), (lines(*replaced) + summary(*paths), 0), result.stderr)
            for path, data in second.items():
                self.assertEqual(server.object_bytes(path), data, path)
            self.assertEqual(sorted(name for name, _, _ in server.stored_objects()), sorted(paths))

    def test_sockets_numbered_past_what_select_can_watch(self):
        """libcurl has to wait with poll(): select() refuses a descriptor from FD_SETSIZE on."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = HELD_OPEN_DESCRIPTORS + 100
        if soft < needed:
            if hard != resource.RLIM_INFINITY and hard < needed:
                self.skipTest(f"{needed} descriptors may not be opened here (the hard limit is {hard})")
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        paths = ["a.txt", "b.txt"]
        with StorageServer(tls_dir=self.tls_dir) as server:
            settings = dict(self.service(server), SSL_CERT_FILE=self.ca_inside(server), DORVS_JOBS="2")
            for path in paths:
                self.write(path, path.encode())
            result = self.run_dorvs(paths, settings, held_open=HELD_OPEN_DESCRIPTORS)
            self.assertEqual((result.stdout, result.returncode),
                             (lines(*(f"Uploading {path}" for path in paths)) + summary(*paths), 0), result.stderr)
            for path in paths:
                self.assertEqual(server.object_bytes(path), path.encode(), path)

    def test_a_large_file_is_asked_about_first_and_stored_byte_exact(self):
        with StorageServer(tls_dir=self.tls_dir) as server:
            settings = dict(self.service(server), SSL_CERT_FILE=self.ca_inside(server))
            data = secrets.token_bytes(LARGE_FILE_BYTES)
            self.write("large.bin", data)
            result = self.run_dorvs(["large.bin"], settings)
            self.assertEqual((result.stdout, result.returncode),
                             (lines("Uploading large.bin") + summary("large.bin"), 0), result.stderr)
            requested = [(record.method, record.target.rsplit("/", 1)[-1]) for record in server.requests(bodies=False)]
            self.assertEqual(requested, [("HEAD", "large.bin"), ("POST", "large.bin")])
            self.assertEqual(server.stored_objects(), [("large.bin", LARGE_FILE_BYTES, "application/octet-stream")])
            self.assertTrue(server.object_bytes("large.bin") == data, "the stored object differs from the file")


if __name__ == "__main__":
    unittest.main()
