"""tools/flash: the OpenOCD command it builds, its run with a stand-in
OpenOCD, and OpenOCD's own parse of the board configuration (no board here)."""
import argparse
import os
import shlex
import shutil
import stat
import sys
import tempfile
import unittest

from common import TOOLS, tool

HAVE_OPENOCD = shutil.which("openocd") is not None


class FlashTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="flash-test-")
        self.elf = os.path.join(self.tmp, "fw.elf")
        open(self.elf, "wb").write(b"\x7fELF")
        self.env = {k: v for k, v in os.environ.items() if k not in ("OPENOCD_CFG", "OPENOCD")}

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def dry_run(self, *args, env=None):
        r = tool("flash", "--dry-run", *args, env=env or self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return shlex.split(r.stdout)

    def test_command_lines(self):
        spaced = os.path.join(self.tmp, "my fw.elf")
        open(spaced, "wb").write(b"\x7fELF")
        cases = [
            ("default board", ["--elf", self.elf], {},
             ["openocd", "-f", "board/ek-lm3s811.cfg", "-c", f"program {self.elf} verify reset exit"]),
            ("board from the environment", ["--elf", self.elf], {"OPENOCD_CFG": "board/ek-lm3s811-revb.cfg"},
             ["openocd", "-f", "board/ek-lm3s811-revb.cfg", "-c", f"program {self.elf} verify reset exit"]),
            ("--config wins over the environment", ["--elf", self.elf, "--config", "my.cfg"],
             {"OPENOCD_CFG": "board/ek-lm3s811-revb.cfg"},
             ["openocd", "-f", "my.cfg", "-c", f"program {self.elf} verify reset exit"]),
            ("a path with a space is one Tcl word", ["--elf", spaced], {},
             ["openocd", "-f", "board/ek-lm3s811.cfg", "-c", "program {" + spaced + "} verify reset exit"]),
            ("another openocd", ["--elf", self.elf], {"OPENOCD": "/opt/openocd/bin/openocd"},
             ["/opt/openocd/bin/openocd", "-f", "board/ek-lm3s811.cfg", "-c", f"program {self.elf} verify reset exit"]),
        ]
        for name, args, extra, want in cases:
            with self.subTest(name):
                self.assertEqual(self.dry_run(*args, env={**self.env, **extra}), want)

    def test_bad_input_is_refused_with_status_2(self):
        cases = [
            ("missing image", ["--elf", os.path.join(self.tmp, "none.elf")], "none.elf: no such firmware image"),
            ("missing configuration file", ["--elf", self.elf, "--config", os.path.join(self.tmp, "x.cfg")],
             "x.cfg: no such OpenOCD configuration"),
            ("braces cannot be quoted", ["--elf", os.path.join(self.tmp, "a{b}.elf")], "braces"),
            ("a time in hours", ["--elf", self.elf, "--timeout", "2h"], "'2h' is not a time"),
            ("no time at all", ["--elf", self.elf, "--timeout", "0ms"], "'0ms': expected a finite time above zero"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                r = tool("flash", "--dry-run", *args, env=self.env)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")

    def stand_in_openocd(self, status):
        """An 'openocd' that records its arguments and exits with status."""
        path = os.path.join(self.tmp, "openocd")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                    f"echo 'Info : stand-in'\nexit {status}\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)
        return path

    def test_runs_openocd_and_reports_its_outcome(self):
        for status, want in ((0, 0), (1, 1)):
            with self.subTest(openocd_exit=status):
                openocd = self.stand_in_openocd(status)
                r = tool("flash", "--elf", self.elf, env={**self.env, "OPENOCD": openocd})
                self.assertEqual(r.returncode, want, r.stderr)
                args = open(os.path.join(self.tmp, "args")).read().splitlines()
                self.assertEqual(args, ["-f", "board/ek-lm3s811.cfg", "-c", f"program {self.elf} verify reset exit"])
                if status:
                    self.assertIn("OpenOCD failed (exit 1)", r.stderr)
                else:
                    self.assertIn("programmed, verified", r.stdout)

    @unittest.skipUnless(HAVE_OPENOCD, "openocd is not installed")
    def test_openocd_accepts_the_board_configuration(self):
        r = tool("flash", "--check-config", env=self.env, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("board/ek-lm3s811.cfg: OpenOCD accepts", r.stdout)

    @unittest.skipUnless(HAVE_OPENOCD, "openocd is not installed")
    def test_openocd_rejects_broken_configurations(self):
        broken = os.path.join(self.tmp, "broken.cfg")
        with open(broken, "w") as f:
            f.write("source [find interface/ftdi/luminary.cfg]\nno_such_command 1\n")
        cases = [("unknown board", "board/no-such-board.cfg", "Can't find board/no-such-board.cfg"),
                 ("unknown command", broken, 'invalid command name "no_such_command"')]
        for name, cfg, message in cases:
            with self.subTest(name):
                r = tool("flash", "--check-config", "--config", cfg, env=self.env, timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertIn(cfg, r.stderr)
                self.assertIn(message, r.stderr)

    @unittest.skipUnless(HAVE_OPENOCD, "openocd is not installed")
    def test_without_a_board_openocd_fails_at_the_adapter(self):
        # The configuration is read; only opening the debug adapter fails.
        r = tool("flash", "--elf", self.elf, env=self.env, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("OpenOCD failed", r.stderr)
        self.assertRegex(r.stderr, r"unable to open ftdi device|no device found")



class DurationTest(unittest.TestCase):
    """tools/duration.py: the tools take times as tessmere-sim does."""

    def test_seconds_or_a_number_with_its_unit(self):
        sys.path.insert(0, TOOLS)
        from duration import seconds
        cases = [("0.5", 0.5), ("2", 2.0), ("2s", 2.0), ("150ms", 0.15), ("40us", 40e-6), ("2500ns", 2.5e-6),
                 ("1e-3", 1e-3)]
        for text, value in cases:
            with self.subTest(text):
                self.assertAlmostEqual(seconds()(text), value, delta=value * 1e-12)
        self.assertEqual(seconds(0)("0"), 0.0)
        for bad in ("", "fast", "2 s", "2h", "-1s", "inf", "nan", "1e999"):
            with self.subTest(bad):
                with self.assertRaises(argparse.ArgumentTypeError):
                    seconds()(bad)


if __name__ == "__main__":
    unittest.main()
