"""tessmere-sim's command line as a user meets it: the main run and its
outputs, one picture per frame, `show`, the waveform read back by sigrok's
I2C decoder, and bad input."""
import json
import os
import re
import resource
import shutil
import stat
import struct
import subprocess
import tempfile
import threading
import unittest
import zlib

from common import ELF, SIM, need_firmware, read_png, read_summary


def sim(*args, timeout=300):
    return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


class SimTest(unittest.TestCase):
    def setUp(self):
        need_firmware()
        if not os.path.isfile(SIM):
            raise unittest.SkipTest(f"{SIM} is not built")
        self.dir = tempfile.mkdtemp(prefix="tessmere-cli-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


class Run(SimTest):
    def test_timed_run_writes_an_exact_frame_its_picture_and_summary(self):
        r = sim("run", ELF, "--mode", "timed", "--frames", "2", "--out-png", self.path("f.png"),
                "--out-raw", self.path("f.raw"), "--json", self.path("s.json"), "--i2c-log")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(re.findall(r"^i2c .*START 78 .* STOP", r.stdout, re.M)), 3, r.stdout)
        self.assertIn("capture fidelity: exact", r.stdout)
        s = read_summary(self.path("s.json"))
        self.assertEqual(s["stop_reason"], "frames")
        self.assertEqual(s["frames"], 2)
        self.assertTrue(s["fidelity"]["exact"])
        self.assertEqual([w["register"] + "=" + w["value"] for w in s["camera"]["register_writes"]],
                         ["0x02=0xC0", "0x03=0x22", "0x1E=0x48"])
        self.assertEqual([round(c["hz"]) for c in s["pb0_clock"] if c["hz"]], [6250000, 4166667])
        # The mode's stated default is the one a run without --mode takes.
        r = sim("run", ELF, "--frames", "1", "--json", self.path("d.json"), "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        d = read_summary(self.path("d.json"))
        mode = next(p for p in d["camera"]["parameters"] if p["name"] == "camera.mode")
        self.assertEqual((mode["default"], mode["value"]), (d["camera"]["mode"], d["camera"]["mode"]))
        width, height, depth, colour, rows = read_png(self.path("f.png"))
        self.assertEqual((width, height, depth, colour), (128, 94, 8, 0))
        raw = open(self.path("f.raw"), "rb").read()
        self.assertEqual(len(raw), 6016)
        # The picture is the raw buffer's levels times 17, high nibble first.
        self.assertEqual(rows[0][0], (raw[0] >> 4) * 17)
        self.assertEqual(rows[0][1], (raw[0] & 15) * 17)
        # Lockstep takes every byte exactly once too: the same frame.
        r = sim("run", ELF, "--mode", "lockstep", "--frames", "1", "--out-raw", self.path("l.raw"), "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(open(self.path("l.raw"), "rb").read(), raw)

    def test_every_frame_as_a_numbered_picture_and_show(self):
        r = sim("run", ELF, "--mode", "lockstep", "--frames", "3", "--out-png", self.path("frame-%03d.png"),
                "--out-raw", self.path("last.raw"), "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["frame-001.png", "frame-002.png", "frame-003.png", "last.raw"])
        r = sim("show", self.path("last.raw"), "--out-png", self.path("shown.png"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_png(self.path("shown.png"))[4], read_png(self.path("frame-003.png"))[4])
        self.assertGreaterEqual(len(r.stdout.splitlines()), 12, "a terminal preview")

    def test_without_a_camera_the_run_settles_in_the_frame_start_wait(self):
        r = sim("run", ELF, "--no-camera", "--json", self.path("s.json"), "-q")
        # Short of the one frame a run captures by default, as of any number asked for.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("the run ended after 0 of 1 frames: settled", r.stderr)
        s = read_summary(self.path("s.json"))
        self.assertEqual(s["stop_reason"], "settled")
        self.assertEqual(s["pc_function"], "Camera_Capture")
        self.assertEqual(s["primask"], 1)
        self.assertEqual(s["frames"], 0)
        self.assertEqual([t["address_ack"] for t in s["i2c"]], [False] * 3)

    def test_waveform_decodes_to_the_transfer_log(self):
        if not shutil.which("sigrok-cli"):
            self.skipTest("sigrok-cli is not installed")
        r = sim("run", ELF, "--frames", "1", "--vcd", self.path("w.vcd"), "--vcd-window", "0:4ms",
                "--json", self.path("s.json"), "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        # As a user would open it: no input options, the dump's unit is the sample period.
        d = subprocess.run(["sigrok-cli", "-i", self.path("w.vcd"), "-P",
                            "i2c:scl=PB2:sda=PB3", "-A", "i2c=address-write:data-write:ack:nack:stop"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(d.returncode, 0, d.stderr)
        decoded = [line.split(": ", 1)[1] for line in d.stdout.splitlines() if line.startswith("i2c-1: ")]
        decoded = [x for x in decoded if x != "Write"]  # the decoder's R/W marker
        expected = []
        for t in read_summary(self.path("s.json"))["i2c"]:
            expected += [f"Address write: {int(t['address'], 16):02X}", "ACK" if t["address_ack"] else "NACK"]
            for byte, ack in zip(t["data"], t["ack"]):
                expected += [f"Data write: {int(byte, 16):02X}", "ACK" if ack else "NACK"]
            if t["stop"]:
                expected.append("Stop")
        self.assertEqual(decoded, expected)
        self.assertEqual(len(expected), 3 * 7)
        # The summary names the dump's unit, and the GTKWave save file beside it
        # shows only signals of the dump, the data bus made of PD7..PD0.
        vcd = open(self.path("w.vcd")).read()
        summary = read_summary(self.path("s.json"))
        self.assertIn(f"$timescale {summary['vcd']['timescale']} $end", vcd)
        self.assertIn(self.path("w.gtkw"), summary["outputs"])
        dumped = set(re.findall(r"^\$var wire 1 \S+ (\S+) \$end$", vcd, re.M))
        gtkw = open(self.path("w.gtkw")).read()
        self.assertIn('[dumpfile] "w.vcd"', gtkw)
        shown = re.findall(r"(?:^| )board\.(PD\[7:0\]|\w+)", gtkw, re.M)
        self.assertEqual(set(shown) - {"PD[7:0]"}, dumped)
        self.assertIn("#{board.PD[7:0]} " + " ".join(f"board.PD{i}" for i in range(7, -1, -1)), gtkw)


UNITS = {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9, "ps": 1e-12, "fs": 1e-15}


def vcd_changes(path):
    """{signal name: [(time in ns, level), ...]} of a dump of 1-bit wires;
    the values under $dumpvars come first, at the dump's first time."""
    text = open(path).read()
    n, unit = re.search(r"\$timescale (\d+) (\w+) \$end", text).groups()
    ns_per_tick = int(n) * UNITS[unit] / 1e-9
    names = dict(re.findall(r"^\$var wire 1 (\S+) (\S+) \$end$", text, re.M))
    body = text[text.index("$enddefinitions"):]
    out, now = {name: [] for name in names.values()}, 0
    for line in body.splitlines():
        if line.startswith("#"):
            now = round(int(line[1:]) * ns_per_tick)
        elif line[:1] in "01" and line[1:] in names:
            out[names[line[1:]]].append((now, int(line[0])))
    return out


class Help(SimTest):
    def test_help_fits_80_columns_and_keeps_every_word(self):
        # Phrases from the middle and the end of long descriptions and of the
        # footer: a wrap that dropped or split a word loses them.
        cases = [
            ((), ["run every fault case on the firmware and compare with its design"]),
            (("run",), ["this family's successor documents APB GPIO changing every two clocks",
                        "(0: any free port; the port is said on standard error); the run records as a free run does,",
                        "PA3 stuck after line L of frame F (93: after the last)",
                        "an input stuck high and low from one point",
                        "fault, camera-timing, no-memory-watch"]),
            (("faults",), []),
            (("show",), []),
        ]
        for command, phrases in cases:
            with self.subTest(command=command):
                r = sim(*command, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                wide = [line for line in r.stdout.splitlines() if len(line) > 80]
                self.assertEqual(wide, [])
                flowing = " ".join(r.stdout.split())
                for phrase in phrases:
                    self.assertIn(phrase, flowing)
        run_help = sim("run", "--help").stdout
        for option in ("--scene", "--gdb-detach", "--realtime", "--scenario", "--no-memory-watch"):
            self.assertRegex(run_help, r"(?m)^  " + option + r"\b")


class Waveforms(SimTest):
    """A window or a size limit changes what is written, not what it says."""

    def test_a_window_holds_what_the_whole_dump_holds_there(self):
        for mode in ("timed", "lockstep"):
            whole = self.path(f"{mode}.vcd")
            r = sim("run", ELF, "--mode", mode, "--max-time", "0.03", "--frames", "1000", "--vcd", whole, "-q")
            self.assertEqual(r.returncode, 0, r.stderr)
            full = vcd_changes(whole)
            for window in ((2100_000, 2500_000), (20_000_000, 20_200_000)):  # ns: the I2C set-up, a frame
                with self.subTest(mode=mode, window=window):
                    part = self.path("part.vcd")
                    r = sim("run", ELF, "--mode", mode, "--max-time", "0.03", "--frames", "1000", "--vcd", part,
                            "--vcd-window", f"{window[0]}ns:{window[1]}ns", "-q")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got = vcd_changes(part)
                    self.assertEqual(set(got), set(full))
                    for name, changes in full.items():
                        before = [lv for t, lv in changes if t <= window[0]]
                        inside = [(t, lv) for t, lv in changes if window[0] < t <= window[1]]
                        self.assertEqual(got[name][0], (window[0], before[-1]), name)  # the level at FROM
                        self.assertEqual(got[name][1:], inside, name)
                    self.assertGreater(sum(len(c) for c in got.values()), 50)

    def test_the_data_bus_vector_is_pd7_to_pd0_at_every_stamp(self):
        r = sim("run", ELF, "--vcd", self.path("b.vcd"), "--vcd-bus", "--vcd-window", "20ms:20.2ms", "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = open(self.path("b.vcd")).read()
        ids = dict(re.findall(r"^\$var wire \d+ (\S+) (\S+) \$end$", text, re.M))
        bus = next(i for i, n in ids.items() if n == "PD[7:0]")
        bit = {i: int(n[2]) for i, n in ids.items() if re.fullmatch(r"PD\d", n)}
        self.assertEqual(sorted(bit.values()), list(range(8)))
        levels, value, stamps = [0] * 8, None, 0

        def check():
            self.assertEqual(value, sum(l << b for b, l in enumerate(levels)), f"stamp {stamps}")

        for line in text.split("$enddefinitions $end\n", 1)[1].splitlines():
            if line.startswith("#"):
                if stamps:
                    check()
                stamps += 1
            elif line.startswith("b"):
                bits, ident = line[1:].split()
                self.assertEqual(ident, bus)
                value = int(bits, 2)
            elif line[:1] in "01" and line[1:] in bit:
                levels[bit[line[1:]]] = int(line[0])
        check()
        self.assertGreater(stamps, 100)

    def test_the_size_limit_stops_the_dump_with_a_warning_and_a_note(self):
        whole, cut = self.path("whole.vcd"), self.path("cut.vcd")
        args = ["run", ELF, "--mode", "lockstep", "--max-time", "0.05", "--frames", "1000"]
        self.assertEqual(sim(*args, "--vcd", whole, "-q").returncode, 0)
        r = sim(*args, "--vcd", cut, "--vcd-max-size", "200k", "--json", self.path("s.json"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"^tessmere-sim: warning: --vcd: .*cut\.vcd reached --vcd-max-size \(204800 bytes\) "
                                   r"at [0-9.]+ s; the waveform stops there\n$")
        vcd = read_summary(self.path("s.json"))["vcd"]
        self.assertTrue(vcd["cut_short"])
        self.assertEqual(vcd["max_bytes"], 204800)
        self.assertLessEqual(os.path.getsize(cut), 204800)
        self.assertTrue(open(cut).read().endswith("$comment the dump stops here: it reached its size limit $end\n"))
        # What is there is the start of the whole dump.
        at = round(vcd["cut_at_s"] * 1e9)
        full, part = vcd_changes(whole), vcd_changes(cut)
        for name in full:
            self.assertEqual(part[name], [c for c in full[name] if c[0] < at], name)
        self.assertGreater(sum(len(c) for c in part.values()), 1000)
        self.assertEqual(sim(*args, "--vcd", cut, "--vcd-max-size", "12X").returncode, 2)

    def test_the_size_limit_holds_for_the_file_as_written(self):
        # Stamps grow when they are rewritten in a fine unit, or rounded to
        # 1 ns when an edge falls off every coarser unit's grid.
        for name, extra in [("10 ns", []), ("1 ns, rounded", ["--camera-timing", "strobe_ticks=25"]),
                            ("1 fs, forced", ["--mode", "lockstep", "--vcd-timescale", "1fs"]),
                            ("with the bus", ["--vcd-bus", "--vcd-timescale", "1ps"])]:
            with self.subTest(name):
                vcd = self.path("w.vcd")
                r = sim("run", ELF, "--max-time", "0.05", "--frames", "1000", *extra, "--vcd", vcd,
                        "--vcd-max-size", "200k", "--json", self.path("s.json"), "-q")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(read_summary(self.path("s.json"))["vcd"]["cut_short"])
                self.assertLessEqual(os.path.getsize(vcd), 204800)
                self.assertGreater(os.path.getsize(vcd), 0.9 * 204800)  # and not far below it
        # A limit that cannot hold even the header is refused before the run.
        r = sim("run", ELF, "--vcd", self.path("tiny.vcd"), "--vcd-max-size", "300")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("too small", r.stderr)
        self.assertFalse(os.path.exists(self.path("tiny.vcd")))


class BadInput(SimTest):
    CASES = [
        ("missing firmware", ["run", "/nonexistent/fw.elf"], "/nonexistent/fw.elf"),
        ("not an ELF", ["run", "{README}"], "README.md"),
        ("missing scene", ["run", "{ELF}", "--scene", "/nonexistent/scene.png"], "/nonexistent/scene.png"),
        ("raw scene of the wrong size", ["run", "{ELF}", "--scene-raw", "{README}"], "README.md"),
        ("unknown pattern", ["run", "{ELF}", "--scene", "pattern:nope"], "nope"),
        ("bad mode", ["run", "{ELF}", "--mode", "fast"], "fast"),
        ("output folder missing", ["run", "{ELF}", "--out-png", "/nonexistent/dir/f.png"], "/nonexistent/dir"),
        ("bad picture name", ["run", "{ELF}", "--out-png", "{DIR}/f.jpg"], "f.jpg"),
        ("bad waveform unit", ["run", "{ELF}", "--vcd", "{DIR}/w.vcd", "--vcd-timescale", "3ns"], "--vcd-timescale"),
        ("raw frame of the wrong size", ["show", "{README}"], "README.md"),
        ("show with an empty picture name", ["show", "{README}", "--out-png", ""], "--out-png: the file name is empty"),
        ("no frames", ["run", "{ELF}", "--frames", "0"], "--frames: must be at least 1"),
        ("a window without a waveform", ["run", "{ELF}", "--vcd-window", "0:1ms"], "--vcd-window: only with --vcd"),
        ("a numbered name that is not %d", ["run", "{ELF}", "--out-png", "{DIR}/a-%s.png"], "a-%s.png"),
        ("an empty picture name", ["run", "{ELF}", "--out-png", ""], "--out-png: the file name is empty"),
        ("an empty gdb port", ["run", "{ELF}", "--gdb", ""], "--gdb: '' is not a port number"),
        ("a port past 65535", ["run", "{ELF}", "--serve", "70000"], "--serve: '70000' is not a port number"),
        ("two outputs, one file", ["run", "{ELF}", "--out-raw", "{DIR}/s.json"], "name the same file"),
        ("the firmware as an output", ["run", "{ELF}", "--out-raw", "{ELF}"], "is the firmware"),
        ("keep without gdb", ["run", "{ELF}", "--gdb-keep"], "--gdb-keep: only with --gdb"),
        ("an unknown expectation", ["run", "{ELF}", "--expect", "exact,fast"], "--expect: 'fast' is not an expectation"),
    ]

    def test_each_gets_a_message_naming_it_status_2_and_no_output(self):
        readme = os.path.join(os.path.dirname(ELF), "..", "README.md")
        for name, args, named in self.CASES:
            with self.subTest(name):
                args = [a.format(ELF=ELF, README=readme, DIR=self.dir) for a in args]
                r = sim(*args, "--json", self.path("s.json")) if args[0] == "run" else sim(*args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(named, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)  # one readable line
                self.assertLess(len(r.stderr), 200, r.stderr)
                self.assertEqual(os.listdir(self.dir), [])

    def test_an_empty_summary_name(self):
        r = sim("run", ELF, "--json", "")
        self.assertEqual((r.returncode, r.stderr), (2, "tessmere-sim: --json: the file name is empty\n"))


class RunControl(SimTest):
    """Limits that say so, signals that keep the run, the version and colour."""

    def test_a_signal_stops_the_run_and_keeps_what_it_made(self):
        for signal_number, status in ((2, 130), (15, 143)):
            with self.subTest(signal=signal_number):
                d = tempfile.mkdtemp(dir=self.dir)
                p = subprocess.Popen([SIM, "run", ELF, "--frames", "1000", "--out-png", os.path.join(d, "f-%03d.png"),
                                      "--vcd", os.path.join(d, "w.vcd"), "--json", os.path.join(d, "s.json"), "-q"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(400):  # until the first frame is written: the run is under way
                    if os.path.exists(os.path.join(d, "f-001.png")) or p.poll() is not None:
                        break
                    threading.Event().wait(0.05)
                p.send_signal(signal_number)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, status, err)
                s = read_summary(os.path.join(d, "s.json"))
                self.assertEqual(s["stop_reason"], "interrupted")
                self.assertGreaterEqual(s["frames"], 1)
                pictures = [f"f-{n:03d}.png" for n in range(1, s["frames"] + 1)]
                self.assertEqual(sorted(os.listdir(d)), sorted(pictures + ["s.json", "w.vcd", "w.gtkw"]),
                                 "every output so far, and no temporary file")
                self.assertIn("$enddefinitions $end", open(os.path.join(d, "w.vcd")).read())

    def test_frames_asked_for_are_reached_or_the_run_fails(self):
        r = sim("run", ELF, "--frames", "100", "--json", self.path("s.json"), "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        s = read_summary(self.path("s.json"))
        self.assertEqual((s["stop_reason"], s["frames"]), ("frames", 100))
        r = sim("run", ELF, "--no-camera", "--frames", "2", "-q")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines()[-1][:58], "tessmere-sim: the run ended after 0 of 2 frames: settled (")

    def test_expect_fails_a_run_that_misses_it_and_says_why(self):
        scenario = self.path("ci.toml")
        with open(scenario, "w") as f:
            f.write('no-camera = true\nexpect = "frames"\n')
        for name, args, code, unmet in [
            ("all met", ["--expect", "exact,frames"], 0, []),
            ("no camera", ["--no-camera", "--expect", "exact,frames"], 1, ["exact", "frames"]),
            ("a strobe too short to follow", ["--camera-timing", "strobe_ticks=24", "--expect", "exact"], 1, ["exact"]),
            ("short of frames at a time limit asked for", ["--frames", "3", "--max-time", "0.2", "--expect", "frames"],
             1, ["frames"]),
            ("as a scenario key", ["--scenario", scenario], 1, ["frames"]),
        ]:
            with self.subTest(name):
                r = sim("run", ELF, *args, "--json", self.path("s.json"))
                self.assertEqual(r.returncode, code, r.stderr)
                s = read_summary(self.path("s.json"))["expect"]
                self.assertEqual([u["name"] for u in s["unmet"]], unmet)
                self.assertEqual(s["met"], not unmet)
                self.assertIn("expect " + ",".join(s["asked"]) + (": met" if not unmet else ": NOT met"), r.stdout)
                for u in s["unmet"]:
                    self.assertIn(f"{u['name']}: {u['reason']}", r.stderr)
        # Without --expect, a time limit asked for ends the run as asked.
        r = sim("run", ELF, "--frames", "3", "--max-time", "0.2", "-q")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_version(self):
        r = sim("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^tessmere-sim \d+\.\d+ \(\S+\)\n$")

    def test_colour_only_on_a_terminal_without_no_color(self):
        import pty
        for env, coloured in (({}, True), ({"NO_COLOR": "1"}, False)):
            with self.subTest(env=env):
                master, slave = pty.openpty()
                p = subprocess.Popen([SIM, "run", ELF, "--mode", "lockstep", "--preview"], stdin=subprocess.DEVNULL,
                                     stdout=slave, stderr=subprocess.DEVNULL,
                                     env={**os.environ, "TERM": "xterm", **env})
                os.close(slave)
                text = b""
                while True:
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:
                        break
                    if not chunk:
                        break
                    text += chunk
                p.wait(timeout=60)
                os.close(master)
                self.assertEqual(p.returncode, 0)
                self.assertIn(b"capture fidelity", text)
                self.assertEqual(b"\x1b[" in text, coloured)
        self.assertNotIn("\x1b[", sim("run", ELF, "--mode", "lockstep", "--preview").stdout, "not a terminal")


class Outputs(SimTest):
    """Outputs respect what their names stand for (see sim/output/atomic_file.h)."""

    def test_dash_is_standard_output_a_full_device_fails_a_read_only_file_stays(self):
        r = sim("run", ELF, "--max-time", "0.005", "--json", "-", "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["stop_reason"], "time-limit")
        self.assertFalse(os.path.exists("-"))
        # A waveform through a FIFO and on standard output: no save file beside either.
        os.mkfifo(self.path("fifo.vcd"))
        got = []
        reader = threading.Thread(target=lambda: got.append(open(self.path("fifo.vcd")).read()))
        reader.start()
        r = sim("run", ELF, "--max-time", "0.005", "--vcd", self.path("fifo.vcd"), "-q")
        reader.join(30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("$enddefinitions $end", got[0])
        r = subprocess.run([SIM, "run", ELF, "--max-time", "0.005", "--vcd", "-", "-q"], capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("$enddefinitions $end", r.stdout)
        self.assertEqual(sorted(os.listdir(self.dir)), ["fifo.vcd"])
        os.unlink(self.path("fifo.vcd"))
        ro = self.path("ro.json")
        with open(ro, "w") as f:
            f.write("keep")
        os.chmod(ro, 0o444)
        # (option, target, exit status, message, outputs written before the failure)
        cases = [("--json", ro, 2, "is read-only; not replaced", [])]
        if os.geteuid() == 0:  # a device node of our own, never the real /dev/full
            os.mknod(self.path("full"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
            # The waveform is finished as the run ends, before the frame files.
            cases.append(("--vcd", self.path("full"), 1, "cannot write: No space left on device", []))
        for option, target, status, message, written in cases:
            with self.subTest(option):
                r = sim("run", ELF, "--max-time", "0.005", option, target, "--out-raw", self.path("f.raw"), "-q")
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertEqual(r.stderr.strip().splitlines(), [f"tessmere-sim: {target}: {message}"]
                                 if option == "--vcd" else [f"tessmere-sim: {option}: {target}: {message}"])
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(["ro.json", *written] +
                                                                      (["full"] if len(cases) > 1 else [])))
        self.assertEqual(open(ro).read(), "keep")
        if len(cases) > 1:
            self.assertTrue(stat.S_ISCHR(os.lstat(self.path("full")).st_mode))

def png(width, height, data, colour=0):
    """An 8-bit PNG of the given (already filtered) image data."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(data, 9)) + chunk(b"IEND", b""))


def jpeg_header(width, height):
    """A JPEG start and baseline frame header declaring width x height, then garbage."""
    return (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" +
            b"\xff\xc0\x00\x11\x08" + struct.pack(">HHB", height, width, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00" +
            b"garbage" * 100)


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))


class HostileInput(SimTest):
    """Under a 512 MB address-space limit every hostile input is refused with
    a message naming it and status 2, before it can cost the memory it claims;
    a large picture within the budget still works there."""

    def test_refused_under_a_512_mb_address_space_limit(self):
        files = {
            "bomb.png": png(8192, 8192, bytes(8193 * 8192)),     # 65 KB that would inflate to 64 MB and more
            "header.ppm": b"P6 8192 8192 255\n",
            "plain.pgm": b"P2 8192 8192 255\n" + b"1 " * 1000,
            "patched.jpg": jpeg_header(8000, 8000),
            "chunk.png": png(1, 1, b"\0\0")[:33] + struct.pack(">I", 0x7ffffff0) + b"IDATxxxx",
        }
        for name, data in files.items():
            with open(self.path(name), "wb") as f:
                f.write(data)
        cases = [[option, self.path(name)] for option, name in
                 [("--scene", n) for n in files] + [("--scene-raw", "bomb.png")]]
        with open(self.path("huge.toml"), "w") as f:
            f.write("# " + "x" * (2 << 20) + "\n")
        cases += [["--scene", "/dev/zero"], ["--scene-raw", "/dev/zero"], ["show", "/dev/zero"],
                  ["--scenario", self.path("huge.toml")]]
        for args in cases:
            with self.subTest(args=args):
                full = ["show", args[1]] if args[0] == "show" else ["run", ELF, *args, "--out-raw", self.path("f.raw")]
                r = subprocess.run([SIM, *full], capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL, preexec_fn=limit_address_space)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(r.stderr, r"^tessmere-sim: " + re.escape(args[1]) + r": \S.*\n$")
                self.assertNotIn("bad_alloc", r.stderr)
                self.assertFalse(os.path.exists(self.path("f.raw")))
        # A 4096 x 4096 picture is within the budget and decodes under the limit.
        with open(self.path("large.png"), "wb") as f:
            f.write(png(4096, 4096, b"".join(b"\0" + bytes([y & 255]) * 4096 for y in range(4096))))
        r = subprocess.run([SIM, "run", ELF, "--scene", self.path("large.png"), "--mode", "lockstep", "-q",
                            "--out-raw", self.path("f.raw")], capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL, preexec_fn=limit_address_space)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(self.path("f.raw")), 6016)


class ExampleScenarios(SimTest):
    def test_each_runs_as_its_comment_says_in_a_fresh_folder(self):
        from common import SOURCE
        os.symlink(os.path.dirname(os.path.abspath(SIM)), self.path("build"))
        os.symlink(os.path.join(SOURCE, "scenarios"), self.path("scenarios"))
        folder = os.path.join(SOURCE, "scenarios")
        names = sorted(n for n in os.listdir(folder) if n.endswith(".toml"))
        self.assertGreaterEqual(len(names), 3)
        for name in names:
            with self.subTest(name):
                text = open(os.path.join(folder, name)).read()
                commands = re.findall(r"^#   (.*--scenario scenarios/" + re.escape(name) + r".*)$", text, re.M)
                self.assertEqual(len(commands), 1, "one command line in the comment")
                r = subprocess.run(["bash", "-c", commands[0]], cwd=self.dir, capture_output=True, text=True,
                                   timeout=120, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 0, r.stderr)
                summary = re.search(r'^json = "(.*)"$', text, re.M).group(1)
                self.assertEqual(read_summary(self.path(summary))["scenario"], f"scenarios/{name}")
        # Without the folder, the error says how to make it.
        shutil.rmtree(self.path("out"))
        r = sim("run", ELF, "--json", self.path("out/s.json"))
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"folder '{self.path('out')}' does not exist (`mkdir -p {self.path('out')}` makes it)", r.stderr)


if __name__ == "__main__":
    unittest.main()
