"""gputrace-exporter's reader process end to end, on the simulated library:
a library that comes late, crashes, aborts or hangs costs a reader, never a
scrape, and the adapter list follows the library's. Takes the settings of
exporter_test.py (GPUTRACE_E2E_EXE names the exporter)."""

import contextlib
import http.client
import os
import re
import shutil
import signal
import tempfile
import time
import unittest
from pathlib import Path
from typing import List, Optional

from e2e_test import (LIBRARIES, ON_WINDOWS, Setup, library_files, prepare, program_folder, run_folder,
                      windows_path)
from exporter_test import UDIDS, answers, errors_of, exporter, folder_argument, free_port, wait_until

CRASH_LINE = "gputrace: the display library crashed in ADL_Overdrive5_Temperature_Get for adapter 0\n"
# Under Wine a scrape takes longer to be answered; the exporter's own limit
# is 5 s either way.
SCRAPE_BOUND = 7.0 if ON_WINDOWS else 5.5


def scrape(port: int) -> str:
    """One scrape, which must be answered within the bound."""
    began = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", "/metrics")
        answer = connection.getresponse()
        body = answer.read().decode()
    finally:
        connection.close()
    took = time.monotonic() - began
    assert answer.status == 200, (answer.status, body)
    assert took <= SCRAPE_BOUND, f"a scrape took {took:.1f} s"
    return body


def value(text: str, series: str) -> Optional[float]:
    """The sample of `series` (its name with its labels, as written)."""
    found = re.search(rf"^{re.escape(series)} (\S+)$", text, re.MULTILINE)
    return float(found.group(1)) if found else None


def up_with(celsius: str, udid: Optional[str] = UDIDS[0]):
    """Up, with the temperature as given: the simulated adapter 0's, or
    with no UDID, any adapter's."""
    labels = rf'[^}}]*udid="{re.escape(udid)}"[^}}]*' if udid else r"[^}]*"
    return lambda text: value(text, "gputrace_up") == 1 and re.search(
        rf"^gputrace_adapter_temperature_celsius{{{labels}}} {celsius}$", text, re.MULTILINE)


def not_up(text: str) -> bool:
    """Up 0 and not a single adapter series: never old readings."""
    return value(text, "gputrace_up") == 0 and "gputrace_adapter" not in text


def readers_of(work: Path) -> List[int]:
    """Reader processes of the exporter run in `work`: natively started in
    that folder; under Wine, the program beside it, by its Windows name."""
    program = windows_path(program_folder(work)).encode()
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if not entry.name.isdigit():
                continue
            command = (entry / "cmdline").read_bytes()
            if b"--internal.reader" in command and (
                    program in command if ON_WINDOWS else os.readlink(entry / "cwd") == str(work)):
                found.append(int(entry.name))
        except OSError:
            continue
    return found


class ReaderCase(unittest.TestCase):
    maxDiff = None

    def setUp(self) -> None:
        self.port = free_port()

    def setup(self, scenario: Optional[str] = None, args: List[str] = (), **others) -> Setup:
        return Setup(scenario=scenario, args=[f"--web.listen-address=127.0.0.1:{self.port}", *args],
                     **others)

    @contextlib.contextmanager
    def serving(self, setup: Setup, work: Path):
        """The exporter, once its port answers."""
        with exporter(setup, work) as process:
            wait_until(lambda: answers(self.port) or process.poll() is not None, "the port")
            self.assertIsNone(process.poll(), errors_of(work))
            yield process

    def watch(self, work: Path, condition, what: str, timeout: float = 40) -> str:
        """Scrapes every 0.2 s, each answered in time, until `condition`
        holds for one; gives that one."""
        deadline = time.monotonic() + timeout
        last = ""
        while time.monotonic() < deadline:
            last = scrape(self.port)
            if condition(last):
                return last
            time.sleep(0.2)
        self.fail(f"{what}: not within {timeout} s; last scrape:\n{last}\nstderr:\n{errors_of(work)}")

    def until_said(self, work: Path, line: str, timeout: float = 40) -> None:
        """Scrapes, each answered in time, until standard error has `line`."""
        self.watch(work, lambda _: line in errors_of(work), f"the line {line!r}", timeout)


@unittest.skipIf(ON_WINDOWS, "HTTP under Wine needs the prefix's services: see exporter_windows_service_test.py")
class ReaderTest(ReaderCase):
    def test_a_library_copied_in_after_the_start_is_bound_within_the_backoff(self):
        with run_folder() as work:
            library = program_folder(work) if ON_WINDOWS else work / "library"
            library.mkdir(exist_ok=True)
            setup = self.setup(library=None, environment={} if ON_WINDOWS else {"LD_LIBRARY_PATH": str(library)})
            prepare(work, setup)
            with self.serving(setup, work):
                self.until_said(work, "cannot load the display library")
                self.assertTrue(not_up(scrape(self.port)))
                for file in library_files(LIBRARIES / "default"):
                    shutil.copy(file, library)
                # Tried again after 2 s, then 4 s: found by the third reader.
                began = time.monotonic()
                self.watch(work, lambda text: value(text, "gputrace_adapters") == 2, "up", timeout=20)
                self.assertLess(time.monotonic() - began, 8 + SCRAPE_BOUND)
                errors = errors_of(work)
            self.assertEqual(errors.count("cannot load the display library"), 1, errors)
            self.assertEqual(errors.count("lists 2 adapters\n"), 1, errors)

    def test_a_crash_or_an_abort_costs_a_reader_and_no_scrape(self):
        for entry in ("crash", "abort"):
            with self.subTest(entry=entry), run_folder() as work:
                setup = self.setup(scenario=f"adapter.0.temperatures = 40000 41000 {entry}\n")
                prepare(work, setup)
                with self.serving(setup, work):
                    self.watch(work, up_with("41"), "the second reading")
                    self.until_said(work, CRASH_LINE)
                    # The next reader takes another machine, which does not crash.
                    (work / "scenario.txt").write_text("adapter.0.temperatures = 42000\n")
                    self.watch(work, not_up, "up 0 after the crash")
                    again = self.watch(work, up_with("42"), "up again after the backoff")
                    self.assertEqual(value(again, "gputrace_library_crashes_total"), 1)
                    self.assertEqual(value(again, "gputrace_library_hangs_total"), 0)
                    errors = errors_of(work)
                self.assertEqual(errors.count(CRASH_LINE), 1, errors)
                self.assertEqual(errors.count("reader ended"), 1, errors)

    def test_a_hang_is_ended_and_every_scrape_answered_within_5_s_meanwhile(self):
        with run_folder() as work:
            setup = self.setup(scenario="adapter.0.temperatures = 40000 hang\n")
            prepare(work, setup)
            with self.serving(setup, work):
                self.watch(work, up_with("40"), "the first reading")
                hang = "did not return within 10 s"
                self.watch(work, not_up, "up 0 while the call hangs")
                self.assertNotIn(hang, errors_of(work))
                (work / "scenario.txt").write_text("adapter.0.temperatures = 42000\n")
                self.until_said(work, hang, timeout=30)
                again = self.watch(work, up_with("42"), "the next reader up")
                self.assertEqual(value(again, "gputrace_library_hangs_total"), 1)
                self.assertEqual(value(again, "gputrace_library_crashes_total"), 0)
                errors = errors_of(work)
            self.assertEqual(errors.count(hang), 1, errors)

    def test_a_reader_stuck_in_a_call_ends_with_the_exporter(self):
        with run_folder() as work:
            setup = self.setup(scenario="adapter.0.temperatures = hang\n")
            prepare(work, setup)
            with self.serving(setup, work) as process:
                wait_until(lambda: readers_of(work), "a reader")
                scrape(self.port)
                # Killed, the exporter can end nothing itself.
                os.kill(process.pid, signal.SIGKILL)
                process.wait(30)
                wait_until(lambda: not readers_of(work), "the reader ended", timeout=10)

    def test_the_adapter_list_follows_the_library_at_every_listing(self):
        with run_folder() as work:
            setup = self.setup(scenario="count = 2\n", args=["--adapters.relist-interval=2"])
            prepare(work, setup)
            with self.serving(setup, work):
                self.watch(work, lambda text: value(text, "gputrace_adapters") == 2, "two adapters")
                (work / "scenario.txt").write_text("count = 3\n")
                three = self.watch(work, lambda text: value(text, "gputrace_adapters") == 3, "one more")
                self.assertIn('gputrace_adapter_info{adapter="2"', three)
                (work / "scenario.txt").write_text("count = 1\n")
                one = self.watch(work, lambda text: value(text, "gputrace_adapters") == 1, "two fewer")
                self.assertNotIn('adapter="1"', one)
                errors = errors_of(work)
            self.assertEqual(errors, "gputrace-exporter: the display library (libatiadlxx.so) lists 3 adapters\n"
                                     "gputrace-exporter: the display library (libatiadlxx.so) lists 1 adapter\n")


class TextfileTest(unittest.TestCase):
    """The same in textfile mode, on every build: under Wine a crash is an
    access violation in the reader, and the reader runs in a job object."""

    def run_on(self, scenario: str, check) -> None:
        with run_folder() as work:
            textfiles = work / "textfiles"
            textfiles.mkdir()
            setup = Setup(scenario=scenario,
                          args=[f"--textfile.directory={folder_argument(textfiles)}", "--textfile.interval=2"])
            prepare(work, setup)
            textfile = textfiles / "gputrace.prom"

            def holds(condition, what: str, timeout: float = 60) -> None:
                try:
                    wait_until(lambda: textfile.exists() and condition(textfile.read_text()), what, timeout)
                except AssertionError as late:
                    text = textfile.read_text() if textfile.exists() else "(none)"
                    raise AssertionError(f"{late}; the textfile:\n{text}\nstderr:\n{errors_of(work)}") from None

            with exporter(setup, work) as process:
                wait_until(lambda: readers_of(work), "a reader")
                check(work, holds)
                # The exporter alone, killed: whatever way it ends, its
                # reader goes with it.
                os.kill(process.pid, signal.SIGKILL)
                process.wait(30)
                wait_until(lambda: not readers_of(work), "no reader after the exporter", timeout=30)

    def test_after_a_crash_the_textfile_says_up_0_until_a_new_reader_is_up(self):
        def check(work: Path, holds) -> None:
            holds(up_with("40"), "the first reading")
            holds(lambda _: CRASH_LINE in errors_of(work), "the crash line")
            (work / "scenario.txt").write_text("adapter.0.temperatures = 42000\n")
            holds(not_up, "up 0 after the crash")
            holds(up_with("42"), "up again")
            self.assertEqual(errors_of(work).count("reader ended"), 1, errors_of(work))
            holds(lambda text: value(text, "gputrace_library_crashes_total") == 1, "the crash counted")

        self.run_on("adapter.0.temperatures = 40000 crash\n", check)

    def test_a_hang_writes_up_0_within_5_s_and_the_next_reader_follows(self):
        hang = "did not return within 10 s"

        def check(work: Path, holds) -> None:
            holds(up_with("40"), "the first reading")
            holds(not_up, "up 0 while the call hangs")
            self.assertNotIn(hang, errors_of(work))
            (work / "scenario.txt").write_text("adapter.0.temperatures = 42000\n")
            holds(lambda _: hang in errors_of(work), "the hang ended")
            holds(up_with("42"), "the next reader up")
            self.assertEqual(errors_of(work).count(hang), 1, errors_of(work))
            holds(lambda text: value(text, "gputrace_library_hangs_total") == 1, "the hang counted")

        self.run_on("adapter.0.temperatures = 40000 hang\n", check)


@unittest.skipIf(ON_WINDOWS, "the Linux library's test bed")
class LinuxLibraryTest(ReaderCase):
    """The Linux library on umockdev test beds that change while the
    exporter runs (see linux_library_test.py), listed every 2 s."""

    def setUp(self) -> None:
        super().setUp()
        try:
            import linux_library_test
        except ImportError as missing:
            raise AssertionError(f"umockdev's Python bindings are missing ({missing}): "
                                 "scripts/install-missing.sh python3-gi gir1.2-umockdev-1.0") from missing
        self.beds = linux_library_test

    def bed_setup(self, bed) -> Setup:
        setup = bed.setup()
        setup.args = [f"--web.listen-address=127.0.0.1:{self.port}", "--adapters.relist-interval=2"]
        return setup

    def test_a_card_added_is_exported_and_one_removed_leaves(self):
        Card = self.beds.Card
        first = Card(3, "simgpu", [(1, 41000, "edge")])
        added = Card(1, "i915", [(1, 44000, None)], vendor=0x8086, device=0x56A0)
        bed = self.beds.TestBed(records=first.record())
        with run_folder() as work:
            setup = self.bed_setup(bed)
            prepare(work, setup)
            with self.serving(setup, work):
                self.watch(work, up_with("41", None), "the first card")
                bed.add(added.record())
                two = self.watch(work, lambda text: value(text, "gputrace_adapters") == 2, "the card added")
                self.assertRegex(two, r'\ngputrace_adapter_temperature_celsius\{[^}]*\} 44\n')
                bed.remove("/sys/devices/pci0000:00/0000:00:03.0/0000:03:00.0")
                one = self.watch(work, lambda text: value(text, "gputrace_adapters") == 1, "the card removed")
                self.assertNotIn(" 41\n", one)
                self.assertRegex(one, r'\ngputrace_adapter_temperature_celsius\{[^}]*\} 44\n')
                errors = errors_of(work)
            self.assertEqual(errors, "gputrace-exporter: the display library (libatiadlxx.so) lists 2 adapters\n"
                                     "gputrace-exporter: the display library (libatiadlxx.so) lists 1 adapter\n")

    def test_a_machine_whose_drm_comes_late_is_found(self):
        bed = self.beds.TestBed()
        with run_folder() as work:
            setup = self.bed_setup(bed)
            prepare(work, setup)
            with self.serving(setup, work):
                self.until_said(work, "this machine has no /sys/class/drm")
                self.assertTrue(not_up(scrape(self.port)))
                bed.add(self.beds.Card(2, "simgpu", [(1, 39000, "edge")]).record())
                self.watch(work, up_with("39", None), "the card", timeout=30)
                errors = errors_of(work)
            self.assertEqual(errors.count("no /sys/class/drm"), 1, errors)
            self.assertTrue(errors.endswith("gputrace-exporter: the display library (libatiadlxx.so) lists 1 adapter\n"),
                            errors)

    def test_a_card_plugged_back_at_another_address_is_found(self):
        Card = self.beds.Card
        bed = self.beds.TestBed(records=Card(3, "simgpu", [(1, 41000, "edge")]).record())
        with run_folder() as work:
            setup = self.bed_setup(bed)
            prepare(work, setup)
            with self.serving(setup, work):
                self.watch(work, up_with("41", None), "the card")
                bed.remove("/sys/devices/pci0000:00/0000:00:03.0/0000:03:00.0")
                # The last card gone takes /sys/class/drm with it on the test
                # bed: either way, no adapter series is left.
                self.watch(work, lambda text: "gputrace_adapter_temperature" not in text, "the card unplugged")
                bed.add(Card(4, "simgpu", [(1, 43000, "edge")]).record())
                found = self.watch(work, up_with("43", None), "the card plugged back at 0000:04:00.0")
                self.assertEqual(value(found, "gputrace_adapters"), 1)
                self.assertIn('bus="4"', found)
                errors = errors_of(work)
            self.assertEqual(errors.count("\n"), 2, errors)
            self.assertTrue(errors.endswith("gputrace-exporter: the display library (libatiadlxx.so) lists 1 adapter\n"),
                            errors)

    def test_an_empty_drm_class_then_a_card_is_found(self):
        """/sys/class/drm is there before any driver has made a card in it."""
        bed = self.beds.TestBed()
        os.makedirs(bed.bed.get_root_dir() + "/sys/class/drm")
        with run_folder() as work:
            setup = self.bed_setup(bed)
            prepare(work, setup)
            with self.serving(setup, work):
                self.until_said(work, "lists no adapter")
                empty = scrape(self.port)
                self.assertEqual((value(empty, "gputrace_up"), value(empty, "gputrace_adapters")), (1, 0), empty)
                bed.add(self.beds.Card(2, "simgpu", [(1, 39000, "edge")]).record())
                self.watch(work, up_with("39", None), "the card", timeout=30)
                errors = errors_of(work)
            self.assertEqual(errors, "gputrace-exporter: the display library lists no adapter; looking again\n"
                                     "gputrace-exporter: the display library (libatiadlxx.so) lists 1 adapter\n")

    def scrape_through_ten_listings(self, work: Path) -> None:
        """Scrapes every 0.5 s, each answered in time and up, for as long as
        ten listings 2 s apart take, and one more interval."""
        ends = time.monotonic() + 11 * 2
        while time.monotonic() < ends:
            text = scrape(self.port)
            self.assertEqual(value(text, "gputrace_up"), 1, f"{text}\nstderr:\n{errors_of(work)}")
            time.sleep(0.5)

    @unittest.skipUnless(os.environ.get("GPUTRACE_E2E_NVML_STAND_IN"), "the NVML stand-in's folder is not set")
    def test_ten_listings_initialise_nvml_once(self):
        """A card on the nvidia driver that never sleeps holds NVML from its
        first read on, as in a run of gputrace: listing again keeps it."""
        bed = self.beds.TestBed(records=self.beds.Card(1, "nvidia", power_control="on").record())
        with run_folder() as work, tempfile.TemporaryDirectory(prefix="gputrace-nvml-") as folder:
            journal = Path(folder) / "journal"
            setup = bed.setup(journal)
            setup.args = [f"--web.listen-address=127.0.0.1:{self.port}", "--adapters.relist-interval=2"]
            prepare(work, setup)
            with self.serving(setup, work):
                self.watch(work, up_with("61", None), "the card's first reading")
                self.scrape_through_ten_listings(work)
                text = journal.read_text()
            self.assertEqual(text.count("nvmlInitWithFlags("), 1, text)
            self.assertEqual(errors_of(work), "")

    def test_ten_listings_read_an_autosuspending_card_no_sooner_than_its_rule(self):
        """power_rule.umockdev: card1 may autosuspend (power/control "auto",
        a delay of 5000 ms), so a read may come only once per delay and a
        second; every read keeps it awake. Its sensor takes a new value after
        every scrape: each value shown is one read. Listing again must not
        read it sooner; card0 ("on") holds 45 throughout."""
        bed = self.beds.TestBed("power_rule.umockdev")
        sensor = "/sys/devices/pci0000:00/0000:00:02.0/0000:02:00.0/hwmon/hwmon3/temp2_input"
        read_at = {}
        with run_folder() as work:
            setup = self.bed_setup(bed)
            prepare(work, setup)
            with self.serving(setup, work):
                self.watch(work, up_with("50", None), "card1's first reading")
                began = time.monotonic()
                number = 0
                while time.monotonic() < began + 11 * 2:
                    text = scrape(self.port)
                    shown = re.findall(r"^gputrace_adapter_temperature_celsius\{[^}]*\} (\S+)$", text, re.MULTILINE)
                    self.assertEqual(len(shown), 2, f"{text}\nstderr:\n{errors_of(work)}")
                    self.assertIn("45", shown, text)
                    for celsius in shown:
                        read_at.setdefault(celsius, time.monotonic())
                    number += 1
                    self.assertLess(number, 45)
                    bed.change(sensor, f"{55 + number}000\n")
                    time.sleep(0.5)
                errors = errors_of(work)
            self.assertEqual(errors, "")
        reads = sorted(moment for celsius, moment in read_at.items() if celsius not in ("45", "50"))
        self.assertGreaterEqual(len(reads), 2, read_at)
        for earlier, later in zip(reads, reads[1:]):
            self.assertGreater(later - earlier, 5.5, f"card1 read at {[round(t - began, 1) for t in reads]} s")


if __name__ == "__main__":
    unittest.main()
