#!/usr/bin/python3
"""Prints what gputrace-exporter costs, beside node_exporter's hwmon collector.

Three sets of figures, all over HTTP on 127.0.0.1 only:
1. Instructions (valgrind --tool=callgrind, whole process) and /metrics bytes
   per scrape, against the simulated display library with 1 and with 100
   adapters, each labelled like a real one. A run scrapes once (the first
   round of readings), then either FRESH_SCRAPES more 2.1 s apart (each takes
   a new round: the exporter reads again at most every 2 s) or
   SHARED_SCRAPES more at once (all sharing the first round); the difference
   from a run with the single scrape, divided by the extra scrapes, is the
   cost of one scrape; a second pair of runs counts only what the text
   format's writer executes. "Per adapter" is the difference between 100
   and 1 adapters divided by 99.
2. Resident memory and open descriptors of the native exporter (100 simulated
   adapters) after its first scrape, half way and after SOAK_SCRAPES scrapes,
   and the heap still allocated when it stops after each of HEAP_SCRAPES
   scrapes (valgrind's memcheck).
3. On the end-to-end suite's two-adapter umockdev test bed (one card awake,
   one runtime-suspended), gputrace-exporter with the Linux display library
   (under umockdev's preload) and node_exporter with only its hwmon collector
   (--path.sysfs on the bed's own sys folder, which umockdev keeps as a real
   folder tree) started together and scraped alternately: the CPU time each
   process used per scrape (its whole-process CPU clock, read before the
   first and after the last scrape), and, in a second run of both under
   strace -f, how many times each opened the suspended card's sensor.
4. The HTTP server (1 simulated adapter): its wake-ups per minute while
   nobody asks (every thread's context switches over IDLE_SECONDS), its
   resident memory with IDLE_CONNECTIONS idle connections and a scrape's
   latency beside them, and a scrape's latency p50 and p99 at 1, 16 and 200
   concurrent clients (curl --parallel, keep-alive and gzip).

It prints figures and never fails on them. Every process it starts is
stopped before it ends; it takes about two and a half minutes. The system's own Python
is named above: umockdev's GObject bindings (python3-gi,
gir1.2-umockdev-1.0) live there. Usage: scripts/measure-exporter.py
"""

import contextlib
import http.client
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from measure import BUILD, SOURCE, callgrind  # noqa: E402

EXPORTER = BUILD / "exporter" / "gputrace-exporter"
SIMULATED = BUILD / "simulated" / "default"
LINUX_LIBRARY = BUILD / "linux"
BED = SOURCE / "tests" / "e2e" / "test_beds" / "two_adapters.umockdev"
NODE_EXPORTER = "prometheus-node-exporter"

ADAPTER_COUNTS = (1, 100)
FRESH_SCRAPES = 4
SHARED_SCRAPES = 20
# The exporter takes a new round of readings when its last is 2 s old.
FRESH_SPACING = 2.1
SOAK_SCRAPES = 10_000
# Heap still in use at the stop (valgrind's memcheck), after these many scrapes.
HEAP_SCRAPES = (1_000, 5_000)
BED_RAPID_SCRAPES = 200
BED_SPACED_SCRAPES = 5
START_SECONDS = 60
STOP_SECONDS = 30
SCRAPE_SECONDS = 30
# No scrape starts later than this after the start, so that a stuck
# exporter ends the script (every process stopped) instead of holding it.
DEADLINE = time.monotonic() + 15 * 60


def prepare() -> None:
    subprocess.run(
        [SOURCE / "scripts" / "install-missing.sh", "cmake", "ninja-build", "g++", "pkg-config",
         "libpci-dev", "libmicrohttpd-dev", "zlib1g-dev", "libyaml-cpp-dev", "libgnutls28-dev", "libcrypt-dev", "valgrind", "strace", "prometheus-node-exporter",
         "umockdev", "python3-gi", "gir1.2-umockdev-1.0", "curl"],
        check=True,
    )
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "--preset", "native"], cwd=SOURCE, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "native", "--target", "gputrace_exporter",
                    "simulated_default", "linux_display_library"],
                   cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)


def scenario_text(adapters: int) -> str:
    """A simulated machine of `adapters` awake adapters whose records are as
    full as the built-in ones', so that every label has a real length."""
    lines = [f"count = {adapters}"]
    for i in range(adapters):
        device = f"{0x0480 + i:04X}"
        lines += [
            f"adapter.{i}.udid = PCI_VEN_1E61&DEV_{device}&SUBSYS_{device}1E61&REV_C1_4&2A9F1C3&0&"
            f"{i:04X}",
            f"adapter.{i}.bus = {i + 1}",
            f"adapter.{i}.vendor = 7777",
            f"adapter.{i}.name = Simulated Graphics SX-{device}",
            f"adapter.{i}.display = \\\\.\\DISPLAY{i + 1}",
            f"adapter.{i}.driver_path_ext = \\Registry\\Machine\\System\\CurrentControlSet\\"
            f"Control\\Video\\{{5b8e2a14-7c3d-4f60-9a1e-0d2c4b6f{i:04x}}}\\0000",
            f"adapter.{i}.pnp = PCI\\VEN_1E61&DEV_{device}&SUBSYS_{device}1E61&REV_C1",
            f"adapter.{i}.active = 1",
            f"adapter.{i}.temperatures = 41500 42250 43000",
        ]
    return "\n".join(lines) + "\n"


def simulated_environment(adapters: int, work: Path) -> dict:
    scenario = work / f"scenario-{adapters}.txt"
    scenario.write_text(scenario_text(adapters))
    environment = dict(os.environ)
    environment.pop("GPUTRACE_SIM_JOURNAL", None)  # its file writes are not the exporter's
    environment["GPUTRACE_SIM_SCENARIO"] = str(scenario)
    environment["LD_LIBRARY_PATH"] = str(SIMULATED)
    return environment


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def scrape(port: int) -> bytes:
    if time.monotonic() > DEADLINE:
        sys.exit("measure-exporter: still scraping 15 minutes after the start; stopped")
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=SCRAPE_SECONDS)
    try:
        connection.request("GET", "/metrics")
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            sys.exit(f"measure-exporter: GET /metrics on port {port} answered {response.status}")
        return body
    finally:
        connection.close()


def tracee(process: subprocess.Popen, traced: bool) -> int:
    """The process that serves: strace's child when traced (strace, sent a
    signal, would let go of its tracee and leave it running)."""
    if not traced:
        return process.pid
    children = Path(f"/proc/{process.pid}/task/{process.pid}/children").read_text().split()
    return int(children[0])


@contextmanager
def serving(command: list, port: int, environment=None, traced: bool = False):
    """Starts `command`, waits until it answers on `port`, and yields the
    process that serves. On the way out it is asked to stop (SIGTERM), then
    killed if it has not stopped within STOP_SECONDS."""
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=errors)
        try:
            deadline = time.monotonic() + START_SECONDS
            while True:
                if process.poll() is not None:
                    errors.seek(0)
                    sys.exit(f"measure-exporter: {command[0]} ended with {process.returncode}:\n"
                             f"{errors.read().decode(errors='replace')}")
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        sys.exit(f"measure-exporter: {command[0]} never answered on port {port}")
                    time.sleep(0.1)
            yield tracee(process, traced)
        finally:
            if process.poll() is None:
                try:
                    os.kill(tracee(process, traced), signal.SIGTERM)
                    process.wait(STOP_SECONDS)
                except (OSError, IndexError, subprocess.TimeoutExpired):
                    pass
            if process.poll() is None:
                if traced:
                    # The tracee first, so that it does not outlive strace.
                    try:
                        os.kill(tracee(process, traced), signal.SIGKILL)
                    except (OSError, IndexError):
                        pass
                process.kill()
                process.wait(STOP_SECONDS)


def exporter_command(port: int) -> list:
    return [str(EXPORTER), f"--web.listen-address=127.0.0.1:{port}"]


# 1. Instructions and bytes per scrape ---------------------------------------

def callgrind_run(adapters: int, extra_scrapes: int, spacing: float, extra=()) -> tuple:
    """One callgrind run: the first scrape, then `extra_scrapes` more,
    `spacing` seconds apart. Returns the whole process's instructions, the
    first body's size and whether the extra scrapes all came within 2 s of
    the first (so that they shared its readings). `extra` goes to callgrind."""
    wrapper, read_total = callgrind(list(extra))
    with tempfile.TemporaryDirectory(prefix="gputrace-measure-exporter-") as folder:
        work = Path(folder)
        port = free_port()
        with serving(wrapper(work) + exporter_command(port), port,
                     simulated_environment(adapters, work)):
            started = time.monotonic()
            body = scrape(port)
            for _ in range(extra_scrapes):
                time.sleep(spacing)
                scrape(port)
            within = time.monotonic() - started < 2.0
        return read_total(work), len(body), within


def instructions_and_bytes() -> None:
    print("gputrace-exporter, whole process under callgrind, simulated library; per scrape:")
    print(f"{'':44} " + " ".join(f"{f'{n} adapter' + ('s' if n > 1 else ''):>14}"
                                 for n in ADAPTER_COUNTS) + f" {'per adapter':>12}")
    single, fresh, shared, sizes, text = {}, {}, {}, {}, {}
    # Only inside the one writer of the text format: collection is switched
    # on at its entry and off at its return.
    in_writer = ["--collect-atstart=no", "--toggle-collect=FormatMetrics*"]
    notes = []
    for adapters in ADAPTER_COUNTS:
        single[adapters], sizes[adapters], _ = callgrind_run(adapters, 0, 0)
        total, _, _ = callgrind_run(adapters, FRESH_SCRAPES, FRESH_SPACING)
        fresh[adapters] = (total - single[adapters]) / FRESH_SCRAPES
        total, _, within = callgrind_run(adapters, SHARED_SCRAPES, 0)
        shared[adapters] = (total - single[adapters]) / SHARED_SCRAPES
        base, _, _ = callgrind_run(adapters, 0, 0, in_writer)
        total, _, _ = callgrind_run(adapters, FRESH_SCRAPES, FRESH_SPACING, in_writer)
        text[adapters] = (total - base) / FRESH_SCRAPES
        if not within:
            notes.append(f"the {adapters}-adapter run's shared scrapes took over 2 s: some took "
                         f"new readings")
    few, many = ADAPTER_COUNTS

    def row(name: str, figures: dict) -> None:
        per_adapter = (figures[many] - figures[few]) / (many - few)
        print(f"{name:44} " + " ".join(f"{figures[n]:>14,.0f}" for n in ADAPTER_COUNTS)
              + f" {per_adapter:>12,.1f}", flush=True)

    row("instructions, scrape with new readings", fresh)
    row("  of which writing the text format", text)
    row("instructions, scrape sharing the last ones", shared)
    row("/metrics bytes", sizes)
    row("instructions, whole run: start, 1 scrape, stop", single)
    notes.append("the whole run includes the simulated library reading its scenario file")
    for note in notes:
        print(f"(note: {note})")
    print()


# 2. Memory and descriptors over many scrapes -------------------------------

def resident_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def soak() -> None:
    adapters = ADAPTER_COUNTS[-1]
    with tempfile.TemporaryDirectory(prefix="gputrace-measure-exporter-") as folder:
        port = free_port()
        with serving(exporter_command(port), port,
                     simulated_environment(adapters, Path(folder))) as pid:
            points = []
            started = time.monotonic()
            for done in range(1, SOAK_SCRAPES + 1):
                scrape(port)
                if done in (1, SOAK_SCRAPES // 2, SOAK_SCRAPES):
                    points.append((done, resident_bytes(pid), descriptors(pid)))
            seconds = time.monotonic() - started
    print(f"gputrace-exporter, native, {adapters} simulated adapters, {SOAK_SCRAPES:,} scrapes "
          f"one after another in {seconds:.0f} s:")
    print(f"{'after scrape':>14} {'resident bytes':>16} {'descriptors':>12}")
    for done, resident, open_files in points:
        print(f"{done:>14,} {resident:>16,} {open_files:>12}")
    for scrapes in HEAP_SCRAPES:
        print(f"heap in use at the stop after {scrapes:,} scrapes (memcheck): "
              f"{heap_at_stop(adapters, scrapes)}", flush=True)
    print()


def heap_at_stop(adapters: int, scrapes: int) -> str:
    """valgrind memcheck's "N bytes in M blocks" still allocated when the
    exporter has stopped after `scrapes` scrapes."""
    with tempfile.TemporaryDirectory(prefix="gputrace-measure-exporter-") as folder:
        work = Path(folder)
        log = work / "memcheck.txt"
        port = free_port()
        with serving(["valgrind", f"--log-file={log}"] + exporter_command(port), port,
                     simulated_environment(adapters, work)):
            for _ in range(scrapes):
                scrape(port)
        found = re.search(r"in use at exit: ([\d,]+ bytes in [\d,]+ blocks)", log.read_text())
        return found.group(1) if found else "not reported"


# 3. Side by side on the test bed --------------------------------------------

def suspended_sensors(root: Path) -> set:
    """The real paths of the sensors of the bed's runtime-suspended cards."""
    sensors = set()
    for status in (root / "sys" / "devices").rglob("power/runtime_status"):
        if status.read_text().strip() == "suspended":
            sensors.update(str(sensor.resolve())
                           for sensor in status.parent.parent.glob("hwmon/hwmon*/temp*_input"))
    return sensors


def bed_commands(root: Path, exporter_port: int, node_port: int) -> tuple:
    """The exporter's command and environment on the bed, and node_exporter's
    command."""
    environment = dict(os.environ)
    environment.update({
        "LD_PRELOAD": "libumockdev-preload.so.0",
        "UMOCKDEV_DIR": str(root),
        "LD_LIBRARY_PATH": str(LINUX_LIBRARY),
    })
    node = [NODE_EXPORTER, "--collector.disable-defaults", "--collector.hwmon",
            f"--path.sysfs={root / 'sys'}", f"--web.listen-address=127.0.0.1:{node_port}"]
    return exporter_command(exporter_port), environment, node


def cpu_seconds(pid: int) -> float:
    """The whole process's CPU time, all its threads (the kernel's CPU clock
    of process `pid`)."""
    return time.clock_gettime(((~pid) << 3) | 2)


def scrape_both(ports: list, scrapes: int, spacing: float) -> None:
    for number in range(scrapes):
        if number:
            time.sleep(spacing)
        for port in ports:
            scrape(port)


# strace -f -ttt: "PID SECONDS.MICROSECONDS openat(AT_FDCWD, "PATH", ..."
OPENED = re.compile(r'^\d+\s+(\d+\.\d+)\s+open(?:at)?\((?:AT_FDCWD, )?"([^"]+)"')


def sensor_opens(trace: Path, root: Path, sensors: set, scrapes_began: float) -> tuple:
    """Opens, successful or not, of one of `sensors`, before the first
    scrape and from then on; a path the preload left as /sys/... is taken
    as the bed's."""
    before, during = 0, 0
    for line in trace.read_text(errors="replace").splitlines():
        found = OPENED.search(line)
        if not found:
            continue
        path = found.group(2)
        if path.startswith("/sys/"):
            path = str(root) + path
        if os.path.realpath(path) in sensors:
            if float(found.group(1)) < scrapes_began:
                before += 1
            else:
                during += 1
    return before, during


def side_by_side() -> None:
    import gi

    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev

    bed = UMockdev.Testbed.new()
    bed.add_from_file(str(BED))
    root = Path(bed.get_root_dir())
    sensors = suspended_sensors(root)
    names = ("gputrace-exporter", "node_exporter")

    ports = [free_port(), free_port()]
    exporter, exporter_environment, node = bed_commands(root, *ports)
    cpu = {}
    with serving(exporter, ports[0], exporter_environment) as exporter_pid, \
            serving(node, ports[1]) as node_pid:
        pids = (exporter_pid, node_pid)
        scrape_both(ports, 1, 0)  # each one's first answer sets up what it keeps
        for label, scrapes, spacing in (("one after another", BED_RAPID_SCRAPES, 0),
                                        (f"{FRESH_SPACING} s apart", BED_SPACED_SCRAPES,
                                         FRESH_SPACING)):
            before = [cpu_seconds(pid) for pid in pids]
            scrape_both(ports, scrapes, spacing)
            after = [cpu_seconds(pid) for pid in pids]
            cpu[label] = (scrapes, [(a - b) / scrapes for a, b in zip(after, before)])
        # What each uses while no one asks, for the same spans as the spaced
        # scrapes' pauses.
        before = [cpu_seconds(pid) for pid in pids]
        time.sleep(FRESH_SPACING * BED_SPACED_SCRAPES)
        after = [cpu_seconds(pid) for pid in pids]
        idle = [(a - b) / BED_SPACED_SCRAPES for a, b in zip(after, before)]

    with tempfile.TemporaryDirectory(prefix="gputrace-measure-exporter-") as folder:
        traces = [Path(folder) / "exporter.trace", Path(folder) / "node.trace"]
        ports = [free_port(), free_port()]
        exporter, exporter_environment, node = bed_commands(root, *ports)

        def strace(command: list, trace: Path) -> list:
            return ["strace", "-f", "-ttt", "-e", "trace=openat,open", "-o", str(trace)] + command

        with serving(strace(exporter, traces[0]), ports[0], exporter_environment, traced=True), \
                serving(strace(node, traces[1]), ports[1], traced=True):
            scrapes_began = time.time()
            scrape_both(ports, BED_SPACED_SCRAPES, FRESH_SPACING)
        opens = [sensor_opens(trace, root, sensors, scrapes_began) for trace in traces]

    version = subprocess.run([NODE_EXPORTER, "--version"], capture_output=True, text=True,
                             timeout=STOP_SECONDS)
    version_line = (version.stdout or version.stderr).splitlines()[0]
    print(f"Side by side on {BED.relative_to(SOURCE)} (one card awake, one suspended): "
          f"gputrace-exporter with the Linux library under umockdev's preload, node_exporter "
          f"with only its hwmon collector on the bed's sys folder ({version_line})")
    print(f"{'':46} {names[0]:>18} {names[1]:>14}")
    for label, (scrapes, seconds) in cpu.items():
        print(f"{f'CPU µs per scrape, {scrapes} scrapes {label}':46} "
              f"{seconds[0] * 1e6:>18,.0f} {seconds[1] * 1e6:>14,.0f}")
    print(f"{f'CPU µs per {FRESH_SPACING} s with no scrape':46} {idle[0] * 1e6:>18,.0f} "
          f"{idle[1] * 1e6:>14,.0f}")
    print(f"{'opens of the suspended sensor, at start':46} {opens[0][0]:>18} {opens[1][0]:>14}")
    print(f"{f'  and over {BED_SPACED_SCRAPES} scrapes {FRESH_SPACING} s apart':46} "
          f"{opens[0][1]:>18} {opens[1][1]:>14}")
    print(f"(CPU time includes what each process does between scrapes; the opens are counted "
          f"under strace -f, in a run of their own, from start to the first scrape and from "
          f"there to the stop; the suspended sensor: "
          f"{', '.join(sorted(str(Path(s).relative_to(root)) for s in sensors))})")


# 4. HTTP: wake-ups while idle, idle connections, latency under concurrency --

IDLE_SECONDS = 30
IDLE_CONNECTIONS = 1_000
LATENCY_CLIENTS = (1, 16, 200)
LATENCY_SCRAPES_PER_CLIENT = {1: 200, 16: 50, 200: 10}


def context_switches(pid: int) -> int:
    """Every thread's voluntary and involuntary switches: each wake-up of a
    thread that waits counts one."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            for line in Path(f"/proc/{pid}/task/{task}/status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
    return total


def latencies(port: int, clients: int, scrapes: int, work: Path) -> list:
    """Each scrape's time (s) from curl, `clients` transfers at once, keeping
    connections alive as Prometheus does."""
    config = work / f"curl-{clients}.txt"
    config.write_text(f'url = "http://127.0.0.1:{port}/metrics"\noutput = "/dev/null"\n' * scrapes)
    done = subprocess.run(["curl", "--silent", "--parallel", "--parallel-max", str(clients),
                           "--header", "Accept-Encoding: gzip", "--write-out", "%{time_total}\\n",
                           "--config", str(config)], capture_output=True, text=True,
                          timeout=SCRAPE_SECONDS * 10)
    return sorted(float(line) for line in done.stdout.split())


def percentile(ordered: list, share: float) -> float:
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


def http_figures() -> None:
    adapters = ADAPTER_COUNTS[0]
    with tempfile.TemporaryDirectory(prefix="gputrace-measure-exporter-") as folder:
        work = Path(folder)
        port = free_port()
        with serving(exporter_command(port), port, simulated_environment(adapters, work)) as pid:
            scrape(port)
            time.sleep(1)  # the scrape's connection closed
            before = context_switches(pid)
            time.sleep(IDLE_SECONDS)
            wakeups = (context_switches(pid) - before) * 60 / IDLE_SECONDS
            resident = resident_bytes(pid)
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, IDLE_CONNECTIONS + 1024), hard))
            idle = []
            try:
                for _ in range(IDLE_CONNECTIONS):
                    idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
                scrape(port)
                with_idle = resident_bytes(pid)
                idle_latency = sorted(timed_scrape(port) for _ in range(100))
            finally:
                for client in idle:
                    client.close()
            rows = [(clients, latencies(port, clients, clients * LATENCY_SCRAPES_PER_CLIENT[clients], work))
                    for clients in LATENCY_CLIENTS]
    print(f"gputrace-exporter's HTTP, native, {adapters} simulated adapter:")
    print(f"wake-ups per minute while idle (context switches of every thread over "
          f"{IDLE_SECONDS} s): {wakeups:.1f}")
    print(f"resident bytes: {resident:,} idle; {with_idle:,} with {IDLE_CONNECTIONS:,} idle "
          f"connections ({(with_idle - resident) / IDLE_CONNECTIONS:,.0f} per connection)")
    print(f"a scrape's latency beside {IDLE_CONNECTIONS:,} idle connections: "
          f"p50 {percentile(idle_latency, 0.5) * 1e3:.2f} ms, p99 {percentile(idle_latency, 0.99) * 1e3:.2f} ms")
    print(f"{'concurrent clients':>20} {'scrapes':>8} {'p50 ms':>8} {'p99 ms':>8}")
    for clients, times in rows:
        print(f"{clients:>20} {len(times):>8} {percentile(times, 0.5) * 1e3:>8.2f} "
              f"{percentile(times, 0.99) * 1e3:>8.2f}")
    print("(latency by curl --parallel with keep-alive and gzip, from request to last byte)")
    print()


def timed_scrape(port: int) -> float:
    started = time.monotonic()
    scrape(port)
    return time.monotonic() - started


def main() -> None:
    prepare()
    print(f"gputrace-exporter's costs, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores\n",
          flush=True)
    instructions_and_bytes()
    soak()
    side_by_side()
    http_figures()


if __name__ == "__main__":
    main()
