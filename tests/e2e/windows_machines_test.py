"""Windows machines as files, replayed against the Windows display library.

Usage: windows_machines_test.py FOLDER
  Runs every *.json in FOLDER through windows_machine_replay and compares
  its output with the file's "expected", key by key: only the keys that
  "expected" holds, lists element by element. Every difference is named by
  machine, adapter and key. A FOLDER that is absent or holds no machine is
  said so, with exit status 77 (CTest's skip), never a silent pass.
Usage: windows_machines_test.py --bad-files
  Files that break the format: the replay says which file and which key on
  standard error and exits with status 2.

Settings:
  GPUTRACE_MACHINE_REPLAY  the replay tool (windows_machine_replay.exe)
  GPUTRACE_E2E_RUNNER      optional program that runs it (Wine)
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, Iterator, List, Tuple

import failure_report

REPLAY = Path(os.environ.get("GPUTRACE_MACHINE_REPLAY", "windows_machine_replay.exe"))
RUNNER = [os.environ["GPUTRACE_E2E_RUNNER"]] if os.environ.get("GPUTRACE_E2E_RUNNER") else []
SKIP = 77


def windows_path(path: Path) -> str:
    """A Linux path as Wine names it to a Windows program: on drive Z:."""
    if not RUNNER:
        return str(path)
    return "Z:" + str(path.resolve()).replace("/", "\\")


def replay(machine: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ, WINEDEBUG="-all")
    return subprocess.run(RUNNER + [str(REPLAY), windows_path(machine)], env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300)


def differences(expected: Any, actual: Any, key: str) -> Iterator[Tuple[str, Any, Any]]:
    """(key, expected, actual) for every value of `expected` that `actual`
    lacks or holds otherwise."""
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            yield key, expected, actual
            return
        for name, value in expected.items():
            inner = f"{key}.{name}" if key else name
            if name not in actual:
                yield inner, value, "(missing)"
            else:
                yield from differences(value, actual[name], inner)
    elif isinstance(expected, list):
        if not isinstance(actual, list):
            yield key, expected, actual
            return
        if len(expected) != len(actual):
            yield f"{key} (how many)", len(expected), len(actual)
        for index, (value, other) in enumerate(zip(expected, actual)):
            yield from differences(value, other, f"{key}[{index}]")
    elif type(expected) is not type(actual) or expected != actual:
        yield key, expected, actual


def where(key: str, expected: Any) -> str:
    """'adapter 1 (its name), key record.display' for 'adapters[1].record.display'."""
    if not key.startswith("adapters["):
        return f"key {key}"
    index_text, _, rest = key[len("adapters["):].partition("]")
    name = ""
    try:
        name = expected["adapters"][int(index_text)]["record"]["name"]
    except (KeyError, IndexError, TypeError, ValueError):
        pass
    adapter = f"adapter {index_text}" + (f" ({name})" if name else "")
    return f"{adapter}, key {rest.lstrip('.') or '(the whole adapter)'}"


def check_machine(machine: Path) -> List[str]:
    """What is wrong with the replay of `machine`; nothing when it is right."""
    result = replay(machine)
    errors = result.stderr.decode("utf-8", "replace").strip()
    if result.returncode != 0:
        meaning = failure_report.status_meaning(result.returncode, REPLAY.name, windows=bool(RUNNER))
        return [f"the replay exited with status {result.returncode} ({meaning}): {errors}"]
    try:
        actual = json.loads(result.stdout.decode("utf-8"))
    except ValueError as error:
        return [f"the replay's output is not JSON ({error}): {result.stdout[:200]!r}"]
    expected = json.loads(machine.read_text(encoding="utf-8")).get("expected")
    if expected is None:
        return []
    return [f"{where(key, expected)}: expected {want!r}, got {got!r}"
            for key, want, got in differences(expected, actual, "")]


def check_folder(folder: Path) -> int:
    machines = sorted(folder.glob("*.json")) if folder.is_dir() else []
    if not machines:
        state = "holds no *.json" if folder.is_dir() else "is absent"
        print(f"SKIPPED: {folder} {state}: no machine is checked")
        return SKIP
    failed = 0
    for machine in machines:
        problems = check_machine(machine)
        print(f"{'ok    ' if not problems else 'FAILED'} machine {machine.name}")
        for problem in problems:
            print(f"       machine {machine.name}, {problem}")
        failed += bool(problems)
    print(f"{len(machines) - failed} of {len(machines)} machines in {folder} as expected")
    return 1 if failed else 0


MINIMAL = {"adapters": [], "displays": []}
ADAPTER = {"interface_path": "\\\\?\\PCI#VEN_1002#1#{x}", "instance_id": "PCI\\VEN_1002\\1"}
DISPLAY = {"name": "\\\\.\\DISPLAY1", "state_flags": 1, "device_id": "PCI\\VEN_1002",
           "device_key": "\\Key"}

# (what is wrong, the file's bytes, the key its message names)
BAD_FILES = [
    ("not JSON", b"{\"adapters\": [", "not JSON"),
    ("not an object", b"[]", "not a JSON object"),
    ("empty", b"", "not JSON"),
    ("no adapters", json.dumps({"displays": []}).encode(), "adapters: missing"),
    ("no displays", json.dumps({"adapters": []}).encode(), "displays: missing"),
    ("adapters not a list", json.dumps({**MINIMAL, "adapters": {}}).encode(), "adapters: must"),
    ("a display without its name",
     json.dumps({**MINIMAL, "displays": [{k: v for k, v in DISPLAY.items() if k != "name"}]})
     .encode(), "displays[0].name: missing"),
    ("state flags as text", json.dumps({**MINIMAL, "displays": [{**DISPLAY, "state_flags": "1"}]})
     .encode(), "displays[0].state_flags: must"),
    ("a negative bus", json.dumps({**MINIMAL, "adapters": [{**ADAPTER, "bus_number": -1}]})
     .encode(), "adapters[0].bus_number: must"),
    ("a hardware ID that is a number",
     json.dumps({**MINIMAL, "adapters": [{**ADAPTER, "hardware_ids": ["PCI\\VEN_1002", 7]}]})
     .encode(), "adapters[0].hardware_ids[1]: must"),
    ("a LUID without its colon",
     json.dumps({**MINIMAL, "adapters": [{**ADAPTER, "kernel": {"luid": "0000d1a4"}}]}).encode(),
     "adapters[0].kernel.luid: must"),
    ("a temperature that is text",
     json.dumps({**MINIMAL, "adapters": [{**ADAPTER, "kernel": {"temperatures": ["45"]}}]})
     .encode(), "adapters[0].kernel.temperatures[0]: must"),
    ("an unknown power state",
     json.dumps({**MINIMAL, "adapters": [{**ADAPTER, "power_state": "D4"}]}).encode(),
     "adapters[0].power_state: must"),
    ("readings that are a fraction", json.dumps({**MINIMAL, "readings": 2.5}).encode(),
     "readings: must"),
]


def check_bad_files() -> int:
    failed = 0
    with tempfile.TemporaryDirectory(prefix="gputrace-machines-") as folder:
        for what, content, key in BAD_FILES:
            machine = Path(folder) / "bad-machine.json"
            machine.write_bytes(content)
            result = replay(machine)
            errors = result.stderr.decode("utf-8", "replace")
            problems = []
            if result.returncode != 2:
                problems.append(f"exit status {result.returncode}, not 2")
            if "bad-machine.json" not in errors or key not in errors:
                problems.append(f"standard error does not name the file and {key!r}: {errors!r}")
            if result.stdout:
                problems.append(f"standard output is not empty: {result.stdout[:200]!r}")
            print(f"{'ok    ' if not problems else 'FAILED'} bad file: {what}")
            for problem in problems:
                print(f"       bad file ({what}): {problem}")
            failed += bool(problems)
        missing = Path(folder) / "no-such-machine.json"
        result = replay(missing)
        ok = result.returncode == 2 and b"no-such-machine.json" in result.stderr
        print(f"{'ok    ' if ok else 'FAILED'} a file that is not there: "
              f"status {result.returncode}, {result.stderr!r}")
        failed += not ok
    return 1 if failed else 0


def main(arguments: List[str]) -> int:
    if arguments == ["--bad-files"]:
        return check_bad_files()
    if len(arguments) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    return check_folder(Path(arguments[0]))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
