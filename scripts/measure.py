#!/usr/bin/env python3
"""Measures what one adapter costs the whole gputrace process.

Runs the native build against the simulated display library with 100 and
with 10,000 adapters and prints, per adapter (the difference between the two
runs divided by 9,900), the instructions executed (callgrind), the `write`
system calls (strace) and the peak resident memory (GNU time), beside the
targets. It reports whether each target is met and never fails on it.

Each run starts in a fresh temporary folder (the program writes Ati.log
there) on a fresh pseudo-terminal that is its controlling terminal, with two
keys already typed: "pause" takes one and the other is waiting when the live
display would start, so the display is skipped. Standard output goes to
/dev/null. Usage: scripts/measure.py (builds what it needs first).
"""

import fcntl
import os
import subprocess
import sys
import tempfile
import termios
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
BUILD = SOURCE / "build" / "native"
PROGRAM = BUILD / "gputrace"
LIBRARY_FOLDER = BUILD / "simulated" / "default"

FEW, MANY = 100, 10_000
# The two tables a run keeps per adapter: the 1,572-byte information record
# and the 12-byte temperature statistics.
TABLE_BYTES = 1572 + 12
TARGETS = {
    "instructions": 30_000,
    "  outside the library's calls": 30_000,
    "write calls": 4,
    "peak memory (bytes)": 1_700,
}


def prepare() -> None:
    subprocess.run(
        [SOURCE / "scripts" / "install-missing.sh", "cmake", "ninja-build", "g++", "libgtest-dev",
         "valgrind", "strace", "time"],
        check=True,
    )
    subprocess.run(["cmake", "--preset", "native"], cwd=SOURCE, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "native", "--target", "gputrace",
                    "simulated_default"], cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)


def run_with_key_waiting(wrapper: list, adapters: int, work: Path) -> None:
    """Runs `wrapper` + gputrace in `work` against `adapters` simulated
    adapters (the two built-in ones, then all-zero records), with two keys
    typed ahead on its terminal."""
    scenario = work / "scenario.txt"
    scenario.write_text(f"count = {adapters}\n")
    env = dict(os.environ)
    env.pop("GPUTRACE_SIM_JOURNAL", None)  # its file writes are not the program's
    env["GPUTRACE_SIM_SCENARIO"] = str(scenario)
    env["LD_LIBRARY_PATH"] = str(LIBRARY_FOLDER)

    controller, terminal = os.openpty()
    # Keys typed at a terminal in line mode are held until Enter; the program
    # switches its terminal to single keys only when it first reads one. Doing
    # that switch here first makes the two keys readable from the start.
    settings = termios.tcgetattr(terminal)
    settings[3] &= ~(termios.ICANON | termios.ECHO)
    termios.tcsetattr(terminal, termios.TCSANOW, settings)
    os.write(controller, b"xy")

    def take_terminal() -> None:
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    errors = work / "stderr.txt"
    try:
        with open(errors, "wb") as error_file:
            status = subprocess.run(
                wrapper + [str(PROGRAM)],
                cwd=work,
                env=env,
                stdin=terminal,
                stdout=subprocess.DEVNULL,
                stderr=error_file,
                start_new_session=True,
                preexec_fn=take_terminal,
                timeout=900,
            ).returncode
    finally:
        os.close(terminal)
        os.close(controller)
    if status != 0:
        sys.exit(f"measure: {' '.join(wrapper)} gputrace with {adapters} adapters exited "
                 f"with {status}:\n{errors.read_text(errors='replace')}")


def measure(adapters: int, wrapper, read_figure, runs: int) -> int:
    """The median figure of `runs` runs, each in a fresh folder."""
    figures = []
    for _ in range(runs):
        with tempfile.TemporaryDirectory(prefix="gputrace-measure-") as folder:
            work = Path(folder)
            run_with_key_waiting(wrapper(work), adapters, work)
            figures.append(read_figure(work))
    return sorted(figures)[len(figures) // 2]


def callgrind(extra: list):
    def wrapper(work: Path) -> list:
        return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={work / 'callgrind.out'}"] \
            + extra

    def read_figure(work: Path) -> int:
        for line in (work / "callgrind.out").read_text().splitlines():
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
        sys.exit("measure: no total in callgrind's output")

    return wrapper, read_figure


def write_calls():
    def wrapper(work: Path) -> list:
        return ["strace", "-f", "-c", "-e", "trace=write", "-o", str(work / "strace.txt")]

    def read_figure(work: Path) -> int:
        for line in (work / "strace.txt").read_text().splitlines():
            fields = line.split()
            if fields and fields[-1] == "write":
                return int(fields[3])
        return 0

    return wrapper, read_figure


def peak_memory():
    def wrapper(work: Path) -> list:
        return ["/usr/bin/time", "-f", "%M", "-o", str(work / "time.txt")]

    def read_figure(work: Path) -> int:
        kilobytes = int((work / "time.txt").read_text().split()[-1])
        return kilobytes * 1024

    return wrapper, read_figure


def main() -> None:
    prepare()
    # The second count leaves out everything inside the library's entry
    # points: collection is switched off on entry and back on at return.
    # --toggle-collect alone would also start with collection off.
    measurements = [
        ("instructions", callgrind([]), 1),
        ("  outside the library's calls",
         callgrind(["--toggle-collect=ADL_*", "--collect-atstart=yes"]), 1),
        ("write calls", write_calls(), 1),
        # Peak memory moves by some tens of kilobytes from run to run.
        ("peak memory (bytes)", peak_memory(), 5),
    ]
    print(f"gputrace, whole process, {FEW:,} and {MANY:,} adapters (simulated library)")
    print(f"{'':30} {FEW:>14,} {MANY:>14,} {'per adapter':>12} {'target':>8}  met")
    for name, (wrapper, read_figure), runs in measurements:
        few = measure(FEW, wrapper, read_figure, runs)
        many = measure(MANY, wrapper, read_figure, runs)
        per_adapter = (many - few) / (MANY - FEW)
        target = TARGETS.get(name)
        verdict = "" if target is None else ("yes" if per_adapter <= target else "NO")
        target_text = "" if target is None else f"{target:,}"
        print(f"{name:30} {few:>14,} {many:>14,} {per_adapter:>12,.1f} {target_text:>8}  {verdict}",
              flush=True)
    print(f"(instructions include the library's own work unless said otherwise; peak memory is "
          f"the median of 5 runs, in whole kilobytes from GNU time; the two tables take "
          f"{TABLE_BYTES:,} bytes per adapter)")


if __name__ == "__main__":
    main()
