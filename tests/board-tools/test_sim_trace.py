"""tessmere-sim's traces through the real binary: every category in a window
around the camera's set-up, read back against the run summary and against
each other; and a traced run that ends exactly as the untraced one."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from fractions import Fraction

from common import ELF, SIM, need_firmware, read_summary

LINE = re.compile(r"^ +(\d+\.\d{4}) us  0x([0-9a-f]{8})  (insn|mmio|exc |i2c )  (.*)$")
WINDOW = ("2.1ms", "2.5ms")  # the first camera register write, PB0 already running
GPIOA_READ = re.compile(r"^ +(\d+\.\d{4}) us .* R4 0x(4000[4-7][0-9a-f]{3}) GPIOA\.DATA\S* -> 0x([0-9a-f]{8})$", re.M)
FEMTOSECONDS = {"s": 10**15, "ms": 10**12, "us": 10**9, "ns": 10**6, "ps": 10**3, "fs": 1}


def vcd_in_ticks(path):
    """({signal: [(tick, level), ...]}, the unit in ticks) of a dump; a tick
    is 1/600 us, and a stamp rounded to 1 ns still names its tick."""
    text = open(path).read()
    n, unit = re.search(r"\$timescale (\d+) (\w+) \$end", text).groups()
    unit_ticks = Fraction(int(n) * FEMTOSECONDS[unit] * 3, 5_000_000)
    names = dict(re.findall(r"^\$var wire 1 (\S+) (\S+) \$end$", text, re.M))
    out, now = {name: [] for name in names.values()}, 0
    for line in text[text.index("$enddefinitions"):].splitlines():
        if line.startswith("#"):
            now = round(int(line[1:]) * unit_ticks)
        elif line[:1] in "01" and line[1:] in names:
            out[names[line[1:]]].append((now, int(line[0])))
    return out, unit_ticks


def level_at(changes, tick):
    level = None
    for t, lv in changes:
        if t > tick:
            break
        level = lv
    return level


def sim(*args):
    return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)


class Trace(unittest.TestCase):
    def setUp(self):
        need_firmware()
        if not os.path.isfile(SIM):
            raise unittest.SkipTest(f"{SIM} is not built")
        self.dir = tempfile.mkdtemp(prefix="tessmere-trace-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def traced(self, spec, *extra):
        r = sim("run", ELF, "--trace", spec, "--trace-window", ":".join(WINDOW), "--json", self.path("s.json"),
                "-q", *extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r, read_summary(self.path("s.json"))

    def test_every_category_in_the_window_agrees_with_the_run(self):
        _, s = self.traced("all," + self.path("run.trace"))
        self.assertIn(self.path("run.trace"), s["outputs"])
        text = open(self.path("run.trace")).read()
        lines = [LINE.match(l) for l in text.splitlines()]
        self.assertTrue(lines and all(lines), text[:2000])
        self.assertEqual(s["trace"]["lines"], len(lines))
        lo, hi = (float(w[:-2]) * 1000 for w in WINDOW)
        self.assertTrue(all(lo <= float(m[1]) <= hi for m in lines))
        insn = [m for m in lines if m[3] == "insn"]
        times = [float(m[1]) for m in insn]
        self.assertEqual(times, sorted(times))
        self.assertGreater(len(insn), 1000)
        # Each register access belongs to the instruction just before it.
        last_pc = None
        for m in lines:
            if m[3] == "insn":
                last_pc = m[2]
            elif m[3] == "mmio" and last_pc is not None:
                self.assertEqual(m[2], last_pc, m[0])
        # The I2C lines are the summary's transfers in the window, and the
        # bytes the firmware wrote to I2C0.MDR are theirs.
        in_window = [t for t in s["i2c"] if lo <= t["end_s"] * 1e6 <= hi]
        i2c = [m[4] for m in lines if m[3] == "i2c "]
        self.assertEqual(len(i2c), len(in_window))
        self.assertGreater(len(i2c), 0)
        for line, t in zip(i2c, in_window):
            data = " ".join(b[2:] for b in t["data"])
            self.assertTrue(line.startswith(f"START {int(t['address'], 16) << 1:02X} {data} STOP"), line)
        mdr = [int(v, 16) for v in re.findall(r"W4 0x40020008 I2C0\.MDR <- 0x([0-9a-f]{8})", text)]
        started = [t for t in s["i2c"] if lo <= t["start_s"] * 1e6 and t["end_s"] * 1e6 <= hi]
        self.assertEqual(mdr[:2 * len(started)], [int(b, 16) for t in started for b in t["data"]])
        # Instructions are capstone's text: a load of the MCS status, disassembled.
        self.assertRegex(text, r"insn  [0-9a-f]{4}( [0-9a-f]{4})? +ldr")

    def test_a_traced_run_ends_as_an_untraced_one(self):
        r, traced = self.traced("insn,mmio")
        self.assertGreater(len(r.stdout.splitlines()), 1000, "the trace goes to the output without a file")
        plain = sim("run", ELF, "--json", self.path("p.json"), "-q")
        self.assertEqual(plain.returncode, 0, plain.stderr)
        plain = read_summary(self.path("p.json"))
        for key in ("stop_reason", "frames", "cycles", "instructions", "pc", "i2c", "fidelity", "stack_high_water"):
            self.assertEqual(traced[key], plain[key], key)
        self.assertNotIn("trace", plain)

    def test_a_trace_stops_at_its_size_limit_and_says_so(self):
        r = sim("run", ELF, "--trace", "insn," + self.path("t.trace"), "--trace-max-size", "64k",
                "--json", self.path("s.json"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("--trace-max-size", r.stderr)
        size = os.path.getsize(self.path("t.trace"))
        lines = open(self.path("t.trace")).read().splitlines()
        self.assertEqual(lines[-1], "# the trace stops here: it reached its size limit")
        # The file never passes the limit, the cut line included; it stops
        # only when the next line would not fit with it.
        self.assertLessEqual(size, 64 * 1024)
        self.assertGreater(size + max(len(l) + 1 for l in lines[:-1]), 64 * 1024)
        self.assertTrue(all(LINE.match(l) for l in lines[:-1]))
        t = read_summary(self.path("s.json"))["trace"]
        self.assertEqual((t["max_bytes"], t["cut_short"], t["lines"]), (65536, True, len(lines) - 1))
        self.assertAlmostEqual(t["cut_at_s"] * 1e6, float(LINE.match(lines[-2])[1]), delta=1)

    def test_the_waveform_shows_each_camera_edge_where_the_firmware_reads_it(self):
        # Every read of PA2-PA4 in a window of a capture, against the dump's
        # level at the read's own tick: strobes on and off the half-clock
        # grid (off every unit's grid too), and a fault let go mid-clock.
        window = "150000us:150025us"  # line 39 of frame 1
        release = "150000.5717us"     # 30 ticks after a rising edge of PB0, not a whole ns
        for name, args, strobe in [
            ("two half clocks", [], 144),
            ("40 ns", ["--camera-timing", "strobe_ticks=24"], 24),
            ("25 ticks", ["--camera-timing", "strobe_ticks=25"], 25),
            ("a fault let go mid-clock", ["--fault", f"byte-ready=high@1:39:170,until={release}"], None),
        ]:
            with self.subTest(name):
                r = sim("run", ELF, "--no-skip", *args, "--vcd", self.path("w.vcd"), "--vcd-window", window,
                        "--trace", "mmio," + self.path("w.trace"), "--trace-window", window,
                        "--json", self.path("s.json"), "-q")
                self.assertEqual(r.returncode, 0, r.stderr)
                levels, unit = vcd_in_ticks(self.path("w.vcd"))
                reads = 0
                for m in GPIOA_READ.finditer(open(self.path("w.trace")).read()):
                    t, mask, value = round(Fraction(m[1]) * 600), (int(m[2], 16) >> 2) & 0xFF, int(m[3], 16)
                    for pin in (2, 3, 4):
                        if mask >> pin & 1:
                            reads += 1
                            self.assertEqual(level_at(levels[f"PA{pin}"], t), value >> pin & 1, f"PA{pin} at tick {t}")
                self.assertGreater(reads, 100)
                pa2 = levels["PA2"][1:]  # after the level at the window's start
                if strobe:
                    highs = [b[0] - a[0] for a, b in zip(pa2, pa2[1:]) if a[1] == 1]
                    self.assertGreaterEqual(len(highs), 4)
                    self.assertEqual(set(highs), {strobe})
                else:
                    self.assertEqual(pa2[0], (round(Fraction(release[:-2]) * 600), 0))
                # Exact only when every edge is a whole number of the unit.
                edges = [t for changes in levels.values() for t, _ in changes[1:]]
                vcd = read_summary(self.path("s.json"))["vcd"]
                self.assertEqual(vcd["exact"], all((t / unit).denominator == 1 for t in edges), vcd)

    def test_bad_trace_arguments_exit_2_naming_them(self):
        for name, args, named in [
            ("unknown category", ["--trace", "insn,bogus,x.txt"], "bogus"),
            ("bad window", ["--trace", "insn", "--trace-window", "3ms:1ms"], "3ms:1ms"),
            ("missing folder", ["--trace", "insn,/nonexistent/t.txt"], "/nonexistent"),
            ("instructions under gdb", ["--trace", "insn", "--gdb", "0"], "--gdb"),
            ("a window without a trace", ["--trace-window", "1ms:2ms"], "--trace-window"),
            ("on the output with the waveform", ["--trace", "mmio", "--vcd", "-"], "--trace"),
            ("a size limit without room for its cut line", ["--trace", "insn," + self.path("t.txt"), "--trace-max-size", "49"],
             "--trace-max-size"),
        ]:
            with self.subTest(name):
                r = sim("run", ELF, *args, "--json", self.path("s.json"))
                self.assertEqual(r.returncode, 2, r.stdout[-500:] + r.stderr)
                self.assertIn(named, r.stderr)
                self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()
