"""End-to-end runs of the Windows build with gputrace's own Windows display
library (atiadlxy.dll) under Wine.

- With only the program and the library in a folder, the run reports the
  adapters that Windows itself publishes. The expected report is made from
  what the system says, asked directly by the probe (SetupAPI, user32, the
  graphics kernel's LUIDs), with the library's rules for each field; nothing
  of this Wine is typed in here. (The rules on machines unlike this Wine's
  are checked by windows_machines_test.py.)
- With the vendor's library in the system folder (the simulated library
  stands in for it), the library hands everything over: the run equals a run
  with that library beside the program.
- A copy of the library itself in the system folder is never handed over to.
- The vendor's library takes its imports from its own folder and the system
  folder, never from beside the program.

The program runs as a user unzips it: in a folder of its own with what the
case puts beside it, started from another folder.

Settings, besides those of e2e_test.py:
  GPUTRACE_E2E_WINDOWS_LIBRARY  the Windows display library (atiadlxy.dll)
  GPUTRACE_E2E_PROBE            the program that prints what the system says
  GPUTRACE_E2E_VENDOR_STAND_IN_IMPORTING
                                a stand-in for the vendor's library (atiadlxy.dll)
                                that imports the load marker (e2e_test.py's
                                GPUTRACE_E2E_LOAD_MARKER)
  WINEPREFIX                    the Wine prefix the runs share (else ~/.wine)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Dict, List, Optional

import failure_report

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test as e2e  # noqa: E402  (the suite's run helpers)

LIBRARY = Path(os.environ.get("GPUTRACE_E2E_WINDOWS_LIBRARY", "atiadlxy.dll"))
PROBE = Path(os.environ.get("GPUTRACE_E2E_PROBE", "windows_adapters_probe.exe"))
VENDOR_STAND_IN = e2e.LIBRARIES / "fallback" / "atiadlxy.dll"
VENDOR_STAND_IN_IMPORTING = Path(os.environ.get("GPUTRACE_E2E_VENDOR_STAND_IN_IMPORTING",
                                                "vendor_stand_in_importing/atiadlxy.dll"))
RUNNER = [e2e.RUNNER] if e2e.RUNNER else []
CLASS_KEYS = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
FIELD_WIDTH = 23


def system_folder() -> Path:
    """The prefix's folder that GetSystemDirectoryW names to this build: the
    32-bit one for a 32-bit program in a prefix that has both."""
    prefix = Path(os.environ.get("WINEPREFIX") or Path.home() / ".wine")
    windows = prefix / "drive_c" / "windows"
    if e2e.is_32bit_x86_windows(e2e.EXE) and (windows / "syswow64").is_dir():
        return windows / "syswow64"
    return windows / "system32"


def probe() -> Dict[str, List[Dict[str, str]]]:
    """What the system says: its adapters and display devices, fact by fact."""
    env = dict(os.environ, WINEDEBUG="-all")
    output = subprocess.run(RUNNER + [str(PROBE)], env=env, stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, check=True, timeout=300).stdout
    facts: Dict[str, List[Dict[str, str]]] = {"adapter": [], "display": [], "gdi32": [{}]}
    current: Optional[Dict[str, str]] = None
    for line in output.decode("latin-1").replace("\r\n", "\n").splitlines():
        if line in facts:
            current = {}
            facts[line].append(current)
        elif line.startswith("gdi32 "):
            key, value = line[len("gdi32 "):].split("=", 1)
            facts["gdi32"][0][key] = value
        elif "=" in line and current is not None:
            key, value = line.split("=", 1)
            current[key] = value
    return facts


def enumerator(device_id: str) -> str:
    return device_id.split("\\", 1)[0].upper()


def known_luid(facts: Dict[str, str]) -> Optional[str]:
    """The LUID the graphics kernel gave; 0, which no adapter has, is none."""
    luid = facts.get("luid")
    return None if luid is None or int(luid.replace(":", ""), 16) == 0 else luid


def display_of(adapter: Dict[str, str], listed: List[Dict[str, str]],
               displays: List[Dict[str, str]]) -> Optional[Dict[str, str]]:
    """The first attached display device that the kernel's LUIDs give the
    adapter; where either is unknown, the one whose ID is the adapter's
    first hardware ID when no other listed adapter has that ID."""
    hardware_id = adapter.get("hardware_id", "").upper()
    unique = hardware_id != "" and [a.get("hardware_id", "").upper()
                                    for a in listed].count(hardware_id) == 1
    for display in displays:
        if display["attached"] != "1":
            continue
        if known_luid(display) and known_luid(adapter):
            if known_luid(display) == known_luid(adapter):
                return display
        elif unique and display["id"].upper() == hardware_id:
            return display
    return None


def vendor_of(hardware_id: str) -> int:
    bus = enumerator(hardware_id)
    field = r"(?:^|[\\&])%s_([^&\\]*)"
    if bus in ("PCI", "USB"):
        value = re.search(field % ("VEN" if bus == "PCI" else "VID"), hardware_id, re.IGNORECASE)
        if value and re.fullmatch(r"[0-9A-Fa-f]{4}", value.group(1)):
            return int(value.group(1), 16)
    if bus == "ACPI":
        value = re.search(field % "VEN", hardware_id, re.IGNORECASE)
        if value and re.fullmatch(r"[0-9A-Za-z]{4}", value.group(1)):
            return int.from_bytes(value.group(1).encode("ascii"), "little")
    return 0


def expected_block(position: int, adapter: Dict[str, str], listed: List[Dict[str, str]],
                   displays: List[Dict[str, str]]) -> str:
    """The report's block for one adapter, each field by the library's rule."""
    hardware_id = adapter.get("hardware_id", "")
    display = display_of(adapter, listed, displays)
    on_pci = enumerator(adapter["instance"]) == "PCI"
    bus = int(adapter.get("bus", "0")) if on_pci else 0
    address = int(adapter.get("address", "0")) if on_pci else 0
    device, function = address >> 16, address & 0xFFFF
    revision = re.match(r"(.*?[\\&]REV_[^&\\]*)", hardware_id, re.IGNORECASE)
    driver = adapter.get("driver", "")
    fields = [
        ("Adapter ID", str((bus << 8) | (device << 3) | function)),
        ("Adapter status", "ACTIVE" if display else "NOT ACTIVE"),
        ("Adapter index", str(position)),
        ("Bus number", str(bus)),
        ("Device number", str(device)),
        ("Adapter exist", "1"),
        ("Function number", str(function)),
        ("OS display index",
         str(int(display["name"][len("\\\\.\\DISPLAY"):]) - 1) if display else "-1"),
        ("Adapter present", "1"),
        ("Adapter size", "1572"),
        ("Vendor ID", str(vendor_of(hardware_id))),
        ("Adapter name", adapter.get("friendly_name") or adapter.get("description", "")),
        ("Display name", display["name"] if display else ""),
        ("Driver path", CLASS_KEYS + driver if driver else ""),
        ("Driver path ext", display["key"] if display else ""),
        ("PNP string", revision.group(1) if revision else hardware_id),
        ("UD ID", adapter["instance"].replace("\\", "_")),
    ]
    return f" >> Adapter {position}\n" + "".join(
        f"{name.ljust(FIELD_WIDTH)}{value}\n" for name, value in fields)


def expected_report(facts: Dict[str, List[Dict[str, str]]]) -> List[str]:
    """Hardware on any bus, software devices (ROOT, SWD) left out: PCI first
    by location, then the others in the system's order."""
    adapters = [a for a in facts["adapter"]
                if a["instance"] and enumerator(a["instance"]) not in ("ROOT", "SWD")]

    def order(adapter: Dict[str, str]):
        if enumerator(adapter["instance"]) != "PCI":
            return (1, 0, 0, 0)
        address = int(adapter.get("address", "0"))
        return (0, int(adapter.get("bus", "0")), address >> 16, address & 0xFFFF)

    adapters.sort(key=order)  # stable: the system's order among equals
    return [expected_block(i, a, adapters, facts["display"]) for i, a in enumerate(adapters)]


def run_in_folder(files: Dict[str, Path]) -> e2e.Run:
    """Runs gputrace.exe from a fresh folder of its own that holds `files`
    (name -> source) beside it, with another fresh folder as its current
    folder, without a terminal; ends the live display after its first pass."""
    with e2e.run_folder() as work, tempfile.TemporaryFile() as errors:
        program = e2e.program_folder(work)
        program.mkdir()
        e2e.link_or_copy(e2e.EXE, program / "gputrace.exe")
        for name, source in files.items():
            shutil.copy(source, program / name)
        process = subprocess.Popen(
            RUNNER + [str(program / "gputrace.exe")], cwd=work,
            env=e2e.environment(work, e2e.Setup(library=None)), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=errors, start_new_session=True)
        session = e2e.Session(process, process.stdout.fileno())
        if session.wait_for(e2e.LIVE_PROMPT, 1, timeout=300):
            session.send_signal(e2e.END_SIGNAL)
        status = session.finish(timeout=300)
        process.stdout.close()
        errors.seek(0)
        return e2e.collect(work, status, session.output, errors.read())


class InSystemFolder:
    """`source` as `name` in the prefix's system folder for the duration."""

    def __init__(self, source: Path, name: str):
        self.path = system_folder() / name
        self.source = source

    def __enter__(self):
        if self.path.exists():
            raise AssertionError(f"{self.path} exists already: this prefix is not the suite's own")
        shutil.copy(self.source, self.path)

    def __exit__(self, *_):
        self.path.unlink()

    def mark(self, suffix: str) -> Path:
        """The mark that a marker leaves beside itself."""
        return self.path.with_name(self.path.name + suffix)


class WindowsLibrary(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # The first start also sets a new prefix up.
        cls.facts = probe()

    def assert_reports_windows_adapters(self, run: e2e.Run) -> None:
        blocks = expected_report(self.facts)
        self.assertGreater(len(blocks), 0, f"the system lists no display adapter: {self.facts}")
        console = run.console.replace("\r\n", "\n")
        self.assertIn(f"Found {len(blocks)} adapters, retrieve infos.\n\n" + "".join(blocks),
                      console)
        self.assertIn(f"\nFound {len(blocks)} adapters\n", run.log.replace("\r\n", "\n"))
        # The second name answered, as the log says.
        self.assertIn("Warning, failed to load 64 bit dll, try 32 bit\r\n", run.log)
        self.assertEqual(run.status, 0, console)

    def test_only_the_program_and_the_library_report_windows_adapters(self):
        run = run_in_folder({"atiadlxy.dll": LIBRARY})
        self.assert_reports_windows_adapters(run)
        if self.facts["gdi32"][0].get("D3DKMTQueryAdapterInfo") != "0":
            self.skipTest("this system's graphics kernel answers queries: its readings vary")
        # Without the graphics kernel's query: no sensor.
        for position in range(len(expected_report(self.facts))):
            self.assertRegex(run.console.replace("\r\n", "\n"),
                             rf"\n -- Adapter {position} = 0 \(Not available t:-?\d+ s:-?\d+, "
                             r"error -3\)\n")
        self.assertEqual(run.errors, "")

    def test_the_vendors_library_in_the_system_folder_answers_everything(self):
        with InSystemFolder(VENDOR_STAND_IN, "atiadlxy.dll"):
            handed_over = run_in_folder({"atiadlxy.dll": LIBRARY})
        direct = run_in_folder({"atiadlxy.dll": VENDOR_STAND_IN})
        self.assertIn("Simulated Graphics", direct.console)
        self.assertEqual(handed_over, direct)

    def test_the_vendors_library_takes_its_imports_from_the_system_folder(self):
        # The import, a load marker, is in the system folder and, planted,
        # beside the program.
        imported = e2e.LOAD_MARKER.name
        system_copy = InSystemFolder(e2e.LOAD_MARKER, imported)
        try:
            with InSystemFolder(VENDOR_STAND_IN_IMPORTING, "atiadlxy.dll"), system_copy:
                handed_over = run_in_folder({"atiadlxy.dll": LIBRARY, imported: e2e.LOAD_MARKER})
            loaded_from_system_folder = system_copy.mark(".loaded").exists()
        finally:
            system_copy.mark(".loaded").unlink(missing_ok=True)
        self.assertNotIn(imported + ".loaded", handed_over.program_files)
        self.assertTrue(loaded_from_system_folder, "the vendor's library was never loaded")
        direct = run_in_folder({"atiadlxy.dll": VENDOR_STAND_IN})
        self.assertEqual(handed_over, direct)

    def test_a_copy_of_itself_in_the_system_folder_is_not_handed_over_to(self):
        with InSystemFolder(LIBRARY, "atiadlxy.dll"):
            run = run_in_folder({})
        self.assert_reports_windows_adapters(run)


if __name__ == "__main__":
    failure_report.main()
