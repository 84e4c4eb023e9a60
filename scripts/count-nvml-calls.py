#!/usr/bin/python3
"""Counts the calls that the Linux display library makes to NVML over a whole
20-second run, for each kind of card on NVIDIA's proprietary driver.

Runs the native gputrace with linux_display_library and the stand-in NVML
(linux_display_library/nvml_stand_in.cpp, which journals every call) on a
umockdev test bed of one awake card on the nvidia driver without hwmon, once
for each kind of card:
- power/control "on";
- no power/control;
- power/runtime_status "unsupported", power/control "auto";
- power/control "auto", autosuspend delay 5000 ms.
Each run is on a pseudo-terminal: a key at "pause", ten passes of the live
display (the first reading and ten more, about 20 seconds), a key. For each
kind it prints the stand-in's initialisations, handle and temperature queries
and shutdowns, and how often it was loaded and unloaded. It prints figures
and never fails on them.

The system's own Python is named above: umockdev's GObject bindings
(python3-gi, gir1.2-umockdev-1.0) live there. Usage:
scripts/count-nvml-calls.py [BUILD]
BUILD is a native build folder holding gputrace, linux/libatiadlxx.so and
nvml_stand_in/libnvidia-ml.so.1 (those three copied from an older build
measure that build); without it, build/native, built first.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else SOURCE / "build" / "native"
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
os.environ["GPUTRACE_E2E_EXE"] = str(BUILD / "gputrace")
os.environ["GPUTRACE_E2E_LINUX_LIBRARY"] = str(BUILD / "linux")
os.environ["GPUTRACE_E2E_NVML_STAND_IN"] = str(BUILD / "nvml_stand_in")

from e2e_test import LIVE_PROMPT, run_on_terminal, screen_text, typing, watch  # noqa: E402
from linux_library_test import Card, TestBed  # noqa: E402

PASSES = 10
KINDS = [
    ("power/control on", Card(9, "nvidia", power_control="on")),
    ("no power/control", Card(9, "nvidia")),
    ("runtime_status unsupported", Card(9, "nvidia", runtime_status="unsupported",
                                        power_control="auto", autosuspend_delay_ms=5000)),
    ("power/control auto, 5000 ms", Card(9, "nvidia", power_control="auto",
                                         autosuspend_delay_ms=5000)),
]
CALLS = [
    ("init", "nvmlInitWithFlags("),
    ("handle", "nvmlDeviceGetHandleByPciBusId_v2("),
    ("temperature", "nvmlDeviceGetTemperature("),
    ("shutdown", "nvmlShutdown("),
    ("loaded", "loaded"),
    ("unloaded", "unloaded"),
]


def build() -> None:
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(
            ["cmake", "--preset", "native"], cwd=SOURCE, check=True, stdout=subprocess.DEVNULL
        )
    subprocess.run(
        ["cmake", "--build", "--preset", "native", "--target", "gputrace", "linux_display_library",
         "nvml_stand_in"],
        cwd=SOURCE,
        check=True,
        stdout=subprocess.DEVNULL,
    )


def main() -> None:
    if len(sys.argv) == 1:
        build()
    print(f"{BUILD}: one card on the nvidia driver, a whole run of {PASSES} passes")
    print(f"{'card':30} {'readings':>8} " + " ".join(f"{name:>11}" for name, _ in CALLS))
    for kind, card in KINDS:
        with tempfile.TemporaryDirectory(prefix="gputrace-nvml-") as folder:
            journal = Path(folder) / "journal"
            bed = TestBed(records=card.record())  # kept until the run ends
            result = run_on_terminal(bed.setup(journal), watch(PASSES, typing(b"q")))
            lines = journal.read_text().splitlines() if journal.exists() else []
            readings = 1 + screen_text(result.output).count(screen_text(LIVE_PROMPT.encode()))
            counts = [sum(line.startswith(start) for line in lines) for _, start in CALLS]
            print(f"{kind:30} {readings:>8} " + " ".join(f"{count:>11}" for count in counts))
            last = [line for line in lines if line.startswith("nvml")][-1:]
            print(f"{'':30} last call: {last[0] if last else 'none'}")


if __name__ == "__main__":
    main()
