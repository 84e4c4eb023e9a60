"""gputrace-exporter's HTTP on Linux, end to end, over loopback: each exact
request and its status, gzip, keep-alive and pipelining, the listening
addresses, and load bounded in count and time (idle connections beside a
scrape, the connection limit, a request that never ends, many keep-alive
scrapes with flat memory and descriptors).

Takes the settings of exporter_test.py (GPUTRACE_E2E_EXE naming the
exporter, GPUTRACE_E2E_LIBRARIES the simulated library's builds).
"""

import concurrent.futures
import contextlib
import gzip
import os
import re
import resource
import select
import socket
import ssl
import subprocess
import time
import unittest
from dataclasses import replace
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple

from e2e_test import ON_WINDOWS, prepare, run_folder
from exporter_test import (
    METRICS_TYPE,
    engine_series,
    errors_of,
    exporter,
    open_descriptors,
    pinned,
    resident_kib,
    run_exporter,
    settled_descriptors,
    started,
    tool,
    wait_until,
)

Answer = Tuple[str, Dict[str, str], bytes]


def free_dual_port() -> int:
    """A port free on both 127.0.0.1 and ::1."""
    while True:
        with socket.socket(socket.AF_INET6) as probe:
            probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            probe.bind(("::", 0))
            return probe.getsockname()[1]


def connect(host: str, port: int, timeout: float = 15) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    client = socket.socket(family, socket.SOCK_STREAM)
    try:
        client.settimeout(timeout)
        client.connect((host, port))
    except OSError:
        client.close()
        raise
    return client


def answers_at(host: str, port: int) -> bool:
    with contextlib.suppress(OSError), connect(host, port, 1):
        return True
    return False


def read_answer(stream, head: bool = False) -> Optional[Answer]:
    """One answer from a buffered stream: its status line, heads (names in
    lower case) and body (by Content-Length); None when the stream ends
    first."""
    status = stream.readline()
    if not status:
        return None
    heads = {}
    for line in iter(stream.readline, b"\r\n"):
        if not line:
            raise AssertionError(f"the answer ended in its heads: {status!r} {heads}")
        name, _, value = line.decode("latin-1").partition(":")
        heads[name.strip().lower()] = value.strip()
    length = 0 if head else int(heads.get("content-length", "0"))
    return status.decode("latin-1").rstrip("\r\n"), heads, stream.read(length)


def exchange(port: int, request: bytes, host: str = "127.0.0.1") -> Tuple[Optional[Answer], bytes]:
    """Sends `request` whole on a new connection and reads one answer, then
    whatever comes until the server closes the connection."""
    with connect(host, port) as client, client.makefile("rb") as stream:
        with contextlib.suppress(ConnectionResetError, BrokenPipeError):
            client.sendall(request)
        with contextlib.suppress(ConnectionResetError):
            answer = read_answer(stream, request.startswith(b"HEAD "))
            rest = stream.read() if answer is not None else b""
            return answer, rest
    return None, b""


def get(port: int, path: str = "/metrics", heads: str = "", host: str = "127.0.0.1") -> Answer:
    request = f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{heads}\r\n".encode()
    answer, _ = exchange(port, request, host)
    assert answer is not None, f"no answer to {request!r}"
    return answer


@contextlib.contextmanager
def serving_at(address: str, probe_host: str, port: int, environment=None) -> Iterator[subprocess.Popen]:
    """The exporter serving the pinned readings at --web.listen-address=
    `address`, once it answers at `probe_host`, with `environment` added to
    its own."""
    with run_folder() as work:
        setup = pinned([f"--web.listen-address={address}"])
        setup.environment.update(environment or {})
        prepare(work, setup)
        with exporter(setup, work) as process:
            wait_until(lambda: answers_at(probe_host, port) or process.poll() is not None,
                       "the exporter answering")
            if process.poll() is not None:
                raise AssertionError(f"the exporter ended with {process.returncode}: {errors_of(work)}")
            yield process
            assert process.poll() is None, f"the exporter ended with {process.returncode}"
        assert errors_of(work) == "", errors_of(work)


@contextlib.contextmanager
def serving_loopback(environment=None) -> Iterator[Tuple[subprocess.Popen, int]]:
    port = free_dual_port()
    with serving_at(f"127.0.0.1:{port}", "127.0.0.1", port, environment) as process:
        yield process, port


def request_line(method: str, target: str, version: str = "HTTP/1.1", heads: str = "Host: x\r\n") -> bytes:
    return f"{method} {target} {version}\r\n{heads}Connection: close\r\n\r\n".encode("latin-1")


LONG = "a" * 9000
HUGE = "a" * 40000
# A request as sent, the status line of its answer, and what else the
# answer holds: "metrics" (the exposition), "page" (the page at /), or a
# head that must be there.
EXACT_CASES = [
    (request_line("GET", "/metrics"), "HTTP/1.1 200 OK", "metrics"),
    (request_line("GET", "http://127.0.0.1/metrics"), "HTTP/1.1 200 OK", "metrics"),
    (request_line("GET", "http://127.0.0.1:9877"), "HTTP/1.1 200 OK", "page"),
    (request_line("GET", "/%6detrics"), "HTTP/1.1 200 OK", "metrics"),
    (request_line("GET", "/metrics", "HTTP/1.0", ""), "HTTP/1.1 200 OK", "metrics"),
    (request_line("GET", "/metrics", "HTTP/1.1", ""), "HTTP/1.1 400 Bad Request", None),
    (request_line("GET", "/metrics%00.html"), "HTTP/1.1 400 Bad Request", None),
    (request_line("GET", "/metrics\0.html"), "HTTP/1.1 400 Bad Request", None),
    (request_line("GET", "/metrics%zz"), "HTTP/1.1 400 Bad Request", None),
    (request_line("GET", "/metrics%2"), "HTTP/1.1 400 Bad Request", None),
    (request_line("GET", "metrics"), "HTTP/1.1 400 Bad Request", None),
    (request_line("GET", "/metrics", "HTTP/2.0"), "HTTP/1.1 505 HTTP Version Not Supported", None),
    (request_line("GET", "/metrics", "HTTP/3.7"), "HTTP/1.1 505 HTTP Version Not Supported", None),
    (request_line("GET", "/metrics?" + "a" * 8000), "HTTP/1.1 200 OK", "metrics"),
    (request_line("GET", "/metrics?" + LONG), "HTTP/1.1 414 URI Too Long", None),
    (request_line("GET", "/metrics?" + HUGE), "HTTP/1.1 414 URI Too Long", None),
    (request_line("GET", "/metrics", heads=f"Host: x\r\nX-Long: {LONG}\r\n"),
     "HTTP/1.1 431 Request Header Fields Too Large", None),
    (request_line("GET", "/metrics", heads=f"Host: x\r\nX-Long: {HUGE}\r\n"),
     "HTTP/1.1 431 Request Header Fields Too Large", None),
    (request_line("GET", "/metric"), "HTTP/1.1 404 Not Found", None),
    (request_line("GET", "/metrics/more"), "HTTP/1.1 404 Not Found", None),
    (request_line("POST", "/metrics"), "HTTP/1.1 405 Method Not Allowed", "allow"),
    (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
     "HTTP/1.1 405 Method Not Allowed", "allow"),
    # A body that would take for ever is not waited for.
    (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + b"x" * 1000,
     "HTTP/1.1 405 Method Not Allowed", "allow"),
    (request_line("DELETE", "/"), "HTTP/1.1 405 Method Not Allowed", "allow"),
    (request_line("BREW", "/metrics"), "HTTP/1.1 405 Method Not Allowed", "allow"),
]


@unittest.skipIf(ON_WINDOWS, "the Windows program's HTTP is tried by exporter_windows_service_test.py")
class ExactHttp(unittest.TestCase):
    maxDiff = None

    def test_each_request_gets_its_status_line_always_http_1_1(self):
        with serving_loopback() as (process, port):
            _, _, metrics = get(port)
            for request, status, holds in EXACT_CASES:
                with self.subTest(request=request[:60]):
                    answer, _ = exchange(port, request)
                    self.assertIsNotNone(answer, "no answer")
                    got, heads, body = answer
                    self.assertEqual(got, status)
                    if holds == "metrics":
                        self.assertEqual((heads["content-type"], body), (METRICS_TYPE, metrics))
                    elif holds == "page":
                        self.assertRegex(body.decode(), r'<a href="/metrics">')
                    elif holds == "allow":
                        self.assertEqual(heads["allow"], "GET, HEAD")
                    # The server is never stuck after a refused request.
                    self.assertEqual(get(port)[0], "HTTP/1.1 200 OK")

    def test_the_gzipped_body_is_the_plain_body(self):
        with serving_loopback() as (process, port):
            for accepted in ("gzip", "deflate, gzip;q=0.8", "*"):
                with self.subTest(accepted), connect("127.0.0.1", port) as client, \
                        client.makefile("rb") as stream:
                    # Both on one connection at once: the same round answers them.
                    client.sendall(f"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: {accepted}\r\n\r\n"
                                   "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    status, heads, packed = read_answer(stream)
                    plain_status, plain_heads, plain = read_answer(stream)
                    self.assertEqual((status, plain_status), ("HTTP/1.1 200 OK",) * 2)
                    self.assertEqual(heads["content-encoding"], "gzip")
                    self.assertNotIn("content-encoding", plain_heads)
                    self.assertEqual(heads["content-type"], METRICS_TYPE)
                    self.assertEqual(gzip.decompress(packed), plain)
                    self.assertLess(len(packed), len(plain))
            _, heads, _ = get(port, heads="Accept-Encoding: gzip;q=0\r\n")
            self.assertNotIn("content-encoding", heads)

    def test_a_connection_is_kept_alive_and_pipelined_requests_are_answered_in_order(self):
        with serving_loopback() as (process, port):
            with connect("127.0.0.1", port) as client, client.makefile("rb") as stream:
                for _ in range(3):
                    client.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                    status, heads, _ = read_answer(stream)
                    self.assertEqual(status, "HTTP/1.1 200 OK")
                    self.assertNotEqual(heads.get("connection", "").lower(), "close")
                client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                               b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                               b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                               b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                page = read_answer(stream)
                head = read_answer(stream, head=True)
                missing = read_answer(stream)
                last = read_answer(stream)
                self.assertEqual([page[0], head[0], missing[0], last[0]],
                                 ["HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                  "HTTP/1.1 200 OK"])
                self.assertIn(b"<html>", page[2])
                self.assertEqual((head[1]["content-type"], int(head[1]["content-length"])),
                                 (METRICS_TYPE, len(last[2])))
                self.assertEqual(stream.read(), b"")  # closed after the last, as asked


@unittest.skipIf(ON_WINDOWS, "the Windows program's HTTP is tried by exporter_windows_service_test.py")
class Addresses(unittest.TestCase):
    def test_each_form_of_address_is_served_where_it_says(self):
        port = free_dual_port()
        localhost = sorted({info[4][0] for info in socket.getaddrinfo("localhost", port, type=socket.SOCK_STREAM)})
        cases = [
            # the address given, where it answers, where it does not
            (f"[::1]:{port}", ["::1"], ["127.0.0.1"]),
            (f"localhost:{port}", localhost, [h for h in ("127.0.0.1", "::1") if h not in localhost]),
            (f":{port}", ["127.0.0.1", "::1"], []),
            (f"[::]:{port}", ["127.0.0.1", "::1"], []),
            (f"127.0.0.1:{port}", ["127.0.0.1"], ["::1"]),
        ]
        for address, served, not_served in cases:
            with self.subTest(address), serving_at(address, served[0], port):
                for host in served:
                    status, heads, body = get(port, host=host)
                    self.assertEqual((status, heads["content-type"]), ("HTTP/1.1 200 OK", METRICS_TYPE))
                    self.assertIn(b"\ngputrace_up 1\n", body)
                for host in not_served:
                    self.assertFalse(answers_at(host, port), host)

    def test_a_host_that_does_not_resolve_is_said_in_one_line_with_status_1(self):
        with run_folder() as work:
            setup = pinned(["--web.listen-address=no-such-host.invalid:19651"])
            prepare(work, setup)
            status, output, errors = run_exporter(setup, work)
            self.assertEqual((status, output), (1, ""), errors)
            self.assertRegex(errors, r"\Agputrace-exporter: cannot serve HTTP at no-such-host\.invalid:19651: "
                                     r"[^\n]+\n\Z")


def dribble(clients: List[socket.socket], stop_at: float) -> None:
    """Sends each client's next byte of a request, a byte a second each."""
    request = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"x" * 1000
    sent = 0
    while time.monotonic() < stop_at:
        for client in clients:
            with contextlib.suppress(OSError):
                client.send(request[sent:sent + 1])
        sent += 1
        time.sleep(1)


@contextlib.contextmanager
def descriptors_for(count: int) -> Iterator[None]:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < count:
        raise unittest.SkipTest(f"this test needs {count} descriptors; the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def percentile(values: List[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


@unittest.skipIf(ON_WINDOWS, "the Windows program's HTTP is tried by exporter_windows_service_test.py")
class Load(unittest.TestCase):
    def test_1000_idle_or_dribbling_connections_hold_no_scrape_up(self):
        with descriptors_for(4096), serving_loopback() as (process, port):
            self.assertEqual(get(port)[0], "HTTP/1.1 200 OK")
            descriptors, resident = settled_descriptors(process.pid), resident_kib(process.pid)
            idle = [connect("127.0.0.1", port) for _ in range(500)]
            slow = [connect("127.0.0.1", port) for _ in range(500)]
            try:
                # All taken by the server before the scrapes (each is closed
                # 10 s after it opened, which the scrapes do not wait for).
                wait_until(lambda: open_descriptors(process.pid) >= descriptors + 1000,
                           "the 1000 connections taken", 10)
                with concurrent.futures.ThreadPoolExecutor(1) as background:
                    dribbling = background.submit(dribble, slow, time.monotonic() + 8)
                    took = []
                    for _ in range(100):
                        started = time.monotonic()
                        self.assertEqual(get(port)[0], "HTTP/1.1 200 OK")
                        took.append(time.monotonic() - started)
                    dribbling.result()
                # Bounded for a loaded machine; the measuring script gives the
                # figures (civetweb took 8 to 12 s here under 800 idle clients).
                self.assertLess(max(took), 2.0, f"p99 {percentile(took, 0.99) * 1000:.1f} ms")
                self.assertLess(resident_kib(process.pid), resident + 40 * 1024)
            finally:
                for client in idle + slow:
                    client.close()
            wait_until(lambda: open_descriptors(process.pid) == descriptors,
                       f"{descriptors} descriptors open again, as before the clients")

    def test_past_the_connection_limit_new_connections_are_closed_at_once(self):
        with descriptors_for(4096), serving_loopback() as (process, port):
            descriptors = settled_descriptors(process.pid)
            held = []
            try:
                for _ in range(1024):
                    held.append(connect("127.0.0.1", port))
                wait_until(lambda: open_descriptors(process.pid) == descriptors + 1024,
                           "the 1024 connections taken")
                for _ in range(3):
                    with connect("127.0.0.1", port, timeout=5) as extra:
                        with contextlib.suppress(ConnectionResetError):
                            self.assertEqual(extra.recv(1), b"")
                held.pop().close()
                wait_until(lambda: answers_scrape(port), "a scrape answered once one connection is gone")
            finally:
                for client in held:
                    client.close()

    def test_an_incomplete_request_is_closed_after_10_s_however_slowly_it_comes(self):
        with serving_loopback() as (process, port):
            for dribbling in (False, True):
                with self.subTest(dribbling=dribbling), connect("127.0.0.1", port, timeout=60) as client:
                    started = time.monotonic()
                    client.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
                    closed = False
                    while not closed and time.monotonic() - started < 40:
                        if dribbling:
                            with contextlib.suppress(OSError):
                                client.send(b"X")
                        readable, _, _ = select.select([client], [], [], 0.5)
                        if readable:
                            with contextlib.suppress(ConnectionResetError):
                                self.assertEqual(client.recv(4096), b"")
                            closed = True
                    took = time.monotonic() - started
                    self.assertTrue(closed, f"still open after {took:.1f} s")
                    self.assertGreater(took, 5)

    def test_10000_keep_alive_scrapes_leave_memory_and_descriptors_flat(self):
        # A sanitized build holds freed memory back in AddressSanitizer's
        # quarantine, which grows with every scrape: without it, its memory
        # is reused as the plain build's is, and the bound holds for both.
        quarantine_off = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"]))
        with serving_loopback({"ASAN_OPTIONS": quarantine_off}) as (process, port):
            def scrape(count: int) -> None:
                with connect("127.0.0.1", port) as client, client.makefile("rb") as stream:
                    for _ in range(count):
                        client.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n")
                        answer = read_answer(stream)
                        assert answer is not None and answer[0] == "HTTP/1.1 200 OK", answer

            with concurrent.futures.ThreadPoolExecutor(10) as scrapers:
                list(scrapers.map(scrape, [100] * 10))
                descriptors, resident = settled_descriptors(process.pid), resident_kib(process.pid)
                list(scrapers.map(scrape, [1000] * 10))
            wait_until(lambda: open_descriptors(process.pid) == descriptors,
                       f"{descriptors} descriptors open again")
            self.assertLess(resident_kib(process.pid), resident + 2 * 1024)


@unittest.skipIf(ON_WINDOWS, "strace follows the Linux program")
class Idle(unittest.TestCase):
    def test_nothing_wakes_the_server_while_nobody_asks(self):
        port = free_dual_port()
        with run_folder() as work:
            setup = pinned([f"--web.listen-address=127.0.0.1:{port}"])
            prepare(work, setup)
            trace = work / "trace.txt"
            strace = [tool("strace", "strace"), "-f", "-qq", "-o", str(trace)]
            with exporter(setup, work, strace) as process:
                wait_until(lambda: answers_scrape(port) or process.poll() is not None, "a scrape answered")
                self.assertIsNone(process.poll(), errors_of(work))
                settled = settled_size(trace)
                # A window with nobody asking: every system call in it would
                # be a wake-up (the server's and the main thread's waits
                # began before it, and strace wrote them then).
                time.sleep(5)
                woken = trace.read_text()[settled:]
                self.assertEqual(woken, "", "system calls while idle")


def settled_size(path: Path) -> int:
    """The size of a file that a traced program writes once it stops
    growing: the same twice, half a second apart."""
    sizes = [path.stat().st_size]
    for _ in range(40):
        time.sleep(0.5)
        sizes.append(path.stat().st_size)
        if sizes[-1] == sizes[-2]:
            return sizes[-1]
    raise AssertionError(f"the trace never settled: {sizes}")


def openssl(*args: str) -> None:
    subprocess.run([tool("openssl", "openssl"), *args], check=True, capture_output=True, timeout=60)


def make_certificate(folder: Path, name: str, issuer: Optional[str], san: str = "") -> None:
    """folder/NAME.pem and NAME.key: an EC certificate signed by
    folder/ISSUER's key, or by its own when `issuer` is None."""
    key, pem = str(folder / f"{name}.key"), str(folder / f"{name}.pem")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key]
    if issuer is None:
        openssl("req", "-x509", *curve, "-out", pem, "-days", "2", "-subj", f"/CN={name}")
        return
    request = str(folder / f"{name}.csr")
    openssl("req", *curve, "-out", request, "-subj", f"/CN={name}")
    extensions = folder / f"{name}.ext"
    extensions.write_text(f"subjectAltName={san}\n" if san else "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", request, "-CA", str(folder / f"{issuer}.pem"), "-CAkey",
            str(folder / f"{issuer}.key"), "-CAcreateserial", "-out", pem, "-days", "2",
            "-extfile", str(extensions))


def bcrypt_hash(user: str, password: str) -> str:
    made = subprocess.run([tool("htpasswd", "apache2-utils"), "-nbBC", "5", user, password],
                          check=True, capture_output=True, text=True, timeout=60)
    return made.stdout.strip().split(":", 1)[1]


SERVER_NAMES = "IP:127.0.0.1,IP:::1,DNS:localhost"


@contextlib.contextmanager
def secured(client_auth: str = "NoClientCert") -> Iterator[Tuple[Path, int, subprocess.Popen]]:
    """The exporter over TLS with basic auth (alice, "secret") and a header,
    its certificates made now by a CA of the test's own; gives the folder
    with ca.pem, client.pem/key (by the CA) and stranger.pem/key (by
    itself)."""
    with run_folder() as work:
        make_certificate(work, "ca", None)
        make_certificate(work, "server", "ca", SERVER_NAMES)
        make_certificate(work, "client", "ca")
        make_certificate(work, "stranger", None)
        client_cas = "" if client_auth == "NoClientCert" else "  client_ca_file: ca.pem\n"
        (work / "web.yml").write_text(
            "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
            f"{client_cas}  client_auth_type: {client_auth}\n"
            f"basic_auth_users:\n  alice: '{bcrypt_hash('alice', 'secret')}'\n"
            "http_server_config:\n  headers:\n    X-Frame-Options: deny\n")
        port = free_dual_port()
        setup = pinned([f"--web.listen-address=127.0.0.1:{port}", f"--web.config.file={work / 'web.yml'}"])
        prepare(work, setup)
        with exporter(setup, work) as process:
            wait_until(lambda: answers_at("127.0.0.1", port) or process.poll() is not None,
                       "the exporter answering")
            if process.poll() is not None:
                raise AssertionError(f"the exporter ended with {process.returncode}: {errors_of(work)}")
            yield work, port, process
            assert process.poll() is None, f"the exporter ended with {process.returncode}: {errors_of(work)}"


def curl(work: Path, port: int, *args: str) -> Tuple[int, int, str]:
    """curl's exit status, the HTTP status (0 for none) and the answer's
    heads and body, for https://127.0.0.1:PORT/metrics trusting ca.pem."""
    done = subprocess.run([tool("curl", "curl"), "--silent", "--include", "--max-time", "20",
                           "--cacert", str(work / "ca.pem"), "--write-out", "\n%{http_code}", *args,
                           f"https://127.0.0.1:{port}/metrics"], capture_output=True, text=True, timeout=60)
    answer, _, code = done.stdout.rpartition("\n")
    return done.returncode, int(code or 0), answer


@unittest.skipIf(ON_WINDOWS, "TLS is served by the Linux program")
class Secured(unittest.TestCase):
    maxDiff = None

    def test_credentials_client_certificates_and_versions(self):
        cases = [
            # client_auth_type, curl's arguments, curl's exit, HTTP status
            ("NoClientCert", ["-u", "alice:secret"], 0, 200),
            ("NoClientCert", [], 0, 401),
            ("NoClientCert", ["-u", "alice:wrong"], 0, 401),
            ("NoClientCert", ["-u", "bob:secret"], 0, 401),
            ("NoClientCert", ["-u", "alice:secret", "--tlsv1.3"], 0, 200),
            ("NoClientCert", ["-u", "alice:secret", "--tlsv1.1", "--tls-max", "1.1",
                              "--ciphers", "DEFAULT@SECLEVEL=0"], 35, 0),
            ("RequireAndVerifyClientCert", ["-u", "alice:secret"], None, 0),
            ("RequireAndVerifyClientCert", ["-u", "alice:secret", "--cert", "stranger.pem",
                                            "--key", "stranger.key"], None, 0),
            ("RequireAndVerifyClientCert", ["-u", "alice:secret", "--cert", "client.pem",
                                            "--key", "client.key"], 0, 200),
            ("RequireAndVerifyClientCert", ["--cert", "client.pem", "--key", "client.key"], 0, 401),
        ]
        for client_auth in ("NoClientCert", "RequireAndVerifyClientCert"):
            with secured(client_auth) as (work, port, process):
                for auth, args, exit_status, status in [case for case in cases if case[0] == client_auth]:
                    args = [str(work / a) if a.endswith((".pem", ".key")) else a for a in args]
                    with self.subTest(client_auth=auth, args=args):
                        got_exit, got_status, answer = curl(work, port, *args)
                        self.assertEqual(got_status, status, answer[:400])
                        if exit_status is None:
                            self.assertNotEqual(got_exit, 0)
                        else:
                            self.assertEqual(got_exit, exit_status)
                        if status == 401:
                            self.assertRegex(answer[:400], r"(?mi)^WWW-Authenticate: Basic$")
                        if status:
                            self.assertRegex(answer[:400], r"(?mi)^X-Frame-Options: deny$")
                        if status == 200:
                            self.assertIn("\ngputrace_up 1\n", answer, answer[:400])

    def test_a_rotated_certificate_is_served_without_a_restart(self):
        with secured() as (work, port, process):
            first = ssl.get_server_certificate(("127.0.0.1", port))
            self.assertEqual(curl(work, port, "-u", "alice:secret")[:2], (0, 200))
            make_certificate(work, "rotated", "ca", SERVER_NAMES)
            # Renamed over the files in force, key first: a handshake between
            # the two renames may see a certificate that does not match its key,
            # which the configuration's reader refuses until the pair is whole.
            os.replace(work / "rotated.key", work / "server.key")
            os.replace(work / "rotated.pem", work / "server.pem")
            rotated = (work / "server.pem").read_text()
            wait_until(lambda: ssl.get_server_certificate(("127.0.0.1", port)) != first,
                       "the rotated certificate served")
            self.assertEqual(ssl.get_server_certificate(("127.0.0.1", port)).strip(), rotated.strip())
            self.assertEqual(curl(work, port, "-u", "alice:secret")[:2], (0, 200))
            self.assertEqual(process.poll(), None)

    def test_prometheus_scrapes_over_tls_with_basic_auth(self):
        with secured() as (work, port, process):
            config = work / "prometheus.yml"
            config.write_text(
                "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: gputrace\n    scheme: https\n"
                f"    tls_config:\n      ca_file: {work / 'ca.pem'}\n"
                "    basic_auth:\n      username: alice\n      password: secret\n"
                f"    static_configs:\n      - targets: ['127.0.0.1:{port}']\n")
            engine_port = free_dual_port()
            command = [tool("prometheus", "prometheus"), f"--config.file={config}",
                       f"--storage.tsdb.path={work / 'prometheus-data'}",
                       f"--web.listen-address=127.0.0.1:{engine_port}"]
            with started(command, work / "prometheus.log"):
                base = f"http://127.0.0.1:{engine_port}"
                (up,) = engine_series(base, 'up{job="gputrace"} == 1', 1)
                self.assertEqual(up["value"][1], "1")
                (adapters,) = engine_series(base, "gputrace_adapters", 1)
                self.assertEqual(adapters["value"][1], "2")


def answers_scrape(port: int) -> bool:
    with contextlib.suppress(OSError, AssertionError):
        return get(port)[0] == "HTTP/1.1 200 OK"
    return False


if __name__ == "__main__":
    unittest.main()
