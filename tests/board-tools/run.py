#!/usr/bin/env python3
"""Runs one test module of this folder for ctest: exit 0 when its tests pass,
1 when one fails, 77 (ctest's 'skipped') when every test was skipped."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
result = unittest.TextTestRunner(verbosity=2).run(suite)
failed = len(result.failures) + len(result.errors)
skipped = len(result.skipped)
print(f"{result.testsRun - failed - skipped} passed, {failed} failed, {skipped} skipped")
if failed or not result.wasSuccessful():
    sys.exit(1)
sys.exit(77 if result.testsRun and skipped == result.testsRun else 0)
