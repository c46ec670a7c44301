#!/usr/bin/python3
"""Key-to-speech times through the screen reader, the walker of bench/orca_speech.cpp (started
by tests/a11y/run.sh --window-manager inside a private X server and buses, with a large Inbox).

Starts Orca and the program, waits until the Inbox's rows are all in the list, then presses each
key REPEATS times and takes, from Orca's debug file, the time from Orca's receipt of the key to
the first thing it says after it. Prints one line per sample:
    sample ACTION MILLISECONDS
and "rows N" once. The menu's time (Alt+F, the File menu) is the same measure for a control
whose answers cost the program nothing: the yardstick the list's times are compared with."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "a11y"))

from screen_reader import ALT, press, pump, reading  # noqa: E402
from walk import (Program, active_frame, app_of_running, focused_row, load_language, message_list,  # noqa: E402
                  wait_for, walker_args)


def fail(why):
    print("error %s" % why, flush=True)
    sys.exit(1)


def timed(reader, key, mods=0, keyname=None, timeout=60.0):
    """Presses key; the milliseconds from Orca's receipt of it to its first words after it, or
    None when Orca said nothing within the bound."""
    keyname = keyname or key
    since = reader.mark()
    keys_before = len(reader.keys)
    press(key, mods)
    spoken = reader.wait_for(lambda t: True, since, timeout, pump=pump)
    if spoken is None:
        return None
    modifiers = ("Alt_L", "Alt_R", "Shift_L", "Shift_R", "Control_L", "Control_R", "Meta_L", "Meta_R")

    # The key's press; where Orca gets only its release (a menu's mnemonic: the menu bar takes
    # the press), the release, which follows the synthetic press at once.
    def key_event():
        reader.read()
        events = [k for k in reader.keys[keys_before:] if k.when and k.name not in modifiers]
        return next((k for k in events if k.kind.endswith("PRESSED_EVENT") and k.name.lower() == keyname.lower()),
                    None) or next((k for k in events if k.name.lower() == keyname.lower()), None)
    got = wait_for(key_event, 10)
    if got is None:
        print("nokey %s %r" % (keyname, [(k.kind, k.name) for k in reader.keys[keys_before:]]), flush=True)
        return None
    return (spoken.when - got.when).total_seconds() * 1000.0


def settle(reader, seconds_quiet=1.0, timeout=60.0):
    """Waits until Orca has said nothing new for a while (the last key's reading is complete)."""
    end = time.monotonic() + timeout
    count, since = reader.mark(), time.monotonic()
    while time.monotonic() < end:
        pump()
        now = reader.mark()
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds_quiet:
            return
        time.sleep(0.05)


def main():
    args = walker_args()
    repeats = int(os.environ.get("VOXTRAIL_BENCH_REPEATS", "10"))
    rows_wanted = int(os.environ.get("VOXTRAIL_A11Y_INBOX", "20"))

    language = load_language(args.language)
    list_name = language.get("MesgListView", "Name")

    with reading(args.work, lambda: False) as (reader, why):
        if why:
            fail(why)
        p = Program(args.program, args.work).start()
        app = wait_for(lambda: (lambda a: a if a not in (None, "gone") else None)(app_of_running(p)), 120)
        if not app:
            fail("the program did not join the bus")
        frame = wait_for(lambda: active_frame(app), 60)
        table = frame and wait_for(lambda: message_list(frame, list_name), 60)
        if not table:
            fail("no message list")
        # The folder is loaded once the list holds every row.
        started = time.monotonic()
        rows = wait_for(lambda: (lambda n: n if n >= rows_wanted else None)(table.queryTable().nRows), 900)
        if not rows:
            fail("the list holds %r rows, not %d" % (table.queryTable().nRows, rows_wanted))
        print("rows %d" % rows, flush=True)
        print("loaded %.1f" % (time.monotonic() - started), flush=True)
        wait_for(lambda: focused_row(table), 60)
        settle(reader)

        def sample(action, key, mods=0, keyname=None):
            ms = timed(reader, key, mods, keyname)
            print("sample %s %s" % (action, "none" if ms is None else "%.1f" % ms), flush=True)
            settle(reader)

        for _ in range(repeats):
            # The menu: open it, then Escape twice back into the list.
            sample("menu", "f", ALT, "f")
            for _ in range(2):
                press("Escape")
                settle(reader)
            sample("Down", "Down")
            sample("Page_Down", "Page_Down")
            sample("End", "End")
            press("Home")
            settle(reader)


if __name__ == "__main__":
    main()
