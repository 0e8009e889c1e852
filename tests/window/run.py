"""Runs the named window tests; exits 77, which CTest counts as skipped, when every test skipped
(no X server or no window tools), 1 on any failure, 0 otherwise."""
import sys
import unittest

result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:]))
if not result.wasSuccessful():
    sys.exit(1)
if result.skipped and result.testsRun <= len(result.skipped):
    sys.exit(77)
