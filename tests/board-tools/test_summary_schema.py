"""The run summary holds to sim/output/summary.schema.json: runs that end in
each way and with each optional part validate, and summaries bent out of
shape do not."""
import copy
import os
import shutil
import subprocess
import tempfile
import unittest

from common import ELF, SIM, need_firmware, read_summary, summary_validator

# (name, options, exit status, what the summary must show so that the case is what it says)
RUNS = [
    ("two timed frames with a waveform", ["--frames", "2", "--vcd", "{DIR}/w.vcd", "--vcd-window", "0:4ms"], 0,
     lambda s: s["stop_reason"] == "frames" and s["frames"] == 2 and s["vcd"]["changes"] > 0),
    ("lockstep without the memory watch", ["--mode", "lockstep", "--no-memory-watch"], 0,
     lambda s: s["camera"]["mode"] == "lockstep" and s["memory_watch"] is None),
    ("no camera: settled short of its frame", ["--no-camera"], 1,
     lambda s: s["stop_reason"] == "settled" and s["fidelity"] is None and not s["i2c"][0]["address_ack"]),
    ("time limit", ["--max-time", "0.001"], 0, lambda s: s["stop_reason"] == "time-limit" and s["frames"] == 0),
    ("a stuck byte-ready", ["--fault", "byte-ready=high@0:10:5"], 0,
     lambda s: not s["fidelity"]["exact"] and s["fidelity"]["frames"][0]["lines_not_exact"] != []),
    ("expectations, one unmet", ["--fault", "byte-ready=high@1:10:5", "--expect", "frames,exact"], 1,
     lambda s: s["expect"]["asked"] == ["frames", "exact"] and [u["name"] for u in s["expect"]["unmet"]] == ["exact"]),
]

# (name, change to a valid summary): each must make it invalid.
MUTATIONS = [
    ("no schema version", lambda s: s.pop("schema")),
    ("another schema version", lambda s: s.update(schema=s["schema"] + 1)),
    ("an unknown key", lambda s: s.update(colour="blue")),
    ("an unknown stop reason", lambda s: s.update(stop_reason="bored")),
    ("a stop reason as version 1 spelt it", lambda s: s.update(stop_reason="bkpt instruction")),
    ("a negative cycle count", lambda s: s.update(cycles=-1)),
    ("an upper-case address", lambda s: s.update(pc=s["pc"].upper())),
    ("a lower-case I2C byte", lambda s: s["i2c"][0]["data"].__setitem__(0, "0xc0")),
    ("a transfer without its stop", lambda s: s["i2c"][0].pop("stop")),
    ("a duty above one", lambda s: s["pb0_clock"][0].update(duty=1.5)),
    ("an unknown camera mode", lambda s: s["camera"].update(mode="fast")),
    ("a waveform unit of 3 ns", lambda s: s["vcd"].update(timescale="3 ns")),
    ("fidelity as a number", lambda s: s.update(fidelity=1)),
    ("an unknown expectation", lambda s: s.update(expect={"asked": ["fast"], "met": True, "unmet": []})),
]


class SummarySchema(unittest.TestCase):
    def setUp(self):
        need_firmware()
        if not os.path.isfile(SIM):
            raise unittest.SkipTest(f"{SIM} is not built")
        self.dir = tempfile.mkdtemp(prefix="tessmere-schema-")
        self.addCleanup(shutil.rmtree, self.dir)

    def run_sim(self, options, code=0):
        path = os.path.join(self.dir, "s.json")
        args = [a.format(DIR=self.dir) for a in options]
        r = subprocess.run([SIM, "run", ELF, *args, "--json", path, "-q"], capture_output=True, text=True,
                           timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, code, r.stderr)
        return read_summary(path)

    def test_every_kind_of_run_follows_the_schema(self):
        for name, options, code, shows in RUNS:
            with self.subTest(name):
                s = self.run_sim(options, code)
                self.assertEqual(s["schema"], 2)
                self.assertTrue(shows(s), name)

    def test_summaries_out_of_shape_are_refused(self):
        valid = self.run_sim(RUNS[0][1])
        validator = summary_validator()
        self.assertTrue(validator.is_valid(valid))
        for name, mutate in MUTATIONS:
            with self.subTest(name):
                bent = copy.deepcopy(valid)
                mutate(bent)
                self.assertFalse(validator.is_valid(bent), name)



class SchemaText(unittest.TestCase):
    def test_every_property_is_described(self):
        import json
        from common import SUMMARY_SCHEMA
        undescribed = []

        def walk(node, path):
            if not isinstance(node, dict):
                return
            for name, value in node.get("properties", {}).items():
                if "description" not in value:
                    undescribed.append(path + "." + name)
                walk(value, path + "." + name)
            for key in ("items", "additionalProperties"):
                walk(node.get(key), path + "[]")
            for i, option in enumerate(node.get("oneOf", [])):
                walk(option, path)

        with open(SUMMARY_SCHEMA) as f:
            schema = json.load(f)
        walk(schema, "")
        self.assertEqual(undescribed, [])


if __name__ == "__main__":
    unittest.main()
