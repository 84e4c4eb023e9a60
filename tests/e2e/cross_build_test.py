"""The same runs with every build of gputrace: the builds must agree.

Runs each scenario with each build named on the command line (a build
folder of a CMake preset: build/native, build/win64, build/win32) and
checks that every build exits with the status of the first one, and that
Ati.log, the console (with the Windows console's CR LF read as LF) and the
library calls (the simulated library's call journal) are the same bytes.
A build's runner is the preset's own CMAKE_CROSSCOMPILING_EMULATOR (Wine),
read from the build's CMake cache.

Every scenario stops the run before the monitoring loop, which would
otherwise wait for a key. A Windows build runs as a user unzips it: copied
into a folder of its own with the scenario's library beside it, started from
another folder.

Usage: cross_build_test.py BUILD_FOLDER... [-- unittest options]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Tuple

import failure_report


@dataclass
class Build:
    name: str
    exe: Path
    libraries: Path  # the folder holding default/, fallback/, without_<entry point>/
    runner: Optional[str]

    @property
    def on_windows(self) -> bool:
        return self.exe.suffix == ".exe"


def cache_value(folder: Path, name: str) -> Optional[str]:
    for line in (folder / "CMakeCache.txt").read_text().splitlines():
        key, _, value = line.partition("=")
        if key.split(":")[0] == name:
            return value or None
    return None


def load_build(folder: Path) -> Build:
    exe = folder / "gputrace.exe"
    if not exe.exists():
        exe = folder / "gputrace"
    return Build(
        name=folder.name,
        exe=exe.resolve(),
        libraries=(folder / "simulated").resolve(),
        runner=cache_value(folder, "CMAKE_CROSSCOMPILING_EMULATOR"),
    )


@dataclass(frozen=True)
class Scenario:
    name: str
    library: Optional[str]  # a folder under the build's simulated/, or None
    text: Optional[str] = None  # the scenario file, if any


# Each stops the run early, at a different step.
SCENARIOS = [
    Scenario("no display library", None),
    Scenario("fallback library, initialisation fails", "fallback", "create.status = -1\n"),
    Scenario("an entry point missing", "without_ADL_Adapter_ID_Get"),
    Scenario("malformed scenario", "default", "count = 2\nadapter.0.colour = red\n"),
    Scenario("adapter count fails", "default", "count.status = -5\n"),
    # 2000000000 records do not fit a 32-bit address space nor, in practice,
    # a 64-bit one: both builds must refuse the table alike.
    Scenario("adapter table too large", "default", "count = 2000000000\n"),
]

# status, console, Ati.log (None when there is none), library calls
Outcome = Tuple[int, bytes, Optional[bytes], bytes]


def run(build: Build, scenario: Scenario) -> Outcome:
    with tempfile.TemporaryDirectory(prefix="gputrace-cross-") as folder:
        work = Path(folder) / "run"
        work.mkdir()
        exe = build.exe
        env = dict(os.environ)
        for name in ("GPUTRACE_SIM_SCENARIO", "LD_LIBRARY_PATH"):
            env.pop(name, None)
        env["GPUTRACE_SIM_JOURNAL"] = "journal.txt"
        if scenario.text is not None:
            (work / "scenario.txt").write_text(scenario.text)
            env["GPUTRACE_SIM_SCENARIO"] = "scenario.txt"
        if build.on_windows:
            env["WINEDEBUG"] = "-all"
            # Only a module found on disk may answer to the library's names.
            env["WINEDLLOVERRIDES"] = "atiadlxx,atiadlxy=n"
            program = Path(folder) / "program"
            program.mkdir()
            exe = program / build.exe.name
            shutil.copy(build.exe, exe)
            if scenario.library is not None:
                for module in (build.libraries / scenario.library).glob("*.dll"):
                    shutil.copy(module, program)
        elif scenario.library is not None:
            env["LD_LIBRARY_PATH"] = str(build.libraries / scenario.library)
        done = subprocess.run(
            ([build.runner] if build.runner else []) + [str(exe)],
            cwd=work,
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=120,
            start_new_session=True,
        )
        failure_report.record(f"{build.exe.name} ({build.name})", done.returncode, done.stderr,
                              windows=bool(build.runner))
        log = work / "Ati.log"
        journal = work / "journal.txt"
        return (
            done.returncode,
            done.stdout.replace(b"\r\n", b"\n"),
            log.read_bytes() if log.is_file() else None,
            journal.read_bytes() if journal.is_file() else b"",
        )


BUILDS: List[Build] = []


class BuildsAgree(unittest.TestCase):
    maxDiff = None

    def test_every_build_ends_each_run_alike(self):
        reference = BUILDS[0]
        for scenario in SCENARIOS:
            expected = run(reference, scenario)
            for build in BUILDS[1:]:
                with self.subTest(scenario=scenario.name, build=build.name):
                    got = run(build, scenario)
                    where = f"{build.name} against {reference.name}"
                    self.assertEqual(got[0], expected[0], f"exit status, {where}")
                    self.assertEqual(got[2], expected[2], f"Ati.log, {where}")
                    self.assertEqual(got[1], expected[1], f"console, {where}")
                    self.assertEqual(got[3], expected[3], f"library calls, {where}")


def main() -> None:
    arguments = sys.argv[1:]
    folders = arguments[: arguments.index("--")] if "--" in arguments else arguments
    options = arguments[len(folders) + 1 :]
    if len(folders) < 2:
        sys.exit("usage: cross_build_test.py BUILD_FOLDER BUILD_FOLDER... [-- unittest options]")
    BUILDS.extend(load_build(Path(folder)) for folder in folders)
    print("cross-build: comparing " + ", ".join(build.name for build in BUILDS), flush=True)
    failure_report.main(argv=[sys.argv[0]] + options)


if __name__ == "__main__":
    main()
