"""The bench's library. What the bench shares with the test suites (the
slow site, the process table) lives in tests/support, put on sys.path here."""
import os
import sys

SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tests",
                       "support")
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)
# The 100-ms site as a program of its own (python3 SLOW_SITE --port N --pages N).
SLOW_SITE = os.path.join(SUPPORT, "slow_site.py")
