"""tools/sweep as a user runs it: a grid of camera timing and timing bound
whose cells match the runs they stand for, shards that merge into the whole
table, refused cells and bad descriptions, and Ctrl-C."""
import csv
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from common import ELF, SIM, TOOLS, need_firmware, processes_mentioning, tool

GRID = ["strobe_ticks=12,150,400", "timing=best,worst"]


def sim_summary(command, path):
    r = subprocess.run(command + ["--json", path, "-q"], capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    return r.returncode, json.load(open(path)) if os.path.isfile(path) else None


class Sweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_firmware()
        if not os.path.isfile(SIM):
            raise unittest.SkipTest(f"{SIM} is not built")
        cls.dir = tempfile.mkdtemp(prefix="tessmere-sweep-test-")
        cls.full = os.path.join(cls.dir, "full")
        cls.full_run = tool("sweep", *GRID, "--jobs", "3", "--out", cls.full, "--firmware", ELF, "--sim", SIM)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def sweep(self, *args, **kw):
        return tool("sweep", "--firmware", ELF, "--sim", SIM, *args, **kw)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_each_cell_is_the_run_it_names_and_both_tables_agree(self):
        self.assertEqual(self.full_run.returncode, 0, self.full_run.stderr)
        self.assertRegex(self.full_run.stderr, r"sweep: \[6/6\] strobe_ticks=\d+ timing=\w+: ")
        table = json.load(open(self.full + ".json"))
        self.assertTrue(table["complete"])
        self.assertEqual([(c["params"]["strobe_ticks"], c["params"]["timing"]) for c in table["cells"]],
                         [(s, t) for s in ("12", "150", "400") for t in ("best", "worst")])
        with open(self.full + ".csv") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 6)
        for cell, row in zip(table["cells"], rows):
            with self.subTest(cell=cell["params"]):
                self.assertIn("strobe_ticks=" + cell["params"]["strobe_ticks"], cell["command"])
                status, s = sim_summary(cell["command"], self.path(f"direct-{cell['index']}.json"))
                f = s["fidelity"]
                self.assertEqual((cell["exit_status"], cell["stop_reason"], cell["frames"]),
                                 (status, s["stop_reason"], s["frames"]))
                self.assertEqual([cell[k] for k in ("bytes_once", "bytes_multiple", "bytes_missed", "mismatches")],
                                 [f["bytes_once"], f["bytes_multiple"], f["bytes_missed"], f["mismatches"]])
                want = ("exact" if f["exact"] else
                        {(True, False): "missed", (False, True): "doubled",
                         (True, True): "missed+doubled"}.get((f["bytes_missed"] > 0, f["bytes_multiple"] > 0)))
                self.assertEqual(cell["outcome"], want)
                self.assertEqual(row["outcome"], cell["outcome"])
                self.assertEqual(row["bytes_missed"], str(cell["bytes_missed"]))
        # The grid spans the window's inside and its edges, so the classes are told apart.
        self.assertIn("exact", {c["outcome"] for c in table["cells"]})
        self.assertGreater(len({c["outcome"] for c in table["cells"]}), 1)
        png = open(self.full + ".png", "rb").read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".tsm-")], [])

    def test_shards_split_the_cells_and_merge_into_the_whole_table(self):
        self.assertEqual(self.full_run.returncode, 0, self.full_run.stderr)
        parts = []
        for k in (1, 2, 3):
            out = self.path(f"part-{k}")
            r = self.sweep(*GRID, "--shard", f"{k}/3", "--jobs", "2", "--out", out, "-q", "--no-picture")
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            part = json.load(open(out + ".json"))
            self.assertEqual(part["cells_in_shard"], 2)
            parts.append(part)
        indices = [c["index"] for p in parts for c in p["cells"]]
        self.assertEqual(sorted(indices), list(range(6)))
        merged = self.path("merged")
        r = self.sweep("--merge", *(self.path(f"part-{k}.json") for k in (1, 2, 3)), "--out", merged)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(open(merged + ".csv").read(), open(self.full + ".csv").read())
        whole = json.load(open(merged + ".json"))
        self.assertTrue(whole["complete"])
        # A shard merged twice, or a table of another sweep, is refused.
        r = self.sweep("--merge", self.path("part-1.json"), self.path("part-1.json"), "--out", self.path("twice"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("cell 0 is in another table too", r.stderr)
        self.assertEqual(glob.glob(self.path("twice*")), [])

    def test_a_refused_cell_is_listed_with_its_reason(self):
        out = self.path("refused")
        r = self.sweep("clocks_per_byte=0,16", "--out", out, "-q", "--no-picture", "--", "--frames", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        cells = json.load(open(out + ".json"))["cells"]
        self.assertEqual([(c["outcome"], c["exit_status"]) for c in cells], [("refused", 2), ("exact", 0)])
        self.assertIn("clocks_per_byte", cells[0]["message"])

    def test_values_holding_commas_split_at_bars_and_none_leaves_the_option_out(self):
        out = self.path("faults")
        fault = "line-ready=low@1:10,until=400ms"
        r = self.sweep(f"fault=none|{fault}", "mode=lockstep,none", "--out", out, "-q", "--no-picture",
                       "--", "--max-time", "0.5")
        self.assertEqual(r.returncode, 0, r.stderr)
        cells = json.load(open(out + ".json"))["cells"]
        self.assertEqual([c["params"] for c in cells],
                         [{"fault": f, "mode": m} for f in ("none", fault) for m in ("lockstep", "none")])
        for c in cells:
            with self.subTest(params=c["params"]):
                cmd = c["command"]
                self.assertEqual("--fault" in cmd, c["params"]["fault"] != "none")
                if c["params"]["fault"] != "none":
                    self.assertEqual(cmd[cmd.index("--fault") + 1], fault)
                self.assertEqual("--mode" in cmd, c["params"]["mode"] == "lockstep")
                self.assertIn(c["exit_status"], (0, 1))

    def test_a_run_past_its_timeout_is_listed_as_timed_out(self):
        # A paced run of 20 frames takes about 2 s of host time; 300ms ends it.
        out = self.path("timeout")
        r = self.sweep("timing=best", "--timeout", "300ms", "--out", out, "-q", "--no-picture",
                       "--", "--frames", "20", "--realtime")
        self.assertEqual(r.returncode, 0, r.stderr)
        [cell] = json.load(open(out + ".json"))["cells"]
        self.assertEqual(cell["outcome"], "timed out")
        self.assertIn("no end within 0.3 s of host time", cell["message"])

    def test_a_bad_description_is_named_and_writes_nothing(self):
        cases = [
            (["strobe_tick=8,9"], "not a camera timing field"),
            (["strobe_ticks=9..8"], "needs A <= B"),
            (["strobe_ticks=a,b"], "whole numbers"),
            (["timing=best", "timing=worst"], "named twice"),
            (["timing=best", "--shard", "3/2"], "K/N"),
            (["clocks_per_byte=0"], "every cell was refused"),
            (["timing=best", "--", "--json", "x.json"], "the sweep's own"),
            (["timing=best", "--timeout", "2h"], "'2h' is not a time"),
            ([], "no axis"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = self.path("bad")
                r = self.sweep("--out", out, "-q", *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(glob.glob(out + "*"), [])
        r = self.sweep("timing=best", "--out", self.path("no-such-folder/x"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("does not exist", r.stderr)

    def test_ctrl_c_stops_the_runs_and_keeps_the_cells_done(self):
        out = self.path("stopped")
        proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "sweep"), "--firmware", ELF, "--sim", SIM,
                                 "frames=1..40", "--jobs", "2", "--out", out, "--no-picture", "--", "--no-skip"],
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        first = ""
        while "[1/40]" not in first:
            first = proc.stderr.readline()
            self.assertTrue(first, "the sweep ended before its first cell")
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        table = json.load(open(out + ".json"))
        self.assertFalse(table["complete"])
        self.assertTrue(1 <= len(table["cells"]) < 40)
        self.assertTrue(all(c["stop_reason"] == "frames" for c in table["cells"]))
        # No run of the sweep's is left behind (their summaries go to its own temporary folder).
        runs = f"\0--no-skip\0--json\0{tempfile.gettempdir()}/tessmere-sweep-"
        deadline = time.monotonic() + 10
        while processes_mentioning(runs) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(processes_mentioning(runs), [])


if __name__ == "__main__":
    unittest.main()
