"""tools/qemu-probe on the firmware: what QEMU's core shows at main, after the
clock set-up and in the frame loop; and that no QEMU is left behind."""
import json
import os
import shutil
import tempfile
import unittest

from common import ELF, need_firmware, processes_mentioning, tool

HAVE_QEMU = shutil.which("qemu-system-arm") and shutil.which("gdb-multiarch")


@unittest.skipUnless(HAVE_QEMU, "qemu-system-arm or gdb-multiarch is not installed")
class QemuProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_firmware()
        # A copy under a name of its own, to find this run's QEMU afterwards.
        cls.tmp = tempfile.mkdtemp(prefix="qemu-probe-test-")
        cls.elf = os.path.join(cls.tmp, "probe-image.elf")
        shutil.copy(ELF, cls.elf)
        cls.probe = tool("qemu-probe", "--elf", cls.elf, "-o", os.path.join(cls.tmp, "probe.json"), timeout=120)
        cls.result = json.load(open(os.path.join(cls.tmp, "probe.json"))) if cls.probe.returncode == 0 else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.probe.returncode, 0, self.probe.stderr)

    def test_main_is_entered_with_aligned_stack_and_zeroed_buffers(self):
        main = self.result["main"]
        self.assertEqual(main["sp"], "0x20001980")  # 4 below the top, a multiple of 8
        self.assertEqual(main["primask"], 0)
        self.assertEqual(main["camera_picture"]["address"], "0x20000000")
        self.assertEqual(main["camera_picture"]["size"], 6016)
        self.assertTrue(main["camera_picture"]["all_zero"])
        self.assertEqual(main["templine"]["address"], "0x20001780")
        self.assertEqual(main["templine"]["size"], 256)
        self.assertTrue(main["templine"]["all_zero"])
        self.assertEqual(self.result["reset"]["sp"], "0x20001984")

    def test_clock_word_is_in_rcc_after_the_clock_set_up(self):
        rcc = int(self.result["camera_init"]["rcc"], 16)
        fields = {"SYSDIV": (rcc >> 23) & 15, "USESYSDIV": (rcc >> 22) & 1, "PWRDN": (rcc >> 13) & 1,
                  "OEN": (rcc >> 12) & 1, "BYPASS": (rcc >> 11) & 1, "XTAL": (rcc >> 6) & 15,
                  "OSCSRC": (rcc >> 4) & 3, "IOSCDIS": (rcc >> 1) & 1, "MOSCDIS": rcc & 1}
        self.assertEqual(fields, {"SYSDIV": 3, "USESYSDIV": 1, "PWRDN": 0, "OEN": 0, "BYPASS": 0, "XTAL": 0xB,
                                  "OSCSRC": 0, "IOSCDIS": 0, "MOSCDIS": 0})

    def test_without_a_camera_the_core_waits_for_frame_start_with_interrupts_masked(self):
        after = self.result["after_run"]
        self.assertEqual(after["stopped"], "signal:SIGINT")
        self.assertEqual(after["function"], "Camera_Capture")
        self.assertEqual(after["backtrace"][:2], ["Camera_Capture", "main"])
        self.assertEqual(after["primask"], 1)
        self.assertEqual(after["polled"], ["0x%08x" % (0x40004000 + (0x10 << 2))])  # PA4 through the address mask
        self.assertLessEqual(len(after["loop_pcs"]), 8)
        self.assertTrue(after["in_frame_start_wait"])

    def test_qemu_is_gone(self):
        self.assertEqual(processes_mentioning(self.elf), [])


class QemuProbeInputTest(unittest.TestCase):
    def test_missing_image_is_a_clear_error(self):
        r = tool("qemu-probe", "--elf", "/nonexistent/fw.elf")
        self.assertEqual(r.returncode, 2)
        self.assertIn("/nonexistent/fw.elf: no such firmware image", r.stderr)
        self.assertEqual(r.stdout, "")

    def test_bad_times_and_outputs_are_refused_before_qemu_starts(self):
        need_firmware()
        tmp = tempfile.mkdtemp(prefix="qemu-probe-input-")
        self.addCleanup(shutil.rmtree, tmp)
        ro = os.path.join(tmp, "ro.json")
        with open(ro, "w") as f:
            f.write("keep")
        os.chmod(ro, 0o444)
        cases = [  # (arguments, message); QEMU would take seconds to start, these take none
            (["--run-seconds", "-1"], "expected a finite time of 0 s or more"),
            (["--run-seconds", "nan"], "expected a finite time of 0 s or more"),
            (["--timeout", "inf"], "expected a finite time above zero"),
            (["-o", os.path.join(tmp, "nodir", "x.json")], "folder '%s' does not exist" % os.path.join(tmp, "nodir")),
            (["-o", tmp], "is a folder, not a file"),
            (["-o", ro], "is read-only; not replaced"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = tool("qemu-probe", "--elf", ELF, *args, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr.strip().splitlines()[-1])
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(sorted(os.listdir(tmp)), ["ro.json"])

    @unittest.skipUnless(shutil.which("gdb-multiarch"), "gdb-multiarch is not installed")
    def test_a_failed_probe_leaves_the_output_as_it_was(self):
        need_firmware()
        tmp = tempfile.mkdtemp(prefix="qemu-probe-fail-")
        self.addCleanup(shutil.rmtree, tmp)
        out = os.path.join(tmp, "probe.json")
        with open(out, "w") as f:
            f.write("the last good probe")
        r = tool("qemu-probe", "--elf", ELF, "--remote", "127.0.0.1:1", "-o", out, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("127.0.0.1:1: Connection refused", r.stderr)
        self.assertEqual(json.loads(r.stdout)["remote"], "127.0.0.1:1")
        self.assertEqual(open(out).read(), "the last good probe")

    def test_help_shows_the_whole_description(self):
        r = tool("qemu-probe", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("tools/qemu-probe --remote 127.0.0.1:PORT", r.stdout)
        self.assertIn("Exit status 0: probe done", r.stdout)


if __name__ == "__main__":
    unittest.main()
