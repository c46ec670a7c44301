#!/usr/bin/python3
"""Dialogs and boxes heard through the screen reader. Started by run.sh, with a window manager
or without one (then the program must take the keyboard itself), inside the private X server
and buses: starts Orca and the program and checks what Orca says, in its debug file:

  - the Copy to folder chooser (Alt+Shift+C from the list): the folder chosen in advance is
    spoken, its description does not talk about opening folders, a folder without sub-folders
    is not called "expanded";
  - the Speech Synthesizer dialog (Ctrl+Shift+S with no voice chosen): the voice box is read
    with its voice, and Down speaks the next voice;
  - the box that follows its Cancel ("No speech engine is chosen..."): announced when it appears,
    as an alert, its text once, the focus on its OK button;
  - a question box of a message window (Enter on an attachment): the same.

Every wait is for a phrase or an object, with a bound. Prints one "PASS name" or "FAIL name:
why" line per check; exits 1 when any check failed."""

import argparse
import os
import sys

import pyatspi

from orca_road import (ROAD_FILE, ROAD_SUBJECT, is_row, plain, press, step_open_message, wait_for,
                       write_road_message)
from screen_reader import ScreenReader
from walk import (ALT, CTRL, SHIFT, Program, active_frame, app_of_running, check, children, focused_row,
                  has, load_language, message_list, name, pump, results, role, stderr_of, strip_amp)


class Heard:
    def __init__(self, reader):
        self.reader = reader

    def after(self, since, predicate, timeout=30.0):
        return self.reader.wait_for(predicate, since, timeout, pump=pump)

    def between(self, since, until):
        return [u.text for u in self.reader.utterances[since:until]]


def box_announced(heard, reader, since, label, text, button):
    """The box is heard as an alert with its text once and its button, in that order."""
    alert = heard.after(since, lambda t: t.startswith("alert"))
    check("%s: announced as an alert when it appears" % label, alert, "heard %r" % reader.said(since))
    focus = heard.after(since, lambda t: plain(t) == "%s push button" % button)
    check("%s: the focus is on its %s button" % (label, button), focus, "heard %r" % reader.said(since))
    if focus is not None:
        said = heard.between(since, reader.utterances.index(focus))
        times = sum(1 for t in said if text in t)
        check("%s: its text is spoken once" % label, times == 1, "%d times in %r" % (times, said))


def chooser(heard, reader, language, frame, table):
    hint = language.get("Hint", "FolderTree")
    since = reader.mark()
    press("c", ALT | SHIFT)
    title = language.get("MDialogs", "TitleCopyTo")
    opened = heard.after(since, lambda t: title in t)
    if not check("Copy to: the folder chooser is spoken", opened, "heard %r" % reader.said(since)):
        return
    # The Inbox is the folder of the window, so the one chosen in advance.
    inbox = heard.after(since, lambda t: plain(t).startswith("Inbox"))
    check("Copy to: the folder chosen in advance is spoken", inbox, "heard %r" % reader.said(since))
    said = heard.between(since, len(reader.utterances))
    check("Copy to: its description does not talk about opening folders", not any(hint in t for t in said),
          "heard %r" % said)
    expanded = []
    for _ in range(3):
        at = reader.mark()
        press("Down")
        got = heard.after(at, lambda t: True, 30)
        if got is None:
            break
        expanded += [t for t in reader.said(at) if "expanded" in t and "collapsed" not in t]
    check("Copy to: folders without sub-folders are not called expanded", not expanded, "heard %r" % expanded)
    since = reader.mark()
    press("Escape")
    heard.after(since, lambda t: True, 30)


def synthesizer(heard, reader, language):
    title = language.get("SynthDlg", "Title")
    label = strip_amp(language.get("SynthDlg", "Engines"))
    since = reader.mark()
    press("s", CTRL | SHIFT)
    opened = heard.after(since, lambda t: title in t)
    if not check("Ctrl+Shift+S: the Speech Synthesizer dialog is spoken", opened, "heard %r" % reader.said(since)):
        return
    box = heard.after(since, lambda t: t.startswith(label))
    check("Ctrl+Shift+S: the voice box is spoken", box, "heard %r" % reader.said(since))
    voice = box and heard.after(reader.utterances.index(box) + 1, lambda t: True, 10)
    check("Ctrl+Shift+S: the voice box is read with its voice", voice and "combo box" not in voice.text
          and title not in voice.text, "heard %r" % reader.said(since))
    before = voice.text if voice else None
    since = reader.mark()
    press("Down")
    # The first change moves Orca into the box's list of voices, which it counts first: that
    # takes long with many voices on a loaded machine.
    nxt = heard.after(since, lambda t: plain(t) != plain(before or "") and "List with" not in t, 180)
    check("Down in the voice box: the next voice is spoken", nxt, "heard %r" % reader.said(since))
    # Cancel: no voice chosen, so the program says that nothing can be read aloud.
    since = reader.mark()
    press("Escape")
    text = language.get("SynthDlg", "NoSynth")
    box_announced(heard, reader, since, "the box after the dialog", text, strip_amp(language.get("Common", "Ok")))
    since = reader.mark()
    press("Return")
    heard.after(since, lambda t: True, 30)


def attachment_box(heard, reader, app, table, title, language):
    window = step_open_message(_Road(reader), reader, app, table, title)
    if window is None:
        return
    # Ctrl+Tab steps to the next page that shows something: the attachments.
    since = reader.mark()
    press("Tab", CTRL)
    row = heard.after(since, lambda t: ROAD_FILE in t)
    if not check("Ctrl+Tab in the message window: the attachment is spoken", row, "heard %r" % reader.said(since)):
        return
    since = reader.mark()
    press("Return")
    question = language.get("MesgEditor", "OpenAttachment").split("%")[0]
    box_announced(heard, reader, since, "the question to open an attachment", question,
                  strip_amp(language.get("Common", "Yes")))
    since = reader.mark()
    press("Escape")
    heard.after(since, lambda t: True, 30)
    since = reader.mark()
    press("Escape")
    wait_for(lambda: window not in [c for c in children(app)], 30)


class _Road:
    """The little of orca_road.Road that opening a message needs."""

    def __init__(self, reader):
        self.reader = reader

    def heard(self, predicate, since, timeout=30.0):
        return self.reader.wait_for(predicate, since, timeout, pump=pump)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--language", required=True)
    args = ap.parse_args()

    language = load_language(args.language)
    title = language.get("Program", "Name", fallback="Voxtrail")
    list_name = language.get("MesgListView", "Name")
    write_road_message(os.environ["MAILDIR"])

    def record(pid):
        with open(os.path.join(args.work, "pids"), "a") as pids:
            pids.write("%d\n" % pid)

    reader = ScreenReader(args.work, record)
    why = reader.start()
    if not check("the screen reader starts and speaks", why is None, why or ""):
        return
    heard = Heard(reader)
    try:
        since = reader.mark()
        p = Program(args.program, args.work).start()
        app = wait_for(lambda: (lambda a: a if a not in (None, "gone") else None)(app_of_running(p)), 60)
        if not check("the program joins the accessibility bus", app, "stderr %r" % stderr_of(p)):
            return
        frame = wait_for(lambda: active_frame(app), 30)
        table = frame and wait_for(lambda: message_list(frame, list_name), 30)
        cell = table and wait_for(lambda: focused_row(table), 60)
        if not check("the message list has the focus", cell):
            return
        heard.after(since, is_row(name(cell[1])), 60)
        chooser(heard, reader, language, frame, table)
        synthesizer(heard, reader, language)
        attachment_box(heard, reader, app, table, title, language)
    finally:
        reader.stop()
        reader.read()
        if any(not ok for _, ok in results):
            print("What Orca said, in order:", flush=True)
            for u in reader.utterances:
                print("  %r" % (u,), flush=True)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # a crash of the walker is a failure, with its reason
        import traceback
        traceback.print_exc()
        check("the walk ran to its end", False, repr(e))
    failed = [n for n, ok in results if not ok]
    print("%d checks, %d failed" % (len(results), len(failed)), flush=True)
    sys.exit(1 if failed or not results else 0)
