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

The runs share a Wine prefix of their own, made for the suite and removed
after it, so that no service registered here outlives the suite anywhere
else; its Wine server stays up meanwhile.

Settings:
  GPUTRACE_E2E_EXPORTER   gputrace-exporter.exe
  GPUTRACE_E2E_LIBRARIES  the folder holding the simulated library builds
  GPUTRACE_E2E_RUNNER     the Wine loader (wine64 or wine)
"""

import http.client
import os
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
from exporter_test import engine_series, prometheus

EXPORTER = Path(os.environ.get("GPUTRACE_E2E_EXPORTER", "gputrace-exporter.exe"))
LIBRARIES = Path(os.environ.get("GPUTRACE_E2E_LIBRARIES", "simulated"))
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
        # Only a module found on disk may answer to the library's names, in
        # the service's process too: it takes the environment the prefix was
        # started with.
        cls.env = dict(os.environ, WINEPREFIX=str(cls.prefix), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="atiadlxx,atiadlxy=n")
        subprocess.run([RUNNER, "wineboot", "--init"], env=cls.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=600)
        # The prefix is made in two starts of Wine: the services started
        # while it is being made are not to be relied on. Once it is made
        # and Wine has ended, a Wine server that stays keeps the system's
        # services (the HTTP driver among them) up beside the exporter's.
        subprocess.run([WINESERVER, "-w"], env=cls.env, check=True, timeout=600)
        subprocess.run([WINESERVER, "-p"], env=cls.env, check=True, timeout=60)
        # The system's processes, started here, keep what they were given as
        # their output: nothing that a test reads to its end.
        subprocess.run([RUNNER, "wineboot"], env=cls.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=600)

    @classmethod
    def tearDownClass(cls) -> None:
        subprocess.run([WINESERVER, "-k"], env=cls.env, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=cls.env, timeout=60)
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def setUp(self) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="gputrace-service-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.port = free_port()

    def program(self, with_library: bool = True) -> Path:
        """The program in a folder whose name has a space, as a user unzips it."""
        program = self.folder / "gputrace exporter"
        program.mkdir()
        shutil.copy(EXPORTER, program)
        if with_library:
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

    def state(self) -> Optional[str]:
        """The service's state as `sc query` says it; None when there is none."""
        query = self.wine("sc", "query", SERVICE, check=False)
        for line in query.stdout.decode(errors="replace").splitlines():
            if "STATE" in line:
                return line.split()[-1]
        return None

    def ask(self, method: str, path: str, headers: Optional[Dict[str, str]] = None):
        """(status, headers, body) of a request that must be answered."""
        answer = request(self.port, method, path, headers)
        if isinstance(answer, Exception):
            raise AssertionError(f"no answer to {method} {path}: {answer!r}")
        return answer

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
        # Each on a new connection, a HEAD right after a POST, many times over.
        for _ in range(20):
            self.assertEqual(self.ask("POST", "/metrics")[0], 405)
            self.assertEqual(self.ask("HEAD", "/metrics")[0], 200)
        # On one connection, sent at once: each request arrives before the
        # server has asked for the next, and a POST's body is never read.
        host = "Host: 127.0.0.1:%d\r\n" % self.port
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
            self.assertEqual(sorted(series["metric"]["adapter"] for series in celsius), ["0", "1"])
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


if __name__ == "__main__":
    failure_report.main()
