"""The key-leak check that every run of the end-to-end tests goes through.

A shell stands in for the tool here (the runner's wrapper, with the binary's name as its
$0), so that these cases show the check failing a run that prints the key, in each place a
run prints to, without a build.
"""

import subprocess
import tempfile
import unittest
from pathlib import Path

from support import assert_files_hold_no_key, assert_key_hidden, key_pieces, run_dorvs

KEY = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoic2VydmljZSJ9.c2lnbmF0dXJlLW9mLWtleQ"


def printing(script: str) -> list[str]:
    """A wrapper that runs `script` in place of the tool."""
    return ["sh", "-c", script]


class KeyPiecesTest(unittest.TestCase):
    def test_a_text_fails_on_the_key_or_a_piece_of_8_or_more_between_dots_or_blanks(self):
        cases = [  # (key, text, fails)
            (KEY, KEY, True),
            (KEY, "Bearer " + KEY.split(".")[1] + "!", True),
            (KEY, "sig " + KEY.split(".")[2], True),
            ("first-half second-half", "the second-half only", True),
            ("first-half second-half", "first-ha", False),
            ("abc.defghij.klmnopqr", "defghij abc", False),  # pieces of 3 and 7 characters
            ("abc.defghij.klmnopqr", "klmnopqr", True),
            ("", "anything", False),
        ]
        for key, text, fails in cases:
            with self.subTest(key=key, text=text):
                check = lambda: assert_key_hidden(key, {"the text": text.encode()})
                if fails:
                    with self.assertRaises(AssertionError) as caught:
                        check()
                    self.assertEqual(str(caught.exception), "the API key appears on the text of dorvs")
                else:
                    check()

    def test_the_pieces_are_the_key_and_its_long_segments(self):
        self.assertEqual(key_pieces("a.bcdefghi\tjklmnopqr stu"),
                         [b"a.bcdefghi\tjklmnopqr stu", b"bcdefghi", b"jklmnopqr"])

    def test_a_file_holding_a_piece_fails_and_is_named(self):
        with tempfile.TemporaryDirectory(prefix="dorvs-support-") as folder:
            clean, leaking = Path(folder) / "clean.json", Path(folder) / "leaking.json"
            clean.write_text('{"location": "https://127.0.0.1/upload"}')
            leaking.write_text('{"note": "%s"}' % KEY.split(".")[0])
            assert_files_hold_no_key(KEY, [clean])
            with self.assertRaisesRegex(AssertionError, "the file leaking.json"):
                assert_files_hold_no_key(KEY, [clean, leaking])


class RunnerTest(unittest.TestCase):
    def run_printing(self, script: str, timeout: float = 30):
        with tempfile.TemporaryDirectory(prefix="dorvs-support-") as folder:
            env = {"PATH": "/usr/bin:/bin", "DORVS_API_KEY": KEY}
            return run_dorvs([], folder, env, timeout, wrapper=printing(script))

    def test_a_run_that_prints_the_key_fails_on_either_stream(self):
        for script, stream in [('printf "%s\\n" "$DORVS_API_KEY"', "standard output"),
                               ('printf "apikey: %s\\n" "${DORVS_API_KEY#*.}" >&2', "the error stream")]:
            with self.subTest(stream=stream):
                with self.assertRaisesRegex(AssertionError, f"appears on {stream} of dorvs"):
                    self.run_printing(script)

    def test_a_run_killed_at_its_deadline_is_checked_too(self):
        with self.assertRaisesRegex(AssertionError, "appears on standard output"):
            self.run_printing('echo "$DORVS_API_KEY"; exec sleep 30', timeout=1)

    def test_a_run_that_keeps_the_key_passes_with_its_output(self):
        run = self.run_printing('echo "Uploading a.json"; echo "dorvs: refused" >&2; exit 1')
        self.assertEqual((run.stdout, run.stderr, run.status), (b"Uploading a.json\n", b"dorvs: refused\n", 1))

    def test_a_timeout_still_raises_with_what_was_printed(self):
        with self.assertRaises(subprocess.TimeoutExpired) as caught:
            self.run_printing("echo waiting; exec sleep 30", timeout=1)
        self.assertEqual(caught.exception.stdout, b"waiting\n")


if __name__ == "__main__":
    unittest.main()
