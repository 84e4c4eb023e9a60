"""End-to-end runs of the real gputrace with the display library that answers
from the kernel's /sys, on umockdev test beds: umockdev's preload library
shows the program a test bed's folder as /sys, so the program and the library
read the very paths they read on a machine.

test_beds/two_adapters.umockdev is a machine with two PCI graphics adapters,
in umockdev's record format: card0 at 0000:03:00.0, awake, with a display on
DP-1 (and an empty HDMI-A-1, a render node and hwmon2/temp1_input); card1 at
0000:01:00.0, in runtime suspend, without a display. Bus 01 comes before bus
03, so card1 is adapter 0.

test_beds/soc_board.umockdev is an SoC board: a display controller's card0
(rockchip-drm, no render node, a display on HDMI-A-1) and the GPU's card1
(panthor at fb000000.gpu, with a render node, runtime-suspended, no hwmon),
whose temperature is the gpu-thermal zone tied to it by the devfreq cooling
device named after it; a package and an NPU zone beside it.

test_beds/power_rule.umockdev is a machine with two awake adapters: card0 at
0000:01:00.0 with power/control "on" (hwmon1/temp1_input), card1 at
0000:02:00.0 with power/control "auto" and an autosuspend delay of 5000 ms
(hwmon3 with temp2 labelled pkg and temp3 labelled vram).

The other test beds are built here, shaped like what real drivers publish.

A test bed's files are plain files, which go on answering their old content
once deleted; the kernel fails a read of an attribute it removed with ENODEV.
The runs preload the tests' own removed_file_reads library beside umockdev's,
which gives a removed test bed file the kernel's answer.

Needs Python's GObject bindings with umockdev's (Debian: python3-gi,
gir1.2-umockdev-1.0) and these settings:
  GPUTRACE_E2E_EXE                  the native gputrace executable
  GPUTRACE_E2E_LINUX_LIBRARY        the folder holding the module's libatiadlxx.so
  GPUTRACE_E2E_NVML_STAND_IN        the folder holding the stand-in libnvidia-ml.so.1
  GPUTRACE_E2E_REMOVED_FILE_READS   the removed_file_reads preload library
"""

import ctypes
import os
import re
import tempfile
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Tuple

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

import failure_report  # noqa: E402
from e2e_test import (  # noqa: E402
    HEADER,
    LIVE_PROMPT,
    PAUSE_PROMPT,
    SUMMARY_HEADER,
    EndToEndCase,
    Session,
    Setup,
    run_gputrace,
    run_on_terminal,
    screen_text,
    typing,
    watch,
)

TEST_BEDS = Path(__file__).resolve().parent / "test_beds"
LINUX_LIBRARY = Path(os.environ.get("GPUTRACE_E2E_LINUX_LIBRARY", "linux"))
NVML_STAND_IN = Path(os.environ.get("GPUTRACE_E2E_NVML_STAND_IN", "nvml_stand_in"))
REMOVED_FILE_READS = os.environ.get("GPUTRACE_E2E_REMOVED_FILE_READS", "")
SENSOR = "/sys/devices/pci0000:00/0000:00:03.1/0000:03:00.0/hwmon/hwmon2/temp1_input"
GPU_ZONE = "/sys/devices/virtual/thermal/thermal_zone1/temp"


class TestBed:
    """A umockdev test bed for one run, removed with the object."""

    def __init__(self, record_file: str = "", records: str = ""):
        self.bed = UMockdev.Testbed.new()
        if record_file:
            self.bed.add_from_file(str(TEST_BEDS / record_file))
        if records:
            self.bed.add_from_string(records)

    def setup(self, nvml_journal: Optional[Path] = None) -> Setup:
        """With a journal, the stand-in NVML is on the loader's path and
        journals its calls there; without, no NVML can be loaded."""
        preload = " ".join(filter(None, ["libumockdev-preload.so.0", REMOVED_FILE_READS,
                                         os.environ.get("LD_PRELOAD")]))
        folders = [str(LINUX_LIBRARY.resolve())]
        environment = {"LD_PRELOAD": preload, "UMOCKDEV_DIR": self.bed.get_root_dir()}
        if nvml_journal is not None:
            folders.append(str(NVML_STAND_IN.resolve()))
            environment["GPUTRACE_NVML_JOURNAL"] = str(nvml_journal)
        environment["LD_LIBRARY_PATH"] = ":".join(folders)
        return Setup(library=None, environment=environment)

    def add(self, records: str) -> None:
        self.bed.add_from_string(records)

    def remove(self, sys_path: str) -> None:
        """Removes a device with everything under it, as the kernel does when
        a driver lets go of it or it is unplugged: the devices under it first
        (umockdev leaves their links behind otherwise), the deepest first."""
        root = self.bed.get_root_dir()
        devices = [
            folder[len(root):]
            for folder, _, files in os.walk(root + sys_path)
            if "uevent" in files
        ]
        for device in sorted(devices, key=len, reverse=True):
            self.bed.remove_device(device)

    def change(self, sys_path: str, value: str) -> None:
        """Changes an attribute in place while the program has it open, as
        the kernel does: same length, written at offset 0, never truncated
        first, so no read can see a half-written value."""
        fd = os.open(self.bed.get_root_dir() + sys_path, os.O_WRONLY)
        try:
            written = os.pwrite(fd, value.encode(), 0)
            assert written == len(value) and os.fstat(fd).st_size == len(value)
        finally:
            os.close(fd)


# The report's lines of one adapter, in its order.
REPORT_LABELS = [
    "Adapter ID", "Adapter status", "Adapter index", "Bus number", "Device number",
    "Adapter exist", "Function number", "OS display index", "Adapter present", "Adapter size",
    "Vendor ID", "Adapter name", "Display name", "Driver path", "Driver path ext", "PNP string",
    "UD ID",
]


def adapter_block(position: int, *values) -> str:
    """One adapter's block of the report, its values in REPORT_LABELS' order."""
    assert len(values) == len(REPORT_LABELS)
    lines = "".join(f"{label:<23}{value}\n" for label, value in zip(REPORT_LABELS, values))
    return f" >> Adapter {position}\n" + lines


ASLEEP_BLOCK = adapter_block(
    0, 256, "NOT ACTIVE", 0, 1, 0, 1, 0, 1, 1, 1572, 4318,
    "NVIDIA Corporation GP104 [GeForce GTX 1080]", "",
    "/sys/devices/pci0000:00/0000:00:01.1/0000:01:00.0", "nouveau",
    "PCI\\VEN_10DE&DEV_1B80&SUBSYS_37021458&REV_A1",
    "PCI_VEN_10DE&DEV_1B80&SUBSYS_37021458&REV_A1_0000:01:00.0",
)
AWAKE_BLOCK = adapter_block(
    1, 768, "ACTIVE", 1, 3, 0, 1, 0, 0, 1, 1572, 32902, "Intel Corporation DG2 [Arc A770]", "DP-1",
    "/sys/devices/pci0000:00/0000:00:03.1/0000:03:00.0", "i915",
    "PCI\\VEN_8086&DEV_56A0&SUBSYS_3937172F&REV_08",
    "PCI_VEN_8086&DEV_56A0&SUBSYS_3937172F&REV_08_0000:03:00.0",
)
# The sleeping adapter's reading fails with the library's "asleep" status,
# -4, and its record stays as the program set it.
FIRST_READING = (
    "\nGet current adapter temperatures\n"
    " -- Adapter 0 = 0 (Not available t:0 s:0, error -4)\n"
    " -- Adapter 1 = 45.0 (size 0)\n"
)


def bed_log(adapter_1_summary: str) -> str:
    """The whole log of a run on the two-adapter bed whose adapter 0 sleeps
    throughout: only adapter 1's summary line changes from run to run."""
    return (
        HEADER
        + "\nFound 2 adapters\n"
        + ASLEEP_BLOCK
        + AWAKE_BLOCK
        + FIRST_READING
        + SUMMARY_HEADER
        + "Adapter 0 : Last read 0.00 \xb0C - min: 0.00 \xb0C - max 0.00 \xb0C\n"
        + adapter_1_summary
    ).replace("\n", "\r\n")


SOC_GPU_BLOCK = adapter_block(
    0, -83886080, "ACTIVE", 0, 0, 0, 1, 0, 1, 1, 1572, 0, "rockchip,rk3588-mali", "HDMI-A-1",
    "/sys/devices/platform/fb000000.gpu", "panthor",
    "of:NgpuT(null)Crockchip,rk3588-maliCarm,mali-valhall-csf",
    "of:NgpuT(null)Crockchip,rk3588-maliCarm,mali-valhall-csf_fb000000.gpu",
)


def live_line(position: int, last: str, low: str, high: str) -> bytes:
    line = f"Adapter {position} : {last} \u00b0C - min: {low} \u00b0C - max {high} \u00b0C"
    return screen_text(line.encode())


@dataclass
class Card:
    """A PCI graphics adapter as a real kernel publishes it: the PCI device,
    its DRM card and, when it has them, one hwmon folder's temperature
    inputs as (number, millidegrees, label or None). The power files are left
    out when None."""

    bus: int
    driver: str
    channels: List[Tuple[int, int, Optional[str]]] = field(default_factory=list)
    runtime_status: Optional[str] = "active"
    vendor: int = 0x1E61
    device: int = 0x0480
    power_control: Optional[str] = None
    autosuspend_delay_ms: Optional[int] = None

    @property
    def address(self) -> str:
        return f"0000:{self.bus:02x}:00.0"

    def record(self) -> str:
        folder = f"/devices/pci0000:00/0000:00:{self.bus:02x}.0/{self.address}"
        power = {
            "runtime_status": self.runtime_status,
            "control": self.power_control,
            "autosuspend_delay_ms": self.autosuspend_delay_ms,
        }
        text = (
            f"P: {folder}\nE: SUBSYSTEM=pci\n"
            f"A: vendor=0x{self.vendor:04x}\\n\nA: device=0x{self.device:04x}\\n\n"
            "A: subsystem_vendor=0x1e61\\n\nA: subsystem_device=0x2480\\n\nA: revision=0x01\\n\n"
        )
        for name, value in power.items():
            if value is not None:
                text += f"A: power/{name}={value}\\n\n"
        text += (
            f"L: driver=../../../../bus/pci/drivers/{self.driver}\n\n"
            f"P: {folder}/drm/card{self.bus}\nE: SUBSYSTEM=drm\nL: device=../../../{self.address}\n\n"
        )
        if self.channels:
            text += f"P: {folder}/hwmon/hwmon{self.bus}\nE: SUBSYSTEM=hwmon\nA: name={self.driver}\\n\n"
            for number, millidegrees, label in self.channels:
                text += f"A: temp{number}_input={millidegrees}\\n\n"
                if label is not None:
                    text += f"A: temp{number}_label={label}\\n\n"
            text += "\n"
        return text


# One machine with every shape of sensor that real drivers publish, in PCI
# order, each with the reading the first pass shows for it: the GPU's own
# channel, or the call's status.
XE_CHANNELS = [(2, 47000, "pkg"), (3, 55000, "vram"), (4, 51000, "mctrl"), (5, 49000, "pcie")] + [
    (6 + n, 60000 + n * 1000, f"vram_ch_{n}") for n in range(12)
]
REAL_KERNELS = [
    (Card(1, "simgpu", [(1, 41000, "edge"), (2, 52000, "junction"), (3, 60000, "mem")]), "41.0 (size 0)"),
    (Card(2, "simgpu", [(1, 38000, "edge")]), "38.0 (size 0)"),
    (Card(3, "simgpu", [(2, 70000, "junction"), (3, 65000, "mem")]), "70.0 (size 0)"),
    (Card(4, "xe", XE_CHANNELS, vendor=0x8086, device=0xE20B), "47.0 (size 0)"),
    (Card(5, "i915", [(1, 44000, None)], vendor=0x8086, device=0x56A0), "44.0 (size 0)"),
    (Card(6, "nouveau", [(1, 39000, None)], vendor=0x10DE, device=0x1B80), "39.0 (size 0)"),
    (Card(7, "i915", vendor=0x8086, device=0x46A6), "0 (Not available t:0 s:0, error -3)"),
    (Card(8, "nvidia", vendor=0x10DE, device=0x2684), None),  # NVML, see below
    (Card(9, "nvidia", runtime_status="suspended", vendor=0x10DE, device=0x2684),
     "0 (Not available t:0 s:0, error -4)"),
]
NVIDIA_AWAKE = 7  # the position of card 8


# What the stand-in journals: for a read of a card whose handle is held, and
# for the end of a hold.
NVML_HELD_READ = "nvmlDeviceGetTemperature(0) = 0: 61\n"
NVML_SHUTDOWN = "nvmlShutdown() = 0\n"


def nvml_opening_read(bus_id: str) -> str:
    """What the stand-in journals for a read that initialises the library
    and finds the card."""
    return f"nvmlInitWithFlags(2) = 0\nnvmlDeviceGetHandleByPciBusId_v2({bus_id}) = 0\n" + NVML_HELD_READ


def nvml_read(bus_id: str) -> str:
    """What the stand-in journals for one read of a card that holds nothing."""
    return nvml_opening_read(bus_id) + NVML_SHUTDOWN


def held_journal(bus_ids: List[str], passes: int) -> str:
    """The whole journal of a run over cards that never sleep, read by the
    first reading and `passes` passes: loaded once, each card found once and
    shut down once, at Destroy, never unloaded before the process ends."""
    return (
        "loaded\n"
        + "".join(nvml_opening_read(bus_id) for bus_id in bus_ids)
        + NVML_HELD_READ * len(bus_ids) * passes
        + NVML_SHUTDOWN * len(bus_ids)
        + "unloaded\n"
    )


def nvml_installed() -> bool:
    """Whether this machine has a real NVML where the loader finds it."""
    try:
        ctypes.CDLL("libnvidia-ml.so.1")
        return True
    except OSError:
        return False


def first_reading(run) -> List[str]:
    log = run.log.replace("\r\n", "\n")
    block = log.split("\nGet current adapter temperatures\n", 1)[1].split("\n\n", 1)[0]
    return block.splitlines()


def warming_and_cooling(bed: TestBed, sensor: str):
    """A person who presses a key at "pause" and watches four passes of the
    live display, while `sensor` goes to 52, 39 and 47 degrees after the
    first three; then presses a key."""

    def drive(session: Session) -> None:
        session.wait_for(PAUSE_PROMPT)
        os.write(session.fd, b"x")
        for passes, reading in enumerate(["52000\n", "39000\n", "47000\n"], start=1):
            session.wait_for(LIVE_PROMPT, passes)
            # The program now waits 2 seconds before its next pass.
            bed.change(sensor, reading)
        session.wait_for(LIVE_PROMPT, 4)
        os.write(session.fd, b"q")

    return drive


def quit_after_one_pass():
    def drive(session: Session) -> None:
        session.wait_for(PAUSE_PROMPT)
        os.write(session.fd, b"x")
        session.wait_for(LIVE_PROMPT)
        os.write(session.fd, b"q")

    return drive


# What each pass of the live display showed for each adapter, in degrees.
PASS_LINE = re.compile(rb"Adapter(\d+):(-?\d+\.\d\d)")


def passes_shown(output: bytes) -> List[dict]:
    screens = screen_text(output).split(screen_text(LIVE_PROMPT.encode()))
    return [{int(a): v.decode() for a, v in PASS_LINE.findall(screen)} for screen in screens[:-1]]


# two_adapters.umockdev's awake adapter, and what its driver creates when it
# takes it again: a card and a hwmon folder of other numbers under the same
# PCI device.
REBOUND_DEVICE = "/sys/devices/pci0000:00/0000:00:03.1/0000:03:00.0"


def rebound_records(card: int, hwmon: int, millidegrees: int) -> str:
    folder = REBOUND_DEVICE[len("/sys"):]
    return (
        f"P: {folder}/drm/card{card}\nE: SUBSYSTEM=drm\nL: device=../../../0000:03:00.0\n\n"
        f"P: {folder}/drm/card{card}/card{card}-DP-1\nE: SUBSYSTEM=drm\n"
        "A: status=connected\\n\nA: enabled=enabled\\n\n\n"
        f"P: {folder}/hwmon/hwmon{hwmon}\nE: SUBSYSTEM=hwmon\nA: name=i915\\n\n"
        f"A: temp1_input={millidegrees}\\n\n\n"
    )


def open_descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


class KernelLibrary(EndToEndCase):
    maxDiff = None

    def test_a_whole_run_follows_the_sensor_and_never_reads_the_sleeping_adapter(self):
        bed = TestBed("two_adapters.umockdev")
        result = run_on_terminal(bed.setup(), warming_and_cooling(bed, SENSOR))
        self.assertEqual(result.run.status, 0)
        # Adapter 0's sensor holds 38000 all along: a single read of it would
        # show as 38.00.
        self.assertEqual(
            result.run.log,
            bed_log("Adapter 1 : Last read 47.00 \xb0C - min: 39.00 \xb0C - max 52.00 \xb0C\n"),
        )
        report = "Found 2 adapters, retrieve infos.\n\n" + ASLEEP_BLOCK + AWAKE_BLOCK
        self.assertIn(screen_text(report.encode()), result.screen)
        for line in (
            live_line(1, "45.00", "45.00", "45.00"),
            live_line(1, "52.00", "45.00", "52.00"),
            live_line(1, "39.00", "39.00", "52.00"),
            live_line(1, "47.00", "39.00", "52.00"),
            live_line(0, "0.00", "0.00", "0.00"),
        ):
            self.assertIn(line, result.screen)
        self.assertTrue(result.settings_kept)
        self.assertEqual(result.left_unread, b"")

    def test_an_soc_gpu_is_reported_and_followed_through_its_thermal_zone(self):
        """The GPU sleeps throughout: its zone, fed by the SoC's sensor block,
        is read all the same, and changes between passes."""
        bed = TestBed("soc_board.umockdev")
        result = run_on_terminal(bed.setup(), warming_and_cooling(bed, GPU_ZONE))
        self.assertEqual(result.run.status, 0)
        report = "Found 1 adapters, retrieve infos.\n\n" + SOC_GPU_BLOCK
        self.assertIn(screen_text(report.encode()), result.screen)
        self.assertEqual(
            result.run.log,
            (
                HEADER
                + "\nFound 1 adapters\n"
                + SOC_GPU_BLOCK
                + "\nGet current adapter temperatures\n"
                + " -- Adapter 0 = 45.0 (size 0)\n"
                + SUMMARY_HEADER
                + "Adapter 0 : Last read 47.00 \xb0C - min: 39.00 \xb0C - max 52.00 \xb0C\n"
            ).replace("\n", "\r\n"),
        )
        shown = passes_shown(result.output)
        self.assertEqual([screen[0] for screen in shown[:4]], ["45.00", "52.00", "39.00", "47.00"])
        self.assertIn(live_line(0, "47.00", "39.00", "52.00"), result.screen)

    def test_every_driver_gives_its_gpus_own_channel_and_nvidia_cards_go_through_nvml(self):
        bed = TestBed(records="".join(card.record() for card, _ in REAL_KERNELS))
        expected = [
            f" -- Adapter {position} = {shown}"
            for position, (_, shown) in enumerate(REAL_KERNELS)
            if shown is not None
        ]
        cases = [("with NVML", " -- Adapter 7 = 61.0 (size 0)"),
                 ("without NVML", " -- Adapter 7 = 0 (Not available t:0 s:0, error -3)")]
        for name, nvidia_reading in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="gputrace-nvml-") as folder:
                if name == "without NVML" and nvml_installed():
                    self.skipTest("this machine has NVML installed")
                journal = Path(folder) / "journal"
                setup = bed.setup(journal if name == "with NVML" else None)
                result = run_on_terminal(setup, quit_after_one_pass())
                self.assertEqual(result.run.status, 0)
                reading = first_reading(result.run)
                self.assertEqual(reading[NVIDIA_AWAKE], nvidia_reading)
                del reading[NVIDIA_AWAKE]
                self.assertEqual(reading, expected)
                if name == "with NVML":
                    # The awake card has no power/control: it never sleeps,
                    # so NVML stays initialised from its first read to the
                    # end. The sleeping card is never read.
                    passes = len(passes_shown(result.output))
                    self.assertGreaterEqual(passes, 1)
                    self.assertEqual(journal.read_text(), held_journal(["0000:08:00.0"], passes))

    def test_nvml_stays_initialised_for_a_whole_run_only_for_cards_that_never_sleep(self):
        """Four awake cards on the nvidia driver: power/control "on", none,
        runtime_status "unsupported" (under "auto"), and "auto" with a delay
        of 0 ms, which is read per read, nearly every pass."""
        held = [
            Card(1, "nvidia", power_control="on"),
            Card(2, "nvidia"),
            Card(3, "nvidia", runtime_status="unsupported", power_control="auto",
                 autosuspend_delay_ms=5000),
        ]
        per_read = Card(4, "nvidia", power_control="auto", autosuspend_delay_ms=0)
        bed = TestBed(records="".join(card.record() for card in held + [per_read]))
        with tempfile.TemporaryDirectory(prefix="gputrace-nvml-") as folder:
            journal = Path(folder) / "journal"
            result = run_on_terminal(bed.setup(journal), watch(4, typing(b"q")))
            self.assertEqual(result.run.status, 0)
            self.assertEqual(first_reading(result.run),
                             [f" -- Adapter {n} = 61.0 (size 0)" for n in range(4)])
            passes = len(passes_shown(result.output))
            self.assertGreaterEqual(passes, 4)
            # The "auto" card's reads are whole: initialised, read and shut
            # down within the call, at the first reading and at least every
            # pass but the first (1 s spacing, passes 2 s apart).
            text = journal.read_text()
            reads = text.count(nvml_read(per_read.address))
            self.assertGreaterEqual(reads, passes)
            self.assertEqual(text.replace(nvml_read(per_read.address), ""),
                             held_journal([card.address for card in held], passes))

    def test_a_sleeping_nvidia_card_loads_no_nvml(self):
        bed = TestBed(records=REAL_KERNELS[8][0].record())
        with tempfile.TemporaryDirectory(prefix="gputrace-nvml-") as folder:
            journal = Path(folder) / "journal"
            result = run_on_terminal(bed.setup(journal), quit_after_one_pass())
            self.assertEqual(result.run.status, 0)
            self.assertEqual(first_reading(result.run),
                             [" -- Adapter 0 = 0 (Not available t:0 s:0, error -4)"])
            self.assertFalse(journal.exists(), "NVML was loaded")

    def test_an_autosuspending_adapter_is_read_once_per_delay_and_a_second(self):
        """Adapter 0 has power/control "on": read every pass. Adapter 1 has
        "auto" and a delay of 5000 ms: never read twice within 6 s, and read
        again while it stays awake. Both sensors change after every pass."""
        bed = TestBed("power_rule.umockdev")
        sensors = [
            "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/hwmon/hwmon1/temp1_input",
            "/sys/devices/pci0000:00/0000:00:02.0/0000:02:00.0/hwmon/hwmon3/temp2_input",
        ]
        passes = 8
        seen_at = []

        def drive(session: Session) -> None:
            session.wait_for(PAUSE_PROMPT)
            os.write(session.fd, b"x")
            for number in range(1, passes + 1):
                session.wait_for(LIVE_PROMPT, number)
                seen_at.append(time.monotonic())
                bed.change(sensors[0], f"{60 + number}000\n")
                bed.change(sensors[1], f"{70 + number}000\n")
            os.write(session.fd, b"q")

        result = run_on_terminal(bed.setup(), drive)
        self.assertEqual(result.run.status, 0)
        self.assertEqual(first_reading(result.run),
                         [" -- Adapter 0 = 45.0 (size 0)", " -- Adapter 1 = 50.0 (size 0)"])
        shown = passes_shown(result.output)[:passes]
        self.assertEqual(len(shown), passes)
        # Pass N shows what the sensors held since pass N-1.
        self.assertEqual([screen[0] for screen in shown],
                         ["45.00"] + [f"{60 + number}.00" for number in range(1, passes)])
        reads = [0]  # the first reading, before pass 1
        for number, screen in enumerate(shown, start=1):
            latest = "50.00" if number == 1 else f"{70 + number - 1}.00"
            before = "50.00" if number == 1 else shown[number - 2][1]
            if screen[1] != before:
                self.assertEqual(screen[1], latest, f"pass {number} shows an old value")
                reads.append(number)
        # Passes are at least 2 s apart: a read every third pass is one per
        # 6 s and more; every fourth at the most, as the rule allows.
        gaps = [later - earlier for earlier, later in zip(reads, reads[1:])]
        self.assertGreaterEqual(len(gaps), 2, f"adapter 1 read at passes {reads}")
        for gap in gaps:
            self.assertIn(gap, (3, 4), f"adapter 1 read at passes {reads}")
        for earlier, later in zip(reads[1:], reads[2:]):
            self.assertGreater(seen_at[later - 1] - seen_at[earlier - 1], 5.5)

    def test_a_card_rebound_during_the_live_display_shows_its_new_sensor(self):
        """Adapter 1's driver lets go of it and takes it again after passes 1,
        2 and 3, each time as another card and hwmon folder under the same
        PCI device (card0 and hwmon2 become card2 and hwmon7, then card4 and
        hwmon9, then card6 and hwmon11) with another value."""
        self.assertTrue(REMOVED_FILE_READS, "GPUTRACE_E2E_REMOVED_FILE_READS is not set")
        bed = TestBed("two_adapters.umockdev")
        rebinds = [(2, 7, 61000), (4, 9, 62000), (6, 11, 63000)]
        descriptors = []

        def drive(session: Session) -> None:
            session.wait_for(PAUSE_PROMPT)
            os.write(session.fd, b"x")
            session.wait_for(LIVE_PROMPT)
            descriptors.append(open_descriptors(session.process.pid))
            card, hwmon = 0, 2
            for passes, (new_card, new_hwmon, millidegrees) in enumerate(rebinds, start=2):
                # The program now waits 2 seconds before its next pass.
                bed.remove(f"{REBOUND_DEVICE}/drm/card{card}")
                bed.remove(f"{REBOUND_DEVICE}/hwmon/hwmon{hwmon}")
                bed.add(rebound_records(new_card, new_hwmon, millidegrees))
                card, hwmon = new_card, new_hwmon
                session.wait_for(LIVE_PROMPT, passes)
            descriptors.append(open_descriptors(session.process.pid))
            os.write(session.fd, b"q")

        result = run_on_terminal(bed.setup(), drive)
        self.assertEqual(result.run.status, 0)
        shown = passes_shown(result.output)
        self.assertEqual([screen[1] for screen in shown[:4]], ["45.00", "61.00", "62.00", "63.00"])
        self.assertEqual(
            result.run.log,
            bed_log("Adapter 1 : Last read 63.00 \xb0C - min: 45.00 \xb0C - max 63.00 \xb0C\n"),
        )
        self.assertEqual(descriptors[1], descriptors[0], "descriptors open before and after")

    def test_a_card_that_goes_for_good_leaves_the_run_and_the_other_cards_going(self):
        """Adapter 0 is unplugged after pass 1, its PCI device with its power
        files and all, and never comes back; adapter 1's sensor changes after
        passes 1 to 3."""
        gone = Card(1, "simgpu", [(1, 41000, "edge")])
        staying = Card(2, "i915", [(1, 44000, None)], vendor=0x8086, device=0x56A0)
        bed = TestBed(records=gone.record() + staying.record())
        sensor = "/sys/devices/pci0000:00/0000:00:02.0/0000:02:00.0/hwmon/hwmon2/temp1_input"
        passes = 4

        def drive(session: Session) -> None:
            session.wait_for(PAUSE_PROMPT)
            os.write(session.fd, b"x")
            for number in range(1, passes + 1):
                session.wait_for(LIVE_PROMPT, number)
                if number == 1:
                    bed.remove("/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0")
                if number < passes:
                    bed.change(sensor, f"{50 + number}000\n")
            os.write(session.fd, b"q")

        result = run_on_terminal(bed.setup(), drive)
        self.assertEqual(result.run.status, 0)
        self.assertEqual(first_reading(result.run),
                         [" -- Adapter 0 = 41.0 (size 0)", " -- Adapter 1 = 44.0 (size 0)"])
        shown = passes_shown(result.output)[:passes]
        self.assertEqual([screen[0] for screen in shown], ["41.00"] * passes)
        self.assertEqual([screen[1] for screen in shown], ["44.00", "51.00", "52.00", "53.00"])
        self.assertTrue(result.run.log.endswith(
            (
                SUMMARY_HEADER
                + "Adapter 0 : Last read 41.00 \xb0C - min: 41.00 \xb0C - max 41.00 \xb0C\n"
                + "Adapter 1 : Last read 53.00 \xb0C - min: 44.00 \xb0C - max 53.00 \xb0C\n"
            ).replace("\n", "\r\n")), result.run.log)

    def test_a_machine_without_drm_stops_at_initialisation_and_says_why(self):
        run = run_gputrace(TestBed().setup())
        self.assertRun(run, 1, "Init failed !\n", HEADER + "Initialisation of the dll failed !\n")
        self.assertEqual(
            run.errors,
            f"gputrace: {LINUX_LIBRARY.resolve() / 'libatiadlxx.so'}: ADL_Main_Control_Create: "
            "initialisation failed (status -1: this machine has no /sys/class/drm)\n",
        )


if __name__ == "__main__":
    failure_report.main()
