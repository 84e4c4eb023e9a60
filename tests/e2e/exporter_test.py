"""End-to-end runs of the real gputrace-exporter, read by the real engine:
promtool, node_exporter with only its textfile collector, and Prometheus
scraping every second, all on 127.0.0.1. The values are asked of
Prometheus' HTTP API, as a dashboard asks them.

The runs use the helpers of e2e_test.py (fresh folders, the simulated
library beside the Windows program, the runner), so they take the same
settings, with GPUTRACE_E2E_EXE naming the exporter:
  GPUTRACE_E2E_EXE            the gputrace-exporter executable
  GPUTRACE_E2E_LIBRARIES      the folder holding the simulated library builds
  GPUTRACE_E2E_RUNNER         optional program that runs the executable (Wine)
  GPUTRACE_E2E_LINUX_LIBRARY  native: the folder holding the Linux library,
                              for the run on a umockdev test bed
A Windows build writes the textfile into a Linux folder, which the same
node_exporter and Prometheus read (its HTTP, from the system's HTTP Server
API, is tried by exporter_windows_service_test.py).
"""

import concurrent.futures
import contextlib
import functools
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest
import urllib.parse
import urllib.request
from dataclasses import replace
from pathlib import Path
from typing import Dict, Iterator, List, Tuple

import failure_report
from e2e_test import (
    CREATE,
    DEFAULT_BLOCKS,
    EXE,
    ON_WINDOWS,
    Run,
    Setup,
    bound,
    command_line,
    environment,
    prepare,
    run_folder,
    start_without_terminal,
    stop_line,
    windows_path,
)

# The two built-in adapters with pinned readings and names that a label
# must escape (adapter 0) or make valid UTF-8 (adapter 1: a Latin-1 byte and
# a control byte, as a vendor's library may give them).
QUOTED_NAME = 'Simulated "Quoted" \\ Graphics'
PINNED = (f"adapter.0.name = {QUOTED_NAME}\nadapter.1.name = Caf\xe9\x01Graphics\n"
          "adapter.0.temperatures = 41500\nadapter.1.temperatures = -500\n")
# Adapter 1's name as a label: the control byte shown as "?"; the other byte
# natively replaced, on Windows converted from the ANSI code page, which is
# Windows-1252 under Wine for C.UTF-8.
LATIN1_NAME = "Caf\u00e9?Graphics" if ON_WINDOWS else "Caf\ufffd?Graphics"
UDIDS = re.findall(r"^UD ID +(.*)$", DEFAULT_BLOCKS, re.MULTILINE)
PINNED_CELSIUS = {UDIDS[0]: 41.5, UDIDS[1]: -0.5}
# Every series of a run on PINNED, by name and the labels that key it (the
# adapter's position on its info series alone), with its value: the same for
# every build.
PINNED_SERIES = {
    ("gputrace_up", ()): 1.0, ("gputrace_library_info", ()): 1.0, ("gputrace_adapters", ()): 2.0,
    ("gputrace_exporter_build_info", ()): 1.0,
    ("gputrace_library_crashes_total", ()): 0.0, ("gputrace_library_hangs_total", ()): 0.0,
    **{("gputrace_adapter_info", (("adapter", str(position)), ("udid", udid))): 1.0
       for position, udid in enumerate(UDIDS)},
    **{(name, (("udid", udid),)): value for udid in UDIDS for name, value in (
        ("gputrace_adapter_active", 1.0), ("gputrace_adapter_temperature_status", 0.0))},
    **{("gputrace_adapter_temperature_celsius", (("udid", udid),)): value
       for udid, value in PINNED_CELSIUS.items()},
}
MODULE = "atiadlxx.dll" if ON_WINDOWS else "libatiadlxx.so"



def pinned(args: List[str] = ()) -> Setup:
    """A run on PINNED, its bytes as they are, in the locale that LATIN1_NAME
    takes."""
    return Setup(files={"scenario.txt": PINNED}, args=list(args),
                 environment={"GPUTRACE_SIM_SCENARIO": "scenario.txt", "LANG": "C.UTF-8", "LC_ALL": None})


TEXTFILE = "gputrace.prom"
METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def tool(name: str, package: str) -> str:
    """The engine's program, which the test command installs."""
    path = shutil.which(name)
    if path is None:
        raise AssertionError(f"{name} is not installed: scripts/install-missing.sh {package}")
    return path


def promtool_problems(text: str) -> str:
    """What `promtool check metrics` says about an exposition, with its
    status: empty when it finds nothing."""
    checked = subprocess.run([tool("promtool", "prometheus"), "check", "metrics"], input=text.encode(),
                             capture_output=True, timeout=60)
    said = (checked.stdout + checked.stderr).decode()
    return "" if checked.returncode == 0 and not said else f"status {checked.returncode}: {said}"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stop(process: subprocess.Popen) -> None:
    """Ends a process this suite started in a session of its own, with its
    children (Wine's), and waits for it."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        if process.poll() is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, number)
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(15)


@contextlib.contextmanager
def started(command: List[str], log: Path, environment=None) -> Iterator[subprocess.Popen]:
    """A program (one of the engine's), its output to `log`, stopped
    afterwards."""
    with open(log, "wb") as output:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, env=environment, start_new_session=True)
    try:
        yield process
    finally:
        # How it was before it was stopped, and its output (the folder may
        # be gone by the time a failure is reported).
        running = process.poll() is None
        stop(process)
        failure_report.record(command[0] + (" (stopped by the test)" if running else ""),
                              process.returncode, log.read_bytes() if log.exists() else b"")


@contextlib.contextmanager
def exporter(setup: Setup, work: Path, command: List[str] = ()) -> Iterator[subprocess.Popen]:
    """The exporter started in the prepared folder `work`, its standard error
    to work/errors.txt, stopped afterwards; `command` goes in front of it."""
    with open(work / "errors.txt", "wb") as errors:
        process = subprocess.Popen(list(command) + command_line(setup, work), cwd=work,
                                   env=environment(work, setup), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=errors, start_new_session=True)
    try:
        yield process
    finally:
        running = process.poll() is None
        stop(process)
        failure_report.record(EXE.name + (" (stopped by the test)" if running else ""),
                              process.returncode, (work / "errors.txt").read_bytes(), ON_WINDOWS)


def errors_of(work: Path) -> str:
    return (work / "errors.txt").read_bytes().decode().replace("\r\n", "\n")


def run_exporter(setup: Setup, work: Path) -> Tuple[int, str, str]:
    """A run to its end: status, standard output, standard error."""
    process = start_without_terminal(setup, work, subprocess.PIPE, subprocess.PIPE)
    try:
        output, errors = process.communicate(timeout=bound(180))
    except subprocess.TimeoutExpired:
        stop(process)
        failure_report.record(EXE.name + " (stopped by the test)", process.returncode,
                              process.communicate()[1], ON_WINDOWS)
        raise
    failure_report.record(EXE.name, process.returncode, errors, ON_WINDOWS)
    return process.returncode, output.decode().replace("\r\n", "\n"), errors.decode().replace("\r\n", "\n")


def folder_argument(folder: Path) -> str:
    """A Linux folder as the program under test names it."""
    return windows_path(folder) if ON_WINDOWS else str(folder)


def write_once(work: Path, folder: Path, naming=folder_argument) -> str:
    """The textfile that `--once` writes into `folder`, named by `naming`,
    alone there once it ends."""
    setup = pinned([f"--textfile.directory={naming(folder)}", "--once"])
    prepare(work, setup)
    status, output, errors = run_exporter(setup, work)
    assert (status, output, errors) == (0, "", ""), (status, output, errors)
    assert os.listdir(folder) == [TEXTFILE], os.listdir(folder)
    return (folder / TEXTFILE).read_text()


def wait_until(condition, what: str, timeout: float = 30):
    """Polls `condition` every 0.1 s until it gives something true, for
    bound(timeout) at the most."""
    timeout = bound(timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"{what}: not within {timeout} s")


def answers(port: int) -> bool:
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
        return True
    return False


@contextlib.contextmanager
def prometheus(folder: Path, target: str) -> Iterator[str]:
    """Prometheus scraping `target` every second as the job "gputrace",
    with its own storage; gives its address."""
    config = folder / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        f"scrape_configs:\n  - job_name: gputrace\n    static_configs:\n      - targets: ['{target}']\n")
    port = free_port()
    command = [tool("prometheus", "prometheus"), f"--config.file={config}",
               f"--storage.tsdb.path={folder / 'prometheus-data'}",
               f"--web.listen-address=127.0.0.1:{port}"]
    with started(command, folder / "prometheus.log"):
        yield f"http://127.0.0.1:{port}"


@contextlib.contextmanager
def node_exporter(folder: Path, textfiles: Path) -> Iterator[str]:
    """node_exporter with only its textfile collector, on `textfiles`;
    gives its address for a scrape configuration."""
    port = free_port()
    command = [tool("prometheus-node-exporter", "prometheus-node-exporter"),
               "--collector.disable-defaults", "--collector.textfile",
               f"--collector.textfile.directory={textfiles}", f"--web.listen-address=127.0.0.1:{port}"]
    with started(command, folder / "node_exporter.log"):
        yield f"127.0.0.1:{port}"


def query(base: str, expression: str) -> list:
    url = f"{base}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    with urllib.request.urlopen(url, timeout=10) as answer:
        body = json.load(answer)
    assert body["status"] == "success", body
    return body["data"]["result"]


def engine_series(base: str, expression: str, count: int, timeout: float = 90) -> List[dict]:
    """What Prometheus holds for `expression` once it holds `count` series:
    it takes a few seconds to start and to scrape."""
    timeout = bound(timeout)
    last = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            last = query(base, expression)
            if len(last) >= count:
                return last
        except OSError as error:  # not listening yet
            last = error
        time.sleep(0.5)
    raise AssertionError(
        f"Prometheus held no {count} series of {expression} in {timeout} s; last: {last!r}")


def keyed(series: dict) -> Tuple[str, tuple]:
    """A series' name and the labels that key it: its position and UDID,
    where it has them."""
    metric = series["metric"]
    return metric["__name__"], tuple((label, metric[label]) for label in ("adapter", "udid") if label in metric)


@functools.lru_cache(maxsize=None)
def exporter_version() -> str:
    """What `--version` says."""
    with run_folder() as work:
        setup = Setup(args=["--version"])
        prepare(work, setup)
        status, output, errors = run_exporter(setup, work)
    assert (status, errors) == (0, ""), (status, errors)
    return output


class EngineCase(unittest.TestCase):
    maxDiff = None

    def assertEngineHoldsThePinnedReadings(self, base: str) -> None:
        held = {keyed(series): float(series["value"][1])
                for series in engine_series(base, '{__name__=~"gputrace_.*"}', len(PINNED_SERIES))}
        self.assertEqual(held, PINNED_SERIES)
        info = engine_series(base, "gputrace_adapter_info", 2)
        names = {series["metric"]["adapter"]: series["metric"]["name"] for series in info}
        self.assertEqual(names, {"0": QUOTED_NAME, "1": LATIN1_NAME})
        (library,) = engine_series(base, "gputrace_library_info", 1)
        self.assertEqual(library["metric"]["module"], MODULE)
        (build,) = engine_series(base, "gputrace_exporter_build_info", 1)
        self.assertEqual(f"gputrace-exporter {build['metric']['version']}\n", exporter_version())


class Exposition(EngineCase):
    def test_promtool_finds_nothing_in_the_textfile(self):
        # A Windows program is given the folder as Wine names it, and as an
        # absolute Linux path, which Wine takes on the current drive, Z:.
        namings = [windows_path, str] if ON_WINDOWS else [str]
        for naming in namings:
            with self.subTest(naming.__name__), run_folder() as work:
                folder = work / "textfiles"
                folder.mkdir()
                text = write_once(work, folder, naming)
                self.assertEqual(text[-1:], "\n")
                self.assertIn("\ngputrace_up 1\n", text)
                # The collector has its own process series: the file has none.
                self.assertNotIn("process_", text)
                self.assertEqual(promtool_problems(text), "")

    @unittest.skipIf(ON_WINDOWS, "POSIX file modes")
    def test_the_collector_may_read_the_textfile_whatever_the_umask(self):
        with run_folder() as work:
            folder = work / "textfiles"
            folder.mkdir()
            before = os.umask(0o077)
            try:
                write_once(work, folder)
            finally:
                os.umask(before)
            self.assertEqual(oct((folder / TEXTFILE).stat().st_mode & 0o777), oct(0o644))

    def test_a_library_that_fails_to_start_leaves_gputrace_up_0_alone_and_says_why(self):
        with run_folder() as work:
            folder = work / "textfiles"
            folder.mkdir()
            setup = Setup(scenario="create.status = -1\n",
                          args=[f"--textfile.directory={folder_argument(folder)}", "--once"])
            prepare(work, setup)
            why = stop_line(Run(0, "", "", None, [], folder=work), "default", CREATE, "initialisation", -1,
                            "set by the scenario's create.status")
            self.assertEqual(run_exporter(setup, work), (0, "", why))
            text = (folder / TEXTFILE).read_text()
            samples = [line for line in text.splitlines() if not line.startswith("#")]
            version = exporter_version().split()[1]
            self.assertEqual(samples, [f'gputrace_exporter_build_info{{version="{version}"}} 1', "gputrace_up 0",
                                       "gputrace_library_crashes_total 0", "gputrace_library_hangs_total 0"])
            self.assertEqual(promtool_problems(text), "")


class TextfileChain(EngineCase):
    def test_prometheus_reads_the_textfile_through_node_exporter(self):
        with run_folder() as work:
            folder = work / "textfiles"
            folder.mkdir()
            write_once(work, folder)
            with node_exporter(work, folder) as target, prometheus(work, target) as base:
                self.assertEngineHoldsThePinnedReadings(base)
                (error,) = engine_series(base, "node_textfile_scrape_error", 1)
                self.assertEqual(error["value"][1], "0")


def ask(port: int, method: str, path: str, timeout: float = 15) -> Tuple[int, Dict[str, str], bytes]:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path)
        answer = connection.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        connection.close()


@contextlib.contextmanager
def serving(setup: Setup, work: Path, command: List[str] = ()) -> Iterator[Tuple[subprocess.Popen, int]]:
    """The exporter serving HTTP on a free port of 127.0.0.1 in the prepared
    folder `work`, once it answers there."""
    port = free_port()
    setup = replace(setup, args=setup.args + [f"--web.listen-address=127.0.0.1:{port}"])
    with exporter(setup, work, command) as process:
        wait_until(lambda: answers(port) or process.poll() is not None, "the exporter answering")
        if process.poll() is not None:
            raise AssertionError(f"the exporter ended with {process.returncode}: {errors_of(work)}")
        yield process, port


@unittest.skipIf(ON_WINDOWS, "the Windows program's HTTP is tried by exporter_windows_service_test.py")
class Http(EngineCase):
    def test_prometheus_scrapes_the_exporter_directly(self):
        with run_folder() as work:
            prepare(work, pinned())
            before = time.time()
            with serving(pinned(), work) as (_, port):
                after = time.time()
                with prometheus(work, f"127.0.0.1:{port}") as base:
                    self.assertEngineHoldsThePinnedReadings(base)
                    (up,) = engine_series(base, 'up{job="gputrace"}', 1)
                    self.assertEqual(up["value"][1], "1")
                    (start,) = engine_series(base, 'process_start_time_seconds{job="gputrace"}', 1)
                    self.assertTrue(before - 1 <= float(start["value"][1]) <= after, (before, start, after))
            self.assertEqual(errors_of(work), "")

    def test_each_path_and_method_gets_its_answer(self):
        with run_folder() as work:
            prepare(work, pinned())
            with serving(pinned(), work) as (_, port):
                status, heads, metrics = ask(port, "GET", "/metrics")
                self.assertEqual((status, heads["content-type"]), (200, METRICS_TYPE))
                self.assertEqual(promtool_problems(metrics.decode()), "")
                status, heads, page = ask(port, "GET", "/")
                self.assertEqual((status, heads["content-type"]), (200, "text/html; charset=utf-8"))
                self.assertRegex(page.decode(), r'<a href="/metrics">')
                cases = [
                    # method, path, status, content type, body length
                    ("HEAD", "/metrics", 200, METRICS_TYPE, len(metrics)),
                    ("HEAD", "/", 200, "text/html; charset=utf-8", len(page)),
                    ("GET", "/metric", 404, None, None),
                    ("GET", "/metrics/more", 404, None, None),
                    ("POST", "/metrics", 405, None, None),
                    ("DELETE", "/", 405, None, None),
                ]
                for method, path, status, content_type, length in cases:
                    with self.subTest(method=method, path=path):
                        got, heads, body = ask(port, method, path)
                        self.assertEqual(got, status)
                        if content_type is not None:
                            self.assertEqual(heads["content-type"], content_type)
                            self.assertEqual(int(heads["content-length"]), length)
                            self.assertEqual(body, b"")
                        if status == 405:
                            self.assertEqual(heads["allow"], "GET, HEAD")
            self.assertEqual(errors_of(work), "")


def readings_by_position(text: str) -> Dict[str, Dict[str, str]]:
    """Each adapter's reading samples in an exposition, by its position: the
    readings carry its UDID, which its info series ties to the position."""
    udids = dict(re.findall(r'^gputrace_adapter_info\{adapter="(\d+)",udid="([^"]*)"', text, re.MULTILINE))
    samples = re.findall(r'^(gputrace_adapter_\w+)\{udid="([^"]*)"\} (\S+)$', text, re.MULTILINE)
    return {position: {name: value for name, sample_udid, value in samples if sample_udid == udid}
            for position, udid in udids.items()}


def trace_calls(trace: str, path: str, calls: List[str]) -> int:
    """How many of the system `calls` strace -y shows on a descriptor of
    `path`, or with `path` as their argument."""
    quoted = re.escape(path)
    on_path = rf"(?:\d+<{quoted}>|[A-Z_]+(?:<[^>]*>)?, \"{quoted}\")"
    return len(re.findall(rf"^\d+ +(?:{'|'.join(calls)})\({on_path}", trace, re.MULTILINE))


@unittest.skipIf(ON_WINDOWS, "the Linux library's test bed")
class NeverWakes(unittest.TestCase):
    def test_scrapes_never_read_a_suspended_card_and_read_an_awake_one_every_2_s_at_most(self):
        try:
            from linux_library_test import SENSOR, TestBed
        except ImportError as missing:
            raise AssertionError(f"umockdev's Python bindings are missing ({missing}): "
                                 "scripts/install-missing.sh python3-gi gir1.2-umockdev-1.0") from missing
        tool("strace", "strace")
        asleep_sensor = "/sys/devices/pci0000:00/0000:00:01.1/0000:01:00.0/hwmon/hwmon4/temp1_input"
        bed = TestBed("two_adapters.umockdev")
        setup = bed.setup()
        # LeakSanitizer cannot work under strace, and says so at the end of
        # a sanitized build's run.
        leaks_off = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        setup.environment["ASAN_OPTIONS"] = leaks_off
        opens, reads = ["open", "openat", "openat2"], ["read", "pread64", "readv", "preadv", "preadv2"]
        with run_folder() as work:
            prepare(work, setup)
            trace = work / "trace.txt"
            strace = ["strace", "-f", "-y", "-qq", "-e", "trace=" + ",".join(opens + reads),
                      "-o", str(trace)]
            with serving(setup, work, strace) as (process, port):
                started_at = time.monotonic()
                for _ in range(100):
                    status, _, body = ask(port, "GET", "/metrics")
                    self.assertEqual(status, 200)
                    readings = readings_by_position(body.decode())
                    # Adapter 0, asleep, with its status -4; adapter 1 at 45.
                    self.assertEqual(readings["0"]["gputrace_adapter_temperature_status"], "-4")
                    self.assertNotIn("gputrace_adapter_temperature_celsius", readings["0"])
                    self.assertEqual(readings["1"]["gputrace_adapter_temperature_celsius"], "45")
                    time.sleep(0.1)
                scraped_for = time.monotonic() - started_at
                stop(process)
                self.assertEqual(process.returncode, 0)
            root = bed.bed.get_root_dir()
            traced = trace.read_text()
            # The library opens every sensor once when it starts, and never
            # again; the suspended card's is never read.
            self.assertEqual(trace_calls(traced, root + asleep_sensor, opens), 1)
            self.assertEqual(trace_calls(traced, root + asleep_sensor, reads), 0)
            awake_reads = trace_calls(traced, root + SENSOR, reads)
            self.assertGreaterEqual(awake_reads, 3, "strace saw the awake card's reads")
            self.assertLessEqual(awake_reads, int(scraped_for / 2) + 1)


@contextlib.contextmanager
def writing(work: Path, folder: Path, extra: List[str] = ()) -> Iterator[subprocess.Popen]:
    """The exporter writing into `folder` every 2 s, once its first file is
    there."""
    setup = pinned([f"--textfile.directory={folder_argument(folder)}", "--textfile.interval=2", *extra])
    prepare(work, setup)
    with exporter(setup, work) as process:
        wait_until(lambda: (folder / TEXTFILE).exists() or process.poll() is not None,
                   "the first textfile", 90)
        if process.poll() is not None:
            raise AssertionError(f"the exporter ended with {process.returncode}: {errors_of(work)}")
        yield process


class Stop(unittest.TestCase):
    def test_a_stop_removes_the_textfile_and_exits_0(self):
        # The Windows console has no SIGTERM: Wine turns SIGINT into its
        # Ctrl+C. A native run serves HTTP as well, whose server stops first.
        for number in [signal.SIGINT] if ON_WINDOWS else [signal.SIGTERM, signal.SIGINT]:
            with self.subTest(signal=number.name), run_folder() as work:
                folder = work / "textfiles"
                folder.mkdir()
                port = free_port()
                serve = [] if ON_WINDOWS else [f"--web.listen-address=127.0.0.1:{port}"]
                with writing(work, folder, serve) as process:
                    if serve:
                        wait_until(lambda: answers(port), "the exporter answering")
                    process.send_signal(number)
                    self.assertEqual(process.wait(bound(60)), 0)
                    self.assertEqual(os.listdir(folder), [])
                    self.assertEqual(errors_of(work), "")


AS_ANOTHER_USER = os.geteuid() == 0 and shutil.which("setpriv") is not None


@unittest.skipIf(ON_WINDOWS, "the Windows program's textfile is tested through the engine")
class TextfileSafety(unittest.TestCase):
    maxDiff = None

    def test_a_full_file_system_keeps_the_old_file_and_the_next_interval_writes_again(self):
        with run_folder() as work:
            folder = work / "textfiles"
            folder.mkdir()
            mounted = subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "gputrace-full", str(folder)],
                capture_output=True, text=True)
            if mounted.returncode != 0:
                self.skipTest("cannot mount a tmpfs for a full file system (needs root): "
                              + mounted.stderr.strip())
            try:
                with writing(work, folder) as process:
                    before = (folder / TEXTFILE).read_text()
                    inode = (folder / TEXTFILE).stat().st_ino
                    with open(folder / "filler", "wb", buffering=0) as filler:
                        with contextlib.suppress(OSError):
                            for _ in range(100):
                                filler.write(b"\0" * 4096)
                    self.assertEqual(os.statvfs(folder).f_bavail, 0)
                    wait_until(lambda: errors_of(work), "a line about the full file system")
                    failed = (f"gputrace-exporter: cannot write {folder}/{TEXTFILE}: "
                              f"write({folder}/{TEXTFILE}.{process.pid}.tmp): No space left on device\n")
                    self.assertEqual(errors_of(work), failed)
                    self.assertEqual(sorted(os.listdir(folder)), ["filler", TEXTFILE])
                    self.assertEqual(((folder / TEXTFILE).read_text(), (folder / TEXTFILE).stat().st_ino),
                                     (before, inode))
                    (folder / "filler").unlink()
                    wait_until(lambda: (folder / TEXTFILE).stat().st_ino != inode, "a new textfile")
                    self.assertEqual((folder / TEXTFILE).read_text(), before)
                    self.assertIn(errors_of(work), [failed, failed * 2])
                    stop(process)
                    self.assertEqual(process.returncode, 0)
                    self.assertEqual(os.listdir(folder), [])
            finally:
                if subprocess.run(["umount", str(folder)], capture_output=True).returncode != 0:
                    subprocess.run(["umount", "--lazy", str(folder)], check=True)

    def test_a_folder_that_cannot_take_the_file_is_named_and_exits_1(self):
        cases = [
            # the folder, as the run's folder names it; what it is; the reason
            ("missing", None, "No such file or directory"),
            ("a-file", "file", "Not a directory"),
            ("read-only", "read-only", "Permission denied"),
        ]
        for name, kind, reason in cases:
            with self.subTest(name), run_folder() as work:
                folder = work / name
                if kind == "file":
                    folder.write_text("")
                elif kind == "read-only":
                    if os.geteuid() == 0 and not AS_ANOTHER_USER:
                        self.skipTest("to root a read-only folder is writable, and setpriv is missing")
                    folder.mkdir(mode=0o555)
                setup = pinned([f"--textfile.directory={folder}"])
                prepare(work, setup)
                if kind == "read-only":
                    setup = replace(setup, read_only_folder=True)  # run as another user
                status, output, errors = run_exporter(setup, work)
                self.assertEqual(
                    (status, output, errors),
                    (1, "", f"gputrace-exporter: cannot write in the textfile folder {folder}: {reason}\n"))


class BadInput(unittest.TestCase):
    def test_each_bad_command_line_says_why_in_one_line_with_its_status(self):
        with run_folder() as work:
            setup = pinned(["--help"])
            prepare(work, setup)
            status, usage, errors = run_exporter(setup, work)
            self.assertEqual((status, errors), (0, ""))
            self.assertTrue(usage.startswith("usage: gputrace-exporter [flags]\n"), usage)
            for flag in ("--web.listen-address", "--textfile.directory", "--textfile.interval", "--once"):
                self.assertIn(flag, usage)
            with socket.socket() as taken:
                taken.bind(("127.0.0.1", 0))
                taken.listen()
                port = taken.getsockname()[1]
                cases = [
                    # arguments, the line on standard error, whether the usage
                    # follows, status
                    (["--bogus"], "unknown flag --bogus", True, 2),
                    (["--textfile.interval=1"], "--textfile.interval: 1 is less than 2 seconds", True, 2),
                    (["--textfile.interval", "abc"],
                     "--textfile.interval: 'abc' is not a whole number of seconds from 2 to 86400",
                     True, 2),
                    (["--once"], "--once: it writes the textfile once, and needs --textfile.directory",
                     True, 2),
                    (["--textfile.interval=30"], "--textfile.interval: it is how often the textfile is "
                     "written, and needs --textfile.directory", True, 2),
                ]
                if not ON_WINDOWS:
                    cases.append(([f"--web.listen-address=127.0.0.1:{port}"],
                                  f"cannot serve HTTP at 127.0.0.1:{port}: bind: Address already in use",
                                  False, 1))
                for args, line, with_usage, status in cases:
                    with self.subTest(args=args):
                        expected = f"gputrace-exporter: {line}\n" + (usage if with_usage else "")
                        self.assertEqual(run_exporter(replace(setup, args=args), work),
                                         (status, "", expected))


def open_descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_descriptors(pid: int) -> int:
    """The descriptors open once the server has closed the connections it
    answered: the same count twice, half a second apart."""
    counts = [open_descriptors(pid)]
    for _ in range(20):
        time.sleep(0.5)
        counts.append(open_descriptors(pid))
        if counts[-1] == counts[-2]:
            return counts[-1]
    raise AssertionError(f"the open descriptors never settled: {counts}")


def resident_kib(pid: int) -> int:
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB$", status, re.MULTILINE).group(1))


@unittest.skipIf(ON_WINDOWS, "the Windows program's HTTP is tried by exporter_windows_service_test.py")
class UnderLoad(unittest.TestCase):
    def test_idle_clients_hold_no_scrape_for_long_and_leave_nothing_behind(self):
        with run_folder() as work:
            prepare(work, pinned())
            with serving(pinned(), work) as (process, port):
                self.assertEqual(ask(port, "GET", "/metrics")[0], 200)
                descriptors, resident = settled_descriptors(process.pid), resident_kib(process.pid)
                for _ in range(3):
                    idle = []
                    try:
                        for _ in range(200):
                            idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
                        # Five scrapers at once, two scrapes each, 15 s each
                        # at the most.
                        with concurrent.futures.ThreadPoolExecutor(5) as scrapers:
                            statuses = [answer[0] for answer in
                                        scrapers.map(lambda _: ask(port, "GET", "/metrics", 15), range(10))]
                        self.assertEqual(statuses, [200] * 10)
                    finally:
                        for client in idle:
                            client.close()
                wait_until(lambda: open_descriptors(process.pid) == descriptors,
                           f"{descriptors} descriptors open again, as before the idle clients")
                self.assertLess(resident_kib(process.pid), resident + 20 * 1024)

    def test_an_over_long_request_line_or_header_is_refused(self):
        long = b"a" * 9000
        cases = [
            b"GET /metrics?" + long + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + long + b"\r\n\r\n",
        ]
        with run_folder() as work:
            prepare(work, pinned())
            with serving(pinned(), work) as (process, port):
                for request in cases:
                    with self.subTest(request[:40]), \
                            socket.create_connection(("127.0.0.1", port), timeout=15) as client:
                        with contextlib.suppress(ConnectionResetError, BrokenPipeError):
                            client.sendall(request)
                        answer = b""
                        with contextlib.suppress(ConnectionResetError):
                            for _ in range(100):
                                data = client.recv(65536)
                                if not data:
                                    break
                                answer += data
                        self.assertRegex(answer, rb"^HTTP/1\.[01] 4\d\d ")
                        self.assertEqual(ask(port, "GET", "/metrics")[0], 200)
                self.assertIsNone(process.poll())
            self.assertEqual(errors_of(work), "")


if __name__ == "__main__":
    failure_report.main()
