#!/usr/bin/python3
"""Runs the screen reader exactly as "orca ARGS" would, except that its debug file is written
through at every line: Orca buffers the file, and a test that waits for a phrase to be spoken
must see the phrase when Orca speaks it, not when the buffer happens to fill."""

import runpy
import sys

from orca import debug

_println = debug.println


def println(*args, **kwargs):
    _println(*args, **kwargs)
    if debug.debugFile:
        debug.debugFile.flush()


debug.println = println
sys.argv[0] = "/usr/bin/orca"
runpy.run_path("/usr/bin/orca", run_name="__main__")
