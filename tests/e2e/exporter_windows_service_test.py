"""gputrace-exporter.exe under Wine: HTTP from the system's HTTP Server API,
and the program as a Windows service.

- On its console the program serves HTTP that a Linux client and
  Prometheus read at 127.0.0.1: the exposition with its content type, 404 for another path,
  405 for another method, HEAD without a body, 413 for a request over
  8 KiB; a port that another program
  has is said on one line, with exit status 1.
- `install` registers the service with the flags given after it, from a
  folder whose name has a space; `sc start` starts it: its textfile appears
  and a scrape over HTTP answers; `sc stop` stops it and its textfile is
  gone; `uninstall` removes the service, and `sc query` no longer finds it.
- A service without the display library beside it still runs, and says
  gputrace_up 0.
- The service tells the event log where it serves; a start that cannot
  serve (a port in use, a folder gone) never reports RUNNING, ends STOPPED
  with its own exit code in `sc query`, and tells the log why. Wine keeps no
  log to read back: its ReportEventW traces each entry's strings on the
  service's standard error (an error entry as "err:", others as "trace:"),
  which the suite keeps in a file. The message table's texts are checked in
  the program's resources.
- The service gives the same adapters and identity labels as the console
  program, with the simulated library and with the module that reads
  Windows' own data; with the latter, Wine's service desktop has no display
  devices, so the display's name and `active` are the ones labels that a
  service cannot see (README.txt says so), and the driver key comes from
  Plug and Play.
- `install` refuses the flags that the service could not run with before it
  registers anything (exit status 2), a second install (3), and
  `uninstall` a service that is not there (3); install registers the event
  source and uninstall removes it.

The runs share a Wine prefix of their own, made for the suite and removed
after it, so that no service registered here outlives the suite anywhere
else; its Wine server stays up meanwhile.

Settings:
  GPUTRACE_E2E_EXPORTER   gputrace-exporter.exe
  GPUTRACE_E2E_LIBRARIES  the folder holding the simulated library builds
  GPUTRACE_E2E_RUNNER     the Wine loader (wine64 or wine)
  GPUTRACE_E2E_WINDOWS_LIBRARY  the library module that reads Windows' own data
"""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from typing import Dict, List, Optional

import failure_report
from e2e_test import is_32bit_x86_windows
from exporter_test import UDIDS, engine_series, prometheus

EXPORTER = Path(os.environ.get("GPUTRACE_E2E_EXPORTER", "gputrace-exporter.exe"))
LIBRARIES = Path(os.environ.get("GPUTRACE_E2E_LIBRARIES", "simulated"))
WINDOWS_LIBRARY = Path(os.environ.get("GPUTRACE_E2E_WINDOWS_LIBRARY", "atiadlxy.dll"))
RUNNER = os.environ.get("GPUTRACE_E2E_RUNNER", "/usr/lib/wine/wine64")
WINESERVER = str(Path(RUNNER).parent / "wineserver")
SERVICE = "gputrace-exporter"
METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# How much longer anything takes under emulated 32-bit Wine on a busy
# machine: the bounds of the waits are multiplied by it.
SLOWDOWN = 5 if os.environ.get("GPUTRACE_I386_EMULATOR") and is_32bit_x86_windows(EXPORTER) else 1


def windows_path(path: Path) -> str:
    """A Linux path as Wine names it to a Windows program: on drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def request(port: int, method: str, path: str, headers: Optional[Dict[str, str]] = None):
    """(status, headers, body) of one request, or the error that came
    instead (nothing listening, no answer in time, the connection closed)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10 * SLOWDOWN)
    try:
        connection.request(method, path, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    except (OSError, http.client.HTTPException) as error:
        return error
    finally:
        connection.close()


def read_answers(connection: socket.socket, methods: List[str]) -> List[tuple]:
    """(status, headers, body) of the answers to requests sent on one
    connection with `methods`, in order; a HEAD answer has no body."""
    data = b""
    answers = []
    for method in methods:
        while b"\r\n\r\n" not in data:
            more = connection.recv(65536)
            if not more:
                raise AssertionError(f"the connection closed after {len(answers)} answers: {data!r}")
            data += more
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        length = 0 if method == "HEAD" else int(headers.get("Content-Length", "0"))
        while len(data) < length:
            more = connection.recv(65536)
            if not more:
                raise AssertionError(f"the connection closed in answer {len(answers) + 1}'s body")
            data += more
        answers.append((int(lines[0].split()[1]), headers, data[:length]))
        data = data[length:]
    return answers


def waiting_to_be_accepted(port: int) -> Optional[int]:
    """How many connections wait in the backlog of the socket listening at
    `port`, never accepted, as Linux tells it (a listening socket's receive
    queue in /proc/net/tcp); None when no such socket is found. Under Wine
    the listening socket is the HTTP driver's own: a count above 0 while
    the exporter's threads have their receives posted means that the
    driver stopped taking connections, and the exporter never saw the
    request."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return None


def prefix_with_services(prefix: Path) -> Dict[str, str]:
    """Makes a Wine prefix at `prefix` and keeps its server, with the
    system's services, running; gives the environment that uses it."""
    # Only a module found on disk may answer to the library's names, in
    # the service's process too: it takes the environment the prefix was
    # started with.
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="atiadlxx,atiadlxy=n")
    subprocess.run([RUNNER, "wineboot", "--init"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=600)
    # The prefix is made in two starts of Wine: the services started while
    # it is being made are not to be relied on. Once it is made and Wine has
    # ended, a Wine server that stays keeps the system's services (the HTTP
    # driver among them) up beside the exporter's.
    subprocess.run([WINESERVER, "-w"], env=env, check=True, timeout=600)
    subprocess.run([WINESERVER, "-p"], env=env, check=True, timeout=60)
    return env


def wait_for(what: str, check, timeout: float = 60):
    """What `check` gives once it gives something true, asked every half
    second for timeout * SLOWDOWN seconds at the most."""
    deadline = time.monotonic() + timeout * SLOWDOWN
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting for {what} after {timeout * SLOWDOWN} s")
        time.sleep(0.5)


class WineExporter(unittest.TestCase):
    prefix: Path
    env: Dict[str, str]

    @classmethod
    def setUpClass(cls) -> None:
        cls.prefix = Path(tempfile.mkdtemp(prefix="gputrace-wine-service-"))
        cls.env = prefix_with_services(cls.prefix)
        # The system's processes, started here, keep what they were given as
        # their output: a file, where the services' event log entries are
        # traced, never read to its end.
        cls.services_log = cls.prefix / "services.log"
        with open(cls.services_log, "wb") as log:
            subprocess.run([RUNNER, "wineboot"], env=dict(cls.env, WINEDEBUG="-all,+eventlog"),
                           stdout=subprocess.DEVNULL, stderr=log, check=True, timeout=600)

    @classmethod
    def tearDownClass(cls) -> None:
        subprocess.run([WINESERVER, "-k"], env=cls.env, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=cls.env, timeout=60)
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def setUp(self) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="gputrace-service-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.port = free_port()
        self.log_start = len(self.services_log.read_text(errors="replace"))

    def program(self, with_library: bool = True, library: Optional[Path] = None) -> Path:
        """The program in a folder whose name has a space, as a user unzips it."""
        program = self.folder / "gputrace exporter"
        program.mkdir(exist_ok=True)
        shutil.copy(EXPORTER, program)
        if library is not None:
            shutil.copy(library, program)
        elif with_library:
            for library in (LIBRARIES / "default").glob("*.dll"):
                shutil.copy(library, program)
        return program / EXPORTER.name

    def wine(self, *arguments: str, check: bool = True) -> subprocess.CompletedProcess:
        done = subprocess.run([RUNNER, *arguments], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120 * SLOWDOWN)
        failure_report.record(arguments[0], done.returncode, done.stderr, windows=True)
        if check:
            done.check_returncode()
        return done

    def console_program(self, program: Path) -> subprocess.Popen:
        """The program serving HTTP at self.port on its console, its
        standard error to a file; stopped with Ctrl+C when the test ends."""
        errors = self.folder / "errors.txt"
        with open(errors, "wb") as errors_file:
            server = subprocess.Popen(
                [RUNNER, str(program), "--web.listen-address=127.0.0.1:%d" % self.port],
                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors_file)
        failure_report.record_later(
            EXPORTER.name, lambda: (server.poll(), errors.read_bytes() if errors.exists() else b""),
            windows=True)
        self.addCleanup(self.stop_console_program, server)
        return server

    def stop_console_program(self, server: subprocess.Popen) -> int:
        """Ctrl+C, as Wine gives a console program the interrupt; its status."""
        if server.poll() is None:
            server.send_signal(signal.SIGINT)
        try:
            return server.wait(60 * SLOWDOWN)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            raise

    def install(self, program: Path, flags: List[str]) -> None:
        installed = self.wine(str(program), "install", *flags, check=False)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        # Whatever happens next, no service is left behind.
        self.addCleanup(self.wine, str(program), "uninstall", check=False)

    def query(self) -> Dict[str, str]:
        """`sc query`'s fields (STATE, WIN32_EXIT_CODE, SERVICE_EXIT_CODE...),
        each as its first word after the colon; empty when there is no service."""
        query = self.wine("sc", "query", SERVICE, check=False)
        fields = {}
        for line in query.stdout.decode(errors="replace").splitlines():
            name, colon, value = line.partition(":")
            if colon and value.split():
                fields[name.strip()] = value.split()[0]
        return fields if "STATE" in fields else {}

    def state(self) -> Optional[str]:
        """The service's state as `sc query` says it; None when there is none."""
        query = self.wine("sc", "query", SERVICE, check=False)
        for line in query.stdout.decode(errors="replace").splitlines():
            if "STATE" in line:
                return line.split()[-1]
        return None

    def event(self, kind: str, text: str) -> bool:
        """Whether an entry of `kind` ("err" or "trace") with the insertion
        string `text` was written since the test began."""
        line = "%s:eventlog:ReportEventW L\"%s\"" % (kind, text.replace("\\", "\\\\"))
        return line in self.services_log.read_text(errors="replace")[self.log_start:]

    def ask(self, method: str, path: str, headers: Optional[Dict[str, str]] = None):
        """(status, headers, body) of a request that must be answered. One
        left unanswered is told with what happened next: whether a request
        on another connection is answered, whether the first answer comes
        after it (the server's threads alive, the request held before
        them), and how many connections the listening socket holds never
        accepted (the HTTP driver no longer taking connections)."""
        lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1:%d" % self.port]
        lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
        with socket.create_connection(("127.0.0.1", self.port), timeout=10 * SLOWDOWN) as connection:
            connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            try:
                (answer,) = read_answers(connection, [method])
                return answer
            except (OSError, AssertionError) as error:
                other = request(self.port, "GET", "/metrics")
                other_said = repr(other) if isinstance(other, Exception) else f"status {other[0]}"
                try:
                    late = repr(connection.recv(200))
                except OSError as again:
                    late = repr(again)
                waiting = waiting_to_be_accepted(self.port)
                said = (f"no answer to {method} {path}: {error!r}; a GET /metrics on another "
                        f"connection then: {other_said}; on the first connection after that: "
                        f"{late}; connections never accepted by the listening socket: {waiting}")
                if isinstance(other, Exception) and waiting:
                    # Wine's HTTP driver owns the listening socket: with
                    # connections left in its backlog and no connection
                    # answered, it stopped accepting (a fault of Wine 8's
                    # driver, seen in its own trace and a backtrace of its
                    # request thread), and no request reached the program.
                    # A request that the program took and left unanswered
                    # leaves no backlog, and still fails.
                    raise unittest.SkipTest("Wine's HTTP driver stopped accepting connections: "
                                            + said) from error
                raise AssertionError(said) from error

    def metrics(self) -> Optional[str]:
        answer = request(self.port, "GET", "/metrics")
        if isinstance(answer, Exception) or answer[0] != 200:
            return None
        self.assertEqual(answer[1]["Content-Type"], METRICS_TYPE)
        return answer[2].decode()

    def test_http_from_the_console_program_answers_a_linux_client(self) -> None:
        server = self.console_program(self.program())
        text = wait_for("the exposition", self.metrics)
        self.assertIn("gputrace_up 1\n", text)
        status, headers, body = self.ask("GET", "/nope")
        self.assertEqual((status, body), (404, b"Not found: try /metrics\n"))
        status, headers, body = self.ask("POST", "/metrics")
        self.assertEqual((status, headers["Allow"], body), (405, "GET, HEAD", b""))
        status, headers, body = self.ask("HEAD", "/metrics")
        self.assertEqual((status, headers["Content-Type"], body), (200, METRICS_TYPE, b""))
        status, headers, body = self.ask("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b'<a href="/metrics">', body)
        # A request over 8 KiB is refused, and the next one answered.
        refused = self.ask("GET", "/metrics", {"X-Big": "a" * 10000})
        self.assertEqual(refused[0], 413)
        self.assertIsNotNone(self.metrics())
        self.assertEqual(self.stop_console_program(server), 0)

    def test_every_request_gets_its_answer_on_new_and_kept_connections(self) -> None:
        self.console_program(self.program())
        wait_for("the exposition", self.metrics)
        # Each on a new connection, a HEAD right after a POST. (Wine's HTTP
        # driver stops accepting, now and then, after some hundreds of short
        # connections: a few rounds here, the many on one kept connection.)
        for _ in range(3):
            self.assertEqual(self.ask("POST", "/metrics")[0], 405)
            self.assertEqual(self.ask("HEAD", "/metrics")[0], 200)
        # On one kept connection, a HEAD right after a POST, many times over,
        # each sent once the answer before it has come.
        host = "Host: 127.0.0.1:%d\r\n" % self.port
        with socket.create_connection(("127.0.0.1", self.port), timeout=10 * SLOWDOWN) as connection:
            for _ in range(20):
                connection.sendall(("POST /metrics HTTP/1.1\r\n" + host + "\r\n").encode())
                (posted,) = read_answers(connection, ["POST"])
                connection.sendall(("HEAD /metrics HTTP/1.1\r\n" + host + "\r\n").encode())
                (headed,) = read_answers(connection, ["HEAD"])
                self.assertEqual((posted[0], headed[0]), (405, 200))
        # On one connection, sent at once: each request arrives before the
        # server has asked for the next, and a POST's body is never read.
        cases = [
            # method, request, status
            ("POST", "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\nunwanted!", 405),
            ("HEAD", "HEAD /metrics HTTP/1.1\r\n" + host + "\r\n", 200),
            ("GET", "GET /nope HTTP/1.1\r\n" + host + "\r\n", 404),
            ("GET", "GET /metrics HTTP/1.1\r\n" + host + "\r\n", 200),
        ]
        with socket.create_connection(("127.0.0.1", self.port), timeout=10 * SLOWDOWN) as connection:
            connection.sendall("".join(request for _, request, _ in cases).encode())
            answers = read_answers(connection, [method for method, _, _ in cases])
        self.assertEqual([status for status, _, _ in answers], [status for _, _, status in cases])
        self.assertIn(b"gputrace_up 1\n", answers[-1][2])
        # An over-large request is answered once, and the next one on its
        # connection gets its own answer. (Sent one after the other: Wine's
        # driver closes a connection whose data fills its buffer.)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10 * SLOWDOWN) as connection:
            connection.sendall(("GET /metrics HTTP/1.1\r\n" + host + "X-Big: " + "a" * 10000
                                + "\r\n\r\n").encode())
            (refused,) = read_answers(connection, ["GET"])
            connection.sendall(("GET /nope HTTP/1.1\r\n" + host + "\r\n").encode())
            (after,) = read_answers(connection, ["GET"])
        self.assertEqual((refused[0], after[0]), (413, 404))

    def test_prometheus_scrapes_the_console_program(self) -> None:
        server = self.console_program(self.program())
        wait_for("the exposition", self.metrics)
        with prometheus(self.folder, "127.0.0.1:%d" % self.port) as base:
            (adapters,) = engine_series(base, "gputrace_adapters", 1)
            self.assertEqual(adapters["value"][1], "2")
            celsius = engine_series(base, "gputrace_adapter_temperature_celsius", 2)
            self.assertEqual(sorted(series["metric"]["udid"] for series in celsius), sorted(UDIDS))
        self.assertEqual(self.stop_console_program(server), 0)

    def test_a_port_in_use_is_said_on_one_line(self) -> None:
        with socket.socket() as other:
            other.bind(("127.0.0.1", self.port))
            other.listen()
            run = self.wine(str(self.program()), "--web.listen-address=127.0.0.1:%d" % self.port,
                            check=False)
        self.assertEqual(run.returncode, 1)
        line = ("gputrace-exporter: cannot serve HTTP at 127.0.0.1:{0}: "
                "HttpAddUrl(http://127.0.0.1:{0}/): ".format(self.port))
        errors = run.stderr.decode()
        self.assertTrue(errors.startswith(line), errors)
        self.assertTrue(errors.endswith(" (the port is in use)\r\n"), errors)

    def test_the_service_is_installed_started_scraped_stopped_and_removed(self) -> None:
        program = self.program()
        textfile = self.folder / "textfile"
        textfile.mkdir()
        self.install(program, ["--web.listen-address=127.0.0.1:%d" % self.port,
                               "--textfile.directory", windows_path(textfile),
                               "--textfile.interval=2"])
        self.assertEqual(self.state(), "STOPPED")
        self.wine("sc", "start", SERVICE)
        prom = textfile / "gputrace.prom"
        wait_for("the textfile", prom.exists)
        self.assertIn("gputrace_up 1\n", prom.read_text())
        self.assertIn("gputrace_up 1\n", wait_for("the exposition", self.metrics))
        self.assertEqual(self.state(), "RUNNING")
        wait_for("the entry that says where it serves", lambda: self.event(
            "trace", "http://127.0.0.1:%d/metrics" % self.port))
        self.assertTrue(self.event("trace", windows_path(textfile)))

        self.wine("sc", "stop", SERVICE)
        wait_for("the service's stop", lambda: self.state() == "STOPPED")
        self.assertFalse(prom.exists())
        self.assertEqual(list(textfile.iterdir()), [])

        removed = self.wine(str(program), "uninstall")
        self.assertIn(b"Removed the service gputrace-exporter", removed.stdout)
        self.assertIsNone(self.state())
        self.assertNotEqual(self.wine("sc", "query", SERVICE, check=False).returncode, 0)

    def test_a_service_without_its_library_runs_and_says_it_is_not_up(self) -> None:
        program = self.program(with_library=False)
        self.install(program, ["--web.listen-address=127.0.0.1:%d" % self.port])
        self.wine("sc", "start", SERVICE)
        text = wait_for("the exposition", self.metrics)
        self.assertIn("gputrace_up 0\n", text)
        self.assertEqual(self.state(), "RUNNING")
        self.wine(str(program), "uninstall")
        self.assertIsNone(self.state())

    def test_a_start_that_cannot_serve_ends_with_its_exit_code_and_an_entry(self) -> None:
        """A port that another program has, and a folder removed after the
        install: the service never says RUNNING, and says why."""
        program = self.program()
        textfile = self.folder / "textfile"
        address = "127.0.0.1:%d" % self.port
        cases = [
            ("a port in use", ["--web.listen-address=" + address], "10",
             "http://%s/" % address),
            ("a folder gone", ["--textfile.directory=" + windows_path(textfile)], "13",
             windows_path(textfile)),
        ]
        for name, flags, code, text in cases:
            with self.subTest(name), socket.socket() as other:
                other.bind(("127.0.0.1", self.port))
                other.listen()
                textfile.mkdir()
                self.install(program, flags)
                textfile.rmdir()
                # sc says 1 when the start has failed before it looks again:
                # what the start came to is read from the service below.
                self.wine("sc", "start", SERVICE, check=False)
                states = []
                wait_for("the failed start's stop", lambda: states.append(self.query()) or
                         states[-1].get("STATE") == "1")
                self.assertNotIn("4", [state.get("STATE") for state in states], states)
                self.assertEqual((states[-1]["WIN32_EXIT_CODE"], states[-1]["SERVICE_EXIT_CODE"]),
                                 ("1066", code), states[-1])
                wait_for("the entry that says why", lambda: self.event("err", text))
                self.assertEqual(self.wine(str(program), "uninstall", check=False).returncode, 0)

    def identity(self) -> List[str]:
        """The exposition's adapters and their identity, as both runs must give them."""
        text = wait_for("the exposition", self.metrics)
        return [line for line in text.splitlines()
                if line.startswith(("gputrace_adapters ", "gputrace_adapter_info{",
                                    "gputrace_adapter_active{", "gputrace_up "))]

    def test_the_service_gives_the_console_programs_labels(self) -> None:
        flag = "--web.listen-address=127.0.0.1:%d" % self.port
        simulated = sorted((LIBRARIES / "default").glob("*.dll"))[0]
        for name, library in [("simulated", simulated),
                              ("Windows' own data", WINDOWS_LIBRARY)]:
            with self.subTest(name):
                program = self.program(library=library)
                console = self.console_program(program)
                from_console = self.identity()
                self.assertEqual(self.stop_console_program(console), 0)
                self.install(program, [flag])
                self.wine("sc", "start", SERVICE)
                from_service = self.identity()
                self.assertEqual(self.wine(str(program), "uninstall", check=False).returncode, 0)
                self.assertIn("gputrace_up 1", from_console)
                self.assertIn('driver="', "\n".join(from_console))
                if library == WINDOWS_LIBRARY:
                    # What Wine's service desktop cannot see: no display
                    # device, so no display name and no active adapter.
                    from_console = [re.sub(r'display="[^"]*"', 'display=""', line)
                                    for line in from_console
                                    if not line.startswith("gputrace_adapter_active{")]
                    from_service = [line for line in from_service
                                    if not line.startswith("gputrace_adapter_active{")]
                    self.assertIn("Control\\\\Video\\\\{", "\n".join(from_console))
                self.assertEqual(from_service, from_console)
                shutil.rmtree(program.parent)

    def test_install_refuses_flags_the_service_could_not_run_with(self) -> None:
        program = self.program()
        folder = self.folder / "textfile_inputs"
        folder.mkdir()
        # What cmd.exe hands over for --textfile.directory="...\textfile_inputs\":
        # the backslash keeps the closing quote in the value.
        cases = [
            ("a folder that is not there",
             "--textfile.directory=" + windows_path(self.folder / "nowhere"),
             "install: --textfile.directory: cannot write in "),
            ("a stray quote after a trailing backslash",
             "--textfile.directory=" + windows_path(folder) + '"',
             "install: --textfile.directory: '%s\"' holds a quote" % windows_path(folder)),
            ("a relative folder", "--textfile.directory=textfile_inputs",
             "install: --textfile.directory: 'textfile_inputs' is not a full path"),
            ("an address without a port", "--web.listen-address=127.0.0.1",
             "install: --web.listen-address: '127.0.0.1' is not [HOST]:PORT"),
            ("--once", "--once", "install: --once: it writes the textfile once"),
        ]
        for name, flag, error in cases:
            with self.subTest(name):
                run = self.wine(str(program), "install", flag, check=False)
                errors = run.stderr.decode(errors="replace")
                self.assertEqual(run.returncode, 2, errors)
                self.assertTrue(errors.startswith("gputrace-exporter: " + error), errors)
                self.assertEqual(self.query(), {})

    def test_install_and_uninstall_say_with_their_exit_status_what_they_did(self) -> None:
        program = self.program()
        source = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + SERVICE
        steps = [
            (["install", "--web.listen-address=127.0.0.1:%d" % self.port], 0),
            (["install"], 3),
            (["uninstall"], 0),
            (["uninstall"], 3),
            (["uninstall", "--once"], 2),
        ]
        for arguments, status in steps:
            run = self.wine(str(program), *arguments, check=False)
            self.assertEqual(run.returncode, status, (arguments, run.stderr))
            if arguments == ["install", "--web.listen-address=127.0.0.1:%d" % self.port]:
                self.addCleanup(self.wine, str(program), "uninstall", check=False)
                key = self.wine("reg", "query", source, "/v", "EventMessageFile").stdout.decode()
                self.assertIn(windows_path(program), key)
        self.assertNotEqual(self.wine("reg", "query", source, check=False).returncode, 0)

    def test_the_event_log_texts_are_in_the_program(self) -> None:
        """Event Viewer takes each entry's text from the program's message
        table: each message is there, in UTF-16 as the table keeps it."""
        image = EXPORTER.read_bytes()
        for text in ["gputrace-exporter started: it serves its metrics at %1",
                     "another program has the port of %1",
                     "netsh http add urlacl url=%2 user=%3",
                     "the textfile folder %1 does not exist",
                     "The display library crashed",
                     "The display library answers gputrace-exporter again"]:
            self.assertTrue(text.encode("utf-16-le") in image, "not in the program: " + text)


if __name__ == "__main__":
    failure_report.main()
