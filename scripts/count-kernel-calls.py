#!/usr/bin/python3
"""Counts the system calls per adapter per monitoring pass of a whole run with
the Linux display library.

Runs the native gputrace with linux_display_library under strace on the
end-to-end suite's umockdev test beds:
- two adapters, one awake and one in runtime suspend
  (tests/e2e/test_beds/two_adapters.umockdev): once on a pseudo-terminal (a
  key at "pause", six passes of the live display, a key) and once without a
  terminal, standard output to a pipe (ended after six passes);
- two awake adapters, one with power/control "on" and one with "auto" and an
  autosuspend delay of 5000 ms (tests/e2e/test_beds/power_rule.umockdev), on
  a pseudo-terminal for ten passes, a whole 20-second run.
A pass runs from one 2-second wait to the next. For each pass it prints the
calls on each adapter's files (by the PCI device they belong to) and the whole
process's calls, then each adapter's calls over the whole run. It prints
figures and never fails on them.

The system's own Python is named above: umockdev's GObject bindings
(python3-gi, gir1.2-umockdev-1.0) live there. Needs strace and the native
build (builds gputrace and the library first). Usage:
scripts/count-kernel-calls.py
"""

import collections
import os
import re
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
BUILD = SOURCE / "build" / "native"
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
os.environ["GPUTRACE_E2E_EXE"] = "/usr/bin/strace"

import gi  # noqa: E402

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

from e2e_test import (  # noqa: E402
    LIVE_PROMPT,
    Session,
    Setup,
    run_on_terminal,
    start_without_terminal,
    typing,
    watch,
)

PASSES = 6
POWER_RULE_PASSES = 10
CALL = re.compile(r"^\d+\s+(\w+)\((\d+)?")
# The files a pass may read, opened once: "<PCI address>/power/runtime_status"
# and "<PCI address>/hwmon/hwmonN/tempM_input", by the descriptor they got.
OPENED = re.compile(
    r'openat\(AT_FDCWD, "[^"]*/sys/devices/.*/([0-9a-f]{4,}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7])/'
    r'(power/runtime_status|hwmon/hwmon\d+/temp\d+_input)", [^)]*\) = (\d+)'
)
# The 2-second wait: on the terminal (strace shows "{fd=-1}" where there is
# none) and on the pipe that signals wake it through.
SLEEP = re.compile(
    r"poll\(\[(\{fd=-1\}|\{fd=\d+, events=POLLIN\})(, \{fd=\d+, events=POLLIN\})?\], [12], "
    r"(19|20)\d\d\)"
)


def build() -> None:
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(
            ["cmake", "--preset", "native"], cwd=SOURCE, check=True, stdout=subprocess.DEVNULL
        )
    subprocess.run(
        ["cmake", "--build", "--preset", "native", "--target", "gputrace", "linux_display_library"],
        cwd=SOURCE,
        check=True,
        stdout=subprocess.DEVNULL,
    )


def run_without_terminal(setup: Setup, work: Path) -> None:
    """Standard output to a pipe; after the passes, SIGTERM goes to gputrace
    itself (strace, sent it, would let go of its tracee and leave it running)."""
    process = start_without_terminal(setup, work, subprocess.PIPE, subprocess.DEVNULL)
    session = Session(process, process.stdout.fileno())
    session.wait_for(LIVE_PROMPT, setup.passes)
    children = Path(f"/proc/{process.pid}/task/{process.pid}/children").read_text().split()
    os.kill(int(children[0]), signal.SIGTERM)
    session.finish()
    process.stdout.close()


def report(title: str, trace: str) -> None:
    lines = trace.splitlines()
    device_of = {}  # descriptor -> the PCI device whose file it reads
    for line in lines:
        opened = OPENED.search(line)
        if opened:
            device_of[opened.group(3)] = opened.group(1)
    sleeps = [i for i, line in enumerate(lines) if SLEEP.search(line)]
    print(f"{title}: {max(0, len(sleeps) - 1)} passes counted")
    whole_run = collections.Counter()
    for number, (start, end) in enumerate(zip(sleeps, sleeps[1:]), start=1):
        per_device = collections.Counter()
        total = 0
        for line in lines[start + 1 : end + 1]:
            call = CALL.match(line)
            if not call:
                continue
            total += 1
            if call.group(2) in device_of:
                per_device[f"{device_of[call.group(2)]} {call.group(1)}"] += 1
        whole_run.update(per_device)
        adapters = ", ".join(f"{key}: {count}" for key, count in sorted(per_device.items()))
        print(f"  pass {number}: {adapters}; whole process: {total}")
    adapters = ", ".join(f"{key}: {count}" for key, count in sorted(whole_run.items()))
    print(f"  all counted passes: {adapters}")
    # Only after each file's opening: its descriptor number may have served
    # another file before.
    everything = collections.Counter()
    opened = {}
    for line in lines:
        found = OPENED.search(line)
        if found:
            opened[found.group(3)] = found.group(1)
        call = CALL.match(line)
        if call and call.group(2) in opened and call.group(1).startswith("pread"):
            everything[f"{opened[call.group(2)]} {call.group(1)}"] += 1
    adapters = ", ".join(f"{key}: {count}" for key, count in sorted(everything.items()))
    print(f"  whole run, first reading and every pass: {adapters}")


def main() -> None:
    build()
    beds = SOURCE / "tests" / "e2e" / "test_beds"
    bed = UMockdev.Testbed.new()
    bed.add_from_file(str(beds / "two_adapters.umockdev"))
    power_rule_bed = UMockdev.Testbed.new()
    power_rule_bed.add_from_file(str(beds / "power_rule.umockdev"))
    with tempfile.TemporaryDirectory(prefix="gputrace-count-") as folder:
        trace = Path(folder) / "trace"

        def setup(passes: int = 1, on=bed) -> Setup:
            return Setup(
                library=None,
                passes=passes,
                args=["-f", "-o", str(trace), str(BUILD / "gputrace")],
                environment={
                    "LD_PRELOAD": "libumockdev-preload.so.0",
                    "UMOCKDEV_DIR": on.get_root_dir(),
                    "LD_LIBRARY_PATH": str(BUILD / "linux"),
                },
            )

        run_on_terminal(setup(), watch(PASSES, typing(b"q")))
        report("On a UTF-8 pseudo-terminal", trace.read_text())
        run_without_terminal(setup(PASSES), Path(folder))
        report("Standard output to a pipe, no terminal", trace.read_text())
        print("0000:01:00.0 is asleep (power/runtime_status: suspended); 0000:03:00.0 is awake.\n")
        run_on_terminal(setup(on=power_rule_bed), watch(POWER_RULE_PASSES, typing(b"q")))
        report("Power rule, on a UTF-8 pseudo-terminal", trace.read_text())
    print("Both awake: 0000:01:00.0 has power/control on; 0000:02:00.0 has auto, delay 5000 ms.")


if __name__ == "__main__":
    main()
