"""The Debian package, checked as a distribution and then a user would see it.

Takes the package that `cpack --preset deb` made and unpacks it into a
scratch root with `dpkg-deb -x`, as installing would, without touching this
machine's /usr. Then it checks:
- the files: exactly the program, gputrace-exporter, the display library,
  their man pages, the copyright and the changelog, the exporter's systemd
  unit and its flags in /etc/default, the alert rules and the dashboard,
  with Debian's modes, owned by root;
- the control data: Depends found by dpkg-shlibdeps, the flags' file a
  conffile, and the maintainer scripts that Debian's helper writes for a
  service the package does not enable: run with stand-ins for systemd's
  and Debian's service tools, a removal or an upgrade stops the service and
  has systemd read its units again, and an install enables nothing and
  starts nothing itself;
- the unit: `systemd-analyze verify` finds nothing wrong in it, nor with
  the drop-in that its flags' file gives for the textfile, and the variable
  its command line takes is set in that file;
- the binaries: stripped, and the programs' RUNPATH leading to their own
  library folder;
- the installed program, run under umockdev against a test bed of two
  adapters: the report and the first reading come from the library in the
  package (and no other), a sleeping adapter is not read, and
  LD_LIBRARY_PATH pointing at the simulated library makes the simulated
  adapters answer instead;
- on a test bed without DRM, the early stop's line names the packaged
  library by its plain path.

Nothing here uses a build tree's program or kernel-backed library; the
simulated library comes from the folder named on the command line.

Usage: deb_package_test.py PACKAGE SIMULATED_LIBRARY_FOLDER [-- unittest options]
"""

import gzip
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import failure_report

SOURCE = Path(__file__).resolve().parents[2]
PACKAGE = Path()
SIMULATED = Path()
ROOT = Path()  # the scratch root the package is unpacked into

PROGRAM = "usr/bin/gputrace"
EXPORTER = "usr/bin/gputrace-exporter"
LIBRARY = "usr/lib/gputrace/libatiadlxx.so"
UNIT = "usr/lib/systemd/system/gputrace-exporter.service"
DEFAULTS = "etc/default/gputrace-exporter"
# Every file in the package, with its mode; the folders are their parents.
FILES = {
    PROGRAM: "-rwxr-xr-x",
    EXPORTER: "-rwxr-xr-x",
    LIBRARY: "-rw-r--r--",
    "usr/share/man/man1/gputrace.1.gz": "-rw-r--r--",
    "usr/share/man/man1/gputrace-exporter.1.gz": "-rw-r--r--",
    "usr/share/doc/gputrace/copyright": "-rw-r--r--",
    "usr/share/doc/gputrace/changelog.gz": "-rw-r--r--",
    UNIT: "-rw-r--r--",
    DEFAULTS: "-rw-r--r--",
    "usr/share/gputrace/gputrace-rules.yml": "-rw-r--r--",
    "usr/share/gputrace/gputrace-dashboard.json": "-rw-r--r--",
}
RUNPATH = "$ORIGIN/../lib/gputrace"
MAINTAINER_SCRIPTS = ("preinst", "prerm", "postinst", "postrm")


def output_of(*command: str) -> str:
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def control_field(name: str) -> str:
    return output_of("dpkg-deb", "--field", str(PACKAGE), name).strip()


def listing(tar_listing: str) -> Dict[str, Tuple[str, str]]:
    """path -> (mode, owner) from a `tar tv`-style listing, folders with a
    trailing slash, the top folder left out."""
    entries = {}
    for line in tar_listing.splitlines():
        mode, owner, _size, _date, _time, name = line.split(None, 5)
        name = name.removeprefix("./")
        if name:
            entries[name] = (mode, owner)
    return entries


class PackageContents(unittest.TestCase):
    maxDiff = None

    def test_holds_exactly_its_files_owned_by_root_with_debian_modes(self):
        expected = {name: (mode, "root/root") for name, mode in FILES.items()}
        for name in FILES:
            for parent in list(Path(name).parents)[:-1]:
                expected[f"{parent}/"] = ("drwxr-xr-x", "root/root")
        got = listing(output_of("dpkg-deb", "--contents", str(PACKAGE)))
        self.assertEqual(got, expected)

    def test_control_data_has_the_services_scripts_and_depends_from_shlibdeps(self):
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(PACKAGE)], check=True,
                                 capture_output=True).stdout
        members = listing(subprocess.run(["tar", "tvf", "-"], input=control, check=True,
                                         capture_output=True).stdout.decode())
        self.assertEqual(members, {**{name: ("-rw-r--r--", "root/root")
                                      for name in ("conffiles", "control", "md5sums")},
                                   **{name: ("-rwxr-xr-x", "root/root") for name in MAINTAINER_SCRIPTS}})
        # dpkg keeps the administrator's flags through upgrades and removal.
        self.assertEqual(output_of("dpkg-deb", "--info", str(PACKAGE), "conffiles"), f"/{DEFAULTS}\n")
        self.assertEqual(control_field("Package"), "gputrace")
        self.assertEqual(control_field("Architecture"), output_of("dpkg", "--print-architecture").strip())
        self.assertEqual(PACKAGE.name, f"gputrace_{control_field('Version')}_{control_field('Architecture')}.deb")
        # dpkg-shlibdeps names the package of every library the program and
        # the display library link to, each with the version it needs.
        depends = {}
        for entry in control_field("Depends").split(", "):
            match = re.fullmatch(r"(\S+) \(>= (\S+)\)", entry)
            self.assertIsNotNone(match, f"Depends entry '{entry}' is not as dpkg-shlibdeps writes it")
            depends[match[1]] = match[2]
        self.assertLessEqual({"libc6", "libpci3", "libstdc++6", "libcivetweb1"}, set(depends))

    def test_maintainer_scripts_stop_the_service_on_removal_and_upgrade_and_start_nothing_on_install(self):
        unit = "gputrace-exporter.service"
        stop, start = f"deb-systemd-invoke stop {unit}", f"deb-systemd-invoke start {unit}"
        reload = "systemctl --system daemon-reload"
        enabled_before = [f"deb-systemd-helper debian-installed {unit}", f"deb-systemd-helper unmask {unit}",
                          f"deb-systemd-helper --quiet was-enabled {unit}", f"deb-systemd-helper enable {unit}"]
        # deb-systemd-invoke starts only a service that is enabled: a first
        # install, which enables nothing, starts nothing; an upgrade starts
        # again the enabled service that it stopped.
        cases = [
            # script and its arguments as dpkg gives them; whether systemd
            # runs and the service was installed and enabled before; the
            # commands run
            (["preinst", "install"], True, False, []),
            (["postinst", "configure"], True, False,
             [f"deb-systemd-helper debian-installed {unit}", f"deb-systemd-helper update-state {unit}",
              reload, start]),
            (["preinst", "upgrade", "0.0.9"], True, True, [stop]),
            (["prerm", "upgrade", "0.1.0"], True, True, []),
            (["postinst", "configure", "0.0.9"], True, True,
             enabled_before + [f"deb-systemd-helper update-state {unit}", reload, start]),
            (["prerm", "remove"], True, True, [stop]),
            (["postrm", "remove"], True, True, [reload]),
            (["postrm", "purge"], True, True, [f"deb-systemd-helper purge {unit}"]),
            (["prerm", "remove"], False, True, []),
            (["postrm", "remove"], False, True, []),
        ]
        with tempfile.TemporaryDirectory(prefix="gputrace-deb-scripts-") as folder:
            folder = Path(folder)
            subprocess.run(["dpkg-deb", "--control", str(PACKAGE), str(folder / "control")], check=True)
            tools = folder / "tools"
            tools.mkdir()
            # Stand-ins that note their command line; the helper's questions
            # answer what the case says of the service's past.
            for tool in ("deb-systemd-invoke", "deb-systemd-helper", "systemctl"):
                (tools / tool).write_text(
                    '#!/bin/sh\necho "${0##*/} $*" >> "$CALLS"\n'
                    'case "$1 $2" in "debian-installed "*|"--quiet was-enabled") exit "$HISTORY";; esac\n')
                (tools / tool).chmod(0o755)
            for arguments, systemd, enabled, commands in cases:
                with self.subTest(arguments=arguments, systemd=systemd):
                    # The script as packaged but for where it looks for a
                    # running systemd.
                    running = folder / "run-systemd-system"
                    script = folder / arguments[0]
                    script.write_text((folder / "control" / arguments[0]).read_text()
                                      .replace("/run/systemd/system", str(running)))
                    if systemd:
                        running.mkdir(exist_ok=True)
                    elif running.exists():
                        running.rmdir()
                    calls = folder / "calls"
                    calls.write_text("")
                    run = subprocess.run(["sh", str(script)] + arguments[1:], capture_output=True, text=True,
                                         env={"PATH": f"{tools}:/usr/bin:/bin", "CALLS": str(calls),
                                              "HISTORY": "0" if enabled else "1"}, timeout=60)
                    self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))
                    self.assertEqual(calls.read_text().splitlines(), commands)

    def test_binaries_are_stripped_and_the_program_finds_its_library_by_runpath(self):
        for name in (PROGRAM, EXPORTER, LIBRARY):
            with self.subTest(binary=name):
                sections = output_of("readelf", "--section-headers", "--wide", str(ROOT / name))
                self.assertNotRegex(sections, r"\] \.(symtab|debug_\w+) ")
        for name in (PROGRAM, EXPORTER):
            with self.subTest(program=name):
                dynamic = output_of("readelf", "--dynamic", str(ROOT / name))
                # RUNPATH, not RPATH: LD_LIBRARY_PATH still comes first.
                self.assertIn(f"(RUNPATH)            Library runpath: [{RUNPATH}]", dynamic)
                self.assertNotIn("(RPATH)", dynamic)
                # The program loads the library at run time; it does not link to it.
                self.assertNotIn("libatiadlxx", dynamic)

    def test_documents_are_debian_gzip_files_for_this_version(self):
        version = control_field("Version")
        for name in ("usr/share/man/man1/gputrace.1.gz", "usr/share/man/man1/gputrace-exporter.1.gz",
                     "usr/share/doc/gputrace/changelog.gz"):
            with self.subTest(document=name):
                head = (ROOT / name).read_bytes()[:10]
                self.assertEqual(head[:3], b"\x1f\x8b\x08", "not gzip")
                # gzip -n: no file name (flag 0x08) and no time stamp.
                self.assertEqual(head[3] & 0x08, 0, "holds a file name")
                self.assertEqual(head[4:8], b"\0\0\0\0", "holds a time stamp")
        changelog = gzip.decompress((ROOT / "usr/share/doc/gputrace/changelog.gz").read_bytes())
        self.assertTrue(changelog.startswith(f"gputrace ({version}) ".encode()))
        manual = gzip.decompress((ROOT / "usr/share/man/man1/gputrace.1.gz").read_bytes()).decode()
        self.assertTrue(manual.startswith(".TH GPUTRACE 1 "), manual[:80])
        self.assertIn(f'"gputrace {version}"', manual.splitlines()[0])
        exporter_manual = gzip.decompress(
            (ROOT / "usr/share/man/man1/gputrace-exporter.1.gz").read_bytes()).decode()
        self.assertTrue(exporter_manual.startswith(".TH GPUTRACE-EXPORTER 1 "), exporter_manual[:80])
        copyright_text = (ROOT / "usr/share/doc/gputrace/copyright").read_text()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nLicense: Expat\n", copyright_text)

    def test_manual_lists_every_temperature_status_of_the_library(self):
        header = (SOURCE / "linux_display_library/kernel_calls.h").read_text()
        # kStatusFailure is Create's; the temperature call never gives it.
        statuses = sorted(int(value) for name, value in re.findall(r"(kStatus\w+) = (-\d+);", header)
                          if name != "kStatusFailure")
        self.assertTrue(statuses, "no statuses found in kernel_calls.h")
        manual = gzip.decompress((ROOT / "usr/share/man/man1/gputrace.1.gz").read_bytes()).decode()
        section = manual.split('.SH "TEMPERATURE STATUSES"\n', 1)[1].split("\n.SH ", 1)[0]
        listed = sorted(int(value.replace("\\-", "-"))
                        for value in re.findall(r"^\.B (\\-\d+)$", section, re.MULTILINE))
        self.assertEqual(listed, statuses)

    def test_systemd_finds_nothing_wrong_in_the_unit_nor_in_the_documented_drop_in(self):
        # The drop-in that the flags' file gives for the textfile: the lines
        # from its commented "[Service]" on.
        defaults = (ROOT / DEFAULTS).read_text()
        drop_in = re.search(r"^#   (\[Service\]\n(?:#   \w+=.*\n)+)", defaults, re.MULTILINE)
        self.assertIsNotNone(drop_in, "the flags' file gives no drop-in")
        drop_in = drop_in[1].replace("#   ", "")
        textfile_folder = re.search(r"^#ARGS=\"--textfile\.directory=(\S+)\"$", defaults, re.MULTILINE)
        self.assertIsNotNone(textfile_folder, "the flags' file gives no textfile alternative")
        self.assertIn(f"\nReadWritePaths={textfile_folder[1]}\n", drop_in)
        for case, override in (("as packaged", None), ("with the drop-in", drop_in)):
            with self.subTest(case), tempfile.TemporaryDirectory(prefix="gputrace-deb-unit-") as folder:
                # systemd-analyze checks the command and the manual that the
                # unit names on this machine: here the unpacked package's.
                unit = Path(folder) / Path(UNIT).name
                text = (ROOT / UNIT).read_text()
                self.assertIn("ExecStart=/usr/bin/gputrace-exporter ", text)
                unit.write_text(text.replace("/usr/bin/gputrace-exporter", str(ROOT / EXPORTER)))
                if override is not None:
                    Path(f"{unit}.d").mkdir()
                    Path(f"{unit}.d/override.conf").write_text(override)
                environment = dict(os.environ, MANPATH=str(ROOT / "usr/share/man"),
                                   SYSTEMD_UNIT_PATH=f"{folder}:")  # its drop-ins, then the system's
                run = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True,
                                     text=True, env=environment, timeout=60)
                self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))

    def test_a_unit_that_keeps_failing_ends_failed_instead_of_restarting_for_good(self):
        unit = (ROOT / UNIT).read_text()
        section = unit.split("[Unit]\n", 1)[1].split("\n[", 1)[0]
        settings = dict(re.findall(r"^(\w+)=(.*)$", section, re.MULTILINE))
        restart = dict(re.findall(r"^(Restart\w*)=(.*)$", unit, re.MULTILINE))
        self.assertEqual(restart["Restart"], "on-failure")
        interval, burst = int(settings["StartLimitIntervalSec"]), int(settings["StartLimitBurst"])
        # The restarts come fast enough to reach the limit within its
        # interval.
        self.assertLess(burst * int(restart["RestartSec"].removesuffix("s")), interval)

    def test_the_units_command_takes_its_flags_from_the_packaged_defaults(self):
        unit = (ROOT / UNIT).read_text()
        self.assertIn(f"\nEnvironmentFile=-/{DEFAULTS}\n", unit)
        variable = re.search(r"^ExecStart=/usr/bin/gputrace-exporter \$(\w+)$", unit, re.MULTILINE)
        self.assertIsNotNone(variable, "the command line takes no variable")
        # Set once, uncommented; the textfile alternative commented out.
        settings = re.findall(rf"^{variable[1]}=(.*)$", (ROOT / DEFAULTS).read_text(), re.MULTILINE)
        self.assertEqual(settings, ['"--web.listen-address=:9877"'])


# The test bed: what the kernel publishes for a PCI graphics adapter with its
# DRM card, one connector and one hwmon sensor, as a umockdev record.
@dataclass(frozen=True)
class Adapter:
    card: int
    address: str  # domain:bus:device.function
    vendor: int
    device: int
    subsystem_vendor: int
    subsystem_device: int
    revision: int
    driver: str
    connector: str
    connected: bool
    millidegrees: int
    runtime_status: str = "active"
    name: str = ""  # what the PCI ID database calls it

    @property
    def folder(self) -> str:
        return f"/devices/pci0000:00/0000:00:01.1/{self.address}"

    def record(self) -> str:
        card = f"{self.folder}/drm/card{self.card}"
        status, enabled = ("connected", "enabled") if self.connected else ("disconnected", "disabled")
        return f"""P: {self.folder}
E: SUBSYSTEM=pci
E: DRIVER={self.driver}
A: vendor=0x{self.vendor:04x}\\n
A: device=0x{self.device:04x}\\n
A: subsystem_vendor=0x{self.subsystem_vendor:04x}\\n
A: subsystem_device=0x{self.subsystem_device:04x}\\n
A: revision=0x{self.revision:02x}\\n
A: power/runtime_status={self.runtime_status}\\n
L: driver=../../../../bus/pci/drivers/{self.driver}

P: {card}
E: SUBSYSTEM=drm
A: dev=226:{self.card}\\n
L: device=../../../{self.address}

P: {card}/card{self.card}-{self.connector}
E: SUBSYSTEM=drm
A: status={status}\\n
A: enabled={enabled}\\n

P: {self.folder}/hwmon/hwmon{self.card}
E: SUBSYSTEM=hwmon
A: temp1_input={self.millidegrees}\\n
"""

    def report(self, position: int) -> str:
        """The adapter's block as the program prints it from the library's
        answers: the identity from sysfs and the PCI ID database."""
        domain, bus, rest = self.address.split(":")
        device, function = (int(part, 16) for part in rest.split("."))
        adapter_id = (int(domain, 16) << 16) | (int(bus, 16) << 8) | (device << 3) | function
        pnp = (f"PCI\\VEN_{self.vendor:04X}&DEV_{self.device:04X}"
               f"&SUBSYS_{self.subsystem_device:04X}{self.subsystem_vendor:04X}&REV_{self.revision:02X}")
        return f""" >> Adapter {position}
Adapter ID             {adapter_id}
Adapter status         {"ACTIVE" if self.connected else "NOT ACTIVE"}
Adapter index          {position}
Bus number             {int(bus, 16)}
Device number          {device}
Adapter exist          1
Function number        {function}
OS display index       {self.card}
Adapter present        1
Adapter size           1572
Vendor ID              {self.vendor}
Adapter name           {self.name}
Display name           {self.connector if self.connected else ""}
Driver path            /sys{self.folder}
Driver path ext        {self.driver}
PNP string             {pnp}
UD ID                  {pnp.replace(chr(92), "_")}_{self.address}
"""


# Two adapters whose card numbers run against their PCI order: the report
# lists them by PCI address. The second one's IDs are in the PCI ID database.
FIRST = Adapter(card=1, address="0000:03:00.0", vendor=0x1E61, device=0x0480, subsystem_vendor=0x1E61,
                subsystem_device=0x2480, revision=0xC1, driver="simgpu", connector="DP-1",
                connected=True, millidegrees=41000, name="Device 1e61:0480")
SECOND = Adapter(card=0, address="0000:0a:00.0", vendor=0x1B36, device=0x0100, subsystem_vendor=0x1AF4,
                 subsystem_device=0x1100, revision=0x05, driver="qxl", connector="Virtual-1",
                 connected=False, millidegrees=36000, name="Red Hat, Inc. QXL paravirtual graphic card")


def library_status(name: str) -> int:
    header = (SOURCE / "linux_display_library/kernel_calls.h").read_text()
    return int(re.search(rf"{name} = (-\d+);", header)[1])


LIVE_PROMPT = b"\n(?) Press any key to break\n"


@dataclass
class InstalledRun:
    status: int
    console: str
    errors: str
    log: str
    loaded: List[str]  # the display library files mapped into the program


def child_of(pid: int) -> Optional[int]:
    for task in Path(f"/proc/{pid}/task").iterdir():
        children = (task / "children").read_text().split()
        if children:
            return int(children[0])
    return None


def mapped_libraries(pid: int) -> List[str]:
    paths = set()
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split(None, 5)  # address, mode, offset, device, inode, path
        if len(fields) == 6 and "libatiadl" in fields[5]:
            paths.add(fields[5])
    return sorted(paths)


def run_installed(adapters: List[Adapter], library_path: Optional[Path] = None) -> InstalledRun:
    """Runs the unpacked program under umockdev, without a terminal, in a
    fresh folder; ends it with SIGTERM once its live display shows."""
    with tempfile.TemporaryDirectory(prefix="gputrace-deb-") as folder:
        work = Path(folder) / "work"
        work.mkdir()
        bed = Path(folder) / "bed.umockdev"
        bed.write_text("\n".join(adapter.record() for adapter in adapters))
        env = dict(os.environ)
        for name in ("LD_LIBRARY_PATH", "GPUTRACE_SIM_SCENARIO", "GPUTRACE_SIM_JOURNAL"):
            env.pop(name, None)
        if library_path is not None:
            env["LD_LIBRARY_PATH"] = str(library_path)
        process = subprocess.Popen(
            ["umockdev-run", "--device", str(bed), "--", str(ROOT / PROGRAM)],
            cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        try:
            console = b""
            deadline = time.time() + 60
            while LIVE_PROMPT not in console:
                if time.time() > deadline or process.poll() is not None:
                    raise AssertionError(f"the live display never showed: {console[-2000:]!r}")
                if select.select([process.stdout], [], [], 0.2)[0]:
                    console += os.read(process.stdout.fileno(), 65536)
            program = child_of(process.pid)
            if program is None:
                raise AssertionError("gputrace is not among umockdev-run's children")
            loaded = mapped_libraries(program)
            os.kill(program, signal.SIGTERM)
            rest, errors = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        failure_report.record(PROGRAM, process.returncode, errors)
        log = (work / "Ati.log").read_bytes().decode("latin-1")
        return InstalledRun(process.returncode, (console + rest).decode("latin-1"),
                            errors.decode("latin-1"), log, loaded)


def summary_line(position: int, degrees: float) -> str:
    return f"Adapter {position} : Last read {degrees:.2f} \xb0C - min: {degrees:.2f} \xb0C - max {degrees:.2f} \xb0C\n"


class InstalledProgram(unittest.TestCase):
    maxDiff = None

    def test_report_and_first_reading_come_from_the_library_in_the_package(self):
        # (test bed, first reading of the second adapter, its summary degrees)
        cases = [
            ("both awake", [SECOND, FIRST], " -- Adapter 1 = 36.0 (size 0)\n", 36.0),
            ("second asleep", [replace(SECOND, runtime_status="suspended"), FIRST],
             f" -- Adapter 1 = 0 (Not available t:0 s:0, error {library_status('kStatusAsleep')})\n", 0.0),
        ]
        for name, bed, second_reading, second_degrees in cases:
            with self.subTest(bed=name):
                run = run_installed(bed)
                self.assertEqual(run.loaded, [os.path.realpath(ROOT / LIBRARY)])
                report = FIRST.report(0) + SECOND.report(1)
                readings = "\nGet current adapter temperatures\n -- Adapter 0 = 41.0 (size 0)\n" + second_reading
                self.assertEqual(run.console.split("\nCyclic read")[0],
                                 "Found 2 adapters, retrieve infos.\n\n" + report + readings)
                expected_log = ("Begin trace\n-----------\n\nFound 2 adapters\n" + report + readings
                                + "\nAdapters temperatures\n---------------------\n"
                                + summary_line(0, 41.0) + summary_line(1, second_degrees))
                self.assertEqual(run.log, expected_log.replace("\n", "\r\n"))
                self.assertEqual((run.status, run.errors), (0, ""))

    def test_a_machine_without_drm_names_the_packaged_library_by_its_plain_path(self):
        # The program finds its library through "$ORIGIN/../lib/gputrace";
        # the early stop's line names the library's folder as it is, without
        # the program's "bin/..".
        with tempfile.TemporaryDirectory(prefix="gputrace-deb-") as folder:
            env = {name: value for name, value in os.environ.items()
                   if name not in ("LD_LIBRARY_PATH", "GPUTRACE_SIM_SCENARIO", "GPUTRACE_SIM_JOURNAL")}
            run = subprocess.run(["umockdev-run", "--", str(ROOT / PROGRAM)], cwd=folder, env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        library = os.path.join(os.path.realpath(ROOT / Path(LIBRARY).parent), Path(LIBRARY).name)
        self.assertEqual(
            (run.returncode, run.stdout, run.stderr.decode()),
            (1, b"Init failed !\n",
             f"gputrace: {library}: ADL_Main_Control_Create: initialisation failed "
             "(status -1: this machine has no /sys/class/drm)\n"))

    def test_the_installed_exporter_writes_the_packaged_librarys_readings(self):
        with tempfile.TemporaryDirectory(prefix="gputrace-deb-") as folder:
            bed = Path(folder) / "bed.umockdev"
            bed.write_text("\n".join(adapter.record() for adapter in (FIRST, SECOND)))
            env = {name: value for name, value in os.environ.items()
                   if name not in ("LD_LIBRARY_PATH", "GPUTRACE_SIM_SCENARIO", "GPUTRACE_SIM_JOURNAL")}
            run = subprocess.run(["umockdev-run", "--device", str(bed), "--", str(ROOT / EXPORTER),
                                  f"--textfile.directory={folder}", "--once"],
                                 env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            text = (Path(folder) / "gputrace.prom").read_text()
        self.assertIn('gputrace_library_info{module="libatiadlxx.so"} 1\n', text)
        for adapter in (FIRST, SECOND):
            udid = f'PCI_VEN_{adapter.vendor:04X}'
            self.assertRegex(text, rf'gputrace_adapter_temperature_celsius{{udid="{udid}[^"]*"}} '
                                   rf'{adapter.millidegrees // 1000}\n')

    def test_library_path_makes_the_simulated_library_answer(self):
        run = run_installed([FIRST, SECOND], library_path=SIMULATED)
        self.assertEqual(run.loaded, [os.path.realpath(SIMULATED / "libatiadlxx.so")])
        self.assertIn("Adapter name           Simulated Graphics SX-480\n", run.console)
        self.assertNotIn("/sys/devices", run.console)
        self.assertEqual((run.status, run.errors), (0, ""))


def main() -> None:
    global PACKAGE, SIMULATED, ROOT
    arguments = sys.argv[1:]
    options = arguments[arguments.index("--") + 1:] if "--" in arguments else []
    arguments = arguments[: arguments.index("--")] if "--" in arguments else arguments
    if len(arguments) != 2:
        sys.exit("usage: deb_package_test.py PACKAGE SIMULATED_LIBRARY_FOLDER [-- unittest options]")
    PACKAGE = Path(arguments[0]).resolve()
    SIMULATED = Path(arguments[1]).resolve()
    with tempfile.TemporaryDirectory(prefix="gputrace-deb-root-") as root:
        ROOT = Path(root)
        subprocess.run(["dpkg-deb", "--extract", str(PACKAGE), root], check=True)
        print(f"deb package: {PACKAGE.name} unpacked into {root}", flush=True)
        program = failure_report.main(argv=[sys.argv[0]] + options, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
