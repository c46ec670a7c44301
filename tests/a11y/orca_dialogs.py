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

import os

from orca_road import ROAD_FILE, Road, plain, press, start_at_list, step_open_message, wait_for, write_road_message
from screen_reader import reading
from walk import ALT, CTRL, SHIFT, check, children, failed, load_language, run_walker, strip_amp, walker_args


def box_announced(reader, since, label, text, button):
    """The box is heard as an alert with its text once and its button, in that order."""
    alert = reader.hear(lambda t: t.startswith("alert"), since)
    check("%s: announced as an alert when it appears" % label, alert, "heard %r" % reader.said(since))
    focus = reader.hear(lambda t: plain(t) == "%s push button" % button, since)
    check("%s: the focus is on its %s button" % (label, button), focus, "heard %r" % reader.said(since))
    if focus is not None:
        said = reader.between(since, reader.utterances.index(focus))
        times = sum(1 for t in said if text in t)
        check("%s: its text is spoken once" % label, times == 1, "%d times in %r" % (times, said))


def chooser(reader, language, frame, table):
    hint = language.get("Hint", "FolderTree")
    since = reader.mark()
    press("c", ALT | SHIFT)
    title = language.get("MDialogs", "TitleCopyTo")
    opened = reader.hear(lambda t: title in t, since)
    if not check("Copy to: the folder chooser is spoken", opened, "heard %r" % reader.said(since)):
        return
    # The Inbox is the folder of the window, so the one chosen in advance.
    inbox = reader.hear(lambda t: plain(t).startswith("Inbox"), since)
    check("Copy to: the folder chosen in advance is spoken", inbox, "heard %r" % reader.said(since))
    said = reader.between(since, len(reader.utterances))
    check("Copy to: its description does not talk about opening folders", not any(hint in t for t in said),
          "heard %r" % said)
    expanded = []
    for _ in range(3):
        at = reader.mark()
        press("Down")
        got = reader.hear(lambda t: True, at, 30)
        if got is None:
            break
        expanded += [t for t in reader.said(at) if "expanded" in t and "collapsed" not in t]
    check("Copy to: folders without sub-folders are not called expanded", not expanded, "heard %r" % expanded)
    since = reader.mark()
    press("Escape")
    reader.hear(lambda t: True, since, 30)


def synthesizer(reader, language):
    title = language.get("SynthDlg", "Title")
    label = strip_amp(language.get("SynthDlg", "Engines"))
    since = reader.mark()
    press("s", CTRL | SHIFT)
    opened = reader.hear(lambda t: title in t, since)
    if not check("Ctrl+Shift+S: the Speech Synthesizer dialog is spoken", opened, "heard %r" % reader.said(since)):
        return
    box = reader.hear(lambda t: t.startswith(label), since)
    check("Ctrl+Shift+S: the voice box is spoken", box, "heard %r" % reader.said(since))
    voice = box and reader.hear(lambda t: True, reader.utterances.index(box) + 1, 10)
    check("Ctrl+Shift+S: the voice box is read with its voice", voice and "combo box" not in voice.text
          and title not in voice.text, "heard %r" % reader.said(since))
    before = voice.text if voice else None
    since = reader.mark()
    press("Down")
    # The change is told as the focus of the chosen line of the box's closed list: Orca names the
    # list ("List with N items") before the voice.
    nxt = reader.hear(lambda t: plain(t) != plain(before or "") and "List with" not in t, since, 60)
    check("Down in the voice box: the next voice is spoken", nxt, "heard %r" % reader.said(since))
    # Cancel: no voice chosen, so the program says that nothing can be read aloud.
    since = reader.mark()
    press("Escape")
    text = language.get("SynthDlg", "NoSynth")
    box_announced(reader, since, "the box after the dialog", text, strip_amp(language.get("Common", "Ok")))
    since = reader.mark()
    press("Return")
    reader.hear(lambda t: True, since, 30)


def attachment_box(reader, app, table, title, language):
    window = step_open_message(Road(reader), reader, app, table, title)
    if window is None:
        return
    # Ctrl+Tab steps to the next page that shows something: the attachments.
    since = reader.mark()
    press("Tab", CTRL)
    row = reader.hear(lambda t: ROAD_FILE in t, since)
    if not check("Ctrl+Tab in the message window: the attachment is spoken", row, "heard %r" % reader.said(since)):
        return
    since = reader.mark()
    press("Return")
    question = language.get("MesgEditor", "OpenAttachment").split("%")[0]
    box_announced(reader, since, "the question to open an attachment", question,
                  strip_amp(language.get("Common", "Yes")))
    since = reader.mark()
    press("Escape")
    reader.hear(lambda t: True, since, 30)
    since = reader.mark()
    press("Escape")
    wait_for(lambda: window not in [c for c in children(app)], 30)


def main():
    args = walker_args()
    language = load_language(args.language)
    title = language.get("Program", "Name", fallback="Voxtrail")
    list_name = language.get("MesgListView", "Name")
    write_road_message(os.environ["MAILDIR"])

    with reading(args.work, failed) as (reader, why):
        if not check("the screen reader starts and speaks", why is None, why or ""):
            return
        started = start_at_list(reader, args, list_name)
        if started is None:
            return
        app, frame, table = started
        chooser(reader, language, frame, table)
        synthesizer(reader, language)
        attachment_box(reader, app, table, title, language)


if __name__ == "__main__":
    run_walker(main)
