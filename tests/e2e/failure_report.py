"""What the programs a test started did, told with any failure of that test.

Every helper that runs a program under test records the run here (its name,
exit status and standard error, or where to read them once the test fails).
The suites run through main(), whose result adds to each failure or error a
note per run recorded since the last note: the status and what it means (a
signal by name, a Windows status by name, the program's own meaning), the
lines that Wine or the emulator wrote, and the end of standard error. So a
failing case in a CI log says what the program said, without a rerun.
"""

import re
import signal
import unittest
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple, Union

# The Windows statuses that end a process without the program choosing its
# exit code, by name and meaning.
NTSTATUS = {
    0x80000003: ("STATUS_BREAKPOINT", "a breakpoint or __debugbreak with no debugger"),
    0xC0000005: ("STATUS_ACCESS_VIOLATION", "access violation"),
    0xC0000017: ("STATUS_NO_MEMORY", "out of memory"),
    0xC000001D: ("STATUS_ILLEGAL_INSTRUCTION", "illegal instruction (under qemu also a page fault)"),
    0xC000007B: ("STATUS_INVALID_IMAGE_FORMAT", "a module of the wrong architecture or no module"),
    0xC0000094: ("STATUS_INTEGER_DIVIDE_BY_ZERO", "integer division by zero"),
    0xC0000096: ("STATUS_PRIVILEGED_INSTRUCTION", "privileged instruction"),
    0xC00000FD: ("STATUS_STACK_OVERFLOW", "stack overflow"),
    0xC0000135: ("STATUS_DLL_NOT_FOUND", "a module the program imports is missing"),
    0xC0000139: ("STATUS_ENTRYPOINT_NOT_FOUND", "a module lacks an imported function"),
    0xC0000142: ("STATUS_DLL_INIT_FAILED", "a module's initialisation failed"),
    0xC000013A: ("STATUS_CONTROL_C_EXIT", "ended by Ctrl+C (no handler took it)"),
    0xC0000374: ("STATUS_HEAP_CORRUPTION", "heap corruption"),
    0xC0000409: ("STATUS_STACK_BUFFER_OVERRUN", "fast fail: a check in the program or its runtime"),
    0xC0000417: ("STATUS_INVALID_CRUNTIME_PARAMETER", "a C runtime function got an invalid parameter"),
}

# Lines that Wine, its server or the emulator write on a program's standard
# error, as opposed to the program's own.
EMULATION_LINE = re.compile(
    r"^(wine(server)?( client error)?:|qemu[-\w]*:|[0-9a-f]{4}:(err|fixme|warn|trace):|err:|"
    r"Unhandled exception|Backtrace:|=>\s*\d|.*\bwine\b.*(fail|error|not found))", re.IGNORECASE)

# What gputrace and gputrace-exporter mean by the statuses they choose.
PROGRAM_STATUSES = {
    "gputrace": {
        0: "the run completed and Ati.log was closed cleanly",
        1: "gputrace's own: the run was cut short, or Ati.log could not be created or closed "
           "cleanly (its line on standard error says which)",
    },
    "gputrace-exporter": {
        0: "a clean end",
        1: "gputrace-exporter's own: it cannot serve or write (its line on standard error says why)",
        2: "gputrace-exporter's own: a bad command line",
    },
}

ERRORS_SHOWN = 3000  # the end of standard error shown per run, in characters
RUNS_SHOWN = 4  # the last runs shown per failure


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def status_meaning(status: Optional[int], program: str = "", windows: bool = False) -> str:
    """What an exit status says: a negative one (Python's way) is the signal
    that ended a POSIX process; a Windows status is named; for a Windows
    program under Wine, whose Linux status keeps only the low byte of the
    Windows one, the Windows statuses with that low byte are named too."""
    if status is None:
        return "still running when the test failed"
    if status < 0:
        return f"ended by {signal_name(-status)}"
    meanings = []
    name = re.sub(r"\.exe$", "", program.split(" ")[0].lower())
    for known, statuses in PROGRAM_STATUSES.items():
        if name == known and status in statuses:
            meanings.append(statuses[status])
    full = status & 0xFFFFFFFF
    if full in NTSTATUS:
        meanings.append("0x%08X %s: %s" % (full, *NTSTATUS[full]))
    elif windows and status <= 0xFF:
        for code, (symbol, meaning) in NTSTATUS.items():
            if code & 0xFF == status and status != 0:
                meanings.append("if Wine cut 0x%08X to its low byte, %s: %s" % (code, symbol, meaning))
        if status == 1:
            meanings.append("or Wine's own 1: the loader failed, or a Windows status whose low byte is 0")
    if status > 128 and not windows and status - 128 < signal.NSIG:
        meanings.append(f"as a shell reports it, {signal_name(status - 128)}")
    return "; ".join(meanings) if meanings else "no known meaning"


def emulation_lines(errors: str) -> List[str]:
    return [line for line in errors.splitlines() if EMULATION_LINE.match(line)]


@dataclass
class _Recorded:
    name: str
    read: Callable[[], Tuple[Optional[int], Union[str, bytes]]]
    windows: bool


_runs: List[_Recorded] = []
_shown = 0


def record(name: str, status: Optional[int], errors: Union[str, bytes], windows: bool = False) -> None:
    """A finished run of the program `name` (its file name will do), with its
    exit status (None: not ended) and standard error; `windows`: a Windows
    program under Wine."""
    record_later(name, lambda: (status, errors), windows)


def record_later(name: str, read: Callable[[], Tuple[Optional[int], Union[str, bytes]]],
                 windows: bool = False) -> None:
    """A run whose status and standard error `read()` gives when a failure
    is reported: for a program still running, or one whose standard error
    goes to a file."""
    _runs.append(_Recorded(re.split(r"[\\/]", str(name))[-1], read, windows))


def describe(run: _Recorded) -> str:
    try:
        status, errors = run.read()
    except Exception as error:  # noqa: BLE001 (a report must not fail the report)
        return f"{run.name}: its status and standard error cannot be read: {error!r}"
    if isinstance(errors, bytes):
        errors = errors.decode("latin-1")
    errors = errors.replace("\r\n", "\n")
    shown = status if status is None or status < 0 else f"{status} (0x{status & 0xFFFFFFFF:X})"
    lines = [f"{run.name}: exit status {shown}: {status_meaning(status, run.name, run.windows)}"]
    said = emulation_lines(errors)
    if said:
        lines.append("  Wine or the emulator said:")
        lines += ["    " + line for line in said[:20]]
    if not errors:
        lines.append("  standard error: empty")
    else:
        cut = errors if len(errors) <= ERRORS_SHOWN else "[...]" + errors[-ERRORS_SHOWN:]
        lines.append("  standard error:")
        lines += ["    " + line for line in cut.splitlines()]
    return "\n".join(lines)


def report() -> str:
    """The runs recorded since the last report, the last RUNS_SHOWN of them."""
    global _shown
    runs = _runs[_shown:]
    _shown = len(_runs)
    if not runs:
        return ""
    left_out = len(runs) - RUNS_SHOWN
    heading = "The programs' runs" + (f" (the last {RUNS_SHOWN} of {len(runs)})" if left_out > 0 else "")
    return "\n".join([heading + ":"] + [describe(run) for run in runs[-RUNS_SHOWN:]])


def forget(everything: bool = True) -> None:
    """Forgets the runs recorded so far: all of them, or (`everything`
    False) only for the next report."""
    global _shown
    if everything:
        _runs.clear()
    _shown = len(_runs)


class ExplainingResult(unittest.TextTestResult):
    """A text result that adds report() to every failure and error."""

    def startTest(self, test) -> None:
        forget()
        super().startTest(test)

    def _explain(self, err) -> None:
        if err is None or isinstance(err[1], unittest.SkipTest):
            return
        text = report()
        if text and hasattr(err[1], "add_note"):
            err[1].add_note(text)

    def addFailure(self, test, err) -> None:
        self._explain(err)
        super().addFailure(test, err)

    def addError(self, test, err) -> None:
        self._explain(err)
        super().addError(test, err)

    def addSubTest(self, test, subtest, err) -> None:
        if err is None:
            forget(everything=False)  # a later failure is not this case's
        self._explain(err)
        super().addSubTest(test, subtest, err)


class ExplainingRunner(unittest.TextTestRunner):
    resultclass = ExplainingResult


def main(argv: Optional[List[str]] = None, exit: bool = True) -> unittest.TestProgram:
    """unittest.main with failures explained."""
    return unittest.main(module="__main__", argv=argv, testRunner=ExplainingRunner, exit=exit)
