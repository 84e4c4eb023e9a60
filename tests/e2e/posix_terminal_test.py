"""The terminal on Linux and other POSIX systems, as its users expect it: the
key that ends the live display does not reach the shell and ends the wait at
once, the live display is drawn on the alternate screen and leaves the
history alone, and Ctrl+Z, `fg`, `bg` and a start in the background give the
shell its terminal as it was and take it again.

Runs the native gputrace on a pseudo-terminal against the simulated display
library, with the settings of e2e_test.py (GPUTRACE_E2E_EXE,
GPUTRACE_E2E_LIBRARIES).
"""

import ast
import fcntl
import os
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from pathlib import Path
from typing import Callable, Optional

import failure_report
from e2e_test import (
    LIVE_PROMPT,
    MOVING,
    ONE_BLOCK,
    FIRST_READING,
    PAUSE_PROMPT,
    SUMMARY_HEADER,
    TEMPERATURE,
    EXE,
    Session,
    Setup,
    TerminalRun,
    collect,
    command_line,
    key_in_the_second_wait,
    moving_log,
    prepare,
    run_on_terminal,
    terminal_environment,
    typing,
    unread_input,
    watch,
)

CLEAR_SCREEN = b"\x1b[H\x1b[2J"
CLEAR_SCROLLBACK = b"\x1b[3J"
ENTER_ALTERNATE_SCREEN = b"\x1b[?1049h"
LEAVE_ALTERNATE_SCREEN = b"\x1b[?1049l"
PASS_PROMPT = b"(?) Press any key to break"
# The crash in the second live pass, after a first that showed 53.
CRASH_IN_THE_DISPLAY = "count = 1\nadapter.0.temperatures = 50000 53000 crash\n"
ABORT_IN_THE_DISPLAY = "count = 1\nadapter.0.temperatures = 50000 53000 abort\n"
CRASH_LINE = f"gputrace: the display library crashed in {TEMPERATURE} for adapter 0".encode()


def single_key_mode(settings):
    """The settings gputrace takes from those it found: no line editing, no
    echo, reads that return at once."""
    taken = [list(item) if isinstance(item, list) else item for item in settings]
    taken[3] &= ~(termios.ICANON | termios.ECHO)
    taken[6][termios.VMIN] = 0
    taken[6][termios.VTIME] = 0
    return taken


def signalling(number: int):
    return lambda session: session.send_signal(number)


class KeyThatEndsTheDisplay(unittest.TestCase):
    def test_is_taken_whole_and_keys_typed_after_it_stay_for_the_shell(self):
        cases = (
            (b"q", b""),
            (b"\r", b""),
            (b"\x1b[A", b""),  # Up: at a shell prompt it would recall the last command
            (b"\x1bOP", b""),  # F1
            (b"\x1b[15~", b""),  # F5
            ("\u00e9".encode(), b""),
            (b"q\x1b[A", b"\x1b[A"),
            (b"\x1b[Aq", b"q"),
            (b"xyz", b"yz"),
        )
        for keys, left in cases:
            with self.subTest(keys=keys):
                result = run_on_terminal(Setup(scenario=MOVING), watch(1, typing(keys)))
                self.assertEqual(result.run.status, 0)
                self.assertEqual(result.left_unread, left)
                self.assertTrue(result.settings_kept)

    def test_keys_typed_at_pause_are_not_taken_twice(self):
        # "pause" takes the first key, the live display ends on the second;
        # the third stays for the shell.
        def drive(session):
            session.wait_for("Press any key to continue")
            typing(b"xyz")(session)

        result = run_on_terminal(Setup(scenario=MOVING), drive)
        self.assertEqual(result.run.status, 0)
        self.assertEqual(result.left_unread, b"z")

    def test_ends_the_wait_between_two_passes_at_once(self):
        timing = {}
        # Pressed as the second pass has just been drawn: its wait begins.
        result = run_on_terminal(Setup(scenario=MOVING), key_in_the_second_wait(timing))
        self.assertEqual(result.run.status, 0)
        # Seen after the wait, a key would take close to 2 s to end the run.
        self.assertLess(timing["ended"] - timing["pressed"], 1.0)
        # The run ends as if the key had been seen after the wait: no reading
        # after the last pass shown, the last clear, the summary, the
        # teardown, and the key taken.
        passes = result.output.count(PASS_PROMPT)
        self.assertEqual(result.run.calls.count(TEMPERATURE), 1 + passes)
        self.assertTrue(result.output.endswith(LEAVE_ALTERNATE_SCREEN), result.output[-200:])
        self.assertIn("Adapters temperatures", result.run.log)
        self.assertEqual(result.run.calls[-1], "ADL_Main_Control_Destroy")
        self.assertEqual(result.left_unread, b"")
        self.assertTrue(result.settings_kept)


class AlternateScreen(unittest.TestCase):
    def test_the_live_display_is_drawn_there_and_every_way_out_leaves_it(self):
        cases = (
            # how the display ends, scenario, what ends it, exit status
            ("a key", MOVING, watch(2, typing(b"q")), 0),
            ("Ctrl+C", MOVING, watch(2, typing(b"\x03")), 0),
            ("SIGTERM", MOVING, watch(2, signalling(signal.SIGTERM)), 0),
            ("SIGHUP", MOVING, watch(2, signalling(signal.SIGHUP)), 0),
            ("Ctrl+\\", MOVING, watch(2, typing(b"\x1c")), -signal.SIGQUIT),
            ("a crash in the library", CRASH_IN_THE_DISPLAY, watch(1, lambda _: None),
             -signal.SIGSEGV),
            ("an abort in the library", ABORT_IN_THE_DISPLAY, watch(1, lambda _: None),
             -signal.SIGABRT),
        )
        for name, scenario, drive, status in cases:
            with self.subTest(name):
                result = run_on_terminal(Setup(scenario=scenario), drive)
                self.assertEqual(result.run.status, status)
                output = result.output
                self.assertEqual(output.count(ENTER_ALTERNATE_SCREEN), 1)
                self.assertEqual(output.count(LEAVE_ALTERNATE_SCREEN), 1)
                before, _, rest = output.partition(ENTER_ALTERNATE_SCREEN)
                during, _, after = rest.partition(LEAVE_ALTERNATE_SCREEN)
                # The report and the prompt stay on the main screen, the
                # passes go to the alternate one, and the main screen is
                # shown again as it was, with what ends the run below it.
                self.assertIn(b"Press any key to continue", before)
                self.assertNotIn(PASS_PROMPT, before)
                self.assertGreaterEqual(during.count(PASS_PROMPT), 1)
                self.assertNotIn(PASS_PROMPT, after)
                self.assertNotIn(CLEAR_SCREEN, after)
                self.assertNotIn(CLEAR_SCROLLBACK, output)
                self.assertEqual(CRASH_LINE in after, name.endswith("in the library"))
                self.assertTrue(result.settings_kept)

    def test_a_terminal_without_one_is_cleared_before_every_pass_and_at_the_end(self):
        for term in ("dumb", None):
            with self.subTest(TERM=term):
                setup = Setup(scenario=MOVING, environment={"TERM": term})
                result = run_on_terminal(setup, watch(2, typing(b"q")))
                self.assertEqual(result.run.status, 0)
                self.assertNotIn(ENTER_ALTERNATE_SCREEN, result.output)
                self.assertNotIn(LEAVE_ALTERNATE_SCREEN, result.output)
                self.assertNotIn(CLEAR_SCROLLBACK, result.output)
                passes = result.output.count(PASS_PROMPT)
                self.assertGreaterEqual(passes, 2)
                # After "pause", before every pass, and at the end.
                self.assertEqual(result.output.count(CLEAR_SCREEN), passes + 2)
                self.assertTrue(result.output.endswith(CLEAR_SCREEN), result.output[-200:])

    def test_output_redirected_from_a_terminal_keeps_its_exact_bytes(self):
        def drive(session):
            console = session.folder / "console.txt"

            def wait_in_file(text: bytes, count: int) -> None:
                deadline = time.time() + 60
                while console.read_bytes().count(text) < count:
                    self.assertLess(time.time(), deadline, console.read_bytes()[-300:])
                    time.sleep(0.05)

            # The prompts go to the file; the keys come from the terminal.
            wait_in_file(PAUSE_PROMPT.encode(), 1)
            os.write(session.fd, b"x")
            wait_in_file(LIVE_PROMPT.encode(), 3)
            os.write(session.fd, b"q")

        result = run_on_terminal(Setup(scenario=MOVING), drive, console_to_file=True)
        self.assertEqual(result.run.status, 0)
        readings = [("53.00", "50.00", "53.00"), ("48.00", "48.00", "53.00")]
        readings += [("51.00", "48.00", "53.00")] * (result.run.console.count(LIVE_PROMPT) - 2)
        passes = "".join(
            f"Adapter 0 : {last} \xb0C - min: {low} \xb0C - max {high} \xb0C\n" + LIVE_PROMPT
            for last, low, high in readings
        )
        self.assertEqual(
            result.run.console,
            "Found 1 adapters, retrieve infos.\n\n" + ONE_BLOCK + FIRST_READING
            + "\nCyclic read of temperature will start\n" + PAUSE_PROMPT + " . . . \n" + passes,
        )
        self.assertEqual(result.output, b"")
        self.assertEqual(result.left_unread, b"")


# A shell with job control, enough for these tests: the session leader of the
# terminal given as its first argument, it starts the command after its second
# in a process group of its own, in the foreground ("fg") or in the background
# ("bg"). It reports on standard output "started PID", "stopped SIGNAL MODE"
# (the terminal's mode as the job left it) and "ended WAIT_STATUS", and takes
# "fg" and "bg" on standard input. As bash does, it keeps the terminal for
# itself while the job is stopped or in the background, with its line editor's
# mode set (no line editing, no echo), and gives its own mode back before it
# runs a command.
JOB_CONTROL_SHELL = r"""
import fcntl, os, select, signal, sys, termios

terminal = int(sys.argv[1])
job_in_foreground = sys.argv[2] == "fg"
os.setsid()
fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
own_mode = termios.tcgetattr(terminal)
editing_mode = termios.tcgetattr(terminal)
editing_mode[3] &= ~(termios.ICANON | termios.ECHO)
editing_mode[6][termios.VMIN] = 1
editing_mode[6][termios.VTIME] = 0


def report(line):
    os.write(1, (line + "\n").encode())


def at_prompt():
    os.tcsetpgrp(terminal, os.getpgrp())
    termios.tcsetattr(terminal, termios.TCSANOW, editing_mode)


def run_command():
    termios.tcsetattr(terminal, termios.TCSANOW, own_mode)


if not job_in_foreground:
    at_prompt()
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    if job_in_foreground:
        os.tcsetpgrp(terminal, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    for fd in (0, 1, 2):
        os.dup2(terminal, fd)
    os.close(terminal)
    os.execv(sys.argv[3], sys.argv[3:])
try:
    os.setpgid(job, job)
except OSError:
    pass  # the job has set it and started the command
if job_in_foreground:
    os.tcsetpgrp(terminal, job)
report(f"started {job}")
while True:
    pid, status = os.waitpid(job, os.WUNTRACED | os.WNOHANG)
    if pid and os.WIFSTOPPED(status):
        mode = termios.tcgetattr(terminal)
        at_prompt()
        report(f"stopped {signal.Signals(os.WSTOPSIG(status)).name} {mode!r}")
    elif pid:
        report(f"ended {status}")
        break
    if select.select([0], [], [], 0.02)[0]:
        command = os.read(0, 100).decode().strip()
        run_command()
        if command == "fg":
            os.tcsetpgrp(terminal, job)
        os.killpg(job, signal.SIGCONT)
        if command == "bg":
            at_prompt()
"""


class Job:
    """gputrace run by JOB_CONTROL_SHELL on a fresh pseudo-terminal. `mode`
    is the terminal's mode as the test sees it, `shell_mode` the shell's own
    one, which gputrace starts with."""

    def __init__(self, setup: Setup, started: str, folder: str):
        self.work = Path(folder)
        prepare(self.work, setup)
        self.controller, self.terminal = os.openpty()
        self.shell_mode = termios.tcgetattr(self.terminal)
        self.shell = subprocess.Popen(
            [sys.executable, "-c", JOB_CONTROL_SHELL, str(self.terminal), started]
            + command_line(setup),
            cwd=self.work,
            env=terminal_environment(self.work, setup, "C.UTF-8"),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            pass_fds=(self.terminal,),
        )
        self.session = Session(self.shell, self.controller, self.work)
        self.reports = b""
        self.pid = int(self.report("started"))

    def report(self, kind: str, timeout: float = 30) -> str:
        """Waits for the shell's next report, which must be of this kind, and
        returns the rest of its line; reads the terminal meanwhile."""
        deadline = time.time() + timeout
        while b"\n" not in self.reports:
            self.session._read(time.time() + 0.02)
            if select.select([self.shell.stdout], [], [], 0)[0]:
                self.reports += os.read(self.shell.stdout.fileno(), 4096)
            if time.time() > deadline:
                raise AssertionError(f"no report {kind!r}; output: {self.session.output[-600:]!r}")
        line, _, self.reports = self.reports.partition(b"\n")
        found, _, rest = line.decode().partition(" ")
        if found != kind:
            raise AssertionError(f"{kind!r} expected, got {line!r}")
        return rest

    def stopped(self, by: str):
        """The mode the job left the terminal in when it stopped."""
        name, _, mode = self.report("stopped").partition(" ")
        if name != by:
            raise AssertionError(f"stopped by {name}, not {by}")
        return ast.literal_eval(mode)

    def command(self, text: str) -> None:
        self.shell.stdin.write(text.encode() + b"\n")
        self.shell.stdin.flush()

    def mode(self):
        return termios.tcgetattr(self.terminal)

    def wait_for_mode(self, wanted, timeout: float = 10) -> bool:
        deadline = time.time() + timeout
        while self.mode() != wanted and time.time() < deadline:
            self.session._read(time.time() + 0.02)
        return self.mode() == wanted

    def end(self, timeout: float = 10):
        """Waits for the job's end; returns its status as subprocess gives it,
        the run, and what its terminal's input still held."""
        status = int(self.report("ended", timeout))
        self.shell.wait(30)
        self.session.drain()
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
        return code, collect(self.work, code, self.session.output, b""), unread_input(self.terminal)

    def close(self) -> None:
        for pid in (self.pid, self.shell.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.shell.wait(30)
        self.shell.stdin.close()
        self.shell.stdout.close()
        os.close(self.terminal)
        os.close(self.controller)


def run_job(test: unittest.TestCase, started: str, drive, setup: Optional[Setup] = None) -> None:
    """Runs gputrace with MOVING (or `setup`) as a job that `drive(job)` ends
    with a key, and checks that the run ended whole and gave the terminal
    back."""
    with tempfile.TemporaryDirectory(prefix="gputrace-e2e-") as folder:
        job = Job(setup or Setup(scenario=MOVING), started, folder)
        try:
            drive(job)
            status, run, left_unread = job.end()
            mode_after = job.mode()
        finally:
            job.close()
        test.assertEqual(status, 0)
        log = run.log.replace("\r\n", "\n")
        report = moving_log("", "", "").split(SUMMARY_HEADER)[0] + SUMMARY_HEADER
        test.assertTrue(log.startswith(report), log)
        test.assertEqual(log.count("Last read"), 1)
        test.assertEqual(run.calls[-1], "ADL_Main_Control_Destroy")
        test.assertEqual(left_unread, b"")
        test.assertEqual(mode_after, job.shell_mode)


class JobControl(unittest.TestCase):
    def ctrl_z(self, job: Job, during: bytes) -> None:
        """Ctrl+Z: the job stops with the terminal as the shell gave it, the
        main screen shown again; `during` is what it drew before."""
        shown = len(job.session.output)
        os.write(job.controller, b"\x1a")
        self.assertEqual(job.stopped("SIGTSTP"), job.shell_mode)
        job.session.drain()
        if during == PASS_PROMPT:
            self.assertTrue(job.session.output[shown:].endswith(LEAVE_ALTERNATE_SCREEN),
                            job.session.output[shown:])

    def fg(self, job: Job, then: bytes) -> None:
        """`fg`: single-key mode taken again, and the alternate screen with a
        new pass at once, or the "pause" prompt shown again."""
        shown = len(job.session.output)
        job.command("fg")
        self.assertTrue(job.wait_for_mode(single_key_mode(job.shell_mode)), job.mode())
        deadline = time.time() + 1.5  # a redraw that waits for the next pass is too late
        while then not in job.session.output[shown:] and time.time() < deadline:
            job.session._read(deadline)
        drawn = job.session.output[shown:]
        self.assertIn(then, drawn)
        if then == PASS_PROMPT:
            self.assertIn(ENTER_ALTERNATE_SCREEN, drawn.partition(then)[0])

    def test_ctrl_z_gives_the_terminal_back_and_fg_takes_it_again(self):
        def at_pause(job: Job) -> None:
            job.session.wait_for(PAUSE_PROMPT)
            self.ctrl_z(job, b"")
            self.fg(job, PAUSE_PROMPT.encode())
            os.write(job.controller, b"x")
            job.session.wait_for(LIVE_PROMPT)
            os.write(job.controller, b"q")

        def in_the_display(job: Job) -> None:
            job.session.wait_for(PAUSE_PROMPT)
            os.write(job.controller, b"x")
            job.session.wait_for(LIVE_PROMPT, 2)
            self.ctrl_z(job, PASS_PROMPT)
            self.fg(job, PASS_PROMPT)
            self.ctrl_z(job, PASS_PROMPT)  # and once more
            self.fg(job, PASS_PROMPT)
            os.write(job.controller, b"q")

        for name, drive in (("at pause", at_pause), ("in the display", in_the_display)):
            with self.subTest(name):
                run_job(self, "fg", drive)

    def test_bg_stops_it_again_until_fg(self):
        def drive(job: Job) -> None:
            job.session.wait_for(PAUSE_PROMPT)
            os.write(job.controller, b"x")
            job.session.wait_for(LIVE_PROMPT)
            self.ctrl_z(job, PASS_PROMPT)
            shown = len(job.session.output)
            job.command("bg")
            # The shell's line editor keeps its mode, and its screen stays.
            editing = job.stopped("SIGTTOU")
            self.assertNotEqual(editing, job.shell_mode)
            self.assertEqual(job.mode(), editing)
            job.session.drain()
            self.assertNotIn(PASS_PROMPT, job.session.output[shown:])
            self.fg(job, PASS_PROMPT)
            os.write(job.controller, b"q")

        run_job(self, "fg", drive)

    def test_started_in_the_background_it_waits_for_fg_before_it_takes_the_terminal(self):
        def drive(job: Job) -> None:
            editing = job.stopped("SIGTTOU")
            self.assertEqual(job.mode(), editing)
            job.session.drain()
            self.assertIn(b"Cyclic read of temperature will start", job.session.output)
            self.assertNotIn(PAUSE_PROMPT.encode(), job.session.output)
            self.fg(job, PAUSE_PROMPT.encode())
            os.write(job.controller, b"x")
            job.session.wait_for(LIVE_PROMPT)
            os.write(job.controller, b"q")

        run_job(self, "bg", drive)


def wait_until(condition: Callable[[], bool], timeout: float, what: str) -> None:
    deadline = time.time() + timeout
    while not condition():
        if time.time() > deadline:
            raise AssertionError(f"never {what}")
        time.sleep(0.02)


def proc_file(pid: int, name: str) -> str:
    try:
        return (Path("/proc") / str(pid) / name).read_text()
    except OSError:
        return ""  # ended


# The system call number of write, as /proc/PID/syscall shows it.
WRITE_CALL = {"x86_64": "1", "aarch64": "64"}.get(os.uname().machine)


def blocked_in_write(pid: int) -> bool:
    return proc_file(pid, "syscall").split(" ")[0] == WRITE_CALL


def signal_pending(pid: int, number: int) -> bool:
    """Sent to the process and not yet taken by a handler."""
    for line in proc_file(pid, "status").splitlines():
        if line.startswith(("ShdPnd:", "SigPnd:")) and int(line.split()[1], 16) >> (number - 1) & 1:
            return True
    return False


def ended(pid: int) -> bool:
    """True once the process is gone or a zombie."""
    state = proc_file(pid, "stat").rpartition(")")[2].split()
    return not state or state[0] in ("Z", "X")


class SignalsThatEndTheProcess(unittest.TestCase):
    # Every signal whose default action ends the process, but those that
    # stopped gputrace with the terminal taken before: the one that ends at
    # once, without the summary, and gives the terminal back first.
    NEWLY_HANDLED = [
        getattr(signal, name)
        for name in ("SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU",
                     "SIGXFSZ", "SIGSYS", "SIGTRAP", "SIGPOLL", "SIGPWR", "SIGSTKFLT")
        if hasattr(signal, name)
    ]

    def test_each_one_during_the_live_display_gives_the_terminal_back_and_ends_at_once(self):
        for number in self.NEWLY_HANDLED:
            with self.subTest(signal.Signals(number).name):
                result = run_on_terminal(Setup(scenario=MOVING), watch(1, signalling(number)))
                self.assertEqual(result.run.status, -number)
                self.assertTrue(result.settings_kept)
                self.assertEqual(result.output.count(ENTER_ALTERNATE_SCREEN), 1)
                self.assertEqual(result.output.count(LEAVE_ALTERNATE_SCREEN), 1)
                self.assertGreater(result.output.index(LEAVE_ALTERNATE_SCREEN),
                                   result.output.index(ENTER_ALTERNATE_SCREEN))
                self.assertNotIn("Adapters temperatures", result.run.log)

    @unittest.skipUnless(WRITE_CALL, "/proc/PID/syscall is read for x86_64 and aarch64 only")
    def test_output_stopped_with_ctrl_s_does_not_keep_sigterm_from_ending_it(self):
        timing = {}

        def drive(session: Session) -> None:
            watch(1, lambda _: None)(session)
            pid = session.process.pid
            os.write(session.fd, b"\x13")  # Ctrl+S: the next pass's output waits
            wait_until(lambda: blocked_in_write(pid), 30, "blocked in a write")
            timing["first"] = time.monotonic()
            os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not signal_pending(pid, signal.SIGTERM), 10, "took the first SIGTERM")
            os.kill(pid, signal.SIGTERM)
            deadline = time.time() + 10
            while not ended(pid) and time.time() < deadline:
                time.sleep(0.02)
            timing["ended"] = time.monotonic() if ended(pid) else None
            os.write(session.fd, b"\x11")  # Ctrl+Q

        result = run_on_terminal(Setup(scenario=MOVING), drive)
        self.assertIsNotNone(timing["ended"], "still running 10 s after the second SIGTERM")
        self.assertLess(timing["ended"] - timing["first"], 3.0)
        self.assertEqual(result.run.status, -signal.SIGTERM)
        self.assertTrue(result.settings_kept)


class ContinueWithoutStop(unittest.TestCase):
    def test_takes_nothing_again(self):
        def drive(session: Session) -> None:
            session.wait_for(PAUSE_PROMPT)
            session.send_signal(signal.SIGCONT)
            os.write(session.fd, b"x")
            session.wait_for(LIVE_PROMPT, 2)
            session.send_signal(signal.SIGCONT)
            session.wait_for(LIVE_PROMPT, 4)
            os.write(session.fd, b"q")

        result = run_on_terminal(Setup(scenario=MOVING), drive)
        self.assertEqual(result.run.status, 0)
        self.assertEqual(result.output.count(ENTER_ALTERNATE_SCREEN), 1)
        self.assertEqual(result.output.count(LEAVE_ALTERNATE_SCREEN), 1)
        self.assertEqual(result.output.count(PAUSE_PROMPT.encode()), 1)
        self.assertTrue(result.settings_kept)


def gputrace_in(work: Path) -> Optional[int]:
    """The process id of the gputrace that runs in `work`, if one does."""
    for entry in Path("/proc").iterdir():
        try:
            if (entry.name.isdigit() and Path(os.readlink(entry / "exe")) == EXE.resolve()
                    and Path(os.readlink(entry / "cwd")) == work.resolve()):
                return int(entry.name)
        except OSError:
            pass
    return None


class InteractiveShell:
    """bash, interactive, on a fresh pseudo-terminal that is its controlling
    terminal, in the folder of a run: a person at a terminal."""

    def __init__(self, setup: Setup, folder: str):
        self.work = Path(folder)
        prepare(self.work, setup)
        self.controller, self.terminal = os.openpty()
        env = terminal_environment(self.work, setup, "C.UTF-8")
        env["PS1"] = "prompt$ "
        env["INPUTRC"] = "/dev/null"

        def take_terminal() -> None:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.shell = subprocess.Popen(
            ["bash", "--norc", "--noprofile", "-i"],
            cwd=self.work, env=env, stdin=self.terminal, stdout=self.terminal,
            stderr=self.terminal, start_new_session=True, preexec_fn=take_terminal,
        )
        self.session = Session(self.shell, self.controller, self.work)
        self.session.wait_for("prompt$")

    def type(self, line: str) -> None:
        os.write(self.controller, line.encode() + b"\r")

    def gputrace(self) -> int:
        pid = None

        def found() -> bool:
            nonlocal pid
            self.session._read(time.time() + 0.02)
            pid = gputrace_in(self.work)
            return pid is not None

        wait_until(found, 30, "found gputrace running")
        return pid

    def wait_for_file(self, name: str, text: str, count: int = 1) -> None:
        path = self.work / name
        wanted = text.encode("latin-1")

        def shown() -> bool:
            self.session._read(time.time() + 0.02)
            return path.exists() and path.read_bytes().count(wanted) >= count

        wait_until(shown, 60, f"{text!r} x{count} in {name}")

    def close(self) -> None:
        pid = gputrace_in(self.work)
        for victim in ([pid] if pid else []) + [self.shell.pid]:
            try:
                os.kill(victim, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.shell.wait(30)
        os.close(self.terminal)
        os.close(self.controller)


class StartedFromAShell(unittest.TestCase):
    def test_nohup_keeps_sighup_from_ending_the_run(self):
        with tempfile.TemporaryDirectory(prefix="gputrace-e2e-") as folder:
            shell = InteractiveShell(Setup(scenario=MOVING), folder)
            try:
                # nohup sends standard output to nohup.out; the keys still
                # come from the terminal.
                shell.type(f"nohup {EXE.resolve()}; echo ended with $?")
                shell.wait_for_file("nohup.out", PAUSE_PROMPT)
                os.write(shell.controller, b"x")
                shell.wait_for_file("nohup.out", LIVE_PROMPT)
                passes = (shell.work / "nohup.out").read_bytes().count(LIVE_PROMPT.encode())
                os.kill(shell.gputrace(), signal.SIGHUP)
                shell.wait_for_file("nohup.out", LIVE_PROMPT, passes + 2)
                os.write(shell.controller, b"q")
                shell.session.wait_for("ended with 0")
                log = (shell.work / "Ati.log").read_bytes().decode("latin-1")
            finally:
                shell.close()
        self.assertIn("Adapters temperatures", log)

    def test_an_orphaned_background_start_leaves_the_screen_and_the_mode_alone(self):
        with tempfile.TemporaryDirectory(prefix="gputrace-e2e-") as folder:
            shell = InteractiveShell(Setup(scenario=MOVING), folder)
            try:
                shell_mode = termios.tcgetattr(shell.terminal)
                shown = len(shell.session.output)
                # The subshell ends at once: gputrace's process group has no
                # shell left to bring it to the foreground.
                shell.type(f"({EXE.resolve()} &)")
                shell.session.wait_for(LIVE_PROMPT, 3)
                mode_meanwhile = termios.tcgetattr(shell.terminal)
                pid = shell.gputrace()
                # A background command of a shell without job control starts
                # with SIGINT ignored, and it stays ignored.
                os.kill(pid, signal.SIGINT)
                shell.session.wait_for(LIVE_PROMPT, 5)
                os.kill(pid, signal.SIGTERM)
                wait_until(lambda: gputrace_in(shell.work) is None, 30, "ended")
                shell.session.drain()
                output = shell.session.output[shown:]
                log = (shell.work / "Ati.log").read_bytes().decode("latin-1")
            finally:
                shell.close()
        self.assertNotIn(ENTER_ALTERNATE_SCREEN, output)
        self.assertNotIn(CLEAR_SCREEN, output)
        self.assertNotIn(PAUSE_PROMPT.encode(), output)
        self.assertEqual(mode_meanwhile, shell_mode)
        self.assertIn("Adapters temperatures", log)


SHIM = os.environ.get("GPUTRACE_E2E_SIGNAL_SHIM")
SHIM_FIRED = "signal_at_call.fired"


def signal_at(at: str, number: int, nth: int = 1) -> Setup:
    """MOVING, with `number` sent to gputrace at its `nth` call of `at`
    (see signal_at_call.cpp)."""
    return Setup(scenario=MOVING, environment={
        "LD_PRELOAD": SHIM, "GPUTRACE_SHIM_AT": at, "GPUTRACE_SHIM_NTH": str(nth),
        "GPUTRACE_SHIM_SIGNAL": str(int(number)), "GPUTRACE_SHIM_FIRED": SHIM_FIRED,
    })


@unittest.skipUnless(SHIM, "GPUTRACE_E2E_SIGNAL_SHIM names no preload library")
class SignalAtTheWorstMoment(unittest.TestCase):
    """A signal delivered on return of (or just before) the system call that
    changes the terminal, before gputrace has noted what it did."""

    def run_until_signalled(self, setup: Setup, drive) -> TerminalRun:
        fired = []

        def driving(session: Session) -> None:
            drive(session)
            session.process.wait(60)
            fired.append((session.folder / SHIM_FIRED).exists())

        result = run_on_terminal(setup, driving)
        self.assertEqual(fired, [True])
        return result

    def test_sigquit_just_after_single_key_mode_is_taken(self):
        result = self.run_until_signalled(signal_at("single-key", signal.SIGQUIT), lambda _: None)
        self.assertEqual(result.run.status, -signal.SIGQUIT)
        self.assertTrue(result.settings_kept)

    def test_sigquit_just_before_the_alternate_screen_is_left(self):
        result = self.run_until_signalled(signal_at("leave-screen", signal.SIGQUIT),
                                          watch(2, typing(b"q")))
        self.assertEqual(result.run.status, -signal.SIGQUIT)
        self.assertEqual(result.output.count(ENTER_ALTERNATE_SCREEN), 1)
        self.assertEqual(result.output.count(LEAVE_ALTERNATE_SCREEN), 1)
        self.assertTrue(result.settings_kept)

    def test_ctrl_z_just_as_fg_takes_single_key_mode_again(self):
        def drive(job: Job) -> None:
            job.session.wait_for(PAUSE_PROMPT)
            os.write(job.controller, b"\x1a")
            self.assertEqual(job.stopped("SIGTSTP"), job.shell_mode)
            job.command("fg")
            self.assertEqual(job.stopped("SIGTSTP"), job.shell_mode)
            JobControl.fg(self, job, PAUSE_PROMPT.encode())
            os.write(job.controller, b"x")
            job.session.wait_for(LIVE_PROMPT)
            os.write(job.controller, b"q")
            self.assertTrue((job.work / SHIM_FIRED).exists())

        run_job(self, "fg", drive, signal_at("single-key", signal.SIGTSTP, 2))

    def test_sigcont_while_ctrl_z_gives_the_terminal_back(self):
        def drive(job: Job) -> None:
            job.session.wait_for(PAUSE_PROMPT)
            os.write(job.controller, b"x")
            job.session.wait_for(LIVE_PROMPT)
            os.write(job.controller, b"\x1a")
            self.assertEqual(job.stopped("SIGTSTP"), job.shell_mode)
            self.assertTrue((job.work / SHIM_FIRED).exists())
            JobControl.fg(self, job, PASS_PROMPT)
            os.write(job.controller, b"q")

        run_job(self, "fg", drive, signal_at("own-mode", signal.SIGCONT))


if __name__ == "__main__":
    failure_report.main()
