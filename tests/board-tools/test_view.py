"""The live view (`tessmere-sim run --serve`) as a person and a script meet
it: the page in headless Chromium, its endpoints, the page following gdb's
stops, and the view of a real board's frames from tools/grab-frame."""
import json
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request
import zlib
from html.parser import HTMLParser

from common import ELF, SIM, SOURCE, TOOLS, need_firmware

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def chromium(url, *args, timeout=60):
    """Headless Chromium on url with a fresh profile and no network of its own.
    Virtual time runs on while the page is idle, so the DOM is read once the
    page has fetched and drawn its state, however loaded the machine is; a
    page that follows the run never idles, so the tests open it with ?once."""
    profile = tempfile.mkdtemp(prefix="view-chromium-")
    try:
        cmd = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}", "--virtual-time-budget=10000", *args, url]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            cmd.insert(1, "--no-sandbox")  # Chromium refuses to start as root otherwise
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class Dom(HTMLParser):
    """Elements by id (their attributes) and the text of each element with an id or in a list."""
    def __init__(self):
        super().__init__()
        self.by_id, self.text, self.items, self._open = {}, {}, {}, []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.by_id[a["id"]] = a
        self._open.append((tag, a.get("id")))
        if tag == "li":
            owner = next((i for t, i in reversed(self._open[:-1]) if i), None)
            self.items.setdefault(owner, []).append("")

    def handle_endtag(self, tag):
        while self._open and self._open.pop()[0] != tag:
            pass

    def handle_data(self, data):
        for tag, ident in reversed(self._open):
            if tag == "li":
                owner = next((i for t, i in reversed(self._open) if i), None)
                self.items[owner][-1] += data
                return
            if ident:
                self.text[ident] = self.text.get(ident, "") + data
                return


def png_rows(path):
    """(width, height, rows as bytes) of an 8-bit gray, RGB or RGBA PNG, such as Chromium's screenshots."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    assert depth == 8, depth
    idat, pos = b"", 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        if data[pos + 4:pos + 8] == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * {0: 1, 2: 3, 6: 4}[colour] + 1
    assert len(raw) == stride * height, (len(raw), stride, height)
    return width, height, [raw[i * stride:(i + 1) * stride] for i in range(height)]


def get(url):
    with urllib.request.urlopen(url, timeout=20) as r:
        return r.read()


class ViewTest(unittest.TestCase):
    def setUp(self):
        need_firmware()
        if not os.access(SIM, os.X_OK):
            raise unittest.SkipTest(f"{SIM} is not built")
        self.dir = tempfile.mkdtemp(prefix="tessmere-view-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, *args):
        """Starts tessmere-sim with --serve 0; returns the page's address."""
        self.launch("--serve", "0", *args)
        return self.read_line(r"^view: (http://127\.0\.0\.1:\d+/)").group(1)

    def launch(self, *args):
        self.sim = subprocess.Popen([SIM, "run", ELF, *args], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop)
        # Lines are read by a thread: a select() on the pipe cannot see lines
        # that already sit in the reader's buffer.
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.sim.stdout] + [self.lines.put(None)],
                         daemon=True).start()

    def read_line(self, pattern, timeout=60):
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                self.fail(f"tessmere-sim printed nothing matching {pattern!r}")
            self.assertIsNotNone(line, f"tessmere-sim ended before printing {pattern!r}")
            m = re.search(pattern, line)
            if m:
                return m

    def stop(self):
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGINT)
            try:
                self.sim.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
        self.sim.wait(timeout=10)

    def test_page_endpoints_and_the_end_of_a_run(self):
        url = self.start("--mode", "timed", "--frames", "2", "--out-png", self.path("f.png"),
                         "--out-raw", self.path("f.raw"), "--json", self.path("s.json"), "-q")
        self.read_line(r"page stays up")
        # The endpoints give what the files of the same run hold.
        self.assertEqual(get(url + "frame.png"), open(self.path("f.png"), "rb").read())
        self.assertEqual(get(url + "frame.raw"), open(self.path("f.raw"), "rb").read())
        self.assertEqual(json.loads(get(url + "summary.json")), json.load(open(self.path("s.json"))))
        state = json.loads(get(url + "state.json"))
        self.assertEqual((state["state"], state["frames"], state["stop_reason"]), ("ended", 2, "frames"))
        # The page needs nothing from the internet: no script, style or picture from elsewhere.
        page = get(url).decode()
        self.assertNotRegex(page, r"""(src|href)\s*=\s*["']?(https?:)?//""")

        if not CHROMIUM:
            self.skipTest("chromium is not installed")
        r = chromium(url + "?once", "--dump-dom")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        dom = Dom()
        dom.feed(r.stdout)
        self.assertEqual(dom.text.get("state"), "ended")
        self.assertEqual(dom.text.get("frames"), "2")
        frame, strip = dom.by_id["frame"], dom.by_id["fidelity"]
        self.assertEqual((frame["data-bytes"], frame["data-current-lines"]), ("6016", "94"))
        # An exact timed capture: every line of the newest frame taken once.
        self.assertEqual((strip["data-once"], strip["data-twice"], strip["data-missed"]), ("94", "0", "0"))
        i2c = dom.items.get("i2c", [])
        self.assertEqual([re.sub(r"^\S+ us\s+", "", t) for t in i2c],
                         ["W 0x3C 02 C0  STOP", "W 0x3C 03 22  STOP", "W 0x3C 1E 48  STOP"])
        self.assertTrue(any("MHz" in t for t in dom.items.get("pb0", [])), dom.items)
        shot = self.path("view.png")
        r = chromium(url + "?once", "--window-size=1100,760", f"--screenshot={shot}")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        width, height, rows = png_rows(shot)
        self.assertEqual((width, height), (1100, 760))
        self.assertGreater(len(set(rows)), 50, "the screenshot is nearly blank")
        # Ctrl-C ends the page; the run itself had succeeded.
        self.sim.send_signal(signal.SIGINT)
        self.assertEqual(self.sim.wait(timeout=20), 0)

    def test_updates_are_pushed_while_the_run_goes_on(self):
        url = self.start("--mode", "timed", "--frames", "40", "-q")
        seen = []
        with urllib.request.urlopen(url + "events", timeout=30) as events:
            for raw in events:
                line = raw.decode()
                if line.startswith("data: "):
                    seen.append(json.loads(line[6:]))
                    if len(seen) == 3:
                        break
        cycles = [s["cycles"] for s in seen]
        self.assertEqual(cycles, sorted(cycles))
        self.assertLess(cycles[0], cycles[-1], "the pushed states did not move on")
        self.assertTrue(all(s["state"] == "running" for s in seen[:2]), [s["state"] for s in seen])

    @unittest.skipUnless(shutil.which("gdb-multiarch"), "gdb-multiarch is not installed")
    def test_the_page_follows_the_stops_of_gdb(self):
        self.launch("--serve", "0", "--gdb", "0")
        url = self.read_line(r"^view: (http://127\.0\.0\.1:\d+/)").group(1)
        remote = self.read_line(r"target remote (127\.0\.0\.1:\d+)").group(1)
        script = self.path("s.gdb")
        with open(script, "w") as f:
            f.write(f"set pagination off\nset confirm off\ntarget remote {remote}\n"
                    "break Camera_Capture\ncontinue\n"
                    f"shell python3 -c \"import urllib.request;open('{self.path('stop.json')}','wb')"
                    f".write(urllib.request.urlopen('{url}state.json').read())\"\n"
                    "stepi\n"
                    f"shell python3 -c \"import urllib.request;open('{self.path('step.json')}','wb')"
                    f".write(urllib.request.urlopen('{url}state.json').read())\"\n"
                    "kill\n")
        r = subprocess.run(["gdb-multiarch", "--batch", "-nx", "-x", script, ELF], capture_output=True, text=True,
                           timeout=120, stdin=subprocess.DEVNULL)
        at_break = json.load(open(self.path("stop.json")))
        after_step = json.load(open(self.path("step.json")))
        self.assertEqual((at_break["state"], at_break["function"]), ("stopped", "Camera_Capture"), r.stdout + r.stderr)
        self.assertEqual(after_step["state"], "stopped")
        self.assertGreater(after_step["cycles"], at_break["cycles"])


    @unittest.skipUnless(shutil.which("gdb-multiarch"), "gdb-multiarch is not installed")
    def test_grab_frame_feeds_the_same_page_from_a_gdb_server(self):
        self.launch("--gdb", "0")
        remote = self.read_line(r"target remote (127\.0\.0\.1:\d+)").group(1)
        grabber = subprocess.Popen([sys.executable, os.path.join(TOOLS, "grab-frame"), "--remote", remote,
                                    "--serve", "0", "--interval", "0.2", "--raw", self.path("g.raw")],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (grabber.poll() is None and grabber.send_signal(signal.SIGINT), grabber.wait(10)))
        m = re.search(r"^view: (http://127\.0\.0\.1:\d+/)", grabber.stdout.readline())
        self.assertTrue(m, grabber.stderr.read() if grabber.poll() is not None else "no view line")
        url = m.group(1)
        with urllib.request.urlopen(url + "events", timeout=60) as events:
            state = next(json.loads(l[6:]) for l in (r.decode() for r in events)
                         if l.startswith("data: ") and json.loads(l[6:])["frames"] >= 1)
        self.assertEqual(len(bytes.fromhex(state["frame"])), 6016)
        self.assertEqual(get(url), open(os.path.join(SOURCE, "sim", "view", "page.html"), "rb").read())
        self.assertEqual(len(get(url + "frame.raw")), 6016)
        self.assertEqual(get(url + "frame.png")[:8], b"\x89PNG\r\n\x1a\n")
        grabber.send_signal(signal.SIGINT)
        self.assertEqual(grabber.wait(timeout=30), 0)
        self.assertEqual(len(open(self.path("g.raw"), "rb").read()), 6016)


if __name__ == "__main__":
    unittest.main()
