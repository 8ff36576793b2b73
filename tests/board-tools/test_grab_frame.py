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
                self.assertIn(f"in.raw: a frame is 6016 bytes, this file has {size}", r.stderr)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["in.raw"])

    def test_unreachable_server_fails_cleanly(self):
        r = tool("grab-frame", "--remote", "127.0.0.1:1", "--timeout", "6",
                 "--raw", self.path("f.raw"), "--png", self.path("f.png"), timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("127.0.0.1:1: could not read the frame buffer", r.stderr)
        self.assertEqual(os.listdir(self.tmp), [])

    @unittest.skipUnless(HAVE_QEMU, "qemu-system-arm or gdb-multiarch is not installed")
    def test_reads_the_buffer_from_qemu(self):
        need_firmware()
        from qemu_gdb import QemuGdb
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
