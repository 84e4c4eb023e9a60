"""End-to-end runs of the real gputrace executable.

Each case runs the program in a fresh temporary folder against one build of
the simulated display library and compares the exact bytes of standard
output and of Ati.log, the exit status, and the library calls the program
made (from the simulated library's call journal).

A run that reaches the live temperature display keeps it up until a key or an
interrupt: without a terminal the suite interrupts it after its first pass
(SIGTERM natively; SIGINT under Wine, where it arrives as the console's
Ctrl+C), which must still give the closing summary. The interactive cases run
the program on a pseudo-terminal and press keys at it.

Settings come from the environment, so CTest can run the same cases against
the native executable and against the Windows one under Wine:
  GPUTRACE_E2E_EXE        the gputrace executable
  GPUTRACE_E2E_LIBRARIES  the folder holding the simulated library builds
                          (default/, fallback/, without_<entry point>/)
  GPUTRACE_E2E_RUNNER     optional program that runs the executable (Wine)
  GPUTRACE_I386_EMULATOR  set where 32-bit x86 programs run emulated
                          (scripts/with-i386-emulation.sh)
  GPUTRACE_E2E_LOAD_MARKER   Windows: a DLL that leaves "<its path>.loaded"
                             beside itself when it is loaded
  GPUTRACE_E2E_START_MARKER  Windows: a program that leaves "<its path>.started"
                             beside itself when it is started

On Windows the program runs as a user unzips it: copied into a folder of its
own with the library of the run beside it, started from another folder (the
run's folder, which gets Ati.log), so that nothing is found through the
current folder.
"""

import contextlib
import errno
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Dict, Iterator, List, Optional

import failure_report

EXE = Path(os.environ.get("GPUTRACE_E2E_EXE", "gputrace"))
LIBRARIES = Path(os.environ.get("GPUTRACE_E2E_LIBRARIES", "simulated"))
RUNNER = os.environ.get("GPUTRACE_E2E_RUNNER", "")
ON_WINDOWS = EXE.suffix.lower() == ".exe"


def is_32bit_x86_windows(exe: Path) -> bool:
    with open(exe, "rb") as file:
        image = file.read(4096)
    (header,) = struct.unpack_from("<I", image, 0x3C)  # where the PE header starts
    (machine,) = struct.unpack_from("<H", image, header + 4)
    return machine == 0x14C


EMULATED = (ON_WINDOWS and bool(os.environ.get("GPUTRACE_I386_EMULATOR"))
            and is_32bit_x86_windows(EXE))

# How much longer anything takes under emulated 32-bit Wine, on a machine
# that builds at the same time: the bounds of every wait for an event are
# multiplied by it. A bound is only a bound: a wait ends with its event.
SLOWDOWN = 5 if EMULATED else 1


def bound(seconds: float) -> float:
    """The bound of a wait that takes `seconds` at the most natively."""
    return seconds * SLOWDOWN


HEADER = "Begin trace\n-----------\n"

# How a run without a terminal is ended once its live display shows: the
# Windows console has no SIGTERM, but Wine turns SIGINT into its Ctrl+C.
END_SIGNAL = signal.SIGINT if ON_WINDOWS else signal.SIGTERM
LIVE_PROMPT = "\n(?) Press any key to break\n"
# Without a console to wait on, the Windows interpreter's "pause" still
# prints its prompt; the POSIX one prints nothing.
PAUSE_WITHOUT_TERMINAL = "Press any key to continue... " if ON_WINDOWS else ""


@dataclass
class Run:
    """What one run of gputrace did."""

    status: int
    console: str
    errors: str
    log: Optional[str]  # None when Ati.log is not a file after the run
    calls: List[str]  # entry points called, in order
    # Where it ran (gone after the run): not part of what the run did, so two
    # runs in different folders compare equal.
    folder: Path = field(default=Path(), compare=False)
    # The names in the run's folder and in the program's own folder (Windows)
    # after the run.
    files: List[str] = field(default_factory=list, compare=False)
    program_files: List[str] = field(default_factory=list, compare=False)


@dataclass
class Setup:
    """The folder and library one run starts with."""

    library: Optional[str] = "default"  # a folder under LIBRARIES, or None
    scenario: Optional[str] = None  # text of the scenario file
    args: List[str] = field(default_factory=list)
    files: Dict[str, str] = field(default_factory=dict)  # name -> content
    # Windows: files beside the program, name -> content
    program_files: Dict[str, str] = field(default_factory=dict)
    log_is_folder: bool = False
    read_only_folder: bool = False  # the folder is read-only to gputrace
    passes: int = 1  # live display passes shown before the run is ended
    end_signal: int = END_SIGNAL  # how a run without a terminal is ended
    # Set on top of the run's own; a name given None is taken out.
    environment: Dict[str, Optional[str]] = field(default_factory=dict)


def console_bytes(text: str) -> str:
    """Standard output is a text-mode stream: CR LF on Windows."""
    return text.replace("\n", "\r\n") if ON_WINDOWS else text


def library_files(folder: Path) -> List[Path]:
    return sorted(p for p in folder.iterdir() if p.suffix in (".dll", ".so"))


def environment(work: Path, setup: Setup) -> Dict[str, str]:
    env = dict(os.environ)
    for name in ("GPUTRACE_SIM_SCENARIO", "GPUTRACE_SIM_JOURNAL", "LD_LIBRARY_PATH"):
        env.pop(name, None)
    env["GPUTRACE_SIM_JOURNAL"] = "journal.txt"
    if setup.scenario is not None:
        env["GPUTRACE_SIM_SCENARIO"] = "scenario.txt"
    if ON_WINDOWS:
        env["WINEDEBUG"] = "-all"
        # Only a module found on disk may answer to the library's names.
        env["WINEDLLOVERRIDES"] = "atiadlxx,atiadlxy=n"
    elif setup.library is not None:
        env["LD_LIBRARY_PATH"] = str(LIBRARIES / setup.library)
    for name, value in setup.environment.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


@contextlib.contextmanager
def run_folder() -> Iterator[Path]:
    """A fresh folder for one run, removed afterwards; the program's own
    folder (program_folder()) goes beside it."""
    with tempfile.TemporaryDirectory(prefix="gputrace-e2e-") as folder:
        # Open to another user, for a run as nobody in a read-only folder.
        os.chmod(folder, 0o755)
        work = Path(folder) / "run"
        work.mkdir()
        yield work


def program_folder(work: Path) -> Path:
    """Where a Windows run's program and library are: beside its folder."""
    return work.parent / "program"


def link_or_copy(source: Path, destination: Path) -> None:
    try:
        os.link(source, destination)
    except OSError:
        shutil.copy(source, destination)


def prepare(work: Path, setup: Setup) -> None:
    for name, content in setup.files.items():
        (work / name).write_bytes(content.encode("latin-1"))
    if ON_WINDOWS:
        program = program_folder(work)
        program.mkdir()
        link_or_copy(EXE, program / EXE.name)
        if setup.library is not None:
            for library in library_files(LIBRARIES / setup.library):
                shutil.copy(library, program)
        for name, content in setup.program_files.items():
            (program / name).write_bytes(content.encode("latin-1"))
    if setup.scenario is not None:
        (work / "scenario.txt").write_text(setup.scenario)
    if setup.log_is_folder:
        (work / "Ati.log").mkdir()
    if setup.read_only_folder:
        journal = work / "journal.txt"
        journal.touch()
        journal.chmod(0o666)
        work.chmod(0o555)


def journal_calls(path: Path) -> List[str]:
    if not path.exists():
        return []
    return [line.split("(", 1)[0] for line in path.read_text().splitlines() if line]


ESCAPE_SEQUENCE = re.compile(rb"\x1b(\[[0-9;?]*[ -/]*[@-~]|[@-_])")


def screen_text(output: bytes) -> bytes:
    """What a terminal shows, minus the cursor movements and blanks that a
    console may paint it with (Wine draws its console that way)."""
    return re.sub(rb"\s", b"", ESCAPE_SEQUENCE.sub(b"", output))


class Session:
    """A running gputrace whose console output is read as it comes."""

    def __init__(self, process: subprocess.Popen, output_fd: int, folder: Optional[Path] = None):
        self.process = process
        self.fd = output_fd
        self.folder = folder  # where the program runs
        self.output = b""
        self.closed = False

    def _read(self, deadline: float) -> None:
        ready, _, _ = select.select([self.fd], [], [], max(0.0, min(0.2, deadline - time.time())))
        if not ready:
            return
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # a pseudo-terminal whose last user has gone
            data = b""
        self.output += data
        self.closed = not data

    def wait_for(self, text: str, count: int = 1, timeout: float = 60) -> bool:
        """Reads until `text` has shown `count` times, as the screen shows it,
        for bound(timeout) at the most. False when the output ended before."""
        wanted = screen_text(console_bytes(text).encode("latin-1"))
        deadline = time.time() + bound(timeout)
        while screen_text(self.output).count(wanted) < count:
            if self.closed:
                return False
            if time.time() > deadline:
                self.kill()
                raise AssertionError(f"{text!r} x{count} never showed; output: {self.output[-2000:]!r}")
            self._read(deadline)
        return True

    def drain(self) -> None:
        """Reads what is left once the program has ended (this suite keeps the
        terminal open, so its end never reports end of file)."""
        while not self.closed and select.select([self.fd], [], [], 0.3)[0]:
            self._read(time.time() + 0.3)

    def send_signal(self, number: int) -> None:
        self.process.send_signal(number)

    def finish(self, timeout: float = 60) -> int:
        deadline = time.time() + bound(timeout)
        while not self.closed and time.time() < deadline:
            self._read(deadline)
        try:
            return self.process.wait(max(1.0, deadline - time.time()))
        except subprocess.TimeoutExpired:
            self.kill()
            raise

    def kill(self) -> None:
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# To root every folder is writable, so a read-only folder needs the run to
# be another user's.
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def command_line(setup: Setup, work: Optional[Path] = None) -> List[str]:
    """The run's command; on Windows `work` is the run's prepared folder."""
    user = AS_NOBODY if setup.read_only_folder and os.geteuid() == 0 else []
    exe = program_folder(work) / EXE.name if ON_WINDOWS else EXE.resolve()
    return user + ([RUNNER] if RUNNER else []) + [str(exe)] + setup.args


def collect(work: Path, status: int, console: bytes, errors: bytes,
            reported_errors: Optional[bytes] = None) -> Run:
    """The run in `work` once it has ended; it is recorded for a failure's
    report with `errors`, or `reported_errors` where standard error went
    elsewhere."""
    failure_report.record(EXE.name, status, errors if reported_errors is None else reported_errors,
                          ON_WINDOWS)
    log_path = work / "Ati.log"
    log = log_path.read_bytes().decode("latin-1") if log_path.is_file() else None
    program = program_folder(work)
    return Run(
        status=status,
        console=console.decode("latin-1"),
        errors=errors.decode("latin-1").replace("\r\n", "\n"),
        log=log,
        calls=journal_calls(work / "journal.txt"),
        folder=work,
        files=sorted(os.listdir(work)),
        program_files=sorted(os.listdir(program)) if ON_WINDOWS and program.is_dir() else [],
    )


def start_without_terminal(setup: Setup, work: Path, stdout, stderr, preexec_fn=None):
    return subprocess.Popen(
        command_line(setup, work),
        cwd=work,
        env=environment(work, setup),
        stdin=subprocess.DEVNULL,
        stdout=stdout,
        stderr=stderr,
        start_new_session=True,  # no controlling terminal: no console input
        preexec_fn=preexec_fn,
    )


def start_run(setup: Setup, work: Path, errors) -> Session:
    """Starts a run in the prepared folder `work` without a terminal (no
    console input), standard output to a pipe, standard error to `errors`."""
    process = start_without_terminal(setup, work, subprocess.PIPE, errors)
    return Session(process, process.stdout.fileno(), work)


def end_run(session: Session, setup: Setup, errors) -> Run:
    """Ends a started run once it has shown `setup.passes` live passes, if it
    reaches the live display, and collects it."""
    try:
        if session.wait_for(LIVE_PROMPT, setup.passes, timeout=120):
            session.send_signal(setup.end_signal)
        status = session.finish()
    except BaseException:
        errors.seek(0)
        failure_report.record(EXE.name, session.process.poll(), errors.read(), ON_WINDOWS)
        raise
    session.process.stdout.close()
    errors.seek(0)
    return collect(session.folder, status, session.output, errors.read())


def run_gputrace(setup: Setup) -> Run:
    """Runs without a terminal (no console input), standard output to a pipe.
    A run that reaches the live display is ended after `setup.passes`."""
    with run_folder() as work, tempfile.TemporaryFile() as errors:
        prepare(work, setup)
        return end_run(start_run(setup, work, errors), setup, errors)


def run_on_full_disk(setup: Setup) -> Run:
    """Runs as run_gputrace does, in a folder that is a small file system of
    its own (a tmpfs), filled once the run's files are in it: Ati.log is a
    regular file whose every write fails with ENOSPC. The journal is kept
    outside it. Skips the test where the file system cannot be mounted."""
    with tempfile.TemporaryDirectory(prefix="gputrace-e2e-") as folder, tempfile.TemporaryFile() as errors:
        work = Path(folder) / "full"
        work.mkdir()
        journal = Path(folder) / "journal.txt"
        setup = replace(setup, environment={
            **setup.environment,
            "GPUTRACE_SIM_JOURNAL": windows_path(journal) if ON_WINDOWS else str(journal)})
        # Room for what the run starts with, no more (under Wine the program
        # and its library are in a folder beside this one).
        room = 64 * 1024
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={room},mode=0755", "gputrace-full", str(work)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            raise unittest.SkipTest(f"cannot mount a tmpfs for a full disk: {mounted.stderr.strip()}")
        try:
            prepare(work, setup)
            with open(work / "filler", "wb", buffering=0) as filler:
                try:
                    while True:
                        filler.write(b"\0" * 4096)
                except OSError as full:
                    if full.errno != errno.ENOSPC:
                        raise
            run = end_run(start_run(setup, work, errors), setup, errors)
            run.calls = journal_calls(journal)
            return run
        finally:
            if subprocess.run(["umount", str(work)], capture_output=True).returncode != 0:
                subprocess.run(["umount", "--lazy", str(work)], check=True)


@dataclass
class TerminalRun:
    run: Run
    screen: bytes  # what the terminal showed, without cursor movements and blanks
    output: bytes  # what reached the terminal, as it came
    settings_kept: bool  # the terminal's settings after the run are those before it
    left_unread: bytes  # what the terminal's input still held after the run


def unread_input(terminal: int) -> bytes:
    """What a shell would read next from the terminal: its whole input,
    taken out of line mode so that an unfinished line counts too."""
    settings = termios.tcgetattr(terminal)
    raw = list(settings)
    raw[3] &= ~termios.ICANON
    raw[6] = list(raw[6])
    raw[6][termios.VMIN] = 0
    raw[6][termios.VTIME] = 0
    termios.tcsetattr(terminal, termios.TCSANOW, raw)
    try:
        return os.read(terminal, 4096) if select.select([terminal], [], [], 0)[0] else b""
    finally:
        termios.tcsetattr(terminal, termios.TCSANOW, settings)


# The terminal a native run on a pseudo-terminal names, unless its Setup
# names another: the one this suite's terminal emulation stands for.
TERMINAL_NAME = "xterm"


def terminal_environment(work: Path, setup: Setup, language: str) -> Dict[str, str]:
    env = environment(work, setup)
    env["LANG"] = language
    env.pop("LC_ALL", None)
    env.pop("LC_CTYPE", None)
    if not ON_WINDOWS and "TERM" not in setup.environment:
        env["TERM"] = TERMINAL_NAME
    return env


def run_on_terminal(setup: Setup, drive, language: str = "C.UTF-8",
                    console_to_file: bool = False) -> TerminalRun:
    """Runs gputrace on a fresh pseudo-terminal that is its controlling
    terminal, as a person at a console would; `drive(session)` types at it.
    With `console_to_file`, standard output goes to the file console.txt in
    the run's folder instead (the run's console), as `gputrace > file` at a
    terminal does."""
    with run_folder() as work:
        prepare(work, setup)
        controller, terminal = os.openpty()
        before = termios.tcgetattr(terminal)
        env = terminal_environment(work, setup, language)
        console = open(work / "console.txt", "wb") if console_to_file else None

        def take_terminal() -> None:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        process = subprocess.Popen(
            command_line(setup, work),
            cwd=work,
            env=env,
            stdin=terminal,
            stdout=console or terminal,
            stderr=terminal,
            start_new_session=True,
            preexec_fn=take_terminal,
        )
        session = Session(process, controller, work)
        try:
            drive(session)
            status = session.process.wait(bound(60))
            session.drain()
        except BaseException:
            failure_report.record(EXE.name, process.poll(), b"(on the terminal, with the console)\n"
                                  + session.output, ON_WINDOWS)
            raise
        finally:
            session.kill()
            settings_kept = termios.tcgetattr(terminal) == before
            left_unread = unread_input(terminal)
            os.close(terminal)
            os.close(controller)
            if console:
                console.close()
        shown = (work / "console.txt").read_bytes() if console_to_file else session.output
        run = collect(work, status, shown, b"",
                      reported_errors=b"(on the terminal, with the console)\n" + session.output)
        return TerminalRun(run, screen_text(session.output), session.output, settings_kept, left_unread)


class EndToEndCase(unittest.TestCase):
    maxDiff = None

    def assertRun(self, run: Run, status: int, console: str, log: str) -> None:
        self.assertEqual(run.console, console_bytes(console))
        self.assertEqual(run.log, log.replace("\n", "\r\n"))
        self.assertEqual(run.status, status)


# Binding and log cases run with no adapters, so that only their own lines
# and the count's show.
NO_ADAPTERS = "count = 0\n"
MONITOR_START = "\nCyclic read of temperature will start\n" + PAUSE_WITHOUT_TERMINAL
SUMMARY_HEADER = "\nAdapters temperatures\n---------------------\n"
# With no adapters, the one live pass shows only its prompt.
FOUND_NONE_CONSOLE = "Found 0 adapters, retrieve infos.\n\n" + MONITOR_START + LIVE_PROMPT
FOUND_NONE_LOG = "\nFound 0 adapters\n" + SUMMARY_HEADER
CREATE = "ADL_Main_Control_Create"
COUNT = "ADL_Adapter_NumberOfAdapters_Get"
DESTROY = "ADL_Main_Control_Destroy"
COMPLETE_RUN_CALLS = [CREATE, COUNT, DESTROY]


# Where the line that says why a run stopped early sends the user.
STOP_HELP = 'see "When it stops early" in README.txt' if ON_WINDOWS else "see DIAGNOSTICS in gputrace(1)"


def windows_path(path: Path) -> str:
    """A Linux path as Wine names it to a Windows program: on drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


def module_path(run: Run, library: str) -> str:
    """The full path of the module a run loaded, as the system reports it:
    natively in the folder that LD_LIBRARY_PATH names, by its canonical path;
    under Wine the copy beside the program."""
    if ON_WINDOWS:
        return windows_path(program_folder(run.folder) / "atiadlxx.dll")
    return os.path.join(os.path.realpath(LIBRARIES / library), "libatiadlxx.so")


def stop_line(run: Run, library: str, entry_point: str, what: str, status: int, meaning: str) -> str:
    return (f"gputrace: {module_path(run, library)}: {entry_point}: {what} failed "
            f"(status {status}: {meaning})\n")


# The loader's reason for a module name that is not there: dlerror()'s, or
# under Wine its text for ERROR_MOD_NOT_FOUND (Windows' own reads "The
# specified module could not be found") with the two folders looked in, the
# program's own and the system folder.
def not_there(run: Run, name: str) -> str:
    if ON_WINDOWS:
        return (f"{name}: Module not found in {windows_path(program_folder(run.folder))}"
                " or C:\\windows\\system32")
    return f"lib{name[:-len('.dll')]}.so: cannot open shared object file: No such file or directory"


class Binding(EndToEndCase):
    def test_first_module_name_initialises_and_tears_down_once(self):
        run = run_gputrace(Setup(scenario=NO_ADAPTERS))
        self.assertRun(run, 0, FOUND_NONE_CONSOLE, HEADER + FOUND_NONE_LOG)
        self.assertEqual(run.calls, COMPLETE_RUN_CALLS)
        self.assertEqual(run.errors, "")

    def test_second_module_name_is_used_when_the_first_is_missing(self):
        run = run_gputrace(Setup(library="fallback", scenario=NO_ADAPTERS))
        self.assertRun(
            run,
            0,
            FOUND_NONE_CONSOLE,
            HEADER + "Warning, failed to load 64 bit dll, try 32 bit\n" + FOUND_NONE_LOG,
        )
        self.assertEqual(run.calls, COMPLETE_RUN_CALLS)

    def test_no_library_stops_the_run_with_the_loaders_reasons(self):
        # A file of the first name that is no module at all: on Windows beside
        # the program, for the POSIX loader on its search path.
        not_a_module = {"atiadlxx.dll" if ON_WINDOWS else "libatiadlxx.so": "not a module\n" * 100}
        cases = [
            # setup, the loader's reason for the first name (a pattern, given the run)
            (Setup(library=None), lambda run: re.escape(not_there(run, "atiadlxx.dll"))),
            (Setup(library=None, program_files=not_a_module) if ON_WINDOWS else
             Setup(library=None, files=not_a_module, environment={"LD_LIBRARY_PATH": "."}),
             lambda run: re.escape(
                 windows_path(program_folder(run.folder) / "atiadlxx.dll") if ON_WINDOWS
                 else "./libatiadlxx.so")
             + r": (?!Module not found|cannot open shared object file)\S[^;]*[^;.\s]"),
        ]
        for setup, first in cases:
            with self.subTest(files=list(setup.files) + list(setup.program_files)):
                run = run_gputrace(setup)
                self.assertRun(
                    run,
                    1,
                    "Failed to load DLL\n",
                    HEADER
                    + "Warning, failed to load 64 bit dll, try 32 bit\n"
                    + "Error, failed to load 32 bit dll\n",
                )
                # One reason for each name, neither ending in a full stop of its own.
                self.assertRegex(
                    run.errors,
                    "^gputrace: cannot load the display library: " + first(run) + "; "
                    + re.escape(f"{not_there(run, 'atiadlxy.dll')} ({STOP_HELP})") + "\n$",
                )

    def test_a_missing_entry_point_stops_the_run_before_initialisation(self):
        for missing in (DESTROY, "ADL_Overdrive5_Temperature_Get"):
            with self.subTest(missing=missing):
                library = "without_" + missing
                run = run_gputrace(Setup(library=library))
                message = "Could not load all needed API Functions !\n"
                self.assertRun(run, 1, message, HEADER + message)
                self.assertEqual(run.calls, [])
                self.assertEqual(
                    run.errors,
                    f"gputrace: {module_path(run, library)}: missing entry point {missing} ({STOP_HELP})\n",
                )

    def test_failed_initialisation_stops_the_run_without_teardown(self):
        run = run_gputrace(Setup(scenario="create.status = -1\n"))
        self.assertRun(run, 1, "Init failed !\n", HEADER + "Initialisation of the dll failed !\n")
        self.assertEqual(run.calls, [CREATE])
        self.assertEqual(
            run.errors,
            stop_line(run, "default", CREATE, "initialisation", -1, "set by the scenario's create.status"),
        )

    def test_a_malformed_scenario_is_named_with_its_line(self):
        run = run_gputrace(Setup(scenario="count = 2\nadapter.0.colour = red\n"))
        self.assertEqual(
            run.errors,
            "simulated display library: scenario.txt:2: unknown key 'adapter.0.colour'\n"
            + stop_line(run, "default", CREATE, "initialisation", -1,
                        "the scenario file named by GPUTRACE_SIM_SCENARIO cannot be read or is malformed"),
        )
        self.assertRun(run, 1, "Init failed !\n", HEADER + "Initialisation of the dll failed !\n")


LOAD_MARKER = Path(os.environ.get("GPUTRACE_E2E_LOAD_MARKER", "gputrace_load_marker.dll"))
START_MARKER = Path(os.environ.get("GPUTRACE_E2E_START_MARKER", "start_marker.exe"))


@contextlib.contextmanager
def per_user_variable(name: str, value: str) -> Iterator[None]:
    """`name` set to `value` in the user's own environment (HKCU\\Environment,
    which any user may write) for the duration; Wine gives it to the
    processes that it starts from then on."""
    def reg(*arguments: str) -> None:
        subprocess.run(([RUNNER] if RUNNER else []) + ["reg", *arguments, "/f"],
                       env=dict(os.environ, WINEDEBUG="-all"), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True, timeout=300)

    reg("add", "HKCU\\Environment", "/v", name, "/t", "REG_SZ", "/d", value)
    try:
        yield
    finally:
        reg("delete", "HKCU\\Environment", "/v", name)


@unittest.skipUnless(ON_WINDOWS, "the Windows loader's and interpreter's search")
class PlantedFiles(EndToEndCase):
    """What others control (the current folder, the PATH, the user's
    environment) never runs code in gputrace: each planted file leaves a
    mark if it is loaded or started."""

    def test_a_library_in_the_current_folder_or_on_the_path_is_never_loaded(self):
        marker = LOAD_MARKER.read_bytes().decode("latin-1")
        for where in ("the current folder", "a folder on the PATH"):
            with self.subTest(where), tempfile.TemporaryDirectory(prefix="gputrace-e2e-") as folder:
                on_path = Path(folder)
                if where == "the current folder":
                    setup = Setup(library="fallback", scenario=NO_ADAPTERS,
                                  files={"atiadlxx.dll": marker})
                else:
                    shutil.copy(LOAD_MARKER, on_path / "atiadlxx.dll")
                    setup = Setup(library="fallback", scenario=NO_ADAPTERS,
                                  environment={"WINEPATH": windows_path(on_path)})
                run = run_gputrace(setup)
                self.assertNotIn("atiadlxx.dll.loaded", run.files + os.listdir(on_path))
                # The run falls to the library beside the program.
                self.assertRun(run, 0, FOUND_NONE_CONSOLE,
                               HEADER + "Warning, failed to load 64 bit dll, try 32 bit\n"
                               + FOUND_NONE_LOG)
                self.assertEqual(run.errors, "")

    def test_a_per_user_interpreter_is_never_started(self):
        with tempfile.TemporaryDirectory(prefix="gputrace-e2e-") as folder:
            interpreter = Path(folder) / "cmd.exe"
            shutil.copy(START_MARKER, interpreter)
            with per_user_variable("COMSPEC", windows_path(interpreter)):
                run = run_gputrace(Setup(scenario=NO_ADAPTERS, environment={"COMSPEC": None}))
            self.assertEqual(os.listdir(folder), ["cmd.exe"])
        # The system's own interpreter showed its "pause" prompt.
        self.assertRun(run, 0, FOUND_NONE_CONSOLE, HEADER + FOUND_NONE_LOG)


class TraceLog(EndToEndCase):
    def test_an_existing_log_is_replaced(self):
        run = run_gputrace(Setup(scenario=NO_ADAPTERS, files={"Ati.log": "old trace\r\n" * 100}))
        self.assertRun(run, 0, FOUND_NONE_CONSOLE, HEADER + FOUND_NONE_LOG)

    def test_arguments_change_nothing(self):
        run = run_gputrace(Setup(scenario=NO_ADAPTERS, args=["--help", "/?", "extra argument"]))
        self.assertRun(run, 0, FOUND_NONE_CONSOLE, HEADER + FOUND_NONE_LOG)
        self.assertEqual(run.errors, "")

    def test_a_log_that_cannot_be_created_leaves_the_console_run_intact(self):
        run = run_gputrace(Setup(library=None, log_is_folder=True))
        self.assertEqual(run.console, console_bytes("Failed to load DLL\n"))
        self.assertIsNone(run.log)
        self.assertEqual(run.status, 1)
        self.assertRegex(run.errors, r"^gputrace: cannot create Ati\.log: \S.*\n"
                         r"gputrace: cannot load the display library: .*\n$")

    def test_a_log_that_cannot_be_created_fails_an_otherwise_complete_run(self):
        run = run_gputrace(Setup(scenario=NO_ADAPTERS, log_is_folder=True))
        self.assertEqual(run.console, console_bytes(FOUND_NONE_CONSOLE))
        self.assertEqual(run.status, 1)
        self.assertEqual(run.calls, COMPLETE_RUN_CALLS)
        self.assertRegex(run.errors, r"^gputrace: cannot create Ati\.log: \S.*\n$")

    def test_a_second_run_during_the_first_ones_live_display_leaves_its_log_alone(self):
        first = Setup(scenario=MOVING, passes=3)
        # The second run has a library of its own shape and its own journal,
        # in the same folder.
        second = Setup(scenario=NO_ADAPTERS, environment={
            "GPUTRACE_SIM_SCENARIO": "second_scenario.txt", "GPUTRACE_SIM_JOURNAL": "second_journal.txt"})
        with run_folder() as work, \
                tempfile.TemporaryFile() as first_errors, tempfile.TemporaryFile() as second_errors:
            prepare(work, first)
            (work / "second_scenario.txt").write_text(NO_ADAPTERS)
            running = start_run(first, work, first_errors)
            self.addCleanup(running.kill)
            if not running.wait_for(LIVE_PROMPT):
                first_errors.seek(0)
                self.fail(f"the first run ended before its live display: {running.output[-2000:]!r}, "
                          f"standard error {first_errors.read()!r}")
            refused = end_run(start_run(second, work, second_errors), second, second_errors)
            self.assertEqual(
                (refused.errors, refused.status, running.process.poll()),
                ("gputrace: cannot create Ati.log: in use by another program\n", 1, None),
                f"the second run took the log while the first one ran; the first's log then: {refused.log!r}")
            self.assertEqual(refused.console, console_bytes(FOUND_NONE_CONSOLE))
            self.assertEqual(journal_calls(work / "second_journal.txt"), COMPLETE_RUN_CALLS)

            run = end_run(running, first, first_errors)
            self.assertEqual(run.log, MOVING_LOG)
            self.assertEqual(run.status, 0)
            self.assertEqual(run.errors, "")

            # Once the first has ended, the next run takes the log as before.
            after = end_run(start_run(second, work, second_errors), second, second_errors)
            self.assertRun(after, 0, FOUND_NONE_CONSOLE, HEADER + FOUND_NONE_LOG)

    @unittest.skipIf(ON_WINDOWS, "Windows' handle inheritance is checked by the unit tests")
    def test_the_log_is_not_handed_to_child_processes(self):
        # Seen from outside while the display runs: the descriptor that holds
        # Ati.log is closed on exec, so no program that gputrace or its
        # library starts keeps the log, or its lock, after gputrace.
        setup = Setup(scenario=NO_ADAPTERS)
        with run_folder() as work, tempfile.TemporaryFile() as errors:
            prepare(work, setup)
            running = start_run(setup, work, errors)
            self.addCleanup(running.kill)
            running.wait_for(LIVE_PROMPT)
            descriptors = Path(f"/proc/{running.process.pid}/fd")
            log_fds = [fd.name for fd in descriptors.iterdir() if os.readlink(fd) == os.path.realpath(work / "Ati.log")]
            flags = [int(re.search(r"^flags:\s+([0-7]+)$",
                                   Path(f"/proc/{running.process.pid}/fdinfo/{fd}").read_text(),
                                   re.M).group(1), 8) for fd in log_fds]
            self.assertEqual(end_run(running, setup, errors).status, 0)
        self.assertEqual(len(flags), 1)
        self.assertTrue(flags[0] & os.O_CLOEXEC, oct(flags[0]))

    def test_a_log_that_is_a_link_or_no_file_is_refused_and_what_it_names_is_left_alone(self):
        cases = [
            # what Ati.log is made as, how, the reason on standard error
            ("symbolic link", lambda other, log: log.symlink_to(other),
             "a symbolic link is never written through"),
            ("hard link", lambda other, log: os.link(other, log),
             "a hard link is never written through"),
            ("named pipe", lambda other, log: os.mkfifo(log), "not a regular file"),
        ]
        for kind, make, reason in cases:
            with self.subTest(kind):
                if ON_WINDOWS and kind == "symbolic link":
                    self.skipTest("Wine shows a Unix symbolic link as the file it leads to, "
                                  "not as a reparse point")
                with tempfile.TemporaryDirectory(prefix="gputrace-e2e-") as elsewhere:
                    other = Path(elsewhere) / "other.txt"
                    other.write_bytes(b"another program's file\r\n")
                    setup = Setup(scenario=NO_ADAPTERS)
                    with run_folder() as work, tempfile.TemporaryFile() as errors:
                        prepare(work, setup)
                        make(other, work / "Ati.log")
                        run = end_run(start_run(setup, work, errors), setup, errors)
                    self.assertEqual(run.errors, f"gputrace: cannot create Ati.log: {reason}\n")
                    self.assertEqual(run.status, 1)
                    self.assertEqual(run.console, console_bytes(FOUND_NONE_CONSOLE))
                    self.assertEqual(run.calls, COMPLETE_RUN_CALLS)
                    self.assertEqual(other.read_bytes(), b"another program's file\r\n")

    @unittest.skipIf(os.geteuid() != 0, "a file system of its own is mounted only by root")
    def test_a_full_disk_is_reported_once_at_the_end(self):
        run = run_on_full_disk(Setup(scenario=NO_ADAPTERS))
        # First, as it says best what went wrong: a run that did not see the
        # folder's files (under emulated Wine, a server started outside the
        # emulation's mount namespace) cannot open its scenario.
        self.assertEqual(run.errors, "gputrace: cannot write Ati.log: No space left on device\n")
        self.assertEqual(run.console, console_bytes(FOUND_NONE_CONSOLE))
        self.assertEqual(run.status, 1)
        self.assertEqual(run.calls, COMPLETE_RUN_CALLS)
        self.assertEqual(run.log, "")


CLASS_KEY = r"\Registry\Machine\System\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}"
VIDEO_KEY = r"\Registry\Machine\System\CurrentControlSet\Control\Video"

# The simulated library's two built-in adapters, as the report shows them.
DEFAULT_BLOCKS = (
    " >> Adapter 0\n"
    "Adapter ID             38016\n"
    "Adapter status         ACTIVE\n"
    "Adapter index          0\n"
    "Bus number             3\n"
    "Device number          0\n"
    "Adapter exist          1\n"
    "Function number        0\n"
    "OS display index       0\n"
    "Adapter present        1\n"
    "Adapter size           1572\n"
    "Vendor ID              7777\n"
    "Adapter name           Simulated Graphics SX-480\n"
    "Display name           \\\\.\\DISPLAY1\n"
    "Driver path            " + CLASS_KEY + "\\0000\n"
    "Driver path ext        " + VIDEO_KEY + "\\{5b8e2a14-7c3d-4f60-9a1e-0d2c4b6f8e31}\\0000\n"
    "PNP string             PCI\\VEN_1E61&DEV_0480&SUBSYS_24801E61&REV_C1\n"
    "UD ID                  PCI_VEN_1E61&DEV_0480&SUBSYS_24801E61&REV_C1_4&2A9F1C3&0&0008\n"
    " >> Adapter 1\n"
    "Adapter ID             41729\n"
    "Adapter status         ACTIVE\n"
    "Adapter index          1\n"
    "Bus number             7\n"
    "Device number          0\n"
    "Adapter exist          1\n"
    "Function number        0\n"
    "OS display index       1\n"
    "Adapter present        1\n"
    "Adapter size           1572\n"
    "Vendor ID              7777\n"
    "Adapter name           Simulated Graphics SX-260\n"
    "Display name           \\\\.\\DISPLAY2\n"
    "Driver path            " + CLASS_KEY + "\\0001\n"
    "Driver path ext        " + VIDEO_KEY + "\\{c41f7e09-2d58-4b3a-8e67-91a0f3d25b4c}\\0000\n"
    "PNP string             PCI\\VEN_1E61&DEV_0260&SUBSYS_12601E61&REV_A2\n"
    "UD ID                  PCI_VEN_1E61&DEV_0260&SUBSYS_12601E61&REV_A2_4&1B7E55D0&0&0038\n"
)

INFO = "ADL_Adapter_AdapterInfo_Get"
ID = "ADL_Adapter_ID_Get"
ACTIVE = "ADL_Adapter_Active_Get"
TEMPERATURE = "ADL_Overdrive5_Temperature_Get"


class Inventory(EndToEndCase):
    def test_two_adapters_are_reported_on_console_and_log(self):
        steady = "adapter.0.temperatures = 41000\nadapter.1.temperatures = 36999\n"
        run = run_gputrace(Setup(scenario=steady))
        first_reading = (
            "\nGet current adapter temperatures\n"
            " -- Adapter 0 = 41.0 (size 0)\n"
            " -- Adapter 1 = 36.0 (size 0)\n"
        )
        self.assertRun(
            run,
            0,
            "Found 2 adapters, retrieve infos.\n\n" + DEFAULT_BLOCKS + first_reading + MONITOR_START
            + "Adapter 0 : 41.00 \xb0C - min: 41.00 \xb0C - max 41.00 \xb0C\n"
            + "Adapter 1 : 36.00 \xb0C - min: 36.00 \xb0C - max 36.00 \xb0C\n"
            + LIVE_PROMPT,
            HEADER + "\nFound 2 adapters\n" + DEFAULT_BLOCKS + first_reading + SUMMARY_HEADER
            + "Adapter 0 : Last read 41.00 \xb0C - min: 41.00 \xb0C - max 41.00 \xb0C\n"
            + "Adapter 1 : Last read 36.00 \xb0C - min: 36.00 \xb0C - max 36.00 \xb0C\n",
        )
        self.assertEqual(
            run.calls,
            [CREATE, COUNT, INFO, ID, ACTIVE, ID, ACTIVE] + [TEMPERATURE] * 4 + [DESTROY],
        )

    def test_failed_queries_odd_values_and_unterminated_text(self):
        scenario = (
            "count = 2\n"
            "adapter.0.id.status = -9\n"
            "adapter.0.active = 2\n"
            "adapter.0.index = 5\n"
            "adapter.0.name.unterminated = ab\n"
            "adapter.0.display = after name\n"
            "adapter.1.active.status = -4\n"
        )
        block0 = DEFAULT_BLOCKS.split(" >> Adapter 1\n")[0]
        block0 = (
            block0.replace("Adapter ID             38016\n", "Warning : Failed to get ID of adapter 0 !!\n")
            .replace("ACTIVE", "NOT ACTIVE")
            .replace("Adapter index          0", "Adapter index          5")
            .replace("Simulated Graphics SX-480", "ab" * 128)
            .replace("\\\\.\\DISPLAY1", "after name")
        )
        block1 = " >> Adapter 1\n" + DEFAULT_BLOCKS.split(" >> Adapter 1\n")[1].replace(
            "Adapter status         ACTIVE\n",
            "Warning : Failed to get activation status of adapter 1 !!\n",
        )
        run = run_gputrace(Setup(scenario=scenario))
        # Only the report matters here; the temperatures follow it.
        report_end = "\nGet current adapter temperatures\n"
        self.assertRun(
            run,
            0,
            "Found 2 adapters, retrieve infos.\n\n" + block0 + block1 + report_end
            + run.console.replace("\r\n", "\n").split(report_end, 1)[1],
            HEADER + "\nFound 2 adapters\n" + block0 + block1 + report_end
            + run.log.replace("\r\n", "\n").split(report_end, 1)[1],
        )

    def test_a_name_with_escape_sequences_is_shown_plain(self):
        # A name that would retitle the terminal, clear it, and forge a log
        # line: every control byte shows as "?", the rest as it is.
        name = "Evil\x1b]0;owned\x07\x1b[2J\x1b[H\rAdapter status         ACTIVE\x08\x7fX"
        shown = "Evil?]0;owned??[2J?[H?Adapter status         ACTIVE??X"
        run = run_gputrace(Setup(scenario=f"count = 1\nadapter.0.temperatures = 50000\nadapter.0.name = {name}\n"))
        block = ONE_BLOCK.replace("Simulated Graphics SX-480", shown)
        self.assertRun(run, 0,
                       "Found 1 adapters, retrieve infos.\n\n" + block + FIRST_READING + MONITOR_START
                       + "Adapter 0 : 50.00 \xb0C - min: 50.00 \xb0C - max 50.00 \xb0C\n" + LIVE_PROMPT,
                       HEADER + "\nFound 1 adapters\n" + block + FIRST_READING + summary("50.00", "50.00", "50.00"))

    def test_counts_that_give_no_report(self):
        too_many = "Cannot allocate the adapter information table for 2000000000 adapters!\n"
        failed_count = (COUNT, "adapter count", -5, "set by the scenario's count.status")
        cases = [
            # scenario, exit status, console, log after the header, calls, why on standard error
            ("count.status = -5\n", 1, "Cannot get the number of adapters!\n",
             "Could not get the number of adapters!\n", [CREATE, COUNT, DESTROY], failed_count),
            ("count = -4\n", 0, "Found -4 adapters, retrieve infos.\n\n" + MONITOR_START + LIVE_PROMPT,
             "\nFound -4 adapters\n" + SUMMARY_HEADER, [CREATE, COUNT, DESTROY], None),
            # The console says why already.
            ("count = 2000000000\n", 1,
             "Found 2000000000 adapters, retrieve infos.\n\n" + too_many,
             "\nFound 2000000000 adapters\n" + too_many, [CREATE, COUNT, DESTROY], None),
        ]
        for scenario, status, console, log, calls, why in cases:
            with self.subTest(scenario=scenario):
                run = run_gputrace(Setup(scenario=scenario))
                self.assertRun(run, status, console, HEADER + log)
                self.assertEqual(run.calls, calls)
                self.assertEqual(run.errors, stop_line(run, "default", *why) if why else "")


# One adapter whose readings rise, fall and settle: first 50, then 53, 48 and
# 51 for ever, so after three passes the summary is the same however many
# more there were.
MOVING = "count = 1\nadapter.0.temperatures = 50000 53000 48000 51000\n"
FIRST_READING = "\nGet current adapter temperatures\n -- Adapter 0 = 50.0 (size 0)\n"
PAUSE_PROMPT = "Press any key to continue"


def summary(last: str, low: str, high: str) -> str:
    return (
        SUMMARY_HEADER
        + f"Adapter 0 : Last read {last} \xb0C - min: {low} \xb0C - max {high} \xb0C\n"
    )


def moving_log(last: str, low: str, high: str) -> str:
    return HEADER + "\nFound 1 adapters\n" + ONE_BLOCK + FIRST_READING + summary(last, low, high)


# The default machine's adapter 0, as a scenario with one adapter shows it.
ONE_BLOCK = DEFAULT_BLOCKS.split(" >> Adapter 1\n")[0]


def watch(passes: int, then):
    """A person who presses a key at "pause", watches `passes` passes of the
    live display and then does `then(session)`."""

    def drive(session: Session) -> None:
        session.wait_for(PAUSE_PROMPT)
        os.write(session.fd, b"x")
        session.wait_for(LIVE_PROMPT, passes)
        then(session)

    return drive


def key_in_the_second_wait(timing: Dict[str, float], delay: float = 0.0):
    """A person who watches two passes of the live display, presses "q"
    `delay` seconds into the second pass's 2-second wait and waits for the
    run to end; `timing` gets the times of the key ("pressed") and of the
    end ("ended")."""

    def drive(session: Session) -> None:
        watch(2, lambda _: None)(session)
        time.sleep(delay)
        timing["pressed"] = time.monotonic()
        os.write(session.fd, b"q")
        session.process.wait(bound(30))
        timing["ended"] = time.monotonic()

    return drive


def typing(keys: bytes):
    return lambda session: os.write(session.fd, keys)


def interrupting(session: Session) -> None:
    session.send_signal(signal.SIGINT)


class Interactive(EndToEndCase):
    """The live display at a terminal, driven by keys and interrupts."""

    def assertLog(self, run: Run, log: str) -> None:
        self.assertEqual(run.log, log.replace("\n", "\r\n"))

    def passes(self, result: TerminalRun) -> int:
        return result.screen.count(screen_text(b"(?) Press any key to break"))

    def test_a_key_at_pause_starts_the_display_and_another_ends_it(self):
        result = run_on_terminal(Setup(scenario=MOVING), watch(3, typing(b"q")))
        self.assertEqual(result.run.status, 0)
        self.assertLog(result.run, moving_log("51.00", "48.00", "53.00"))
        self.assertEqual(result.run.calls.count(TEMPERATURE), 1 + self.passes(result))
        self.assertGreaterEqual(self.passes(result), 3)
        # The degree sign of a UTF-8 terminal; the log keeps the byte 0xB0.
        self.assertIn(screen_text("Adapter 0 : 51.00 \u00b0C - min: 48.00 \u00b0C".encode()), result.screen)
        self.assertTrue(result.settings_kept)
        if ON_WINDOWS:
            # Wine's console draws each write between a cursor-hide and a
            # cursor-show code: a message written in pieces is drawn in pieces.
            runs = re.findall(rb"\x1b\[\?25l(.*?)\x1b\[\?25h", result.output, re.S)
            live_line = "Adapter 0 : 51.00 \u00b0C - min: 48.00 \u00b0C - max 53.00 \u00b0C"
            for line in (live_line, "(?) Press any key to break"):
                self.assertTrue(any(line.encode() in run for run in runs), f"{line!r} drawn in pieces")

    def test_keys_typed_ahead_of_pause_skip_the_display(self):
        # "pause" takes one key, a whole cursor-key sequence included; the
        # next key is still waiting when the display would start.
        # Wine's own interpreter reads a terminal's cursor-key sequence at
        # "pause" as separate characters; the POSIX "pause" is gputrace's.
        for keys in (b"xy",) if ON_WINDOWS else (b"xy", b"\x1b[Az"):
            with self.subTest(keys=keys):

                def drive(session: Session) -> None:
                    session.wait_for(PAUSE_PROMPT)
                    os.write(session.fd, keys)

                result = run_on_terminal(Setup(scenario=MOVING), drive)
                self.assertEqual(result.run.status, 0)
                self.assertEqual(self.passes(result), 0)
                self.assertLog(result.run, moving_log("50.00", "50.00", "50.00"))
                self.assertEqual(result.run.calls.count(TEMPERATURE), 1)
                self.assertTrue(result.settings_kept)

    @unittest.skipUnless(ON_WINDOWS, "posix_terminal_test.py checks the wait of a POSIX terminal")
    def test_a_key_ends_the_wait_between_two_passes_at_once(self):
        # The key that "pause" took leaves its release waiting in the console's
        # input through every wait: it must not end one.
        timing = {}
        result = run_on_terminal(Setup(scenario=MOVING), key_in_the_second_wait(timing, 0.3))
        self.assertEqual(result.run.status, 0)
        # Seen after the wait, the key would take more than 1.7 s to end the run.
        self.assertLess(timing["ended"] - timing["pressed"], 1.0)
        # The run ends as if the key had been seen after the wait: the two
        # passes shown and no reading after them.
        self.assertEqual(result.run.calls.count(TEMPERATURE), 1 + self.passes(result))
        self.assertLog(result.run, moving_log("48.00", "48.00", "53.00"))

    @unittest.skipIf(ON_WINDOWS, "Wine's interpreter reads a cursor-key sequence as characters")
    def test_a_cursor_key_at_pause_is_one_key(self):
        def drive(session: Session) -> None:
            session.wait_for(PAUSE_PROMPT)
            os.write(session.fd, b"\x1b[A")
            session.wait_for(LIVE_PROMPT, 1)
            os.write(session.fd, b"\x1bOP")  # F1 ends the display

        result = run_on_terminal(Setup(scenario=MOVING), drive)
        self.assertEqual(result.run.status, 0)
        self.assertGreaterEqual(self.passes(result), 1)
        self.assertTrue(result.settings_kept)

    def test_an_interrupt_at_pause_or_in_the_display_still_writes_the_summary(self):
        def at_pause(session: Session) -> None:
            session.wait_for(PAUSE_PROMPT)
            interrupting(session)

        for name, drive, log in (
            ("at pause", at_pause, moving_log("50.00", "50.00", "50.00")),
            ("in the display", watch(3, interrupting), moving_log("51.00", "48.00", "53.00")),
        ):
            with self.subTest(name):
                result = run_on_terminal(Setup(scenario=MOVING), drive)
                self.assertEqual(result.run.status, 0)
                self.assertLog(result.run, log)
                self.assertEqual(result.run.calls.count(TEMPERATURE), 1 + self.passes(result))
                self.assertEqual(result.run.calls[-1], DESTROY)
                self.assertTrue(result.settings_kept)

    @unittest.skipIf(ON_WINDOWS, "a Ctrl+C typed at Wine's console does not reach the program")
    def test_ctrl_c_typed_at_the_terminal_ends_the_display(self):
        result = run_on_terminal(Setup(scenario=MOVING), watch(3, typing(b"\x03")))
        self.assertEqual(result.run.status, 0)
        self.assertLog(result.run, moving_log("51.00", "48.00", "53.00"))
        self.assertTrue(result.settings_kept)

    @unittest.skipIf(ON_WINDOWS, "the console's code page decides there")
    def test_a_terminal_that_is_not_utf8_gets_the_byte_itself(self):
        result = run_on_terminal(Setup(scenario=MOVING), watch(1, typing(b"q")), language="C")
        self.assertIn(b"53.00\xb0C-min:50.00\xb0C", result.screen)


class NoTerminal(EndToEndCase):
    def test_the_display_runs_until_the_process_is_ended_and_the_summary_is_kept(self):
        endings = [signal.SIGINT] if ON_WINDOWS else [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
        for ending in endings:
            with self.subTest(signal=ending.name):
                run = run_gputrace(Setup(scenario=MOVING, passes=3, end_signal=ending))
                self.assertEqual(run.status, 0)
                self.assertEqual(run.log, moving_log("51.00", "48.00", "53.00").replace("\n", "\r\n"))
                self.assertEqual(run.calls.count(TEMPERATURE), 4)
                # Redirected output keeps the byte 0xB0.
                self.assertIn("51.00 \xb0C - min: 48.00 \xb0C - max 53.00 \xb0C", run.console)


# Faults tried end to end: each ends as the README's table says, and nothing
# written before it is lost.

ZERO_RECORD = "".join(
    f"{name:<23}0\n"
    for name in (
        "Adapter index", "Bus number", "Device number", "Adapter exist", "Function number",
        "OS display index", "Adapter present", "Adapter size", "Vendor ID",
    )
) + "".join(
    f"{name:<23}\n"
    for name in ("Adapter name", "Display name", "Driver path", "Driver path ext", "PNP string", "UD ID")
)


class FailingLibrary(EndToEndCase):
    def test_every_query_failing_still_completes_the_run(self):
        failing = ["info.status"] + [
            f"adapter.{i}.{query}" for i in (0, 1) for query in ("id.status", "active.status")
        ]
        scenario = "".join(f"{key} = -1\n" for key in failing) + "".join(
            f"adapter.{i}.temperatures = fail:-1\n" for i in (0, 1)
        )
        blocks = "".join(
            f" >> Adapter {i}\n"
            f"Warning : Failed to get ID of adapter {i} !!\n"
            f"Warning : Failed to get activation status of adapter {i} !!\n" + ZERO_RECORD
            for i in (0, 1)
        )
        first_reading = "\nGet current adapter temperatures\n" + "".join(
            f" -- Adapter {i} = 0 (Not available t:0 s:0, error -1)\n" for i in (0, 1)
        )
        live = "".join(f"Adapter {i} : 0.00 \xb0C - min: 0.00 \xb0C - max 0.00 \xb0C\n" for i in (0, 1))
        last = "".join(
            f"Adapter {i} : Last read 0.00 \xb0C - min: 0.00 \xb0C - max 0.00 \xb0C\n" for i in (0, 1)
        )
        run = run_gputrace(Setup(scenario=scenario))
        self.assertRun(
            run,
            0,
            "Found 2 adapters, retrieve infos.\n\n" + blocks + first_reading + MONITOR_START + live
            + LIVE_PROMPT,
            HEADER + "\nFound 2 adapters\n" + blocks + first_reading + SUMMARY_HEADER + last,
        )
        self.assertEqual(
            run.calls,
            [CREATE, COUNT, INFO, ID, ACTIVE, ID, ACTIVE] + [TEMPERATURE] * 4 + [DESTROY],
        )

    def test_a_zero_count_and_the_largest_count(self):
        largest = "Cannot allocate the adapter information table for 2147483647 adapters!\n"
        cases = [
            # scenario, exit status, console, log after the header
            ("count = 0\n", 0, FOUND_NONE_CONSOLE, FOUND_NONE_LOG),
            ("count = 2147483647\n", 1,
             "Found 2147483647 adapters, retrieve infos.\n\n" + largest,
             "\nFound 2147483647 adapters\n" + largest),
        ]
        for scenario, status, console, log in cases:
            with self.subTest(scenario=scenario):
                run = run_gputrace(Setup(scenario=scenario))
                self.assertRun(run, status, console, HEADER + log)
                self.assertEqual(run.calls, COMPLETE_RUN_CALLS)


class ReadOnlyFolder(EndToEndCase):
    @unittest.skipIf(
        ON_WINDOWS and os.geteuid() == 0,
        "Wine runs only as the owner of its prefix, and to root a read-only folder is writable",
    )
    @unittest.skipIf(os.geteuid() == 0 and shutil.which("setpriv") is None,
                     "to root a read-only folder is writable, and setpriv is missing")
    def test_a_log_that_cannot_be_created_in_a_read_only_folder(self):
        run = run_gputrace(Setup(scenario=NO_ADAPTERS, read_only_folder=True))
        self.assertEqual(run.console, console_bytes(FOUND_NONE_CONSOLE))
        self.assertIsNone(run.log)
        self.assertEqual(run.status, 1)
        self.assertEqual(run.calls, COMPLETE_RUN_CALLS)
        self.assertEqual(run.errors, "gputrace: cannot create Ati.log: Permission denied\n")


def run_with_console_gone(setup: Setup, closed=(), read_one_line: bool = False):
    """Runs gputrace without a terminal, with the standard descriptors in
    `closed` closed as it starts, or with standard output a pipe that is read
    for one line and then closed. With no console to watch, a run that reaches
    the live display is ended once the journal shows the readings of
    `setup.passes` passes of its one adapter after the first reading. Returns
    the run (its console the line read) and the names in its folder after."""
    with run_folder() as work, tempfile.TemporaryFile() as errors:
        prepare(work, setup)
        process = start_without_terminal(
            setup,
            work,
            subprocess.PIPE if read_one_line else subprocess.DEVNULL,
            errors,
            preexec_fn=(lambda: [os.close(fd) for fd in closed]) if closed else None,
        )
        console = b""
        if read_one_line:
            console = process.stdout.readline()
            process.stdout.close()
        deadline = time.time() + bound(120)
        while process.poll() is None:
            if journal_calls(work / "journal.txt").count(TEMPERATURE) > setup.passes:
                process.send_signal(setup.end_signal)
                break
            if time.time() > deadline:
                process.kill()
                errors.seek(0)
                failure_report.record(EXE.name, process.wait(60), errors.read(), ON_WINDOWS)
                raise AssertionError("the live display never made its passes")
            time.sleep(0.05)
        status = process.wait(bound(60))
        errors.seek(0)
        return collect(work, status, console, errors.read()), sorted(os.listdir(work))


def folder_after(setup: Setup) -> List[str]:
    """What a folder holds after a run that creates only the log."""
    return sorted(["Ati.log", "journal.txt", "scenario.txt"])


MOVING_LOG = moving_log("51.00", "48.00", "53.00").replace("\n", "\r\n")


class StandardDescriptors(EndToEndCase):
    def test_closed_standard_descriptors_send_nothing_into_a_file(self):
        malformed = "adapter.0.colour = red\n"
        cases = [
            # closed descriptors, scenario, exit status, log
            ((1,), MOVING, 0, MOVING_LOG),
            # The library's complaint goes to standard error, which is closed.
            ((2,), malformed, 1, (HEADER + "Initialisation of the dll failed !\n").replace("\n", "\r\n")),
        ]
        if not ON_WINDOWS:
            # Wine's loader takes closed descriptors 0 and 1 for itself (the
            # folder and its server's socket) before the program starts.
            cases.append(((0, 1, 2), MOVING, 0, MOVING_LOG))
        for closed, scenario, status, log in cases:
            with self.subTest(closed=closed):
                setup = Setup(scenario=scenario, passes=3)
                run, files = run_with_console_gone(setup, closed=closed)
                self.assertEqual(run.log, log)
                self.assertEqual(run.status, status)
                self.assertEqual(files, folder_after(setup))

    def test_a_broken_pipe_ends_nothing_early(self):
        setup = Setup(scenario=MOVING, passes=3)
        run, _ = run_with_console_gone(setup, read_one_line=True)
        self.assertEqual(run.console, console_bytes("Found 1 adapters, retrieve infos.\n"))
        self.assertEqual(run.log, MOVING_LOG)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.errors, "")
        self.assertEqual(run.calls.count(TEMPERATURE), 4)


def crash_line(entry_point: str, position: Optional[int] = None) -> str:
    about = "" if position is None else f" for adapter {position}"
    return f"gputrace: the display library crashed in {entry_point}{about}\n"


# A crash ends the process as the fault would have: natively by SIGSEGV;
# under Wine with the access violation's code 0xC0000005 as exit status, of
# which the Linux process status keeps the low byte.
CRASH_STATUS = 0xC0000005 & 0xFF if ON_WINDOWS else -signal.SIGSEGV
# qemu's emulation of 32-bit x86 does not hand Wine the page fault's trap
# number, so there the same crash reaches Wine as an illegal instruction,
# 0xC000001D.
CRASH_STATUSES = {CRASH_STATUS, 0xC000001D & 0xFF} if EMULATED else {CRASH_STATUS}


class LibraryCrash(EndToEndCase):
    def test_a_crash_in_each_kind_of_call_is_named_last(self):
        found_two = ("Found 2 adapters, retrieve infos.\n\n", "\nFound 2 adapters\n")
        found_one = ("Found 1 adapters, retrieve infos.\n\n" + ONE_BLOCK,
                     "\nFound 1 adapters\n" + ONE_BLOCK)
        started = " >> Adapter 0\nAdapter ID             38016\n"
        first_reading = "\nGet current adapter temperatures\n"
        first_pass = MONITOR_START + "Adapter 0 : 53.00 \xb0C - min: 50.00 \xb0C - max 53.00 \xb0C\n"
        # Redirected standard output is block-buffered up to the next wait, so
        # a crash before the first wait leaves it empty; the log holds it all.
        cases = [
            # scenario, console, log after the header, calls made, crash line
            ("crash = " + CREATE, "", "", [], crash_line(CREATE)),
            ("crash = " + COUNT, "", "", [CREATE], crash_line(COUNT)),
            ("crash = " + INFO, "", found_two[1], [CREATE, COUNT], crash_line(INFO)),
            ("adapter.1.crash = " + ID, "", found_two[1] + ONE_BLOCK + " >> Adapter 1\n",
             [CREATE, COUNT, INFO, ID, ACTIVE], crash_line(ID, 1)),
            ("adapter.0.crash = " + ACTIVE, "", found_two[1] + started,
             [CREATE, COUNT, INFO, ID], crash_line(ACTIVE, 0)),
            ("count = 1\nadapter.0.crash = " + TEMPERATURE, "", found_one[1] + first_reading,
             [CREATE, COUNT, INFO, ID, ACTIVE], crash_line(TEMPERATURE, 0)),
            # The first live pass reads 53, the second crashes.
            ("count = 1\nadapter.0.temperatures = 50000 53000 crash",
             found_one[0] + FIRST_READING + first_pass + LIVE_PROMPT, found_one[1] + FIRST_READING,
             [CREATE, COUNT, INFO, ID, ACTIVE, TEMPERATURE, TEMPERATURE], crash_line(TEMPERATURE, 0)),
            (NO_ADAPTERS + "crash = " + DESTROY, FOUND_NONE_CONSOLE + LIVE_PROMPT, FOUND_NONE_LOG,
             [CREATE, COUNT], crash_line(DESTROY)),
        ]
        for scenario, console, log, calls, line in cases:
            with self.subTest(scenario=scenario):
                # Two passes: the run that crashes in its second is not ended
                # before, and the one that crashes at teardown is ended after.
                run = run_gputrace(Setup(scenario=scenario + "\n", passes=2))
                self.assertIn(run.status, CRASH_STATUSES)
                self.assertRun(run, run.status, console, HEADER + log + line)
                self.assertEqual(run.errors, line)
                self.assertEqual(run.calls, calls)


if __name__ == "__main__":
    failure_report.main()
