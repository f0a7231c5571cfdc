"""Runs the shell steps of the manual page's GitHub Actions job in a fresh Debian 12 root.

The job is read from doc/dorvs.1, between the comment lines `.\\" ci-example begin` and
`.\\" ci-example end`, so what runs here is what the page shows. The root is a copy of a
minbase bookworm root (tests/ci-example/make-fresh-root), made anew for each run: nothing
is installed in it but what the job installs. The job's two checkouts are laid out as a
runner would: the repository being published (a workspace holding `dist`), and this source
tree, without its build folders, where the second checkout's `path` says. Each `run` step
runs chrooted, under the shell GitHub gives it, with the step's working folder and
environment; the publishing step's service is the local storage server on 127.0.0.1, whose
address and key stand in for the job's, with its certificate authority named by
SSL_CERT_FILE.

The packages the job downloads are kept beside the cached root (apt's archives), so a
second run installs the same packages without downloading them again.

DORVS_CI_EXAMPLE_DIR names the folder of the cached root (default: build-ci-example in the
source tree). Needs root and debootstrap, and reaches the Debian mirror for the job's
`apt-get`; skips itself unless DORVS_CI_EXAMPLE=1.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from server_harness import SOURCE_DIR, StorageServer  # noqa: E402

PAGE = SOURCE_DIR / "doc" / "dorvs.1"
FOLDER = Path(os.environ.get("DORVS_CI_EXAMPLE_DIR") or SOURCE_DIR / "build-ci-example")
WORKSPACE = "/github/workspace"
STEP_TIMEOUT_SECONDS = 1200
# What of the source tree a checkout does not hold: anywhere, and at its top (with every
# build folder).
NOT_CHECKED_OUT = {".git", "__pycache__"}
NOT_CHECKED_OUT_AT_TOP = {"dist"}
# The shell GitHub runs a step under: bash -e without `shell`, and this for `shell: bash`.
SHELLS = {None: ["bash", "-e"], "bash": ["bash", "--noprofile", "--norc", "-eo", "pipefail"]}
ROFF_ESCAPES = {"-": "-", "e": "\\", "&": ""}


def example_text(page: str) -> str:
    """Returns the job between the markers, as the page renders it: roff requests dropped
    and its escapes undone. Any other escape fails, so the page cannot show what is not run."""
    match = re.search(r'^\.\\" ci-example begin[^\n]*\n(.*?)^\.\\" ci-example end$', page, re.M | re.S)
    if not match:
        raise AssertionError(f"{PAGE} has no ci-example markers")
    text_lines = [line for line in match.group(1).splitlines() if not line.startswith(".")]

    def undo(escape: re.Match) -> str:
        if escape.group(1) not in ROFF_ESCAPES:
            raise AssertionError(f"the example holds the roff escape \\{escape.group(1)}, which is not read here")
        return ROFF_ESCAPES[escape.group(1)]

    return "\n".join(re.sub(r"\\(.)", undo, line) for line in text_lines) + "\n"


def indent_of(line: str) -> int:
    return len(line) - len(line.lstrip(" "))


def scalar(value: str) -> str:
    value = value.strip()
    if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
        return value[1:-1]
    return value


def steps_of(job: str) -> tuple[dict, list[dict]]:
    """Returns the job's own keys and its steps, each a dict of its keys: the YAML that the
    example is written in (plain and quoted scalars, `|` blocks, block and flow mappings)."""
    rows = job.splitlines()
    top, steps = {}, []
    index = 0
    while index < len(rows) and rows[index].strip() != "steps:":
        key, _, value = rows[index].strip().partition(":")
        if value.strip():
            top[key] = scalar(value)
        index += 1
    if index == len(rows):
        raise AssertionError("the example has no steps")
    item_indent = indent_of(rows[index + 1])
    index += 1
    while index < len(rows) and rows[index].strip():
        line = rows[index]
        if indent_of(line) < item_indent:
            break
        if indent_of(line) == item_indent and line.lstrip().startswith("- "):
            steps.append({})
            line = " " * (item_indent + 2) + line.lstrip()[2:]
        key, _, value = line.strip().partition(":")
        key_indent = indent_of(line)
        nested = []
        index += 1
        while index < len(rows) and (not rows[index].strip() or indent_of(rows[index]) > key_indent):
            nested.append(rows[index])
            index += 1
        value = value.strip()
        if value == "|":
            depth = min(indent_of(each) for each in nested if each.strip())
            steps[-1][key] = "".join(each[depth:] + "\n" for each in nested)
        elif value.startswith("{"):
            pairs = (pair.partition(":") for pair in value.strip("{} ").split(","))
            steps[-1][key] = {name.strip(): scalar(text) for name, _, text in pairs}
        elif not value:
            pairs = (each.strip().partition(":") for each in nested if each.strip())
            steps[-1][key] = {name: scalar(text.partition(" #")[0]) for name, _, text in pairs}
        else:
            steps[-1][key] = scalar(value)
    return top, steps


def copy_source_tree(target: Path) -> None:
    """Copies the source tree as a checkout holds it: no build folders, no .git."""

    def ignored(folder: str, names: list[str]) -> set[str]:
        at_top = Path(folder) == SOURCE_DIR
        at_top_only = NOT_CHECKED_OUT_AT_TOP if at_top else set()
        return {
            name for name in names
            if name in NOT_CHECKED_OUT or name in at_top_only or (at_top and name.startswith("build"))
        }

    shutil.copytree(SOURCE_DIR, target, symlinks=True, ignore=ignored)


def setUpModule():
    if os.environ.get("DORVS_CI_EXAMPLE") != "1":
        raise unittest.SkipTest("DORVS_CI_EXAMPLE is not 1")
    if os.geteuid() != 0:
        raise unittest.SkipTest("chroot needs root")
    subprocess.run([str(HERE / "make-fresh-root"), str(FOLDER / "root")], check=True)


class GitHubExampleTest(unittest.TestCase):
    def setUp(self):
        self.root = FOLDER / "try"
        shutil.rmtree(self.root, ignore_errors=True)
        subprocess.run(["cp", "-a", "--reflink=auto", str(FOLDER / "root"), str(self.root)], check=True)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.archives = FOLDER / "apt-archives"
        self.archives.mkdir(exist_ok=True)
        self.root_archives = self.root / "var/cache/apt/archives"
        for package in self.archives.glob("*.deb"):
            os.link(package, self.root_archives / package.name)
        self.addCleanup(self.keep_archives)
        self.workspace = self.root / WORKSPACE.lstrip("/")
        self.tls_dir = Path(tempfile.mkdtemp(prefix="dorvs-ci-example-tls-")) / "tls"
        self.addCleanup(shutil.rmtree, self.tls_dir.parent, True)

    def keep_archives(self):
        """Keeps what the job downloaded for the next run."""
        for package in self.root_archives.glob("*.deb"):
            if not (self.archives / package.name).exists():
                shutil.move(package, self.archives / package.name)

    def lay_out_checkouts(self, steps: list[dict]) -> None:
        checkouts = [step.get("with", {}) for step in steps if step.get("uses", "").startswith("actions/checkout@")]
        self.assertEqual([sorted(each) for each in checkouts], [[], ["path", "repository"]], checkouts)
        self.workspace.mkdir(parents=True)
        copy_source_tree(self.workspace / checkouts[1]["path"])
        for name, data in self.site().items():
            (self.workspace / "dist" / name).parent.mkdir(parents=True, exist_ok=True)
            (self.workspace / "dist" / name).write_bytes(data)

    @staticmethod
    def site() -> dict[str, bytes]:
        return {"index.html": b"<!doctype html><title>site</title>\n", "assets/app.js": b"console.log(1);\n",
                "my scene.json": b'{"scene":1}\n'}

    def environment_of(self, step: dict, server: StorageServer) -> dict:
        """Returns the step's environment, the service's address and key in place of the
        job's, and its CA inside the root when the step talks to the service."""
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "CI": "true"}
        stand_ins = {"DORVS_BASE_URL": server.url, "DORVS_API_KEY": server.key}
        for name, value in step.get("env", {}).items():
            if name in stand_ins:
                env[name] = stand_ins[name]
            else:
                self.assertNotIn("${{", value, f"the example's {name} needs a value this run cannot give")
                env[name] = value
        if "DORVS_BASE_URL" in env:
            shutil.copyfile(server.ca_file, self.workspace / "ca.pem")
            env["SSL_CERT_FILE"] = WORKSPACE + "/ca.pem"
        return env

    def run_step(self, number: int, step: dict, server: StorageServer) -> subprocess.CompletedProcess:
        script = self.workspace / f".step-{number}.sh"
        script.write_text(step["run"])
        folder = os.path.join(WORKSPACE, step.get("working-directory", "."))
        shell = SHELLS[step.get("shell")]

        def enter():
            os.chroot(self.root)
            os.chdir(folder)

        started = time.monotonic()
        result = subprocess.run([*shell, f"{WORKSPACE}/{script.name}"], env=self.environment_of(step, server),
                                stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=enter,
                                timeout=STEP_TIMEOUT_SECONDS)
        print(f"step {number}: exit {result.returncode} in {time.monotonic() - started:.0f} s", file=sys.stderr)
        self.assertNotIn(server.key.encode(), result.stdout + result.stderr, "the API key was printed")
        return result

    def test_the_job_builds_installs_and_publishes_in_a_fresh_debian_12(self):
        top, steps = steps_of(example_text(PAGE.read_text()))
        self.assertEqual(top.get("container"), "debian:12")
        self.lay_out_checkouts(steps)
        with StorageServer(tls_dir=self.tls_dir) as server:
            runs = [step for step in steps if "run" in step]
            self.assertEqual(len(runs), 2, steps)
            for number, step in enumerate(runs, start=1):
                result = self.run_step(number, step, server)
                self.assertEqual(result.returncode, 0, (result.stdout + result.stderr).decode(errors="replace")[-6000:])
            for name, data in self.site().items():
                self.assertEqual(server.object_bytes(name), data, name)
            self.assertEqual(len(server.stored_objects()), len(self.site()))


if __name__ == "__main__":
    unittest.main()
