"""End-to-end runs of the real gputrace-exporter with bad web configuration
files (--web.config.file): each is refused at start with exit status 1 and
one line naming the file, the problem and its line, before anything is
served: the table of files, where TLS on Windows is refused with its own
line; a Windows build made without a YAML library (no yaml-cpp for MinGW
and no Debian source of it) refuses any file with the one line that says so.

Settings as for exporter_test.py (GPUTRACE_E2E_EXE names the exporter);
GPUTRACE_E2E_READS_YAML=1 when the build reads YAML, 0 when it does not.
"""

import os
import shutil
import unittest
from pathlib import Path

from e2e_test import ON_WINDOWS, Setup, prepare, run_folder, windows_path
from exporter_test import run_exporter

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures" / "web-config"
# Listened on if a file were wrongly taken: the suite's own port.
ADDRESS = "127.0.0.1:19601"
READS_YAML = os.environ.get("GPUTRACE_E2E_READS_YAML", "1") == "1"
# htpasswd -nbBC 4 alice secret
ALICE = "$2y$04$c1RIMxsJQGNbKXJmGDqxauBIowyWK/umWPKX.lom7jHdx8E5if93i"

# The file's text, and the line that refuses it after "PATH: ".
BAD_FILES = [
    ("tls_config:\n  cert_file: cert.pem\n", "line 1: unknown key 'tls_config'"),
    ("basic_auth_users:\n  alice: [1, 2\n",
     "line 3: not YAML that can be read: end of sequence flow not found"),
    (f"basic_auth_users:\n  alice: {ALICE[:-1]}\n",
     "line 2: basic_auth_users.alice: not a bcrypt hash (it must be 60 characters, 53 of them "
     "after the cost)"),
    ("basic_auth_users:\n  alice: secret\n",
     "line 2: basic_auth_users.alice: not a bcrypt hash (it must start with $2a$, $2b$ or $2y$)"),
    ("tls_server_config:\n  cert_file: cert.pem\n  key_file: other-key.pem\n",
     "line 2: tls_server_config: TLS on Windows is not there yet: serve plain HTTP (without "
     "tls_server_config)" if ON_WINDOWS else
     "line 2: tls_server_config: the certificate in FOLDER/cert.pem does not match the key in "
     "FOLDER/other-key.pem"),
    ("http_server_config:\n  headers:\n    Server: gputrace\n",
     "line 3: http_server_config.headers: 'Server' cannot be set (only Content-Security-Policy, "
     "X-Frame-Options, X-Content-Type-Options, X-XSS-Protection, Strict-Transport-Security)"),
]


class BadWebConfigFiles(unittest.TestCase):
    def refusal(self, text: str):
        """The run's status and standard error with `text` as web.yml, and
        the file's path as the program names it."""
        with run_folder() as work:
            for name in ("cert.pem", "key.pem", "other-key.pem"):
                shutil.copy(FIXTURES / name, work / name)
            path = work / "web.yml"
            path.write_text(text)
            argument = windows_path(path) if ON_WINDOWS else str(path)
            setup = Setup(args=[f"--web.config.file={argument}",
                                f"--web.listen-address={ADDRESS}"])
            prepare(work, setup)
            status, _, errors = run_exporter(setup, work)
            return status, errors, argument, str(work)

    @unittest.skipUnless(READS_YAML, "this build reads no YAML")
    def test_each_bad_file_ends_the_run_with_its_line(self):
        for text, line in BAD_FILES:
            with self.subTest(text=text):
                status, errors, path, folder = self.refusal(text)
                expected = f"gputrace-exporter: {path}: {line.replace('FOLDER', folder)}\n"
                self.assertEqual((status, errors), (1, expected))

    @unittest.skipIf(READS_YAML, "this build reads YAML")
    def test_a_windows_build_without_yaml_says_so(self):
        status, errors, path, _ = self.refusal("")
        self.assertEqual((status, errors), (1, f"gputrace-exporter: {path}: this build cannot read a "
                                               "web configuration: it was built without a YAML "
                                               "library (yaml-cpp)\n"))


if __name__ == "__main__":
    unittest.main()
