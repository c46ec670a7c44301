#!/usr/bin/python3
"""The commands a keyboard user reaches, read over the accessibility bus: where a new window
opens, the Edit menu opened by its letter, the row that takes the focus after a Delete, Rename in
the File menu, and the attachment list's own menu in a message window. Started by run.sh (as its
WALKER) inside a private X server, session bus and accessibility bus; it shares walk.py's helpers.

Prints one "PASS name" or "FAIL name: why" line per check; exits 1 when any check failed."""

import base64
import os

import pyatspi

import walk
from walk import (ALT, SHIFT, FocusTracker, active_frame, app_of_running, check, children, close_menus,
                  focused_row, has, key, key_backtab, load_language, menubar_of, message_list, name,
                  role, run_walker, safe, strip_amp, wait_for, walker_args)

SUBJECT = "Aaaa report attached"
ATTACHMENT = b"%PDF-1.4 a plan that fits in one line\n"


def write_attached_message(maildir):
    """A read message with a PDF attachment, whose subject sorts before the corpus's."""
    raw = (b"From: Anna Berg <anna@example.org>\r\nTo: reader@example.net\r\nSubject: " + SUBJECT.encode() +
           b"\r\nDate: Wed, 02 Mar 2022 09:15:00 +0100\r\nMIME-Version: 1.0\r\n"
           b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           b"--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe plan is attached.\r\n"
           b"--b1\r\nContent-Type: application/pdf; name=\"plan.pdf\"\r\n"
           b"Content-Disposition: attachment; filename=\"plan.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64.b64encode(ATTACHMENT) + b"\r\n--b1--\r\n")
    with open(os.path.join(maildir, "cur", "1700000000.M1P1.commands:2,S"), "wb") as f:
        f.write(raw)


def menu_of(frame, language, menu_key):
    bar = menubar_of(frame)
    title = strip_amp(language.get("Menu", menu_key))
    return next((m for m in children(bar) if name(m) == title), None), title


def open_menu(frame, language, menu_key):
    """Opens a menu of the menu bar by its letter; its items once one of them is active."""
    menu, title = menu_of(frame, language, menu_key)
    if menu is None:
        return None
    key(walk.mnemonic_of(title, language), ALT)
    if wait_for(lambda: walk.active_item(menu), timeout=10) is None:
        return None
    return {name(i): i for i in walk.menu_items(menu)}


def enabled(item):
    return item is not None and has(item, pyatspi.STATE_ENABLED)


def check_window_place(frame):
    """A new window stands in the middle of the screen (Xvfb's 1280 x 1024), at 624 x 384."""
    ext = safe(lambda: frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
    if not check("the window's place is known", ext is not None):
        return
    # A window manager's frame (a title bar above, borders) may shift it a little.
    cx, cy = ext.x + ext.width / 2, ext.y + ext.height / 2
    check("a new window opens in the middle of the screen", abs(cx - 640) <= 8 and abs(cy - 512) <= 30,
          "window at %d,%d size %dx%d" % (ext.x, ext.y, ext.width, ext.height))
    check("a new window opens at 624 x 384", (ext.width, ext.height) == (624, 384),
          "size %dx%d" % (ext.width, ext.height))


def check_edit_menu(frame, language, table):
    """With a message selected, the Edit menu opened by Alt+E offers Copy and Delete."""
    items = open_menu(frame, language, "EditMenu")
    if not check("Alt+E opens the Edit menu", items is not None):
        close_menus(frame)
        return
    for k in ("AEditCopy", "AEditDelete"):
        caption = strip_amp(language.get("Menu", k))
        check("the Edit menu opened by Alt+E offers %r for the selected message" % caption, enabled(items.get(caption)),
              "items %r" % sorted(n for n, i in items.items() if enabled(i)))
    close_menus(frame)
    back = wait_for(lambda: focused_row(table), timeout=10)
    check("Escape gives the focus back to the message row", back is not None)


def check_attachment_menu(app, frame, language, tracker, work):
    """Enter opens the message; on its attachment list Shift+F10 opens the list's own menu on
    Save, and Enter there saves the file."""
    key("Return")
    window = wait_for(lambda: (lambda f: f if f is not None and f != frame and SUBJECT in name(f) else None)(active_frame(app)),
                      timeout=20)
    if not check("Enter opens the message in its own window", window is not None,
                 "active: %r" % name(active_frame(app))):
        return
    attach = strip_amp(language.get("MesgEditor", "Attach"))
    tabs = (pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_PAGE_TAB_LIST)

    def press(k, mods=0, back=False):
        """A key, then the focus it leads to (None when none is heard)."""
        tracker.last = None
        key_backtab() if back else key(k, mods)
        return wait_for(lambda: tracker.last, timeout=30)

    # Shift+Tab reaches the page tabs (they stand before the body); the arrows go to the Attach
    # page and Tab into its list.
    for _ in range(12):
        if role(tracker.last) in tabs:
            break
        press(None, back=True)
    for _ in range(5):
        if role(tracker.last) == pyatspi.ROLE_PAGE_TAB and name(tracker.last) == attach:
            break
        press("Right")
    if not check("the tabs of the message reach its %r page" % attach, name(tracker.last) == attach,
                 "focus on %r (%s)" % (name(tracker.last), safe(lambda: tracker.last.getRoleName()))):
        return
    press("Tab")
    in_list = wait_for(lambda: role(tracker.last) not in tabs and
                       any(name(a) == attach for a in [tracker.last] + list(walk.ancestors(tracker.last))), timeout=10)
    if not check("Tab goes into the attachment list", in_list, "focus on %r" % name(tracker.last)):
        return
    tracker.last = None
    key("F10", SHIFT)
    item = wait_for(lambda: tracker.last if role(tracker.last) == pyatspi.ROLE_MENU_ITEM else None, timeout=10)
    save = strip_amp(language.get("OrderListBox", "5"))
    if not check("Shift+F10 on the attachment list opens its menu on %r" % save, item is not None and name(item) == save,
                 "focus on %r (%s)" % (name(tracker.last), safe(lambda: tracker.last.getRoleName()))):
        key("Escape")
        return
    items = [name(c) for c in children(safe(lambda: item.parent)) if role(c) == pyatspi.ROLE_MENU_ITEM]
    wanted = [strip_amp(language.get("OrderListBox", k)) for k in ("0", "1", "5")]
    check("the attachment list's menu is its own (%s)" % ", ".join(items), items == wanted, "items %r" % items)
    key("Return")
    # The save dialog starts on the file's name: a whole path typed there saves it there.
    target = os.path.join(work, "saved-plan.pdf")
    dialog = wait_for(lambda: role(tracker.last) == pyatspi.ROLE_TEXT and tracker.last, timeout=20)
    if check("Save opens a dialog with the focus on the file name", dialog, "focus on %r" % name(tracker.last)):
        pyatspi.Registry.generateKeyboardEvent(0, target, pyatspi.KEY_STRING)
        typed = wait_for(lambda: safe(lambda: dialog.queryText().getText(0, -1), "") == target, timeout=20)
        check("the path typed stands in the file name", typed,
              "text %r" % safe(lambda: dialog.queryText().getText(0, -1)))
        key("Return")
        saved = wait_for(lambda: os.path.exists(target) and open(target, "rb").read() == ATTACHMENT, timeout=20)
        check("the attachment is saved with its own bytes", saved,
              "exists: %r" % os.path.exists(target))
        back = wait_for(lambda: active_frame(app) == window and role(tracker.last) != pyatspi.ROLE_TEXT
                        and any(name(a) == attach for a in [tracker.last] + list(walk.ancestors(tracker.last))), timeout=20)
        check("after saving, the focus is back in the attachment list", back,
              "active %r, focus on %r" % (name(active_frame(app)), name(tracker.last)))
    key("Escape")
    gone = wait_for(lambda: active_frame(app) == frame, timeout=20)
    check("Escape closes the message window and the browser is active again", gone,
          "active: %r" % name(active_frame(app)))


def check_delete(frame, table, tracker, maildir):
    """Delete: the next row takes the focus, selected, and the bus hears of it; Delete again
    deletes that one."""
    key("Home")
    first = wait_for(lambda: (lambda f: f if f and f[0] == 0 else None)(focused_row(table)), timeout=10)
    if not check("Home goes to the first row", first is not None):
        return
    t = table.queryTable()
    second_name = name(safe(lambda: t.getAccessibleAt(1, 0)))
    trash = os.path.join(maildir, ".Trash", "cur")
    count = lambda: len(os.listdir(trash)) if os.path.isdir(trash) else 0
    before = count()
    tracker.last = None
    key("Delete")
    # The row is one of the list's own items (a screen reader reads the item the focus is on),
    # named with its whole row.
    heard = wait_for(lambda: tracker.last if safe(lambda: tracker.last.parent) == table
                     and second_name and second_name in name(tracker.last) else None, timeout=20)
    check("after Delete the next row is heard (%r)" % second_name[:40], heard,
          "last focus %s %r" % (safe(lambda: tracker.last.getRoleName()), name(tracker.last)))
    now = wait_for(lambda: focused_row(table), timeout=10)
    row_selected = now is not None and (has(now[1], pyatspi.STATE_SELECTED) or
                                        safe(lambda: t.isRowSelected(now[0]), False))
    check("the row that took the focus is selected", row_selected,
          "focused %r" % (name(now[1]) if now else None))
    check("Delete moved one message to Deleted", wait_for(lambda: count() == before + 1, timeout=20),
          "%d files there" % count())
    key("Delete")
    check("Delete again deletes the next message too", wait_for(lambda: count() == before + 2, timeout=20),
          "%d files there" % count())


def check_rename(frame, language, tracker, table, list_name):
    """File > Rename folder: not for the message list, but for an ordinary folder in the tree."""
    caption = strip_amp(language.get("Menu", "mRenameFolder"))
    items = open_menu(frame, language, "FileMenu")
    check("the File menu from the message list does not offer %r" % caption,
          items is not None and caption in items and not enabled(items[caption]),
          "items %r" % (sorted(items) if items else None))
    close_menus(frame)
    wait_for(lambda: focused_row(table), timeout=10)
    key_backtab()
    def tree_of_focus():
        o = tracker.last
        views = [a for a in [o] + list(walk.ancestors(o)) if role(a) in (pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE)]
        return views[0] if views and name(views[0]) != list_name else None
    tree = wait_for(tree_of_focus, timeout=10)
    if not check("Shift+Tab reaches the folder tree", tree, "focus on %r" % name(tracker.last)):
        return

    def selected_folder():
        for o in walk.walk(tree, limit=400):
            if o is not tree and has(o, pyatspi.STATE_SELECTED) and name(o):
                return name(o)
        return None
    key("End")  # the last folder: an ordinary one
    folder = wait_for(lambda: (selected_folder() or "").startswith("Projects") and selected_folder(), timeout=10)
    if not check("End in the folder tree goes to the ordinary folder Projects", folder,
                 "selected %r" % selected_folder()):
        return
    items = open_menu(frame, language, "FileMenu")
    check("on folder %r the File menu offers %r" % (folder, caption),
          items is not None and enabled(items.get(caption)), "items %r" % (sorted(items) if items else None))
    close_menus(frame)


def main():
    args = walker_args()
    language = load_language(args.language)
    maildir = os.environ["MAILDIR"]
    write_attached_message(maildir)
    program = walk.Program(args.program, args.work)
    list_name = language.get("MesgListView", "Name")

    # Listening for focus before the program joins the bus: a program reads the listeners there
    # when it joins, while one registered later reaches it only some time after.
    tracker = FocusTracker()
    p = program.start()
    app = wait_for(lambda: app_of_running(p), timeout=60)
    if not check("the program joins the accessibility bus", app not in (None, "gone"),
                 "stderr %r" % walk.stderr_of(p)):
        return
    frame = wait_for(lambda: active_frame(app), timeout=30)
    if not check("the browser window is active", frame is not None):
        return
    table = wait_for(lambda: (lambda t: t if t is not None and focused_row(t) else None)(message_list(frame, list_name)),
                     timeout=30)
    if not check("the focus is on a row of the message list", table is not None):
        return
    check_window_place(frame)
    key("Home")
    top = wait_for(lambda: (lambda f: f if f and f[0] == 0 and SUBJECT in name(f[1]) else None)(focused_row(table)),
                   timeout=10)
    check("the first row is the message with the attachment", top is not None,
          "focused %r" % (name(focused_row(table)[1]) if focused_row(table) else None))
    check_edit_menu(frame, language, table)
    if top is not None:
        check_attachment_menu(app, frame, language, tracker, args.work)
        for _ in range(3):  # back to the browser whatever happened there
            if wait_for(lambda: active_frame(app) == frame, timeout=5):
                break
            key("Escape")
    check_delete(frame, table, tracker, maildir)
    check_rename(frame, language, tracker, table, list_name)


if __name__ == "__main__":
    run_walker(main)
