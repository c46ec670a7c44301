#!/usr/bin/python3
"""What a dialog's values sound like through the screen reader. Started by run.sh inside the
private X server and buses: starts Orca and the program, opens dialogs by their menu letters and
checks what Orca says, in its debug file:

  - Sort (View > Sort): the "Sort by" box is read with its choice, and Down speaks the next one;
  - Fields to speech (Speak! > Fields to speech): the focus lands on the setting in force of the
    first group, heard as a selected radio button;
  - the spelling dialog (F7 on a draft): the word not found is heard as the dialog opens, and again
    for the next word after Ignore; the "Change to" text is heard whole as selected;
  - Columns (View > Columns): the list of shown columns is heard with its current line, and Move up
    speaks the line's new place;
  - Import from mbox file (File > Import): after the real file dialog the focus is back in the
    window, and Orca reads it (it never says "No focus").

Alt+letter is sent as Alt down, the letter, Alt up: a chord sent at once opens and closes the menu
under Orca. Every wait is for a phrase or an object, with a bound. Prints one "PASS name" or
"FAIL name: why" line per check; exits 1 when any check failed."""

import argparse
import email
import email.policy
import os
import sys
import time

import pyatspi

from orca_road import is_row, plain, press, type_text, wait_for
from screen_reader import ScreenReader
from walk import (Program, active_frame, app_of_running, check, children, focused_in, focused_row, has,
                  load_language, message_list, name, pump, results, role, stderr_of, strip_amp)

ALT_L = 64  # the keycode of the left Alt key in the X server's default keymap

DRAFT_SUBJECT = "Draft with spelling to check"
DRAFT_LINES = ["Dear Galina,", "the blorpt sat on the mat."]
MBOX_SUBJECT = "Imported from a mailbox file"


def alt(letter):
    pyatspi.Registry.generateKeyboardEvent(ALT_L, None, pyatspi.KEY_PRESS)
    pump(0.05)
    pyatspi.Registry.generateKeyboardEvent(ord(letter), None, pyatspi.KEY_SYM)
    pump(0.05)
    pyatspi.Registry.generateKeyboardEvent(ALT_L, None, pyatspi.KEY_RELEASE)
    pump()


def quiet(reader, seconds=1.0, timeout=30.0):
    """Waits until Orca has said nothing new for a while: what the last step set off is over."""
    end = time.monotonic() + timeout
    count = reader.mark()
    still = time.monotonic()
    while time.monotonic() < end:
        pump(0.1)
        now = reader.mark()
        if now != count:
            count, still = now, time.monotonic()
        elif time.monotonic() - still >= seconds:
            return


def menu(reader, caption, item_letter, opened):
    """Opens a menu by the letter of its caption, once Orca has heard it, its item by its letter."""
    title = caption.replace("&", "")
    letter = caption[caption.index("&") + 1].lower()
    quiet(reader)
    since = reader.mark()
    alt(letter)
    reader.wait_for(lambda t: title in t, since, 30, pump=pump)
    press(item_letter)
    return reader.wait_for(opened, since, 30, pump=pump)


def press_f7():
    pyatspi.Registry.generateKeyboardEvent(0xFFC4, None, pyatspi.KEY_SYM)
    pump()


def write_draft(maildir):
    """An unsent message (Maildir's draft flag), so its text can be checked."""
    msg = email.message.EmailMessage(policy=email.policy.SMTP)
    msg["From"] = "Reader <reader@example.com>"
    msg["To"] = "Galina <galina@example.org>"
    msg["Subject"] = DRAFT_SUBJECT
    msg["Date"] = "Tue, 03 Mar 2026 10:00:00 +0000"
    msg.set_content("\n".join(DRAFT_LINES) + "\n")
    with open(os.path.join(maildir, "cur", "1772532000.draft_1.example:2,DS"), "wb") as f:
        f.write(msg.as_bytes())


def write_mbox(path):
    msg = email.message.EmailMessage(policy=email.policy.SMTP)
    msg["From"] = "Mailbox Writer <box@example.org>"
    msg["To"] = "reader@example.com"
    msg["Subject"] = MBOX_SUBJECT
    msg["Date"] = "Wed, 04 Mar 2026 10:00:00 +0000"
    msg.set_content("From a file.\n")
    with open(path, "wb") as f:
        f.write(b"From box@example.org Wed Mar  4 10:00:00 2026\n")
        f.write(msg.as_bytes().replace(b"\r\n", b"\n"))
        f.write(b"\n")


class Checks:
    def __init__(self, reader, language, app, frame, table):
        self.reader, self.language, self.app, self.frame, self.table = reader, language, app, frame, table

    def active(self):
        """The program's active window: a dialog while one is open."""
        return next((c for c in children(self.app) if has(c, pyatspi.STATE_ACTIVE)), self.frame)

    def heard(self, predicate, since, timeout=30.0):
        return self.reader.wait_for(predicate, since, timeout, pump=pump)

    def said(self, since):
        return self.reader.said(since)

    def escape_to(self, predicate=lambda t: True):
        since = self.reader.mark()
        press("Escape")
        self.heard(predicate, since, 30)

    def sort(self):
        lang = self.language
        title = lang.get("MesgSort", "Title")
        label = strip_amp(lang.get("MesgSort", "MessageSort")).rstrip(":")
        choices = [lang.get("MesgSort", str(i)) for i in range(10)]
        since = self.reader.mark()
        if not check("Sort: the dialog is heard", menu(self.reader, lang.get("Menu", "ViewMenu"), "s", lambda t: title in t),
                     "heard %r" % self.said(since)):
            return
        box = self.heard(lambda t: t.startswith(label), since)
        check("Sort: the box is heard by its label", box, "heard %r" % self.said(since))
        choice = self.heard(lambda t: any(c in t for c in choices), since, 10)
        check("Sort: the box is heard with its choice", choice, "heard %r" % self.said(since))
        before = next((c for c in choices if choice and c in choice.text), None)
        since = self.reader.mark()
        press("Down")
        nxt = self.heard(lambda t: any(c in t and c != before for c in choices), since, 60)
        check("Sort: Down speaks the next choice", nxt, "heard %r" % self.said(since))
        self.escape_to()

    def fields(self):
        lang = self.language
        title = lang.get("FieldsToSpeech", "Title")
        in_force = lang.get("FieldsToSpeech", "1")  # From: the name only, the setting by default
        since = self.reader.mark()
        if not check("Fields to speech: the dialog is heard", menu(self.reader, lang.get("Menu", "SpeakMenu"), "f", lambda t: title in t),
                     "heard %r" % self.said(since)):
            return
        button = self.heard(lambda t: "radio button" in t, since)
        check("Fields to speech: the focus is on the setting in force, %r" % in_force,
              button and in_force in button.text and "not selected" not in button.text,
              "heard %r" % self.said(since))
        self.escape_to()

    def select_row(self, subject):
        press("Home")
        for _ in range(60):
            cell = wait_for(lambda: focused_row(self.table), 10)
            if cell and subject in name(cell[1]):
                return cell
            since = self.reader.mark()
            press("Down")
            self.heard(lambda t: True, since, 10)
        return None

    def spelling(self):
        lang = self.language
        if not check("the draft is in the list", self.select_row(DRAFT_SUBJECT)):
            return
        title = lang.get("SpellCheck", "DlgTitle")
        first = lang.get("SpellCheck", "NotFoundIn").replace("%s", "Galina", 1).split("%s")[0]
        quiet(self.reader)
        since = self.reader.mark()
        press_f7()
        opened = self.heard(lambda t: "Galina" in t and title not in t or first in t, since)
        check("Spelling: the word not found is heard as the dialog opens", opened and first in opened.text,
              "heard %r" % self.said(since))
        edit = wait_for(lambda: focused_in(self.active()), 10)
        text = edit and (lambda t: t.getText(0, -1))(edit.queryText())
        selected = text and self.heard(lambda t: t.endswith(" selected") or "selected" in t, since, 10)
        check("Spelling: the Change to text %r is heard whole as selected" % text,
              selected and plain(selected.text).startswith(text + " selected"), "heard %r" % self.said(since))
        since = self.reader.mark()
        alt(strip_amp_letter(lang.get("SpellCheck", "Ignore")))
        nxt = self.heard(lambda t: "blorpt" in t, since)
        check("Spelling: the next word is heard after Ignore", nxt, "heard %r" % self.said(since))
        self.escape_to()

    def columns(self):
        lang = self.language
        title = lang.get("MDialogs", "ColEditTitle")
        shown_label = strip_amp(lang.get("MDialogs", "RightLabel"))
        since = self.reader.mark()
        if not check("Columns: the dialog is heard", menu(self.reader, lang.get("Menu", "ViewMenu"), "c", lambda t: title in t),
                     "heard %r" % self.said(since)):
            return
        # Tab to the list of shown columns.
        heard = None
        for _ in range(4):
            since = self.reader.mark()
            press("Tab")
            heard = self.heard(lambda t: True, since, 10)
            if heard and shown_label.rstrip(":") in heard.text:
                break
        focus = wait_for(lambda: focused_in(self.active()), 10)
        line = focus and name(focus)
        spoken = self.heard(lambda t: line and line in t, since, 10)
        check("Columns: the shown columns are heard with the current line %r" % line,
              spoken, "heard %r" % self.said(since))
        # Down to the second line, then the list's own Move up (its popup menu's command).
        since = self.reader.mark()
        press("Down")
        second = self.heard(lambda t: True, since, 10)
        moved = wait_for(lambda: name(focused_in(self.active())), 10)
        since = self.reader.mark()
        for _ in range(6):
            press("Tab")
            self.heard(lambda t: True, since, 10)
            f = focused_in(self.active())
            if f is not None and name(f) == strip_amp(lang.get("OrderListBox", "3")):
                break
            since = self.reader.mark()
        since = self.reader.mark()
        press(" ")
        place = self.heard(lambda t: moved and moved in t, since, 10)
        check("Columns: Move up speaks the line %r in its new place" % moved, place,
              "heard %r (second line heard as %r)" % (self.said(since), second and second.text))
        self.escape_to()

    def import_mbox(self, work):
        path = os.path.join(work, "imported.mbox")
        write_mbox(path)
        since = self.reader.mark()
        dialog_title = strip_amp(self.language.get("Common", "OpenFile"))
        opened = menu(self.reader, self.language.get("Menu", "FileMenu"), "i", lambda t: dialog_title in t)
        if not check("Import: the file dialog is heard", opened, "heard %r" % self.said(since)):
            return
        press("a", 4)  # Ctrl+A
        type_text(path)
        since = self.reader.mark()
        press("Return")
        back = wait_for(lambda: has(self.frame, pyatspi.STATE_ACTIVE) and focused_in(self.frame), 30)
        check("Import: the window is active again with a focused control", back,
              "active %r" % [name(c) for c in children(self.app) if has(c, pyatspi.STATE_ACTIVE)])
        spoken = self.heard(lambda t: True, since, 30)
        check("Import: Orca reads the window again", spoken, "heard %r" % self.said(since))
        self.reader.read()
        no_focus = [line for line in open(self.reader.log, encoding="utf-8", errors="replace")
                    if "No focus" in line]
        check("Import: Orca never loses the focus", not no_focus, "%d lines say 'No focus'" % len(no_focus))


def strip_amp_letter(caption):
    i = caption.find("&")
    return caption[i + 1].lower() if 0 <= i < len(caption) - 1 else caption[0].lower()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--language", required=True)
    args = ap.parse_args()

    language = load_language(args.language)
    list_name = language.get("MesgListView", "Name")
    maildir = os.environ["MAILDIR"]
    write_draft(maildir)

    def record(pid):
        with open(os.path.join(args.work, "pids"), "a") as pids:
            pids.write("%d\n" % pid)

    reader = ScreenReader(args.work, record)
    why = reader.start()
    if not check("the screen reader starts and speaks", why is None, why or ""):
        return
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
        reader.wait_for(is_row(name(cell[1])), since, 60, pump=pump)
        checks = Checks(reader, language, app, frame, table)
        steps = [("sort", checks.sort), ("fields", checks.fields), ("spelling", checks.spelling),
                 ("columns", checks.columns), ("import", lambda: checks.import_mbox(args.work))]
        # VOXTRAIL_ORCA_STEPS=sort,fields runs only the steps named (all by default).
        only = [s for s in os.environ.get("VOXTRAIL_ORCA_STEPS", "").split(",") if s]
        for step, run in steps:
            if not only or step in only:
                run()
    finally:
        reader.stop()
        reader.read()
        if any(not ok for _, ok in results) or os.environ.get("VOXTRAIL_ORCA_SAID"):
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
