"""tools/run-tests, which `make test` runs, with stand-ins for make and
ctest: one verdict line over all builds in the form CI reads, failures last
with the logs that hold their output, no line wider than the terminal."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from common import SOURCE, TOOLS

# A ctest that writes the JUnit file it is asked for: the cases of
# $FAKE_CASES_<name of the build folder>, "name:status" separated by spaces.
CTEST = r'''#!/usr/bin/env python3
import os, sys
args = sys.argv[1:]
folder = os.path.basename(args[args.index("--test-dir") + 1])
junit = args[args.index("--output-junit") + 1]
cases = os.environ.get("FAKE_CASES_" + folder, "").split()
with open(junit, "w") as f:
    f.write('<?xml version="1.0"?>\n<testsuite>\n')
    for case in cases:
        name, status = case.rsplit(":", 1)
        inner = {"fail": '<failure message="Failed"/><system-out>output of %s</system-out>' % name,
                 "notrun": '<skipped message="skipped"/>'}.get(status, "<system-out>ok</system-out>")
        f.write('<testcase name="%s" status="%s">%s</testcase>\n' % (name, status, inner))
    f.write("</testsuite>\n")
print("ctest's own report of", folder)
sys.exit(1 if any(c.endswith(":fail") for c in cases) else 0)
'''

# A make that succeeds, but for the target named in $FAKE_MAKE_FAILS.
MAKE = r'''#!/bin/sh
for a in "$@"; do
  if [ "$a" = "$FAKE_MAKE_FAILS" ]; then echo "error: the build of $a broke"; exit 2; fi
done
echo "built $*"
'''


class RunTestsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="run-tests-test-")
        self.addCleanup(shutil.rmtree, self.tmp)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        for name, text in (("ctest", CTEST), ("make", MAKE)):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], COLUMNS="60")
        self.build = os.path.join(self.tmp, "build")

    def run_tests(self, **env):
        r = subprocess.run(["python3", os.path.join(TOOLS, "run-tests"), "--jobs", "1", "--build", self.build],
                           env={**self.env, **env}, capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout.splitlines()

    def test_the_verdict_over_all_builds_and_the_failures_last(self):
        long_name = "Suite/Case.WithAParameterWhoseNameIsFarLongerThanAnyTerminalIsWide_" + "x" * 80
        status, lines = self.run_tests(FAKE_CASES_host="a:run b:fail c:notrun",
                                       FAKE_CASES_sanitize=f"d:run e:run {long_name}:fail")
        self.assertEqual(status, 1)
        self.assertEqual(lines[-1], "3 passed, 2 failed, 1 skipped")
        self.assertTrue(all(len(line) <= 60 for line in lines), [l for l in lines if len(l) > 60])
        failed = lines[lines.index("failed:") + 1:-1]
        self.assertEqual(failed[0], f"  b ({self.build}/host)"[:60])
        logs = [line.strip() for line in failed[1::2]]
        self.assertEqual(len(logs), 2)
        with open(os.path.join(self.build, "host", "test-logs", "b.log")) as f:
            self.assertEqual(f.read(), "output of b")
        self.assertTrue(logs[0].endswith("host/test-logs/b.log"), logs)
        self.assertFalse(any("ctest's own report" in line for line in lines), "ctest's report stays in its log")
        with open(os.path.join(self.build, "sanitize", "tests.log")) as f:
            self.assertIn("ctest's own report of sanitize", f.read())

    def test_all_passed_and_a_build_that_fails(self):
        status, lines = self.run_tests(FAKE_CASES_host="a:run b:run", FAKE_CASES_sanitize="c:run")
        self.assertEqual((status, lines[-1]), (0, "3 passed, 0 failed"))
        self.assertNotIn("failed:", lines)
        status, lines = self.run_tests(FAKE_CASES_host="a:run b:run", FAKE_MAKE_FAILS="sanitize-build")
        self.assertEqual((status, lines[-1]), (1, "2 passed, 1 failed"))
        self.assertIn("  error: the build of sanitize-build broke", lines)
        self.assertIn(f"    {self.build}/sanitize/build.log", lines)


class MakeHelpTest(unittest.TestCase):
    def test_every_target_is_listed_within_80_columns(self):
        import glob
        import re
        targets = set()
        for path in [os.path.join(SOURCE, "Makefile")] + glob.glob(os.path.join(SOURCE, "mk", "*.mk")):
            with open(path) as f:
                targets |= set(re.findall(r"^([a-z][a-z0-9-]*):(?!=)", f.read(), re.M))
        self.assertGreater(len(targets), 20)
        r = subprocess.run(["make", "--no-print-directory", "-s", "help"], cwd=SOURCE, capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = set(re.findall(r"[a-z][a-z0-9-]*", r.stdout))
        self.assertEqual(sorted(targets - listed), [])
        self.assertEqual([line for line in r.stdout.splitlines() if len(line) > 80], [])



class ToolHelpTest(unittest.TestCase):
    def test_each_tools_help_fits_80_columns(self):
        from common import tool
        env = dict(os.environ, COLUMNS="80")
        for name in ("sweep", "flash", "grab-frame", "qemu-probe", "size-report"):
            with self.subTest(tool=name):
                r = tool(name, "--help", env=env, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("usage:", r.stdout)
                self.assertEqual([line for line in r.stdout.splitlines() if len(line) > 80], [])

if __name__ == "__main__":
    unittest.main()
