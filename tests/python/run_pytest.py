#!/usr/bin/env python3
"""Runs pytest for ctest on the folders given, with the tessmere module
built in TESSMERE_BUILD_DIR/python on the path. pytest's "no tests
collected" (exit 5) is a failure here: a test run that ran nothing must
never pass, nor look like anything but a failure."""
import os
import sys

build = os.environ.get("TESSMERE_BUILD_DIR", "")
sys.path.insert(0, os.path.join(build, "python"))
try:
    import pytest
except ImportError:
    sys.exit("run_pytest: pytest is missing for " + sys.executable + " (Debian: python3-pytest)")

rc = pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]])
if rc == pytest.ExitCode.NO_TESTS_COLLECTED:
    print("run_pytest: pytest collected no tests in " + " ".join(sys.argv[1:]), file=sys.stderr)
    sys.exit(1)
sys.exit(int(rc))
