#!/usr/bin/env python3
"""Counts the system calls that write to the console per pass of the live
display of a Windows build, under Wine on a pseudo-terminal.

The build runs against its simulated library (two adapters) with Wine's relay
trace of the console and file writes and of process starts. gputrace starts the
interpreter's "cls" at the head of every pass, so the writes between two
starts are one pass's. Prints the writes of each live pass, by call.

Usage: scripts/measure-console-writes.py [BUILD_FOLDER]   (default build/win64)
The build must exist (cmake --preset win64 && cmake --build --preset win64).
"""
import collections
import fcntl
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
# Wine may draw a text in pieces, with cursor movements for its spaces; the
# end-to-end suite compares what a terminal shows without them.
from e2e_test import screen_text  # noqa: E402

WINE = "/usr/lib/wine/wine64"
TRACED = "KERNEL32.WriteFile;KERNEL32.WriteConsoleA;KERNEL32.WriteConsoleW;KERNEL32.CreateProcessW"
PASSES = 4


def wine(prefix: str, *arguments: str) -> None:
    environment = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    subprocess.run([WINE, *arguments], env=environment, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_on_terminal(build: Path, prefix: str, trace: Path) -> None:
    """Starts the display with one key, watches PASSES passes, ends with another."""
    with tempfile.TemporaryDirectory(prefix="gputrace-writes-") as work:
        # gputrace loads its library only from its own folder (or the system
        # folder): the two go into one folder, as a user unzips them.
        shutil.copy(build / "gputrace.exe", work)
        shutil.copy(build / "simulated" / "default" / "atiadlxx.dll", work)
        environment = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="+pid,+relay",
                           WINEDLLOVERRIDES="atiadlxx,atiadlxy=n", LANG="C.UTF-8")
        controller, terminal = os.openpty()
        with open(trace, "wb") as errors:
            process = subprocess.Popen(
                [WINE, str(Path(work) / "gputrace.exe")], cwd=work, env=environment,
                stdin=terminal, stdout=terminal, stderr=errors, start_new_session=True,
                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            shown = b""

            def wait_for(text: bytes, count: int) -> None:
                nonlocal shown
                deadline = time.time() + 120
                while screen_text(shown).count(screen_text(text)) < count:
                    if time.time() > deadline:
                        raise SystemExit(f"{text!r} never showed {count} times")
                    if select.select([controller], [], [], 0.2)[0]:
                        shown += os.read(controller, 65536)

            wait_for(b"continue", 1)
            os.write(controller, b"x")
            wait_for(b"(?) Press any key to break", PASSES)
            os.write(controller, b"q")
            process.wait(60)
        os.close(terminal)
        os.close(controller)


def writes_per_pass(trace: Path):
    calls = [line for line in trace.read_text(errors="replace").splitlines() if ":Call KERNEL32." in line]
    starts = collections.Counter(line.split(":")[0] for line in calls if "CreateProcessW" in line)
    gputrace = starts.most_common(1)[0][0]  # the process that starts every "cls"
    segments = [collections.Counter()]
    for line in calls:
        if not line.startswith(gputrace + ":"):
            continue
        name = re.search(r"KERNEL32\.(\w+)", line).group(1)
        if name == "CreateProcessW":
            segments.append(collections.Counter())
        else:
            segments[-1][name] += 1
    # Before "pause", after "pause", before the loop's first "cls"; the last
    # segment is after the final "cls". The ones between are the live passes.
    return segments[3:-1]


def main() -> None:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/win64")
    prefix = tempfile.mkdtemp(prefix="gputrace-writes-wine-")
    try:
        wine(prefix, "wineboot", "--init")
        wine(prefix, "reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/d", TRACED, "/f")
        trace = Path(prefix) / "relay.txt"
        run_on_terminal(build, prefix, trace)
        passes = writes_per_pass(trace)
        for number, writes in enumerate(passes, 1):
            print(f"pass {number}: {sum(writes.values())} console writes ({dict(writes)})")
    finally:
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix))
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    main()
