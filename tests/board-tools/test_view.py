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
import time
import unittest
import urllib.error
import urllib.request
import zlib
from html.parser import HTMLParser

from common import ELF, SIM, SOURCE, TOOLS, need_firmware
import cdp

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


def post(url, headers=None):
    """(status, body) of a POST without a body."""
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data=b"", method="POST", headers=headers or {}),
                                    timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def reset_vector(elf):
    """The reset handler's address: the second word of the vector table at
    the image's lowest loaded address (the Thumb bit cleared)."""
    data = open(elf, "rb").read()
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    loads = [struct.unpack_from("<IIII", data, phoff + i * phentsize) for i in range(phnum)]
    kind, offset, vaddr, _ = min((l for l in loads if l[0] == 1), key=lambda l: l[2])
    (vector,) = struct.unpack_from("<I", data, offset + 4)
    return vector & ~1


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
        # Lines of both streams are read by threads (a select() on a pipe
        # cannot see lines that already sit in the reader's buffer), and
        # each is kept apart: the view's status lines belong on stderr.
        self.lines, self.stdout, self.seen = queue.Queue(), [], []
        threading.Thread(target=lambda: [self.lines.put(("err", l)) for l in self.sim.stderr] + [self.lines.put(None)],
                         daemon=True).start()
        threading.Thread(target=lambda: [(self.stdout.append(l), self.lines.put(("out", l))) for l in self.sim.stdout],
                         daemon=True).start()

    def read_line(self, pattern, timeout=60):
        """The first line printed so far, or from now on, that matches
        (the two streams' lines may come in either order)."""
        seen = getattr(self, "seen", [])
        self.seen = seen
        index = 0
        while True:
            if index == len(seen):
                try:
                    line = self.lines.get(timeout=timeout)
                except queue.Empty:
                    self.fail(f"tessmere-sim printed nothing matching {pattern!r}")
                self.assertIsNotNone(line, f"tessmere-sim ended before printing {pattern!r}")
                seen.append(line)
            stream, text = seen[index]
            index += 1
            m = re.search(pattern, text)
            if m:
                if text.startswith("view:"):
                    self.assertEqual(stream, "err", "the view's status lines belong on standard error")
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
        self.assertEqual(post(url + "control/resume")[0], 409)  # an ended run takes no control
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
        self.assertIn("disabled", dom.by_id["pause"])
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

    def test_a_port_another_run_serves_is_refused(self):
        # The second run must not share the port (and a share of the page's
        # connections) with the first: it is bad input, and nothing runs.
        url = self.start("--frames", "1", "-q")
        self.read_line(r"page stays up")
        port = url.rsplit(":", 1)[1].strip("/")
        second = subprocess.run([SIM, "run", ELF, "--serve", port, "--frames", "1", "--json", self.path("s.json"), "-q"],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 2, second.stderr)
        self.assertRegex(second.stderr, r"cannot listen on 127\.0\.0\.1:%s: Address already in use" % port)
        self.assertFalse(os.path.exists(self.path("s.json")))
        # The first still answers its page.
        self.assertEqual(json.loads(get(url + "state.json"))["state"], "ended")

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

    def test_a_debug_run_is_shown_halted_at_reset(self):
        url = self.start("--gdb", "0")
        state = json.loads(get(url + "state.json"))
        self.assertEqual((state["state"], state["pc"], state["function"], state["frames"], state["time_s"]),
                         ("halted", f"0x{reset_vector(ELF):08X}", "Reset_Handler", 0, 0))
        # The frame buffer as the RAM starts: its fill, no line captured yet.
        raw = get(url + "frame.raw")
        self.assertEqual(bytes.fromhex(state["frame"]), raw)
        self.assertEqual((len(raw), len(set(raw))), (6016, 1))
        self.assertEqual(set(state["line_current"]), {0})
        self.assertFalse(state["controls"], "the page's buttons must leave a gdb run to gdb")
        self.assertEqual(post(url + "control/pause")[0], 409)

    def test_the_endpoints_follow_a_run_nobody_watches(self):
        # Paced at twice real time: 20 frames (about 2.3 s of board time) take at least 1.1 s.
        started = time.monotonic()
        url = self.start("--mode", "timed", "--frames", "20", "--realtime=2", "-q")
        seen = []
        while not seen or seen[-1]["state"] == "running":
            seen.append(json.loads(get(url + "state.json")))
            raw = get(url + "frame.raw")
            self.assertEqual(len(raw), 6016)
            time.sleep(0.1)
        running = [s for s in seen if s["state"] == "running"]
        self.assertGreaterEqual(len(running), 3, [s["state"] for s in seen])
        times = [s["time_s"] for s in running]
        self.assertEqual(times, sorted(times))
        self.assertGreater(times[-1], times[0], "the state did not follow the run")
        self.assertGreater(max(s["frames"] for s in running), min(s["frames"] for s in running))
        end = seen[-1]
        self.assertEqual((end["state"], end["frames"]), ("ended", 20))
        self.assertGreaterEqual(time.monotonic() - started, end["time_s"] / 2)

    @unittest.skipUnless(cdp.CHROMIUM, "chromium is not installed")
    def test_the_page_pauses_steps_and_saves(self):
        browser = cdp.Browser()
        self.addCleanup(browser.close)
        downloads = self.path("downloads")
        os.mkdir(downloads)
        browser.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads)
        # No --realtime: with the page open the run goes at the view's pace
        # (real time). Until the page is open it runs unpaced (400 frames
        # would take a few seconds), so a script (no Origin: allowed) holds
        # it at the start.
        url = self.start("--mode", "timed", "--frames", "400", "-q")
        self.assertEqual(post(url + "control/pause")[0], 200)
        browser.open(url)
        text = lambda ident: browser.eval(f"document.getElementById('{ident}').textContent")
        browser.wait_for("document.body.dataset.state === 'paused'")
        self.assertEqual((text("source"), text("time-label"), text("frames-label")), ("tessmere-sim", "board time", "frames"))
        browser.eval("document.getElementById('pause').click()")  # resume
        browser.wait_for("document.body.dataset.state === 'running'")
        first, wall = json.loads(get(url + "state.json")), time.monotonic()
        browser.wait_for("Number(document.getElementById('frames').textContent) >= %d" % (first["frames"] + 2))
        later = json.loads(get(url + "state.json"))
        # Paced: the board's time runs no faster than the wall clock (unpaced it runs ~20 times faster).
        self.assertLessEqual(later["time_s"] - first["time_s"], (time.monotonic() - wall) * 1.1 + 0.05)

        browser.eval("document.getElementById('pause').click()")
        browser.wait_for("document.body.dataset.state === 'paused'")
        self.assertEqual(text("pause"), "Resume")
        held = json.loads(get(url + "state.json"))
        time.sleep(0.4)
        self.assertEqual(json.loads(get(url + "state.json"))["cycles"], held["cycles"], "a paused run went on")

        browser.eval("document.getElementById('step').click()")
        browser.wait_for(f"document.body.dataset.state === 'paused' && "
                         f"Number(document.getElementById('frames').textContent) === {held['frames'] + 1}")
        stepped = json.loads(get(url + "state.json"))
        self.assertEqual((stepped["state"], stepped["frames"], stepped["function"]),
                         ("paused", held["frames"] + 1, "EnableInterrupts"))

        # The time axis: round ticks across the pins' window, in order.
        ticks = browser.eval("document.getElementById('wave').dataset.ticks").split("|")
        self.assertGreaterEqual(len(ticks), 3, ticks)
        self.assertTrue(all(t.endswith(" ms") or t.endswith(" s") for t in ticks), ticks)

        browser.eval("document.getElementById('save').click()")
        saved = browser.wait_for("document.body.dataset.saved").split()
        self.assertEqual(saved[0], f"tessmere-frame-{stepped['frames']}.png")
        path = os.path.join(downloads, saved[0])
        deadline = time.monotonic() + 10
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(open(path, "rb").read(), get(url + "frame.png"))

        # Other sites may not press the buttons; a local script may.
        for headers, status in [({"Origin": "http://rebound.example"}, 403), ({"Sec-Fetch-Site": "cross-site"}, 403),
                                ({"Host": "rebound.example"}, 421), ({"Origin": url.rstrip("/")}, 200)]:
            self.assertEqual(post(url + "control/pause", headers)[0], status, headers)
        self.assertEqual(json.loads(get(url + "state.json"))["cycles"], stepped["cycles"])

        browser.eval("document.getElementById('pause').click()")  # resume
        browser.wait_for("document.body.dataset.state === 'running'")
        self.sim.send_signal(signal.SIGINT)
        self.assertEqual(self.sim.wait(timeout=10), 128 + signal.SIGINT)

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
        self.assertEqual((at_break["state"], at_break["function"]), ("halted", "Camera_Capture"), r.stdout + r.stderr)
        self.assertEqual(after_step["state"], "halted")
        self.assertGreater(after_step["cycles"], at_break["cycles"])


    @unittest.skipUnless(shutil.which("gdb-multiarch"), "gdb-multiarch is not installed")
    def test_grab_frame_feeds_the_same_page_from_a_gdb_server(self):
        # As make view meets a board: the target runs on between grabs (paced
        # to real time, as a board runs) and takes the next grab's debugger.
        self.launch("--gdb", "0", "--gdb-keep", "--realtime", "--frames", "200")
        remote = self.read_line(r"target remote (127\.0\.0\.1:\d+)").group(1)
        grabber = subprocess.Popen([sys.executable, os.path.join(TOOLS, "grab-frame"), "--remote", remote,
                                    "--serve", "0", "--interval", "0.2", "--raw", self.path("g.raw")],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (grabber.poll() is None and grabber.send_signal(signal.SIGINT), grabber.wait(10)))
        m = re.search(r"^view: (http://127\.0\.0\.1:\d+/)", grabber.stderr.readline())
        self.assertTrue(m, grabber.stderr.read() if grabber.poll() is not None else "no view line")
        url = m.group(1)
        with urllib.request.urlopen(url + "events", timeout=60) as events:
            grabs = (json.loads(l[6:]) for l in (r.decode() for r in events) if l.startswith("data: "))
            state = next(s for s in grabs if s["frames"] >= 1)
            # The first grab finds the RAM's start value; a later one, a captured frame.
            later = next(s for s in grabs if s["frames"] > state["frames"] and s["frame"] != state["frame"])
        self.assertEqual(len(bytes.fromhex(state["frame"])), 6016)
        self.assertEqual(len(set(bytes.fromhex(state["frame"]))), 1)
        self.assertGreater(len(set(bytes.fromhex(later["frame"]))), 1)
        # Labelled as what a board gives: the server apart from the PC, wall time, grabs.
        self.assertEqual((state["source"], state["pc"], state["primask"], state["clock"], state["count"]),
                         (f"gdb server {remote}", "", None, "wall", "grabs"))
        self.assertEqual(get(url), open(os.path.join(SOURCE, "sim", "view", "page.html"), "rb").read())
        self.assertEqual(len(get(url + "frame.raw")), 6016)
        self.assertEqual(get(url + "frame.png")[:8], b"\x89PNG\r\n\x1a\n")
        # The same defences as the simulator's view: a rebound name, and no buttons for a board.
        for method, path, headers, status in [("GET", "summary.json", {"Host": "rebound.example"}, 421),
                                              ("POST", "control/pause", {}, 409)]:
            request = urllib.request.Request(url + path, method=method, headers=headers,
                                             data=b"" if method == "POST" else None)
            with self.assertRaises(urllib.error.HTTPError) as e:
                urllib.request.urlopen(request, timeout=20)
            self.assertEqual(e.exception.code, status, (method, path))
        if CHROMIUM:
            r = chromium(url + "?once", "--dump-dom")
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            dom = Dom()
            dom.feed(r.stdout)
            self.assertEqual((dom.text.get("source"), dom.text.get("time-label"), dom.text.get("frames-label"),
                              dom.text.get("pc"), dom.text.get("primask")),
                             (f"gdb server {remote}", "wall time", "grabs", "-", "-"))
        grabber.send_signal(signal.SIGINT)
        self.assertEqual(grabber.wait(timeout=30), 0)
        self.assertEqual(len(open(self.path("g.raw"), "rb").read()), 6016)


if __name__ == "__main__":
    unittest.main()
