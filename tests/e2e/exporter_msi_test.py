"""The Windows installer under Wine's msiexec, built as the release's is
(scripts/make-msi.sh from a zip of the files) but from this build's programs.

- `msiexec /i ... /qn` with LISTEN_ADDRESS and TEXTFILE_DIRECTORY (a folder
  whose name has a space) installs the files into Program Files (x86)\\gputrace
  and registers the service, automatic, as LocalSystem, with the flags from
  the properties; it runs: a scrape answers and the textfile appears.
- `msiexec /x ... /qn` leaves no service, no installed file and no textfile.

Wine's msiexec writes the service's path without the quotes that Windows
Installer puts around it; either is taken.

Settings:
  GPUTRACE_E2E_EXPORTER   gputrace-exporter.exe
  GPUTRACE_E2E_EXE        gputrace.exe
  GPUTRACE_E2E_WINDOWS_LIBRARY  atiadlxy.dll, the library that reads Windows' own data
  GPUTRACE_E2E_PACKAGE    the folder holding README.txt and LICENSE.txt as packaged
  GPUTRACE_E2E_SOURCE     the source tree (scripts/make-msi.sh, the alert rules, the dashboard)
  GPUTRACE_E2E_RUNNER     the Wine loader (wine64 or wine)
"""

import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

import failure_report
from exporter_windows_service_test import (EXPORTER, RUNNER, SERVICE, SLOWDOWN, WINESERVER,
                                           free_port, prefix_with_services, request, wait_for,
                                           windows_path)

PROGRAM = Path(os.environ.get("GPUTRACE_E2E_EXE", "gputrace.exe"))
WINDOWS_LIBRARY = Path(os.environ.get("GPUTRACE_E2E_WINDOWS_LIBRARY", "atiadlxy.dll"))
PACKAGE = Path(os.environ.get("GPUTRACE_E2E_PACKAGE", "package"))
SOURCE = Path(os.environ.get("GPUTRACE_E2E_SOURCE", "."))
VERSION = "0.1.0"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE


class WineMsi(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.folder = Path(tempfile.mkdtemp(prefix="gputrace-msi-"))
        cls.prefix = cls.folder / "prefix"
        cls.env = prefix_with_services(cls.prefix)
        cls.msi = cls.make_msi()

    @classmethod
    def tearDownClass(cls) -> None:
        subprocess.run([WINESERVER, "-k"], env=cls.env, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=cls.env, timeout=60)
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def make_msi(cls) -> Path:
        """The MSI of this build's files, made as the release's is, from a zip."""
        top = f"gputrace-{VERSION}-win32"
        archive = cls.folder / f"{top}.zip"
        files = [PROGRAM, EXPORTER, WINDOWS_LIBRARY, PACKAGE / "README.txt", PACKAGE / "LICENSE.txt",
                 SOURCE / "packaging/prometheus/gputrace-rules.yml",
                 SOURCE / "packaging/grafana/gputrace-dashboard.json"]
        with zipfile.ZipFile(archive, "w") as zipped:
            for file in files:
                zipped.write(file, f"{top}/{file.name}")
        msi = cls.folder / f"{top}.msi"
        made = subprocess.run([str(SOURCE / "scripts/make-msi.sh"), str(archive), str(msi), VERSION,
                               "The gputrace developers"], capture_output=True, timeout=120)
        assert made.returncode == 0, made.stderr.decode(errors="replace")
        return msi

    def wine(self, *arguments: str) -> subprocess.CompletedProcess:
        """A Windows command's run, its output read from files: msiexec
        starts the installer's service, which would keep pipes open."""
        with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
            done = subprocess.run([RUNNER, *arguments], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=output, stderr=errors, timeout=300 * SLOWDOWN)
            output.seek(0)
            errors.seek(0)
            done.stdout, done.stderr = output.read(), errors.read()
        failure_report.record(arguments[0], done.returncode, done.stderr, windows=True)
        return done

    def service_key(self) -> str:
        """`reg query` of the service's key: empty when there is none."""
        query = self.wine("reg", "query", SERVICE_KEY)
        return query.stdout.decode(errors="replace").replace("\r", "") if query.returncode == 0 else ""

    def test_a_silent_install_runs_the_service_with_its_properties_and_removal_leaves_nothing(self) -> None:
        port = free_port()
        textfiles = self.folder / "text files"
        textfiles.mkdir()
        installed_folder = self.prefix / "drive_c/Program Files (x86)/gputrace"

        install = self.wine("msiexec", "/i", windows_path(self.msi), "/qn",
                            f"LISTEN_ADDRESS=127.0.0.1:{port}",
                            f"TEXTFILE_DIRECTORY={windows_path(textfiles)}")
        self.addCleanup(self.wine, "msiexec", "/x", windows_path(self.msi), "/qn")
        self.assertEqual(install.returncode, 0, install.stderr)

        self.assertEqual(sorted(path.name for path in installed_folder.iterdir()),
                         sorted(["LICENSE.txt", "README.txt", "atiadlxy.dll", "gputrace-dashboard.json",
                                 "gputrace-exporter.exe", "gputrace-rules.yml", "gputrace.exe"]))
        program = "C:\\Program Files (x86)\\gputrace\\gputrace-exporter.exe"
        flags = f" --web.listen-address=127.0.0.1:{port} \"--textfile.directory={windows_path(textfiles)}\""
        key = self.service_key()
        image_path = next((line.split("REG_SZ", 1)[1].strip() for line in key.splitlines()
                           if line.split()[:1] == ["ImagePath"]), key)
        self.assertIn(image_path, [f'"{program}"' + flags, program + flags])
        for value in ["ObjectName    REG_SZ    LocalSystem", "Start    REG_DWORD    0x2"]:
            self.assertIn(value, key)

        def scrape():
            answer = request(port, "GET", "/metrics")
            return answer if isinstance(answer, tuple) and answer[0] == 200 else None

        self.assertIn(b"\ngputrace_up ", wait_for("a scrape of the installed service", scrape)[2])
        wait_for("the service's textfile", lambda: (textfiles / "gputrace.prom").exists())

        # Windows Installer's StopServices waits for the service's process
        # (and its reader, which holds the display library) to end before the
        # files go; Wine's does not, and files still in use stay behind. So
        # the service is stopped, and its processes seen gone, first: the
        # removal still stops nothing else, and removes the service.
        self.wine("sc", "stop", SERVICE)
        wait_for("the service's processes to end", lambda: not running_from(installed_folder))
        remove = self.wine("msiexec", "/x", windows_path(self.msi), "/qn")
        self.assertEqual(remove.returncode, 0, remove.stderr)
        self.assertEqual(self.service_key(), "")
        wait_for("the service's textfile to go", lambda: not (textfiles / "gputrace.prom").exists())
        self.assertFalse(installed_folder.exists(),
                         list(installed_folder.iterdir()) if installed_folder.exists() else [])


def running_from(folder: Path) -> list:
    """The processes of this machine whose command line names a program
    in `folder` (Wine's processes show their Windows command line)."""
    name = folder.name + "\\gputrace-exporter.exe"
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if name in line:
            found.append(line)
    return found


if __name__ == "__main__":
    unittest.main()
