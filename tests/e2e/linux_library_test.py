"""End-to-end runs of the real gputrace with the display library that answers
from the kernel's /sys, on umockdev test beds: umockdev's preload library
shows the program a test bed's folder as /sys, so the program and the library
read the very paths they read on a machine.

test_beds/two_adapters.umockdev is a machine with two PCI graphics adapters,
in umockdev's record format: card0 at 0000:03:00.0, awake, with a display on
DP-1 (and an empty HDMI-A-1, a render node and hwmon2/temp1_input); card1 at
0000:01:00.0, in runtime suspend, without a display. Bus 01 comes before bus
03, so card1 is adapter 0.

Needs Python's GObject bindings with umockdev's (Debian: python3-gi,
gir1.2-umockdev-1.0) and these settings:
  GPUTRACE_E2E_EXE            the native gputrace executable
  GPUTRACE_E2E_LINUX_LIBRARY  the folder holding the module's libatiadlxx.so
"""

import os
import unittest
from pathlib import Path

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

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
)

TEST_BEDS = Path(__file__).resolve().parent / "test_beds"
LINUX_LIBRARY = Path(os.environ.get("GPUTRACE_E2E_LINUX_LIBRARY", "linux"))
SENSOR = "/sys/devices/pci0000:00/0000:00:03.1/0000:03:00.0/hwmon/hwmon2/temp1_input"


class TestBed:
    """A umockdev test bed for one run, removed with the object."""

    def __init__(self, record_file: str = ""):
        self.bed = UMockdev.Testbed.new()
        if record_file:
            self.bed.add_from_file(str(TEST_BEDS / record_file))

    def setup(self) -> Setup:
        preload = " ".join(filter(None, ["libumockdev-preload.so.0", os.environ.get("LD_PRELOAD")]))
        return Setup(
            library=None,
            environment={
                "LD_PRELOAD": preload,
                "UMOCKDEV_DIR": self.bed.get_root_dir(),
                "LD_LIBRARY_PATH": str(LINUX_LIBRARY.resolve()),
            },
        )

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


ASLEEP_BLOCK = (
    " >> Adapter 0\n"
    "Adapter ID             256\n"
    "Adapter status         NOT ACTIVE\n"
    "Adapter index          0\n"
    "Bus number             1\n"
    "Device number          0\n"
    "Adapter exist          1\n"
    "Function number        0\n"
    "OS display index       1\n"
    "Adapter present        1\n"
    "Adapter size           1572\n"
    "Vendor ID              4318\n"
    "Adapter name           NVIDIA Corporation GP104 [GeForce GTX 1080]\n"
    "Display name           \n"
    "Driver path            /sys/devices/pci0000:00/0000:00:01.1/0000:01:00.0\n"
    "Driver path ext        nouveau\n"
    "PNP string             PCI\\VEN_10DE&DEV_1B80&SUBSYS_37021458&REV_A1\n"
    "UD ID                  PCI_VEN_10DE&DEV_1B80&SUBSYS_37021458&REV_A1_0000:01:00.0\n"
)
AWAKE_BLOCK = (
    " >> Adapter 1\n"
    "Adapter ID             768\n"
    "Adapter status         ACTIVE\n"
    "Adapter index          1\n"
    "Bus number             3\n"
    "Device number          0\n"
    "Adapter exist          1\n"
    "Function number        0\n"
    "OS display index       0\n"
    "Adapter present        1\n"
    "Adapter size           1572\n"
    "Vendor ID              32902\n"
    "Adapter name           Intel Corporation DG2 [Arc A770]\n"
    "Display name           DP-1\n"
    "Driver path            /sys/devices/pci0000:00/0000:00:03.1/0000:03:00.0\n"
    "Driver path ext        i915\n"
    "PNP string             PCI\\VEN_8086&DEV_56A0&SUBSYS_3937172F&REV_08\n"
    "UD ID                  PCI_VEN_8086&DEV_56A0&SUBSYS_3937172F&REV_08_0000:03:00.0\n"
)
# The sleeping adapter's reading fails with the library's "asleep" status,
# -4, and its record stays as the program set it.
FIRST_READING = (
    "\nGet current adapter temperatures\n"
    " -- Adapter 0 = 0 (Not available t:0 s:0, error -4)\n"
    " -- Adapter 1 = 45.0 (size 0)\n"
)


def live_line(position: int, last: str, low: str, high: str) -> bytes:
    line = f"Adapter {position} : {last} \u00b0C - min: {low} \u00b0C - max {high} \u00b0C"
    return screen_text(line.encode())


class KernelLibrary(EndToEndCase):
    maxDiff = None

    def test_a_whole_run_follows_the_sensor_and_never_reads_the_sleeping_adapter(self):
        bed = TestBed("two_adapters.umockdev")
        readings = ["52000\n", "39000\n", "47000\n"]

        def drive(session: Session) -> None:
            session.wait_for(PAUSE_PROMPT)
            os.write(session.fd, b"x")
            for passes, reading in enumerate(readings, start=1):
                session.wait_for(LIVE_PROMPT, passes)
                # The program now waits 2 seconds before its next pass.
                bed.change(SENSOR, reading)
            session.wait_for(LIVE_PROMPT, len(readings) + 1)
            os.write(session.fd, b"q")

        result = run_on_terminal(bed.setup(), drive)
        self.assertEqual(result.run.status, 0)
        # Adapter 0's sensor holds 38000 all along: a single read of it would
        # show as 38.00.
        self.assertEqual(
            result.run.log,
            (
                HEADER
                + "\nFound 2 adapters\n"
                + ASLEEP_BLOCK
                + AWAKE_BLOCK
                + FIRST_READING
                + SUMMARY_HEADER
                + "Adapter 0 : Last read 0.00 \xb0C - min: 0.00 \xb0C - max 0.00 \xb0C\n"
                + "Adapter 1 : Last read 47.00 \xb0C - min: 39.00 \xb0C - max 52.00 \xb0C\n"
            ).replace("\n", "\r\n"),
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

    def test_a_machine_without_drm_stops_at_initialisation(self):
        run = run_gputrace(TestBed().setup())
        self.assertRun(run, 1, "Init failed !\n", HEADER + "Initialisation of the dll failed !\n")
        self.assertEqual(run.errors, "")


if __name__ == "__main__":
    unittest.main()
