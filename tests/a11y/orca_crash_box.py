#!/usr/bin/python3
"""The crash box's countdown heard through the screen reader. Started by run.sh (its third
argument) inside the private X server and buses: starts Orca, then the program as the crash-UI
helper ("--crash-ui <fd>") on a socket pair, plays the crashed process's side of the frames and
opens a box whose close button counts down. Checks what Orca says, in its debug file:

  - the box is announced as an alert, and then what the countdown will do and in how long;
  - near the end that is said once more, with the seconds left;
  - nothing in between: not every second;
  - the countdown ends by pressing its button (the close goes to the crashed process).

Every wait is for a phrase or a frame, with a bound. Prints one "PASS name" or "FAIL name: why"
line per check; exits 1 when any check failed."""

import re
import struct

from crash_ui import ACTION, CAPTIONS, READY, TEXT, TITLE, frame, report_frame, start_helper, text
from crash_ui import INIT
from screen_reader import reading
from walk import check, failed, pump, run_walker, walker_args

CLOSE = 6
DELAY = 8
NEAR_END = 4  # half the delay, for a delay of up to ten seconds


def countdown_init_frame():
    """The full box, its close button focused and counting down DELAY seconds."""
    payload = struct.pack("<B", 0) + text(TITLE) + text(TEXT)
    for caption in CAPTIONS:
        payload += struct.pack("<BB", 1, 1) + text(caption)
    # focused close, countdown on close; can continue, not expanded, plain buttons, no beep
    payload += struct.pack("<iii", CLOSE, CLOSE, DELAY) + bytes([1, 0, 0, 0])
    return frame(INIT, payload)


def main():
    args = walker_args()
    with reading(args.work, failed) as (reader, why):
        if not check("the screen reader starts and speaks", why is None, why or ""):
            return
        helper, peer = start_helper(args.program, args.work)
        ready = peer.read_kind(READY)
        if not check("the helper says it can show windows", ready and ready[1] == struct.pack("<i", 1),
                     "got %r" % (ready,)):
            return
        since = reader.mark()
        peer.send(report_frame() + countdown_init_frame())
        caption = CAPTIONS[CLOSE]
        alert = reader.wait_for(lambda t: t.startswith("alert") or TEXT in t, since, 30, pump)
        check("the box is announced", alert, "heard %r" % reader.said(since))
        start = reader.wait_phrase("%s in %d seconds" % (caption, DELAY), since, 30, pump)
        check("the countdown is announced as the box shows", start, "heard %r" % reader.said(since))
        near = reader.wait_phrase("%s in %d seconds" % (caption, NEAR_END), since, DELAY + 30, pump)
        check("the countdown is announced once more near its end", near, "heard %r" % reader.said(since))
        pressed = peer.read_kind(ACTION, timeout=DELAY + 30)
        check("the countdown presses its button", pressed and pressed[1] == struct.pack("<i", CLOSE),
              "got %r" % (pressed,))
        said = reader.said(since)
        counts = [t for t in said if re.search(r"\bin \d+ seconds\b", t)]
        check("the countdown is heard twice, not every second", len(counts) == 2, "heard %r" % counts)
        peer.sock.close()
        try:
            helper.wait(30)
        except Exception:
            helper.kill()

if __name__ == "__main__":
    run_walker(main)
