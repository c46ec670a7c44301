#!/usr/bin/python3
"""A blind user's everyday road, heard through the screen reader. Started by run.sh (with a window
manager) inside the private X server and buses: starts Orca beside this script, starts the
program, drives it by keys and checks what Orca says at each step, in Orca's debug file:

  start (the window and the focused row, once each) -> Down (the next row, once) -> Delete (the
  next row is spoken and selected) -> Delete again (one more message in Deleted) -> Alt+E (Copy
  enabled) -> Shift+Tab into the folder tree, Down (a folder's name) -> Enter on a message, to
  its attachments (Shift+Tab to the page tabs, Right, Tab) -> Shift+F10 (Save is spoken) -> Save
  (the file holds the attachment's bytes) -> Escape (the message window closes).

Every wait is for a condition with a bound: a phrase in Orca's file, an object or state on the
accessibility bus, a file. "Spoken once" is judged when the next step's phrase has been spoken:
Orca handles the program's events in order, so by then it has handled all that came before.
A step that fails is reported and the road goes on where it can, so one run names every barrier.

Prints one "PASS name" or "FAIL name: why" line per check; exits 1 when any check failed."""

import email
import email.policy
import os

import pyatspi

# press, type_text, plain, is_row and wait_for are also taken from here by the other walkers.
from screen_reader import is_row, plain, press, reading, type_text  # noqa: F401
from walk import (ALT, CTRL, SHIFT, Program, active_frame, ancestors, app_of_running, check, children,
                  failed, focused_in, focused_row, frames, has, load_language, message_list, name, role,
                  run_walker, safe, stderr_of, strip_amp, wait_for, walker_args)
from walk import walk as walk_tree

ROAD_SUBJECT = "Road notes with an attachment"
ROAD_SENDER = "Rosa Road"
ROAD_FILE = "road-notes.bin"
# Every byte value, so that a save that treats the data as text is caught.
ROAD_BYTES = bytes(range(256)) * 12 + b"\r\n\x00end"


def write_road_message(maildir):
    """A message with a binary attachment of known bytes, as another mail program writes it."""
    msg = email.message.EmailMessage(policy=email.policy.SMTP)
    msg["From"] = "%s <rosa@example.org>" % ROAD_SENDER
    msg["To"] = "reader@example.com"
    msg["Subject"] = ROAD_SUBJECT
    msg["Date"] = "Mon, 02 Mar 2026 10:00:00 +0000"
    msg["Message-ID"] = "<road-notes@example.org>"
    msg.set_content("The notes are attached.\n")
    msg.add_attachment(ROAD_BYTES, maintype="application", subtype="octet-stream", filename=ROAD_FILE)
    path = os.path.join(maildir, "cur", "1772445600.road_1.example:2,S")
    with open(path, "wb") as f:
        f.write(msg.as_bytes())


def count_messages(folder):
    return sum(len(os.listdir(os.path.join(folder, sub))) for sub in ("cur", "new")
               if os.path.isdir(os.path.join(folder, sub)))


class Road:
    """The steps share what was heard: a step's "once" checks wait for the next step's phrase."""

    def __init__(self, reader):
        self.reader = reader
        self.pending = []  # (label, start index, function of the utterances heard until the next phrase)

    def heard(self, predicate, since, timeout=30.0):
        """The utterance after `since` that fulfils predicate; the pending "once" checks are
        judged on what came before it."""
        found = self.reader.hear(predicate, since, timeout)
        if found is not None:
            self.settle(self.reader.utterances.index(found))
        return found

    def expect_once(self, label, since, judge):
        self.pending.append((label, since, judge))

    def settle(self, until):
        still = []
        for label, since, judge in self.pending:
            if until <= since:
                still.append((label, since, judge))
                continue
            texts = [u.text for u in self.reader.utterances[since:until]]
            ok, why = judge(texts)
            check(label, ok, "%s; heard %r" % (why, texts[:12]))
        self.pending = still

    def settle_all(self):
        self.reader.read()
        self.settle(len(self.reader.utterances))


def once(predicate, what):
    def judge(texts):
        n = sum(1 for t in texts if predicate(t))
        return n == 1, "%s spoken %d times" % (what, n)
    return judge


def row_once(row_text):
    """The whole row once, and none of its cells read again on their own."""
    cells = [plain(c) for c in row_text.split(", ") if plain(c)]

    def judge(texts):
        whole = sum(1 for t in texts if is_row(row_text)(t))
        again = [t for t in texts if not is_row(row_text)(t) and plain(t) and plain(t) in cells]
        return whole == 1 and not again, "the row spoken %d times, its cells again: %r" % (whole, again)
    return judge


def focused_cell(table):
    row = focused_row(table)
    return (row[0], row[1]) if row else None


def in_view(obj, view):
    return obj is not None and any(a == view for a in ancestors(obj))


def find_view(frame, roles, exclude_name=None, want_name=None):
    for o in walk_tree(frame):
        if role(o) in roles and (want_name is None or name(o) == want_name) \
                and (exclude_name is None or name(o) != exclude_name):
            return o
    return None


def menu_item(menu, caption):
    for o in walk_tree(menu, limit=400):
        if role(o) in (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM) and name(o) == caption:
            return o
    return None


def step_start(road, reader, app, frame, inbox, list_name, since):
    table = wait_for(lambda: message_list(frame, list_name), 30)
    cell = table and wait_for(lambda: focused_cell(table), 60)
    if not check("start: the message list has a focused row", cell, "no focused row in %r" % list_name):
        return None, None
    row_text = name(cell[1])
    window = road.heard(lambda t: inbox in t, since, 60)
    check("start: the window is spoken", window, "no %r" % inbox)
    row = road.heard(is_row(row_text), since, 60)
    check("start: the focused row is spoken", row, "no %r" % row_text)
    if row is not None:
        first = [u.text for u in reader.utterances[since:reader.utterances.index(row)]]
        other = [t for t in first if inbox not in t and plain(t) != list_name + " tree"
                 and not plain(t).startswith(list_name)]
        check("start: nothing is heard before the focused row but the window and the list", not other,
              "heard first %r" % other)
    road.expect_once("start: the window is spoken once", since, once(lambda t: inbox in t, "the window"))
    road.expect_once("start: the focused row is spoken once", since, row_once(row_text))
    return table, cell


def step_down(road, reader, table, cell):
    since = reader.mark()
    press("Down")
    moved = wait_for(lambda: (lambda c: c if c and c[0] == cell[0] + 1 else None)(focused_cell(table)), 30)
    if not check("Down: the focus moves to the next row", moved, "focused %r" % (focused_cell(table),)):
        return cell
    text = name(moved[1])
    check("Down: the next row is spoken", road.heard(is_row(text), since), "no %r" % text)
    road.expect_once("Down: the next row is spoken once", since, row_once(text))
    return moved


def step_delete(road, reader, table, cell, trash, label):
    before_trash = count_messages(trash)
    gone = name(cell[1])
    since = reader.mark()
    press("Delete")
    moved = wait_for(lambda: count_messages(trash) == before_trash + 1, 30)
    check("%s: one more message in Deleted" % label, moved,
          "%d in Deleted, %d before" % (count_messages(trash), before_trash))
    now = wait_for(lambda: (lambda c: c if c and name(c[1]) != gone else None)(focused_cell(table)), 30)
    if not check("%s: the focus is on the next row" % label, now, "focused %r" % (focused_cell(table),)):
        return cell
    text = name(now[1])
    check("%s: the next row is spoken" % label, road.heard(is_row(text), since), "no %r" % text)
    selected = wait_for(lambda: has(focused_cell(table)[1], pyatspi.STATE_SELECTED), 10)
    check("%s: the next row is selected" % label, selected, "row %r is not selected" % text)
    road.expect_once("%s: the next row is spoken once" % label, since, row_once(text))
    return now


def step_edit_menu(road, reader, frame, language, table, list_name):
    bar = find_view(frame, (pyatspi.ROLE_MENU_BAR,))
    title = strip_amp(language.get("Menu", "EditMenu"))
    menu = bar and next((m for m in children(bar) if name(m) == title), None)
    copy_caption = strip_amp(language.get("Menu", "AEditCopy"))
    since = reader.mark()
    press("e", ALT)
    spoken = road.heard(lambda t: True, since, 30)
    check("Alt+E: the Edit menu is spoken", spoken, "nothing heard")
    copy = menu and wait_for(lambda: menu_item(menu, copy_caption), 10)
    enabled = copy and wait_for(lambda: has(copy, pyatspi.STATE_ENABLED) and has(copy, pyatspi.STATE_SENSITIVE), 10)
    check("Alt+E: %r is enabled for the selected message" % copy_caption, enabled,
          "item %s" % ("missing" if not copy else "greyed"))
    # Back to the list: Escape closes the menu, a second one leaves the menu bar; Orca then reads
    # the list's row again.
    row = focused_cell(table)
    for _ in range(3):
        since = reader.mark()
        press("Escape")
        back = reader.hear(lambda t: (row and is_row(name(row[1]))(t)) or plain(t).startswith(list_name),
                           since, 10)
        if back is not None:
            break
    check("Escape: back in the message list", back, "heard %r" % reader.said(since))


def step_tree(road, reader, frame, tree_name):
    since = reader.mark()
    press("BackTab")
    tree = find_view(frame, (pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE), want_name=tree_name)
    item = tree and wait_for(lambda: (lambda f: f if in_view(f, tree) else None)(focused_in(tree)), 30)
    if not check("Shift+Tab: the focus goes to the folder tree", item, "no folder tree with the focus"):
        return None
    first = name(item)
    check("Shift+Tab: the folder is spoken", road.heard(lambda t: plain(t) == plain(first), since),
          "no %r" % first)
    since = reader.mark()
    press("Down")
    nxt = wait_for(lambda: (lambda f: f if in_view(f, tree) and name(f) != first else None)(focused_in(tree)), 30)
    if not check("Down in the tree: the focus goes to the next folder", nxt, "still %r" % first):
        return tree
    folder = name(nxt)
    heard = road.heard(lambda t: plain(t) == plain(folder), since)
    check("Down in the tree: the folder's name is spoken", heard, "no %r" % folder)

    def no_row(texts):
        rows = [t for t in texts if ", " in t and plain(t) != plain(folder)]
        return not rows, "a message row spoken: %r" % rows
    road.expect_once("Down and Up in the tree: no message row is spoken", since, no_row)
    # Back to the Inbox, the tree's first folder: its name is spoken, no row either.
    since = reader.mark()
    press("Up")
    back = wait_for(lambda: name(focused_in(tree)) == first, 30)
    heard = back and road.heard(lambda t: plain(t) == plain(first), since)
    check("Up in the tree: the folder's name is spoken", heard, "no %r" % first)
    if not heard:
        road.settle_all()  # what Down left has been heard long since: judge it before the list speaks
    return tree


def back_to_list(reader, table):
    since = reader.mark()
    press("Tab")
    ok = wait_for(lambda: focused_cell(table), 30)
    reader.hear(lambda t: True, since, 10)
    return ok


def step_open_message(road, reader, app, table, title):
    press("Home")
    cell = wait_for(lambda: (lambda c: c if c and c[0] == 0 else None)(focused_cell(table)), 30)
    rows = safe(lambda: table.queryTable().nRows, 0) or 0
    for _ in range(rows):
        if cell is None or ROAD_SUBJECT in name(cell[1]):
            break
        at = cell[0]
        since = reader.mark()
        press("Down")
        cell = wait_for(lambda: (lambda c: c if c and c[0] == at + 1 else None)(focused_cell(table)), 30)
        # One key at a time: the next only once Orca has read this row.
        if cell is not None:
            reader.hear(is_row(name(cell[1])), since, 10)
    if not check("the list shows the message with the attachment", cell and ROAD_SUBJECT in name(cell[1]),
                 "not among %d rows" % rows):
        return None
    since = reader.mark()
    press("Return")
    window = wait_for(lambda: next((f for f in frames(app) if ROAD_SUBJECT in name(f)), None), 30)
    if not check("Enter: the message opens in its own window", window, "frames %r" % [name(f) for f in frames(app)]):
        return None
    check("Enter: the message window is spoken",
          road.heard(lambda t: ROAD_SUBJECT in t and title in t, since), "no %r" % name(window))
    return window


def step_attachments(road, reader, window, language):
    attach = strip_amp(language.get("MesgEditor", "Attach"))
    tabs = wait_for(lambda: find_view(window, (pyatspi.ROLE_PAGE_TAB_LIST,)), 30)
    since = reader.mark()
    press("BackTab")
    on_tabs = wait_for(lambda: (lambda f: f if f is not None and role(f) == pyatspi.ROLE_PAGE_TAB else None)(
        focused_in(window)), 30)
    if not check("Shift+Tab from the body: the page tabs take the focus", on_tabs and tabs,
                 "focus on %r" % name(focused_in(window))):
        return None
    # The tabs are spoken before the next key: what Orca says after it is then that key's.
    reader.hear(lambda t: "page tab" in t, since, 30)

    def tab_other_than(tab):
        return wait_for(lambda: (lambda f: f if role(f) == pyatspi.ROLE_PAGE_TAB and name(f) != tab else None)(
            focused_in(window)), 30)
    since = reader.mark()
    press("Right")
    first = road.heard(lambda t: "tab" in t, since)
    check("Right on the page tabs: the next page spoken is %r" % attach,
          first is not None and plain(first.text).startswith(attach), "heard %r" % (first and first.text))
    # Where a hidden page took the focus, the road goes on to the attachments: one key more
    # each time the last has moved the focus.
    tab = tab_other_than(name(on_tabs))
    for _ in range(4):
        if tab is None or name(tab) == attach:
            break
        press("Right")
        tab = tab_other_than(name(tab))
    since = reader.mark()
    press("Tab")
    row = road.heard(lambda t: ROAD_FILE in t, since)
    check("Tab: the attachment is spoken", row, "no %r" % ROAD_FILE)
    return row


def step_save(road, reader, app, window, language, target):
    save = strip_amp(language.get("OrderListBox", "5"))
    since = reader.mark()
    press("F10", SHIFT)
    first = reader.hear(lambda t: True, since, 10)
    heard = None
    for _ in range(4):
        heard = road.heard(lambda t: plain(t) == save or plain(t).startswith(save + " "), since, 5)
        if heard is not None or first is None:
            break
        press("Down")
    if not check("Shift+F10 on the attachment: %r is spoken" % save, heard,
                 "heard %r" % reader.said(since)):
        press("Escape")
        return False
    since = reader.mark()
    press("Return")
    dialog = wait_for(lambda: next((c for c in children(app) if role(c) in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FILE_CHOOSER)
                                    and has(c, pyatspi.STATE_ACTIVE)), None), 30)
    if not check("Save: a file dialog opens", dialog, "windows %r" % [name(c) for c in children(app)]):
        return False
    check("Save: the file dialog is spoken", road.heard(lambda t: True, since, 30), "nothing heard")
    press("a", CTRL)
    type_text(target)
    press("Return")
    saved = wait_for(lambda: os.path.isfile(target) and open(target, "rb").read() == ROAD_BYTES, 30)
    size = os.path.getsize(target) if os.path.exists(target) else None
    check("Save: the file holds the attachment's bytes", saved,
          "%s: %r bytes, expected %d" % (target, size, len(ROAD_BYTES)))
    return True


def step_escape(road, reader, app, window, inbox):
    wait_for(lambda: not any(role(c) in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FILE_CHOOSER) and has(c, pyatspi.STATE_SHOWING)
                             for c in children(app)), 30)
    wait_for(lambda: has(window, pyatspi.STATE_ACTIVE), 30)
    since = reader.mark()
    press("Escape")
    closed = wait_for(lambda: window not in frames(app), 30)
    check("Escape: the message window closes", closed, "frames %r" % [name(f) for f in frames(app)])
    # Typing a path in the file dialog has Orca work through thousands of events (the completer
    # pops up at each letter, the folder box reports each folder it reads): on a loaded machine
    # it speaks again only half a minute or more later.
    check("Escape: the browser window is spoken again", road.heard(lambda t: inbox in t, since, 180),
          "no %r" % inbox)


def start_at_list(reader, args, list_name):
    """The program started beside the reader, with its message list focused and the focused row
    heard: (app, frame, table), or None after a failed check."""
    since = reader.mark()
    p = Program(args.program, args.work).start()
    app = wait_for(lambda: (lambda a: a if a not in (None, "gone") else None)(app_of_running(p)), 60)
    if not check("the program joins the accessibility bus", app, "stderr %r" % stderr_of(p)):
        return None
    frame = wait_for(lambda: active_frame(app), 30)
    table = frame and wait_for(lambda: message_list(frame, list_name), 30)
    cell = table and wait_for(lambda: focused_row(table), 60)
    if not check("the message list has the focus", cell):
        return None
    reader.hear(is_row(name(cell[1])), since, 60)
    return app, frame, table


def main():
    args = walker_args()
    language = load_language(args.language)
    title = language.get("Program", "Name", fallback="Voxtrail")
    inbox = "Inbox - " + title
    list_name = language.get("MesgListView", "Name")
    maildir = os.environ["MAILDIR"]
    write_road_message(maildir)
    trash = os.path.join(maildir, ".Trash")
    target = os.path.join(args.work, "saved", ROAD_FILE)
    os.makedirs(os.path.dirname(target), exist_ok=True)

    with reading(args.work, failed) as (reader, why):
        if not check("the screen reader starts and speaks", why is None, why or ""):
            return
        road = Road(reader)
        since = reader.mark()
        program = Program(args.program, args.work)
        p = program.start()
        app = wait_for(lambda: (lambda a: a if a not in (None, "gone") else None)(app_of_running(p)), 60)
        if not check("the program joins the accessibility bus", app, "stderr %r" % stderr_of(p)):
            return
        frame = wait_for(lambda: active_frame(app), 30)
        if not check("the browser window is active", frame):
            return
        table, cell = step_start(road, reader, app, frame, inbox, list_name, since)
        if table is None:
            return
        cell = step_down(road, reader, table, cell)
        cell = step_delete(road, reader, table, cell, trash, "Delete")
        cell = step_delete(road, reader, table, cell, trash, "Delete again")
        step_edit_menu(road, reader, frame, language, table, list_name)
        if step_tree(road, reader, frame, language.get("FolderTreeView", "Name")) is not None:
            check("Tab: back in the message list", back_to_list(reader, table))
        window = step_open_message(road, reader, app, table, title)
        if window is None:
            return
        if step_attachments(road, reader, window, language) is not None:
            step_save(road, reader, app, window, language, target)
        step_escape(road, reader, app, window, inbox)
        road.settle_all()


if __name__ == "__main__":
    run_walker(main, "the road ran to its end")
