"""The two tools as the cases run them: dorvs with its environment, and curl driven by a
config file that makes it send what dorvs sends."""

import os
from pathlib import Path

from sinks import Sink


class Runner:
    """What every case's runs share: the dorvs binary, the files folder they upload from, the
    sink (none for the resumable cases), the scratch folder, the API key, and the CPU time
    the tools took."""

    def __init__(self, dorvs: Path, files: Path, sink: Sink | None, scratch: Path, api_key: str):
        self.dorvs = dorvs
        self.files = files
        self.sink = sink
        self.scratch = scratch
        self.api_key = api_key
        self.base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "HOME": str(scratch)}
        # CPU time of every run of either tool, untimed ones included, to tell other work apart.
        self.tool_cpu = 0.0

    def dorvs_env(self, base_url: str, ca_file: Path) -> dict:
        """dorvs's environment for uploads to base_url, whose certificate ca_file vouches for."""
        return dict(self.base_env, DORVS_BASE_URL=base_url, DORVS_API_KEY=self.api_key, SSL_CERT_FILE=str(ca_file))

    def sink_cpu_and_tools(self) -> float:
        """The CPU time of the sink and of every run of the tools so far."""
        return self.sink.cpu_seconds() + self.tool_cpu


def write_curl_config(
    path: Path, paths: list[str], base_url: str, ca_file: Path, api_key: str, parallel: int = 0
) -> None:
    """One curl operation per file, joined by `next`; each repeats its options, since `next`
    resets them. The headers are those dorvs sends, Expect and Accept removed as dorvs does.
    With parallel, curl runs up to that many operations at once (`--parallel`, a global
    option) and takes HTTP/2 where the server offers it, multiplexing them over one
    connection; without, it speaks HTTP/1.1 and runs one operation at a time."""
    blocks = []
    for relative in paths:
        blocks.append(
            "\n".join(
                [
                    *([] if parallel else ["http1.1"]),
                    "silent",
                    "show-error",
                    "fail",
                    f'cacert = "{ca_file}"',
                    f'url = "{base_url}/storage/v1/object/dorv/{relative}"',
                    'form = "cacheControl=3600"',
                    f'form = "=@{relative};type=application/octet-stream;filename={relative}"',
                    'header = "X-Client-Info: curl-bench/1"',
                    'header = "x-upsert: false"',
                    f'header = "Authorization: Bearer {api_key}"',
                    f'header = "apikey: {api_key}"',
                    'header = "Expect:"',
                    'header = "Accept:"',
                    'output = "/dev/null"',
                ]
            )
        )
    head = f"parallel\nparallel-max = {parallel}\n" if parallel else ""
    path.touch(mode=0o600)
    path.write_text(head + "\nnext\n".join(blocks) + "\n")
