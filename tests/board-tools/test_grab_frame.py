"""tools/grab-frame: raw-to-PNG conversion on a known pattern, and the whole
path through gdb against QEMU's stub (where the buffer reads all zero)."""
import os
import shutil
import tempfile
import unittest

from common import ELF, need_firmware, read_png, tool

HAVE_QEMU = shutil.which("qemu-system-arm") and shutil.which("gdb-multiarch")


def pattern():
    """A frame whose every pixel tells where it is: level = (x + 3y) mod 16."""
    out = bytearray()
    for y in range(94):
        for j in range(64):
            hi, lo = (2 * j + 3 * y) % 16, (2 * j + 1 + 3 * y) % 16
            out.append(hi << 4 | lo)
    return bytes(out)


class GrabFrameTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="grab-frame-test-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_png_has_one_gray_pixel_per_level_high_nibble_first(self):
        open(self.path("in.raw"), "wb").write(pattern())
        r = tool("grab-frame", "--from-raw", self.path("in.raw"), "--png", self.path("out.png"))
        self.assertEqual(r.returncode, 0, r.stderr)
        width, height, depth, colour, rows = read_png(self.path("out.png"))
        self.assertEqual((width, height, depth, colour), (128, 94, 8, 0))
        for y in (0, 1, 50, 93):
            for x in (0, 1, 2, 77, 126, 127):
                self.assertEqual(rows[y][x], 17 * ((x + 3 * y) % 16), (x, y))
        self.assertIn("levels 0..15", r.stdout)

    def test_wrong_size_is_refused_and_nothing_written(self):
        for size in (0, 6015, 6017):
            with self.subTest(size=size):
                open(self.path("in.raw"), "wb").write(bytes(size))
                r = tool("grab-frame", "--from-raw", self.path("in.raw"), "--png", self.path("out.png"))
                self.assertEqual(r.returncode, 2)
                has = "more than 6016" if size > 6016 else size
                self.assertIn(f"in.raw: a frame is 6016 bytes, this file has {has}", r.stderr)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["in.raw"])
        # An endless input is read only as far as one byte past a frame.
        r = tool("grab-frame", "--from-raw", "/dev/zero", "--png", self.path("out.png"), timeout=20)
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (2, "grab-frame: /dev/zero: a frame is 6016 bytes, this file has more than 6016"))

    def test_bad_outputs_are_refused_before_anything_is_read_or_made(self):
        open(self.path("in.raw"), "wb").write(pattern())
        open(self.path("ro.png"), "wb").write(b"keep")
        os.chmod(self.path("ro.png"), 0o444)
        os.mkdir(self.path("folder"))
        cases = [  # (arguments, message)
            (["--from-raw", self.path("in.raw"), "--png", self.path("folder")], "is a folder, not a file"),
            (["--from-raw", self.path("in.raw"), "--png", self.path("no/f.png")], "folder '%s' does not exist"
             % self.path("no")),
            (["--from-raw", self.path("in.raw"), "--png", self.path("ro.png")], "is read-only; not replaced"),
            # With a target: refused before gdb runs, so the port is never tried.
            (["--remote", "127.0.0.1:1", "--raw", self.path("no/f.raw"), "--png", ""], "does not exist"),
            (["--from-raw", self.path("folder"), "--png", self.path("f.png")], "Is a directory"),
            (["--timeout", "nan"], "expected a finite time above zero"),
            (["--wait", "-1"], "expected a finite time above zero"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = tool("grab-frame", *args, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr.strip().splitlines()[-1])
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["folder", "in.raw", "ro.png"])
                self.assertEqual(os.listdir(self.path("folder")), [])
        self.assertEqual(open(self.path("ro.png"), "rb").read(), b"keep")

    def test_help_shows_the_whole_description(self):
        r = tool("grab-frame", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("tools/grab-frame --from-raw frame.raw --png frame.png", r.stdout)
        self.assertIn("Exit status 0: written; 1: the target could not be read; 2: bad use or input.", r.stdout)

    def test_unreachable_server_fails_cleanly(self):
        r = tool("grab-frame", "--remote", "127.0.0.1:1", "--timeout", "6",
                 "--raw", self.path("f.raw"), "--png", self.path("f.png"), timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.strip(), "grab-frame: 127.0.0.1:1: connection refused: nothing is listening there")
        self.assertEqual(os.listdir(self.tmp), [])

    @unittest.skipUnless(HAVE_QEMU, "qemu-system-arm or gdb-multiarch is not installed")
    def test_reads_the_buffer_from_qemu(self):
        need_firmware()
        from qemu_gdb import QemuGdb
        os.mkdir(self.path("out"))
        with QemuGdb(ELF) as qemu:
            r = tool("grab-frame", "--remote", qemu.remote, "--raw", self.path("out/f.raw"),
                     "--png", self.path("out/f.png"), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        raw = open(self.path("out/f.raw"), "rb").read()
        self.assertEqual(raw, bytes(6016))  # QEMU's RAM at reset
        width, height, _, _, rows = read_png(self.path("out/f.png"))
        self.assertEqual((width, height), (128, 94))
        self.assertEqual(set(b"".join(rows)), {0})
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["f.png", "f.raw"])  # no temporaries left

    @unittest.skipUnless(HAVE_QEMU, "qemu-system-arm or gdb-multiarch is not installed")
    def test_complete_frame_times_out_on_qemu_without_camera(self):
        # QEMU has no camera: the capture never ends, so no frame completes.
        need_firmware()
        from qemu_gdb import QemuGdb
        with QemuGdb(ELF) as qemu:
            r = tool("grab-frame", "--remote", qemu.remote, "--elf", ELF, "--complete", "--wait", "1",
                     "--raw", self.path("f.raw"), "--png", self.path("f.png"), timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no frame completed within 1 s", r.stderr)
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
