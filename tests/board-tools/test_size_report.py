"""tools/size-report: call chains and frames on a small program built here,
and the report of the firmware image itself."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from common import ARM_DIR, ELF, HERE, MAP, need_firmware, tool

HAVE_GCC = shutil.which("arm-none-eabi-gcc") is not None
FIXTURE = os.path.join(HERE, "fixtures", "stack_chain.c")


def su_frames(path):
    """function -> bytes, read straight from a .su file."""
    frames = {}
    for line in open(path):
        where, size, _ = line.rstrip("\n").split("\t")
        frames[where.rsplit(":", 1)[-1]] = int(size)
    return frames


@unittest.skipUnless(HAVE_GCC, "arm-none-eabi-gcc is not installed")
class StackChainTest(unittest.TestCase):
    def build(self, *defines):
        tmp = tempfile.mkdtemp(prefix="size-report-test-")
        self.addCleanup(shutil.rmtree, tmp)
        flags = ["-mcpu=cortex-m3", "-mthumb", "-O2", "-ffreestanding", "-nostdlib", *defines]
        subprocess.run(["arm-none-eabi-gcc", *flags, "-fstack-usage", "-c", FIXTURE, "-o", "chain.o"], cwd=tmp, check=True)
        subprocess.run(["arm-none-eabi-gcc", *flags, "-Wl,-e,main", "-Wl,-Map=chain.map", "chain.o", "-o", "chain.elf"],
                       cwd=tmp, check=True)
        r = tool("size-report", "--elf", os.path.join(tmp, "chain.elf"), "--map", os.path.join(tmp, "chain.map"),
                 "--su-dir", tmp, "--json")
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return json.loads(r.stdout), su_frames(os.path.join(tmp, "chain.su")), r.returncode

    def test_chains_add_frames_and_tail_calls_drop_the_caller(self):
        report, su, _ = self.build()
        chains = {" ".join(p + "/" + e for p, e in zip(c["path"], c["edges"] + ["end"])): c["bytes"]
                  for c in report["stack"]["chains"]}
        self.assertEqual(chains, {
            "main/call middle/call big_leaf/end": su["main"] + su["middle"] + su["big_leaf"],
            "main/call tail_caller/tail big_leaf/end": su["main"] + su["big_leaf"],
            "main/call asm_leaf/end": su["main"],
        })
        self.assertEqual(report["stack"]["deepest"], su["main"] + su["middle"] + su["big_leaf"])
        self.assertEqual(report["stack"]["with_exception_frame"], report["stack"]["deepest"] + 32)
        self.assertEqual(report["stack"]["no_record"], ["asm_leaf"])
        self.assertEqual(report["stack"]["problems"], [])

    def test_recursion_is_reported_and_fails_the_report(self):
        report, _, status = self.build("-DRECURSE")
        self.assertIn("recursion: main > again > again", report["stack"]["problems"])
        self.assertEqual(status, 1)

    def test_fixed_addresses_missing_from_an_image_are_wrong(self):
        report, _, status = self.build()
        self.assertEqual(status, 1)
        self.assertEqual([f["ok"] for f in report["fixed"]], [False] * 6)


class FirmwareReportTest(unittest.TestCase):
    def setUp(self):
        need_firmware()
        if not os.path.isdir(ARM_DIR):
            self.skipTest(f"{ARM_DIR} (the firmware's objects) is not there")

    def test_memory_map_and_deepest_chain(self):
        r = tool("size-report", "--elf", ELF, "--map", MAP, "--su-dir", ARM_DIR, "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = json.loads(r.stdout)
        sections = {s["name"]: s for s in report["sections"]}
        self.assertEqual((sections[".intvecs"]["address"], sections[".intvecs"]["size"]), (0, 240))
        self.assertEqual((sections[".stack"]["address"], sections[".stack"]["size"]), (0x20001884, 256))
        self.assertNotIn(".debug_info", sections)
        wrong = [f for f in report["fixed"] if not f["ok"]]
        self.assertEqual(wrong, [])
        names = {f["what"]: f["name"] for f in report["fixed"]}
        self.assertNotEqual(names["driverlib word"], "(none)")
        stack = report["stack"]
        self.assertEqual(stack["size"], 256)
        self.assertEqual(stack["chains"][0]["path"], ["main", "Camera_Capture"])
        # main into Camera_Capture with its locals, within the 40 bytes the
        # capture may take, and the sum of the two frames.
        self.assertLessEqual(stack["deepest"], 40)
        self.assertEqual(stack["deepest"], sum(stack["chains"][0]["frames"]))
        self.assertLessEqual(stack["with_exception_frame"], 256)
        # Only objects linked into the image count: no test program's records.
        self.assertFalse([f for f in stack["su_files"] if "/tests/" in f])
        self.assertEqual(report["flash"]["size"], 65536)
        self.assertGreater(report["flash"]["used"], 240)
        self.assertEqual(report["ram"]["used"], 6016 + 256 + 4 + 256 + 20)

    def test_text_report_names_every_part(self):
        r = tool("size-report", "--elf", ELF, "--map", MAP, "--su-dir", ARM_DIR)
        self.assertEqual(r.returncode, 0, r.stderr)
        for text in (".intvecs", ".text", ".bss", ".stack", "Flash used:", "RAM used:",
                     "g_pfnVectors", "Camera_Picture", "tempLine", "__STACK_TOP", "main [", "> Camera_Capture [",
                     "Deepest: "):
            self.assertIn(text, r.stdout)
        deepest = re.search(r"Deepest: (\d+) bytes", r.stdout)
        self.assertIsNotNone(deepest, r.stdout)
        self.assertLessEqual(int(deepest.group(1)), 40)
        self.assertNotIn("WRONG", r.stdout)


class InputTest(unittest.TestCase):
    def test_missing_image(self):
        r = tool("size-report", "--elf", "/nonexistent.elf")
        self.assertEqual(r.returncode, 2)
        self.assertIn("/nonexistent.elf: no such firmware image", r.stderr)

    def test_a_map_asked_for_must_be_there(self):
        need_firmware()
        for given, problem in (("/nonexistent/missing.map", "no such file"), (HERE, "is not a file")):
            with self.subTest(given):
                r = tool("size-report", "--elf", ELF, "--map", given, "--su-dir", ARM_DIR)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertEqual(r.stderr, f"size-report: --map: {given}: {problem}\n")


if __name__ == "__main__":
    unittest.main()
