"""The live view's server under hostile local clients: a run with --serve
is attacked (many-range requests, event streams that hold on, idle
connections, large bodies, endless headers, a slow sender, foreign Host and
Origin names) while it runs and after, and must give exactly what an
unattacked run gives, stay under a memory bound, keep answering, and end
within a second of one signal. Loopback only, bounded in count and time."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from common import ELF, SIM, need_firmware

# Peak resident memory (VmHWM) the attacked process may reach. An
# unattacked run with --serve peaks near 13 MB; before the server had its
# limits, twelve many-range requests alone took it to 3 GB (or bad_alloc).
PEAK_BOUND_KB = 128 * 1024
RUN = ["--mode", "timed", "--frames", "8", "--vcd-pins", "PA3,PA4", "-q"]


def outputs(folder):
    return ["--json", os.path.join(folder, "s.json"), "--out-raw", os.path.join(folder, "f.raw"),
            "--vcd", os.path.join(folder, "w.vcd")]


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def status_of(sock):
    """The status code of the reply on sock (0 if the server closed first)."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return int(m.group(1)) if m else 0


def get(port, path, headers=None, timeout=10):
    """(status, headers, body) of one GET."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        c.close()


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


class Attack:
    """Clients that keep running beside the checks, closed at the end."""
    def __init__(self, port):
        self.port, self.socks, self.threads, self.stop = port, [], [], threading.Event()
        self.event_lines = 0

    def hold(self, sock):
        self.socks.append(sock)
        return sock

    def event_streams(self, n):
        def follow(sock):
            try:
                while not self.stop.is_set() and sock.recv(65536):
                    self.event_lines += 1
            except OSError:
                pass
        for _ in range(n):
            s = self.hold(connect(self.port))
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.port)
            t = threading.Thread(target=follow, args=(s,), daemon=True)
            t.start()
            self.threads.append(t)

    def idle(self, n):
        for _ in range(n):
            try:
                self.hold(connect(self.port))
            except OSError:
                pass

    def slow_sender(self, gap):
        s = self.hold(connect(self.port))

        def drip():
            for b in b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 1000:
                if self.stop.wait(gap):
                    return
                try:
                    s.send(bytes([b]))
                except OSError:
                    return
        t = threading.Thread(target=drip, daemon=True)
        t.start()
        self.threads.append(t)
        return s

    def close(self):
        self.stop.set()
        for s in self.socks:
            s.close()
        for t in self.threads:
            t.join(5)


class ViewLoadTest(unittest.TestCase):
    def setUp(self):
        need_firmware()
        if not os.access(SIM, os.X_OK):
            raise unittest.SkipTest(f"{SIM} is not built")
        self.dir = tempfile.mkdtemp(prefix="tessmere-view-load-")
        self.addCleanup(shutil.rmtree, self.dir)

    def folder(self, name):
        path = os.path.join(self.dir, name)
        os.mkdir(path)
        return path

    def start(self, *args):
        """tessmere-sim with --serve 0; returns (process, port)."""
        p = subprocess.Popen([SIM, "run", ELF, "--serve", "0", *args], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        line = p.stderr.readline().decode()
        m = re.match(r"view: http://127\.0\.0\.1:(\d+)/", line)
        self.assertTrue(m, line)
        return p, int(m.group(1))

    def results(self, folder):
        summary = open(os.path.join(folder, "s.json")).read().replace(folder, "DIR")
        return (json.loads(summary), open(os.path.join(folder, "f.raw"), "rb").read(),
                open(os.path.join(folder, "w.vcd"), "rb").read())

    def assert_answers(self, port, within):
        """A plain request is answered in time while the attack goes on."""
        started = time.monotonic()
        status, _, body = get(port, "/frame.raw", timeout=within)
        self.assertEqual((status, len(body)), (200, 6016))
        self.assertLess(time.monotonic() - started, within)

    def range_requests(self, port, n=12, ranges=2600):
        header = "bytes=" + ",".join(["0-"] * ranges)  # each the whole reply: 8 KB of ranges
        self.assertGreater(len(header), 7500)
        replies = [None] * n

        def one(i):
            replies[i] = get(port, "/state.json", {"Range": header}, timeout=20)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for status, headers, body in replies:
            self.assertEqual(status, 200)  # the ranges ignored: the whole state, once
            self.assertNotIn("multipart", headers.get("Content-Type", ""))
            json.loads(body)

    def refusals(self, port):
        """Bodies, endless headers and foreign names, each refused with its status."""
        host = b"Host: 127.0.0.1:%d\r\n" % port
        s = connect(port)
        s.sendall(b"POST /state.json HTTP/1.1\r\n" + host + b"Content-Length: 268435456\r\n\r\n" + b"x" * 65536)
        self.assertEqual(status_of(s), 413)
        s.close()
        s = connect(port)
        s.sendall(b"POST /control/pause HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n")
        self.assertEqual(status_of(s), 413)
        s.close()
        # Header lines without end: the server stops reading at its cap, so
        # what it takes in is bounded however long the sender goes on.
        s = connect(port)
        s.sendall(b"GET /state.json HTTP/1.1\r\n" + host)
        sent = 0
        try:
            while sent < 64 << 20:
                s.sendall(b"X-Filler: 0123456789abcdef\r\n" * 1024)
                sent += 28 * 1024
        except OSError:
            pass
        self.assertLess(sent, 64 << 20, "the server read 64 MB of headers")
        s.close()
        for headers, status in [({"Host": "rebound.example:%d" % port}, 421), ({"Host": "127.0.0.1:1"}, 421),
                                ({"Origin": "http://rebound.example"}, 403)]:
            got, reply_headers, _ = get(port, "/summary.json", headers)
            self.assertEqual(got, status, headers)
            self.assertFalse(any(k.upper() == "EXCEPTION_WHAT" for k in reply_headers), reply_headers)

    def test_attacks_change_nothing_and_one_signal_ends_it(self):
        reference = self.folder("reference")
        r = subprocess.run([SIM, "run", ELF, *RUN, *outputs(reference)], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

        attacked = self.folder("attacked")
        started = time.monotonic()
        # Paced so that the attacks land while it runs (about 2 s), then the page stays up.
        p, port = self.start(*RUN, *outputs(attacked), "--realtime=0.5")
        attack = Attack(port)
        self.addCleanup(attack.close)
        self.range_requests(port)
        attack.event_streams(20)
        self.assert_answers(port, within=3)
        attack.idle(500)
        self.assert_answers(port, within=3)
        slow = attack.slow_sender(0.5)
        self.refusals(port)
        # The run goes on to its end under all this, and its state says so.
        deadline = time.monotonic() + 20
        while json.loads(get(port, "/state.json")[2])["state"] != "ended":
            self.assertLess(time.monotonic(), deadline, "the run did not end")
            time.sleep(0.1)
        self.range_requests(port)  # after the run as well
        self.assert_answers(port, within=3)
        self.assertGreater(attack.event_lines, 0, "no event stream was served")
        # A head that takes longer than the server allows is cut off.
        slow.settimeout(10)
        try:
            self.assertEqual(slow.recv(1), b"")
        except ConnectionResetError:
            pass

        peak = peak_kb(p.pid)
        attack.idle(200)
        attack.slow_sender(0.2)
        signalled = time.monotonic()
        p.send_signal(signal.SIGINT)
        p.wait(timeout=10)
        ended = time.monotonic() - signalled
        attack.close()
        print(f"\nview under attack: peak {peak / 1024:.1f} MB (bound {PEAK_BOUND_KB // 1024} MB), "
              f"ended {ended * 1000:.0f} ms after SIGINT, {time.monotonic() - started:.1f} s in all")
        self.assertEqual(p.returncode, 0, p.stderr.read())
        self.assertLess(ended, 1.0, "one SIGINT did not end the process within a second")
        self.assertLess(peak, PEAK_BOUND_KB)
        self.assertEqual(self.results(attacked), self.results(reference))
        self.assertEqual([f for f in os.listdir(attacked) if f.startswith(".tsm-")], [])

    def test_a_signal_during_the_run_ends_it_at_once(self):
        for sig, paused in ((signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGINT, True)):
            with self.subTest(signal=sig.name, paused=paused):
                p, port = self.start("--mode", "timed", "--frames", "50", "--realtime=0.5", "-q")
                attack = Attack(port)
                attack.event_streams(3)
                attack.slow_sender(0.2)
                if paused:  # held by the page's pause button
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    c.request("POST", "/control/pause")
                    self.assertEqual(c.getresponse().status, 200)
                    c.close()
                time.sleep(0.3)
                if paused:
                    self.assertEqual(json.loads(get(port, "/state.json")[2])["state"], "paused")
                signalled = time.monotonic()
                p.send_signal(sig)
                p.wait(timeout=10)
                ended = time.monotonic() - signalled
                attack.close()
                self.assertEqual(p.returncode, 128 + sig)
                self.assertLess(ended, 1.0, f"one {sig.name} did not end the process within a second")


if __name__ == "__main__":
    unittest.main()
