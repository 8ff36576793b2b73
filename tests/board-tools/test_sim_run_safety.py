"""tessmere-sim run keeps what it is given: no output replaces an input or
another output (checked before the run, numbered frames and the waveform's
save file included), frames are numbered in every format, names that are
not UTF-8 reach the summary escaped, signals end every phase as they
should, and standard output carries only what was asked for it."""
import json
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from common import ELF, SIM, need_firmware, read_png, read_summary


def sim(*args, cwd=None, timeout=120, **kw):
    return subprocess.run([SIM, *args], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd, **kw)


def escaped(name):
    """A name's bytes as the summary writes them (the schema's escape)."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")


class SafetyTest(unittest.TestCase):
    def setUp(self):
        need_firmware()
        if not os.path.isfile(SIM):
            raise unittest.SkipTest(f"{SIM} is not built")
        self.dir = tempfile.mkdtemp(prefix="tessmere-safety-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def start(self, *args, **kw):
        """tessmere-sim ARGS as a process of its own, killed at the test's end
        if it still runs then (a test that failed half-way)."""
        p = subprocess.Popen([SIM, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, **kw)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.communicate()))
        return p

    def write(self, name, data):
        with open(self.path(name), "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return self.path(name)

    def tree(self):
        """Every file under the folder with its bytes (folders as None)."""
        out = {}
        for root, dirs, files in os.walk(self.dir):
            for d in dirs:
                out[os.path.relpath(os.path.join(root, d), self.dir)] = None
            for f in files:
                p = os.path.join(root, f)
                out[os.path.relpath(p, self.dir)] = os.readlink(p) if os.path.islink(p) else open(p, "rb").read()
        return out


class OutputsNeverReplaceInputs(SafetyTest):
    """Each repro: refused with status 2 before the run, one line naming the
    output and what it would replace, and not a byte changed."""

    def setup_files(self):
        fw = self.path("fw.elf")
        shutil.copy(ELF, fw)
        self.write("s.toml", "frames = 1\n")
        self.write("self.toml", 'frames = 1\njson = "self.toml"\n')
        self.assertEqual(sim("run", fw, "--out-raw", self.path("f.raw"), "--out-pgm", self.path("one.pgm"), "-q",
                             cwd=self.dir).returncode, 0)
        os.mkdir(self.path("pics"))
        shutil.copy(self.path("one.pgm"), self.path("n-1.pgm"))
        for name in ("01-bars.pgm", "02-ring.pgm"):
            shutil.copy(self.path("one.pgm"), self.path("pics", name))
        self.write("list.toml", 'scene = ["one.pgm", { scene = "pattern:bars", frames = 2 }]\n')
        self.write("f-2.png", b"not yet a frame")
        os.chmod(self.path("f-2.png"), 0o444)
        os.mkdir(self.path("g-3.png"))
        self.write("ro.gtkw", "keep")
        os.chmod(self.path("ro.gtkw"), 0o444)
        os.symlink("fw.elf", self.path("link.json"))
        os.symlink("pics", self.path("pics-link"))

    # (name, arguments, the message after "tessmere-sim: ")
    CASES = [
        ("the scenario names itself as its summary", ["run", "fw.elf", "--scenario", "self.toml"],
         "--json: self.toml: is the scenario (self.toml); an output never replaces an input"),
        ("the summary over the scenario", ["run", "fw.elf", "--scenario", "s.toml", "--json", "s.toml"],
         "--json: s.toml: is the scenario (s.toml); an output never replaces an input"),
        ("a picture of the scene folder", ["run", "fw.elf", "--scene", "pics", "--out-pgm", "pics/02-ring.pgm"],
         "--out-pgm: pics/02-ring.pgm: is a file of the scene folder pics (pics/02-ring.pgm); "
         "an output never replaces an input"),
        ("the same through a link to the folder", ["run", "fw.elf", "--scene", "pics",
                                                   "--out-pgm", "pics-link/01-bars.pgm"],
         "--out-pgm: pics-link/01-bars.pgm: is a file of the scene folder pics (pics/01-bars.pgm); "
         "an output never replaces an input"),
        ("a scene of the scenario's list", ["run", "fw.elf", "--scenario", "{DIR}/list.toml", "--out-pgm", "one.pgm"],
         "--out-pgm: one.pgm: is a scene of the scenario ({DIR}/one.pgm); an output never replaces an input"),
        ("show's frame as its picture", ["show", "f.raw", "--out-png", "f.raw"],
         "--out-png: f.raw: is the frame buffer shown (f.raw); an output never replaces an input"),
        ("a link to the firmware", ["run", "fw.elf", "--json", "link.json"],
         "--json: link.json: is the firmware (fw.elf); an output never replaces an input"),
        ("the summary over the waveform's save file", ["run", "fw.elf", "--vcd", "x.vcd", "--json", "x.gtkw"],
         "--json and --vcd (its GTKWave save file) name the same file: x.gtkw"),
        ("a read-only save file", ["run", "fw.elf", "--vcd", "ro.vcd"],
         "--vcd (its GTKWave save file): ro.gtkw: is read-only; not replaced"),
        ("a read-only frame of those asked", ["run", "fw.elf", "--out-png", "f-%d.png", "--frames", "3"],
         "--out-png (frame 2): f-2.png: is read-only; not replaced"),
        ("a folder where a frame goes", ["run", "fw.elf", "--out-png", "g-%d.png", "--frames", "3"],
         "--out-png (frame 3): g-3.png: is a folder, not a file"),
        ("a frame over the summary", ["run", "fw.elf", "--out-raw", "h-%d.raw", "--frames", "3", "--json", "h-2.raw"],
         "--json and --out-raw (frame 2) name the same file: h-2.raw"),
        ("two numbered outputs on each frame's name", ["run", "fw.elf", "--out-png", "k%d.png", "--out-raw",
                                                       "k%d.png", "--frames", "3"],
         "--out-png (frame 1) and --out-raw (frame 1) name the same file: k1.png"),
        ("two numbered outputs that meet from frame 10", ["run", "fw.elf", "--out-raw", "m%d.pgm", "--out-pgm",
                                                           "m%02d.pgm", "--frames", "12"],
         "--out-pgm (frame 10) and --out-raw (frame 10) name the same file: m10.pgm"),
        ("two numbered outputs on different frames, the count open", ["run", "fw.elf", "--gdb", "0", "--out-raw",
                                                                       "m%d.pgm", "--out-pgm", "m1%d.pgm"],
         "--out-pgm (frame 1) and --out-raw (frame 11) name the same file: m11.pgm"),
        ("a frame over the scene", ["run", "fw.elf", "--scene", "n-1.pgm", "--out-pgm", "n-%d.pgm"],
         "--out-pgm (frame 1): n-1.pgm: is the scene (n-1.pgm); an output never replaces an input"),
        ("a frame over an input, the count open", ["run", "fw.elf", "--gdb", "0", "--scene", "pics",
                                                   "--out-pgm", "pics/%02d-ring.pgm"],
         "--out-pgm (frame 2): pics/02-ring.pgm: is a file of the scene folder pics (pics/02-ring.pgm); "
         "an output never replaces an input"),
    ]

    def test_each_is_refused_before_the_run_naming_both(self):
        self.setup_files()
        before = self.tree()
        for name, args, message in self.CASES:
            with self.subTest(name):
                r = sim(*[a.format(DIR=self.dir) for a in args], "-q", cwd=self.dir, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.decode(), "tessmere-sim: " + message.format(DIR=self.dir) + "\n")
                self.assertEqual(self.tree(), before, "nothing written or changed")

    def test_the_frames_asked_for_are_the_bound(self):
        # A read-only f-5.png is no frame of a 3-frame run; f-1 to f-3 are
        # written beside it, in every picture format.
        self.write("f-5.png", b"keep")
        os.chmod(self.path("f-5.png"), 0o444)
        r = sim("run", ELF, "--frames", "3", "--out-png", "f-%d.png", "--out-pgm", "f-%d.pgm", "--out-raw",
                "f-%03d.raw", "--json", "s.json", "-q", cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        names = [f"f-{n}.png" for n in (1, 2, 3)] + [f"f-{n}.pgm" for n in (1, 2, 3)] + \
                [f"f-{n:03d}.raw" for n in (1, 2, 3)]
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names + ["f-5.png", "s.json"]))
        self.assertEqual(open(self.path("f-5.png"), "rb").read(), b"keep")
        self.assertEqual(sorted(read_summary(self.path("s.json"))["outputs"]), sorted(names))
        for n in (1, 2, 3):
            raw = open(self.path(f"f-{n:03d}.raw"), "rb").read()
            levels = b"".join(bytes([(b >> 4) * 17, (b & 15) * 17]) for b in raw)
            pgm = open(self.path(f"f-{n}.pgm"), "rb").read()
            self.assertEqual(pgm, b"P5\n128 94\n255\n" + levels, f"frame {n}: the PGM is the raw buffer's levels")
            self.assertEqual(b"".join(read_png(self.path(f"f-{n}.png"))[4]), levels, f"frame {n}: so is the PNG")
        # The last numbered frame is the frame a plain --out-raw keeps.
        r = sim("run", ELF, "--frames", "3", "--out-raw", "last.raw", "-q", cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(open(self.path("last.raw"), "rb").read(), open(self.path("f-003.raw"), "rb").read())


def patched_firmware(directory, name, symbol):
    """A copy of the firmware whose symbol `symbol` has a 0xFF byte in it."""
    elf = open(ELF, "rb").read()
    key = symbol.encode() + b"\0"
    assert elf.count(b"\0" + key) >= 1, symbol
    bad = key[:3] + b"\xff" + key[4:]
    path = os.path.join(os.fsencode(directory), name)
    with open(path, "wb") as f:
        f.write(elf.replace(b"\0" + key, b"\0" + bad))
    return path, bad[:-1]


class NamesAsBytes(SafetyTest):
    def test_names_that_are_not_utf8_reach_the_summary_escaped(self):
        # Where the run ends (the frame-start wait of a board without a
        # camera): the symbol to spoil.
        r = sim("run", ELF, "--no-camera", "--json", self.path("plain.json"), "-q")
        self.assertEqual(r.returncode, 1, r.stderr)  # short of its frame, with its summary
        function = read_summary(self.path("plain.json"))["pc_function"]
        self.assertTrue(function)
        d = os.fsencode(self.dir)
        fw, symbol = patched_firmware(self.dir, b"fw\xff.elf", function)
        scene = os.path.join(d, b"scene\xfe.pgm")
        with open(scene, "wb") as f:
            f.write(b"P5 2 2 255\n\x10\x20\x30\x40")
        summary, raw = os.path.join(d, b"s\xff.json"), os.path.join(d, b"f\xc0\x80.raw")
        r = sim("run", fw, "--no-camera", "--scene", scene, "--json", summary, "--out-raw", raw)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"the run ended after 0 of 1 frames: settled", r.stderr, "short of its frame, nothing else")
        self.assertIn(b"wrote " + summary, r.stdout, "the report gives the name as it is")
        s = read_summary(summary)
        self.assertEqual(s["firmware"], escaped(fw))
        self.assertEqual(s["scene"], escaped(scene))
        self.assertEqual(s["pc_function"], escaped(symbol))
        self.assertEqual(s["outputs"], [escaped(raw)])
        self.assertEqual(os.path.getsize(raw), 6016)


class Signals(SafetyTest):
    def test_while_inputs_are_read_a_signal_ends_the_process_at_once(self):
        fifo = self.path("scene.raw")
        os.mkfifo(fifo)
        for number, status in ((2, 130), (15, 143), (1, 129)):
            with self.subTest(signal=number):
                p = self.start("run", ELF, "--scene-raw", fifo, "--json", self.path("s.json"), "--vcd", self.path("w.vcd"))
                time.sleep(0.3)  # opening the FIFO: nobody writes it
                self.assertIsNone(p.poll(), "waits for its input")
                p.send_signal(number)
                p.communicate(timeout=5)
                self.assertEqual(p.returncode, status)
                self.assertEqual(os.listdir(self.dir), ["scene.raw"], "nothing written")

    def test_sighup_stops_a_run_as_sigterm_does_and_keeps_its_outputs(self):
        p = self.start("run", ELF, "--frames", "1000", "--out-png", "f-%03d.png", "--vcd", "w.vcd",
                       "--json", "s.json", "--trace", "mmio,t.trace", "-q", cwd=self.dir, text=True)
        for _ in range(400):  # until the first frame is written: the run is under way
            if os.path.exists(self.path("f-001.png")) or p.poll() is not None:
                break
            threading.Event().wait(0.05)
        p.send_signal(1)
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 129, err)
        s = read_summary(self.path("s.json"))
        self.assertEqual((s["stop_reason"], s["stop_detail"]), ("interrupted", "stopped by signal 1"))
        pictures = [f"f-{n:03d}.png" for n in range(1, s["frames"] + 1)]
        self.assertGreaterEqual(len(pictures), 1)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(pictures + ["s.json", "w.vcd", "w.gtkw", "t.trace"]),
                         "every output, and no temporary file")
        self.assertTrue(open(self.path("t.trace")).read().count(" mmio ") > 100)


    def test_sighup_ends_the_page_kept_after_a_run_as_sigterm_does(self):
        ends = {}
        for number in (15, 1):
            p = self.start("run", ELF, "--serve", "0", "--json", self.path(f"s{number}.json"), "-q", text=True)
            for line in p.stderr:
                if "the page stays up" in line:
                    break
            p.send_signal(number)
            p.communicate(timeout=10)
            ends[number] = (p.returncode, read_summary(self.path(f"s{number}.json"))["stop_reason"])
        self.assertEqual(ends[1], ends[15])


class StandardOutput(SafetyTest):
    def test_with_an_output_on_standard_output_everything_else_goes_to_standard_error(self):
        r = sim("run", ELF, "--json", "-", "--i2c-log", "--out-raw", self.path("f.raw"))
        self.assertEqual(r.returncode, 0, r.stderr)
        summary = json.loads(r.stdout)
        self.assertEqual(summary["stop_reason"], "frames")
        err = r.stderr.decode()
        self.assertIn("stopped: frames", err)
        self.assertIn("wrote " + self.path("f.raw"), err)
        self.assertEqual(err.count("START 78"), len(summary["i2c"]))
        r = sim("run", ELF, "--max-time", "0.005", "--vcd", "-")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"$enddefinitions $end", r.stdout)
        self.assertNotIn(b"stopped:", r.stdout)
        self.assertIn(b"stopped: time-limit", r.stderr)

    def test_a_write_error_on_any_output_exits_1_naming_it(self):
        if os.geteuid() != 0:
            self.skipTest("needs a device node of our own (root)")
        full = self.path("full")
        os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        run = ["run", ELF, "--max-time", "0.05"]
        cases = [
            ("the trace on standard output", [*run, "--trace", "mmio", "-q"], "standard output: cannot write the trace"),
            ("the report on standard output", run, "standard output: cannot write: No space left on device"),
            ("a trace file", [*run, "--trace", f"mmio,{full}", "-q"], f"{full}: cannot write: No space left on device"),
            ("the summary", [*run, "--json", full, "-q"], f"{full}: cannot write: No space left on device"),
            ("the fault matrix's table", ["faults", ELF, "--case", "camera-absent"],
             "standard output: cannot write: No space left on device"),
            ("the help", ["run", "--help"], "standard output: cannot write: No space left on device"),
            ("the version", ["--version"], "standard output: cannot write: No space left on device"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                with open(full, "wb") as out:
                    r = subprocess.run([SIM, *args], stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                       timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.decode().splitlines()[-1], "tessmere-sim: " + message)
                self.assertEqual(os.listdir(self.dir), ["full"], "no temporary file left")

    def test_a_closed_pipe_ends_the_trace_with_status_1(self):
        # A thousand simulated seconds of trace: only a run that stops at the
        # first write that fails ends within the wait.
        p = self.start("run", ELF, "--trace", "mmio", "--max-time", "1000", "--frames", "100000", "-q")
        self.assertEqual(len(p.stdout.read(100)), 100)
        p.stdout.close()
        p.wait(timeout=60)
        self.assertEqual((p.returncode, p.stderr.read().decode()),
                         (1, "tessmere-sim: standard output: cannot write the trace\n"))


if __name__ == "__main__":
    unittest.main()
