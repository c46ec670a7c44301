#!/usr/bin/python3
"""What a dialog's values sound like through the screen reader. Started by run.sh inside the
private X server and buses: starts Orca and the program, opens dialogs by their menu letters and
checks what Orca says, in its debug file:

  - Sort (View > Sort): the "Sort by" box is read with its choice, and Down speaks the next one;
  - Fields to speech (Speak! > Fields to speech): the focus lands on the setting in force of the
    first group, heard as a selected radio button;
  - the spelling dialog (F7 on a draft): the word not found is heard as the dialog opens, and again
    for the next word after Ignore; the "Change to" field reports its whole text as selected, as one
    run of attributes, and Orca reads the whole of it as selected;
  - Columns (View > Columns): the list of shown columns is heard with its current line, and Move up
    speaks the line's new place;
  - Import from mbox file (File > Import) into a new folder chosen in the folder tree, then Export
    to mbox file (File > Export) from the message list: after the real file dialog the window is
    active again with the focus in it, and Orca reads it (it never stays at "No focus" without a
    word more). The path is typed, so the file name's completer list is open when Enter accepts
    the dialog.

VOXTRAIL_ORCA_STEPS=sort,fields,spelling,columns,import,export names the steps to run (all by
default; export follows import, in the folder import made).

Alt+letter is sent as Alt down, the letter, Alt up: a chord sent at once opens and closes the menu
under Orca. Every wait is for a phrase or an object, with a bound. Prints one "PASS name" or
"FAIL name: why" line per check; exits 1 when any check failed."""

import email
import email.policy
import os
import time

import pyatspi

from orca_road import count_messages, plain, press, start_at_list, type_text, wait_for
from screen_reader import reading
from walk import (CTRL, SHIFT, check, children, failed, focused_in, focused_row, has, load_language, name, pump,
                  role, run_walker, safe, strip_amp, walker_args)
from walk import walk as walk_tree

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


def menu(reader, language, caption, item_letter, opened):
    """Opens a menu by the letter of its caption and, once Orca has read one of the menus' items,
    its item by its letter; the phrase `opened` heard after it, or None."""
    letter = caption[caption.index("&") + 1].lower()
    items = {strip_amp(v).rstrip(".").strip() for _, v in language.items("Menu")}
    since = reader.mark()
    for attempt in range(2):
        quiet(reader)
        at = reader.mark()
        alt(letter)
        # A loaded machine's Orca may still be reading the window, a list or the tree.
        item = reader.wait_for(lambda t: plain(t).rstrip(".").strip() in items, at, 60, pump=pump)
        if item is not None:
            break
        # What the next check's failure needs to be understood: where the keys went instead.
        focus = describe_focus()
        print("No item of a menu heard after Alt+%s; heard %r; windows and their focus %r"
              % (letter, reader.said(at), focus), flush=True)
        if any(f and f[0] in (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_MENU) for *_, f in focus):
            break
        # On a loaded machine the menu has been seen to open and close again within a tenth of
        # a second, before Orca read it, as the program's key events waited on the bus: no menu
        # is open and the focus is back where it was, so the user's Alt+letter is pressed again.
        print("No menu open: Alt+%s once more" % letter, flush=True)
    press(item_letter)
    return reader.wait_for(opened, since, 60, pump=pump)


def describe_focus():
    """(program, role, name, active, focused object) of each showing window on the desktop."""
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for app in children(desktop):
        for w in children(app):
            if has(w, pyatspi.STATE_ACTIVE) or has(w, pyatspi.STATE_SHOWING):
                f = focused_in(w)
                out.append((name(app), role(w), name(w), has(w, pyatspi.STATE_ACTIVE), f and (role(f), name(f))))
    return out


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
        opened = menu(self.reader, lang, lang.get("Menu", "ViewMenu"), "s", lambda t: title in t)
        if not check("Sort: the dialog is heard", opened,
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
        opened = menu(self.reader, lang, lang.get("Menu", "SpeakMenu"), "f", lambda t: title in t)
        if not check("Fields to speech: the dialog is heard", opened,
                     "heard %r" % self.said(since)):
            return
        button = self.heard(lambda t: "radio button" in t, since, 60)
        # Orca reads the button's name and its state in separate phrases.
        said = self.said(since)
        at = self.reader.utterances.index(button) - since if button else 0
        named = " ".join(said[max(0, at - 1):at + 1])
        check("Fields to speech: the focus is on the setting in force, %r" % in_force,
              button and in_force in named and "not selected" not in button.text, "heard %r" % said)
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
        press(0xFFC4)  # F7
        opened = self.heard(lambda t: "Galina" in t and title not in t or first in t, since)
        check("Spelling: the word not found is heard as the dialog opens", opened and first in opened.text,
              "heard %r" % self.said(since))
        change_to = strip_amp(lang.get("SpellCheck", "ChangeTo"))
        edit = wait_for(lambda: next((o for o in walk_tree(self.active()) if name(o) == change_to
                                      and has(o, pyatspi.STATE_FOCUSED)), None), 30)
        text = edit and safe(lambda: edit.queryText().getText(0, -1))
        selection = edit and safe(lambda: edit.queryText().getSelection(0))
        check("Spelling: the Change to field reports its whole text %r as selected" % text,
              text and selection is not None and tuple(selection) == (0, len(text)), "selection %r" % (selection,))
        # A screen reader reads a selection run of attributes by run, up to the end of the last:
        # a field without formatting is one run, whatever offset it is asked at.
        runs = text and [safe(lambda: tuple(edit.queryText().getAttributeRun(offset, False))[1:])
                         for offset in (0, len(text) - 1, len(text))]
        check("Spelling: the Change to field is one run of attributes", runs and all(r == (0, len(text)) for r in runs),
              "runs %r" % (runs,))
        whole = text and self.heard(lambda t: text + " selected" in t, since, 30)
        check("Spelling: the selected text is heard whole, %r" % ((text or "") + " selected"), whole,
              "heard %r" % self.said(since))
        quiet(self.reader)
        since = self.reader.mark()
        alt(strip_amp_letter(lang.get("SpellCheck", "Ignore")))
        nxt = self.heard(lambda t: "blorpt" in t, since)
        check("Spelling: the next word is heard after Ignore", nxt, "heard %r" % self.said(since))
        self.escape_to()

    def tab_to(self, wanted, tries=8):
        """Tab until an object that fulfils wanted(object) has the focus; that object, or None."""
        def focused_one():
            return next((o for o in walk_tree(self.active()) if has(o, pyatspi.STATE_FOCUSED) and wanted(o)), None)
        for _ in range(tries):
            found = wait_for(focused_one, 3)
            if found is not None:
                return found
            quiet(self.reader, 0.5)
            press("Tab")
        return wait_for(focused_one, 3)

    def columns(self):
        lang = self.language
        title = lang.get("MDialogs", "ColEditTitle")
        shown_label = strip_amp(lang.get("MDialogs", "RightLabel"))
        move_up = strip_amp(lang.get("OrderListBox", "3"))
        since = self.reader.mark()
        if not check("Columns: the dialog is heard", menu(self.reader, lang, lang.get("Menu", "ViewMenu"), "c",
                                                           lambda t: title in t), "heard %r" % self.said(since)):
            return
        quiet(self.reader)
        shown = next((o for o in walk_tree(self.active()) if role(o) == pyatspi.ROLE_LIST and name(o) == shown_label),
                     None)
        # Qt marks a list's current line focused whether the list has the focus or not: the list
        # itself tells where the focus is.
        in_shown = lambda o: role(o) == pyatspi.ROLE_LIST and name(o) == shown_label
        since = self.reader.mark()
        line = self.tab_to(in_shown)
        if not check("Columns: Tab reaches the shown columns", line, "no focus in %r" % shown_label):
            self.escape_to()
            return
        current = wait_for(lambda: next((c for c in children(shown) if has(c, pyatspi.STATE_FOCUSED)), None), 10)
        text = current and name(current)
        spoken = self.heard(lambda t: text and plain(t) .startswith(text), since, 30)
        check("Columns: the shown columns are heard with the current line %r" % text, spoken,
              "heard %r" % self.said(since))
        # The second line, then Move up by its button: the line's new place is heard.
        quiet(self.reader)
        since = self.reader.mark()
        press("Down")
        second = wait_for(lambda: (lambda c: c if c is not None and name(c) != text else None)(
            next((c for c in children(shown) if has(c, pyatspi.STATE_FOCUSED)), None)), 30)
        moved = second and name(second)
        if not check("Columns: Down moves to the second line", moved, "still on %r" % text):
            self.escape_to()
            return
        self.heard(lambda t: moved in t, since, 30)
        button = self.tab_to(lambda o: role(o) == pyatspi.ROLE_PUSH_BUTTON and name(o) == move_up)
        if not check("Columns: Tab reaches %r" % move_up, button, "focus on %r" % name(focused_in(self.active()))):
            self.escape_to()
            return
        quiet(self.reader)
        since = self.reader.mark()
        press(" ")
        place = lang.get("OrderListBox", "Place").replace("%d", "1", 1).split("%d")[0]
        line = self.heard(lambda t: plain(t) == moved, since, 30)
        heard = line and self.heard(lambda t: place in t, self.reader.utterances.index(line), 30)
        check("Columns: Move up speaks %r with its new place" % moved, heard, "heard %r" % self.said(since))
        self.escape_to()

    def import_mbox(self, work):
        """The road of the report: a new folder, chosen in the folder tree, a mailbox file imported
        into it through the real file dialog."""
        lang = self.language
        log_start = self.log_size()
        folder = "Zeta imports"
        tree_name = lang.get("FolderTreeView", "Name")
        tree = next((o for o in walk_tree(self.frame) if role(o) in (pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE)
                     and name(o) == tree_name), None)
        quiet(self.reader)
        since = self.reader.mark()
        press(0xFFC4, SHIFT)  # Shift+F7: Create folder
        asked = self.heard(lambda t: lang.get("ParaCopier", "28") in t, since, 60)
        if not check("Import: the new folder's name is asked", asked, "heard %r" % self.said(since)):
            return
        field = wait_for(lambda: next((o for o in walk_tree(self.active()) if has(o, pyatspi.STATE_FOCUSED)
                                       and has(o, pyatspi.STATE_EDITABLE)), None), 30)
        check("Import: the name field has the focus", field, "focus on %r" % name(focused_in(self.active())))
        type_text(folder)
        wait_for(lambda: field is not None and folder in safe(lambda: field.queryText().getText(0, -1), ""), 10)
        press("Return")
        maildir = os.environ["MAILDIR"]
        made = wait_for(lambda: next((d for d in os.listdir(maildir) if d.endswith("." + folder)), None), 30)
        if not check("Import: the new folder is made", made, "folders %r" % sorted(os.listdir(maildir))):
            return
        # Into the folder tree, and onto the new folder by its first letters.
        quiet(self.reader)
        press("BackTab")
        on_tree = wait_for(lambda: next((o for o in walk_tree(tree) if has(o, pyatspi.STATE_FOCUSED)), None), 30)
        if not check("Import: Shift+Tab reaches the folder tree", on_tree, "no focus in %r" % tree_name):
            return
        # The new folder is made inside the window's folder, the Inbox at the top: open it first.
        press("Right")
        quiet(self.reader)

        def on_folder():
            return next((o for o in walk_tree(tree) if has(o, pyatspi.STATE_FOCUSED) and folder in name(o)), None)
        # The list loads the folder chosen; the choice is made again should the tree have moved.
        chosen = None
        for _ in range(3):
            type_text("Zeta")
            quiet(self.reader, 2.0)
            chosen = wait_for(on_folder, 10)
            if chosen is not None:
                break
        if not check("Import: the new folder is chosen in the tree", chosen,
                     "focus on %r" % name(focused_in(tree))):
            return
        path = os.path.join(work, "imported.mbox")
        write_mbox(path)
        since = self.through_file_dialog("Import", "i", "OpenFile", path)
        if since is None:
            return
        target = os.path.join(maildir, made)
        imported = wait_for(lambda: count_messages(target) == 1, 60)
        check("Import: the message is in the new folder", imported, "%d messages" % count_messages(target))
        self.focus_back("Import", since, lambda t: folder in t or self.frame_name() in t, "the folder %r" % folder,
                        log_start)

    def export_mbox(self, work):
        """The folder's messages saved to a mailbox file through the real file dialog, from the
        message list."""
        log_start = self.log_size()
        path = os.path.join(work, "exported.mbox")
        quiet(self.reader)
        since = self.reader.mark()
        press("Tab")
        on_list = wait_for(lambda: focused_row(self.table), 30)
        if not check("Export: Tab reaches the message list", on_list,
                     "focus on %r" % name(focused_in(self.frame))):
            return
        # The row as Orca reads it: its "unread" goes once the message has been shown a while.
        row = MBOX_SUBJECT
        self.heard(lambda t: row in t, since, 30)
        since = self.through_file_dialog("Export", "e", "SaveFile", path)
        if since is None:
            return
        written = wait_for(lambda: os.path.isfile(path) and os.path.getsize(path) > 0, 60)
        check("Export: the mailbox file is written", written, "no %s" % path)
        self.focus_back("Export", since, lambda t: row in t, "the list's row %r" % row, log_start)

    def through_file_dialog(self, step, item_letter, title_key, path):
        """Opens the File menu's item by its letter, types path into the file dialog titled by
        the language text title_key, and accepts it with Enter; the mark of what Orca said since
        Enter, or None when the dialog was not heard."""
        since = self.reader.mark()
        title = strip_amp(self.language.get("Common", title_key))
        opened = menu(self.reader, self.language, self.language.get("Menu", "FileMenu"), item_letter,
                      lambda t: title in t)
        if not check("%s: the file dialog is heard" % step, opened, "heard %r" % self.said(since)):
            return None
        press("a", CTRL)
        type_text(path)
        quiet(self.reader)
        since = self.reader.mark()
        press("Return")
        return since

    def focus_back(self, step, since, spoken_there, there, log_start):
        """After a file dialog: the window active again with a focused control, Orca reading
        where the focus is (spoken_there(text)), and never left without a focus."""
        back = wait_for(lambda: has(self.frame, pyatspi.STATE_ACTIVE) and focused_in(self.frame), 30)
        check("%s: the window is active again with a focused control" % step, back,
              "windows %r" % [(role(c), name(c), has(c, pyatspi.STATE_ACTIVE), has(c, pyatspi.STATE_SHOWING))
                              for c in children(self.app)])
        spoken = self.heard(spoken_there, since, 60)
        check("%s: Orca reads where the focus is again, %s" % (step, there), spoken, "heard %r" % self.said(since))
        silent = self.silent_after_no_focus(log_start)
        check("%s: Orca never stays without a focus" % step, not silent,
              "%d times 'No focus' and nothing said after it, after:\n%s" % (len(silent), "\n---\n".join(silent)))

    def log_size(self):
        try:
            return os.path.getsize(self.reader.log)
        except OSError:
            return 0

    def silent_after_no_focus(self, offset, within=15.0, context=25):
        """Orca's "No focus" lines written after offset in its debug file that no speech followed
        within `within` seconds, each with the lines before it. A window coming forward is
        announced before its focused control, so Orca says "No focus" for a moment between the two;
        the fault is a "No focus" that stays, with nothing said after it."""
        with open(self.reader.log, "rb") as f:
            f.seek(offset)
            lines = f.read().decode("utf-8", "replace").splitlines()
        stamps = [(i, seconds_of(line)) for i, line in enumerate(lines)]
        spoken = [t for (i, t) in stamps if t is not None and SPEECH_LINE in lines[i]]
        silent = []
        for i, line in enumerate(lines):
            if "No focus" not in line:
                continue
            at = stamps[i][1]
            if at is None or not any(at <= t <= at + within for t in spoken):
                silent.append("\n".join(lines[max(0, i - context):i + 1]))
        return silent

    def frame_name(self):
        return name(self.frame) or "<no name>"


SPEECH_LINE = " - SPEECH OUTPUT: "


def seconds_of(line):
    """The time of day, in seconds, that an Orca debug line starts with; None without one."""
    try:
        hours, minutes, rest = line[:15].split(":")
        return int(hours) * 3600 + int(minutes) * 60 + float(rest)
    except ValueError:
        return None


def strip_amp_letter(caption):
    i = caption.find("&")
    return caption[i + 1].lower() if 0 <= i < len(caption) - 1 else caption[0].lower()


def main():
    args = walker_args()
    language = load_language(args.language)
    list_name = language.get("MesgListView", "Name")
    write_draft(os.environ["MAILDIR"])

    with reading(args.work, failed) as (reader, why):
        if not check("the screen reader starts and speaks", why is None, why or ""):
            return
        started = start_at_list(reader, args, list_name)
        if started is None:
            return
        checks = Checks(reader, language, *started)
        steps = [("sort", checks.sort), ("fields", checks.fields), ("spelling", checks.spelling),
                 ("columns", checks.columns), ("import", lambda: checks.import_mbox(args.work)),
                 ("export", lambda: checks.export_mbox(args.work))]
        # VOXTRAIL_ORCA_STEPS=sort,fields runs only the steps named (all by default).
        only = [s for s in os.environ.get("VOXTRAIL_ORCA_STEPS", "").split(",") if s]
        for step, run in steps:
            if not only or step in only:
                run()

if __name__ == "__main__":
    run_walker(main)
