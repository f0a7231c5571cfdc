"""What a benchmark run needs before it measures: the dorvs binary, the random files and a
fresh API key."""

import os
import secrets
import shutil
import subprocess
import tempfile
from pathlib import Path

from measure import MIB, SOURCE_DIR, fail, log


def quietly(command: list[str]) -> None:
    """Runs command; shows what it printed only when it fails."""
    finished = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if finished.returncode != 0:
        fail(f"{' '.join(command)} failed:\n{finished.stdout[-4000:]}")


def build_dorvs(build_dir: Path) -> Path:
    """Configures (once) and builds the dorvs target in Release; returns the binary."""
    cache = build_dir / "CMakeCache.txt"
    if not cache.exists():
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        quietly(["cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir), *generator, "-DCMAKE_BUILD_TYPE=Release"])
    elif "CMAKE_BUILD_TYPE:STRING=Release\n" not in cache.read_text():
        quietly(["cmake", "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release"])
    log(f"building dorvs in {build_dir}")
    quietly(["cmake", "--build", str(build_dir), "--target", "dorvs", "-j2"])
    binary = build_dir / "bin" / "dorvs"
    if not binary.exists():
        fail(f"no binary at {binary} after the build")
    return binary


def files_folder() -> Path:
    return Path(os.environ.get("DORVS_BENCH_FILES") or Path(tempfile.gettempdir()) / "dorvs-bench-files")


def make_files(root: Path, cases: list) -> None:
    """Writes the random files of the cases (or groups) that are missing or have the wrong size."""
    for case in cases:
        missing = [root / relative for relative in case.paths()]
        missing = [path for path in missing if not path.exists() or path.stat().st_size != case.size]
        if missing:
            log(f"writing {len(missing)} random files for {case.label} into {root / case.folder}")
        for path in missing:
            path.parent.mkdir(parents=True, exist_ok=True)
            partial = path.with_suffix(".partial")
            with open(partial, "wb") as out:
                left = case.size
                while left:
                    chunk = min(left, 8 * MIB)
                    out.write(os.urandom(chunk))
                    left -= chunk
            partial.rename(path)


def fresh_api_key() -> str:
    """A random key of the service's shape: three base64url segments, 208 characters."""
    return ".".join(secrets.token_urlsafe(length)[:length] for length in (36, 130, 40))
