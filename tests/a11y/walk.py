#!/usr/bin/python3
"""Reads the program over the accessibility bus and drives it by keys, as a screen reader's user
would, and checks what such a user meets. Started by run.sh inside a private X server, session
bus and accessibility bus; every program copy started here is listed in WORK/pids so that the
script's EXIT trap can stop it.

Prints one "PASS name" or "FAIL name: why" line per check; exits 1 when any check failed."""

import argparse
import configparser
import email
import email.policy
import os
import re
import subprocess
import sys
import time

import pyatspi
from gi.repository import Atspi

# The keys and the bus are the screen reader's module's; the walkers take them from here too.
from screen_reader import ALT, CTRL, KEYSYMS, SHIFT, pump  # noqa: F401
from screen_reader import press as key

NOT_REAL_ROLES = {pyatspi.ROLE_UNKNOWN, pyatspi.ROLE_FILLER, pyatspi.ROLE_PANEL}

results = []


def check(name, ok, detail=""):
    results.append((name, bool(ok)))
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)
    return bool(ok)


# ----- a walker's run

def walker_args():
    """The arguments run.sh gives its walker."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--language", required=True)
    return ap.parse_args()


def failed():
    return any(not ok for _, ok in results)


def run_walker(main, label="the walk ran to its end"):
    """Runs a walker's main and exits 1 when any check failed (or none was made); a crash of the
    walker is a failure too, with its reason."""
    try:
        main()
    except Exception as e:
        import traceback
        traceback.print_exc()
        check(label, False, repr(e))
    bad = [n for n, ok in results if not ok]
    print("%d checks, %d failed" % (len(results), len(bad)), flush=True)
    sys.exit(1 if bad or not results else 0)


# ----- the bus and the keyboard

def wait_for(predicate, timeout=30.0, step=0.1):
    """predicate's first true value, looked for until timeout (which only keeps a broken program
    from hanging the walk); its last value when none came."""
    end = time.monotonic() + timeout
    while True:
        pump()
        try:
            value = predicate()
        except Exception:  # an object that went away while it was read
            value = None
        if value:
            return value
        if time.monotonic() >= end:
            return value
        time.sleep(step)


def answer_rounds(app, rounds=5):
    """Has the program answer the bus a few times over. It reads its sockets in the same turns of
    its event loop as the bus, so what reached it before (another copy's word) has been read, and
    what that posted handled, once it has answered again and again."""
    for _ in range(rounds):
        safe(lambda: app.childCount)
        pump()


def key_backtab():
    """Shift+Tab: X sends it as ISO_Left_Tab with Shift held."""
    key("BackTab", SHIFT)


# ----- the accessible tree

def safe(f, default=None):
    try:
        return f()
    except Exception:
        return default


def children(obj):
    count = safe(lambda: obj.childCount, 0) or 0
    for i in range(count):
        child = safe(lambda: obj.getChildAtIndex(i))
        if child is not None:
            yield child


def walk(obj, limit=4000):
    stack, seen = [obj], 0
    while stack and seen < limit:
        o = stack.pop()
        seen += 1
        yield o
        stack.extend(reversed(list(children(o))))


def states(obj):
    return safe(lambda: obj.getState(), None)


def has(obj, state):
    s = states(obj)
    return bool(s and s.contains(state))


def role(obj):
    return safe(lambda: obj.getRole(), pyatspi.ROLE_INVALID)


def name(obj):
    return safe(lambda: obj.name, "") or ""


def app_of_running(p):
    """The program's accessible, or "gone" once the process ended."""
    if p.poll() is not None:
        return "gone"
    return app_of(p.pid)


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        if safe(lambda: app.get_process_id()) == pid:
            Atspi.Accessible.set_cache_mask(app, Atspi.Cache.NONE)
            return app
    return None


def frames(app):
    return [c for c in children(app) if role(c) == pyatspi.ROLE_FRAME]


def frame_names(app):
    return sorted(name(f) for f in frames(app)) if app else []


def focused_in(root):
    """The deepest object with the focused state below root."""
    found = None
    for o in walk(root):
        if has(o, pyatspi.STATE_FOCUSED):
            found = o
    return found


def active_frame(app):
    for f in frames(app):
        if has(f, pyatspi.STATE_ACTIVE):
            return f
    return None


def message_list(frame, list_name):
    for o in walk(frame):
        if role(o) in (pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE, pyatspi.ROLE_LIST) \
                and name(o) == list_name:
            return o
    return None


def ancestors(obj):
    o = safe(lambda: obj.parent)
    while o is not None:
        yield o
        o = safe(lambda: o.parent)


# ----- the program

class Program:
    def __init__(self, path, work):
        self.path, self.work, self.runs = path, work, 0

    def start(self, env=None):
        self.runs += 1
        err = open(os.path.join(self.work, "program-%d.err" % self.runs), "w+b")
        full = dict(os.environ)
        full.update(env or {})
        full = {k: v for k, v in full.items() if v is not None}
        p = subprocess.Popen([self.path], env=full, stdout=subprocess.DEVNULL, stderr=err)
        p.err = err
        with open(os.path.join(self.work, "pids"), "a") as pids:
            pids.write("%d\n" % p.pid)
        return p


def stderr_of(p):
    p.err.flush()
    p.err.seek(0)
    return p.err.read().decode("utf-8", "replace")


def wait_exit(p, timeout=30):
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


# ----- the mail the program shows

def load_folder(path):
    """(subject, sender name, unread) of each message of a Maildir folder."""
    messages = []
    for sub in ("cur", "new"):
        folder = os.path.join(path, sub)
        for fname in sorted(os.listdir(folder)):
            with open(os.path.join(folder, fname), "rb") as f:
                msg = email.message_from_binary_file(f, policy=email.policy.default)
            subject = " ".join(str(msg.get("Subject", "")).split())
            sender = msg.get("From")
            sender_name = sender.addresses[0].display_name if sender and sender.addresses else ""
            flags = fname.split(":2,", 1)[1] if ":2," in fname else ""
            messages.append((subject, sender_name, sub == "new" or "S" not in flags))
    return messages


def row_message(row_text, messages):
    for m in messages:
        if m[0] and m[0] in row_text and (not m[1] or m[1] in row_text):
            return m
    return None


def focused_row(table):
    """(row number, focused cell, texts of the row's other cells) of the table's focused cell;
    None when no cell of it has the focus."""
    t = safe(lambda: table.queryTable())
    if t is None:
        return None
    for r in range(min(t.nRows, 400)):
        cells = [safe(lambda: t.getAccessibleAt(r, c)) for c in range(t.nColumns)]
        focused = next((c for c in cells if c is not None and has(c, pyatspi.STATE_FOCUSED)), None)
        if focused is not None:
            return r, focused, [name(c) for c in cells if c is not None and c is not focused and name(c)]
    return None


# ----- the language file: mnemonics and captions

def load_language(path):
    parser = configparser.RawConfigParser(strict=False, interpolation=None, delimiters=("=",),
                                          comment_prefixes=(";",))
    parser.optionxform = str
    with open(path, encoding="utf-8-sig") as f:
        parser.read_file(f)
    return parser


def mnemonic_of(caption_shown, language):
    """The Alt letter of a shown caption, from the language file's captions with an "&"."""
    for section in language.sections():
        for _, value in language.items(section):
            m = re.search(r"&([^&])", value)
            if m and value.replace("&&", "\0").replace("&", "").replace("\0", "&") == caption_shown:
                return m.group(1).lower()
    return None


# ----- the checks

def check_frames(app, expected, label):
    got = wait_for(lambda: frame_names(app) == sorted(expected) and frame_names(app), timeout=30)
    return check(label, got, "frames %r, expected %r" % (frame_names(app), sorted(expected)))


def check_focusables(app):
    bad = []
    for f in frames(app):
        for o in walk(f):
            if has(o, pyatspi.STATE_FOCUSABLE) and has(o, pyatspi.STATE_SHOWING):
                if not name(o).strip() or role(o) in NOT_REAL_ROLES:
                    bad.append("%s %r" % (safe(lambda: o.getRoleName(), "?"), name(o)))
    check("every focusable object has a name and a real role", not bad, "; ".join(bad[:12]))


def check_list_rows(frame, list_name, messages, unread_word):
    table = message_list(frame, list_name)
    if not check("the message list is on the bus, named %r" % list_name, table is not None,
                 "no list of that name"):
        return
    first = wait_for(lambda: focused_row(table))
    if not check("the focus is on a row of the message list", first is not None,
                 "focused: %r" % name(focused_in(frame))):
        return
    rows = safe(lambda: table.queryTable().nRows, -1)
    check("the list shows every message of the folder", rows == len(messages),
          "%r rows for %d messages" % (rows, len(messages)))
    key("Home")
    wait_for(lambda: (focused_row(table) or (None,))[0] == 0, timeout=30)
    not_whole, wrong_unread, stuck = [], [], []
    seen_unread = seen_read = seen_cyrillic = False
    for r in range(max(rows, 0)):
        now = wait_for(lambda: (lambda f: f if f and f[0] == r else None)(focused_row(table)), timeout=30)
        if now is None:
            stuck.append("row %d not reached by Down" % (r + 1))
            break
        _, cell, others = now
        text = name(cell)
        m = row_message(text, messages)
        if m is None or not all(o in text for o in others):
            not_whole.append("row %d %r, other cells %r" % (r + 1, text, others))
            continue
        if ((", " + unread_word) in text) != m[2]:
            wrong_unread.append("row %d %r (unread: %r)" % (r + 1, text, m[2]))
        seen_unread |= m[2]
        seen_read |= not m[2]
        seen_cyrillic |= bool(re.search("[\u0400-\u04FF]", text))
        if r < rows - 1:
            key("Down")
    check("the focused cell reads its whole row (subject, sender, the other cells)", not not_whole,
          "; ".join(not_whole[:3]))
    check("a row says %r exactly when its message is unread" % unread_word, not wrong_unread,
          "; ".join(wrong_unread[:3]))
    check("Down reads the next full row, to the last", not stuck, "; ".join(stuck))
    check("the rows read include unread and read messages", seen_unread and seen_read)
    check("Cyrillic subjects read as Cyrillic", seen_cyrillic)
    key("Home")


def menu_items(menu):
    popup = next((c for c in children(menu) if role(c) in (pyatspi.ROLE_MENU, pyatspi.ROLE_POPUP_MENU)), menu)
    return [c for c in children(popup) if role(c) in (pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_MENU,
                                                       pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM)]


def active_item(menu):
    for item in menu_items(menu):
        if has(item, pyatspi.STATE_FOCUSED) or has(item, pyatspi.STATE_SELECTED):
            return item
    return None


def menubar_of(frame):
    for o in walk(frame):
        if role(o) == pyatspi.ROLE_MENU_BAR:
            return o
    return None


def open_menus(bar):
    """The menus of the bar that are open or highlighted, with their active items."""
    return [(name(m), name(active_item(m))) for m in children(bar)
            if has(m, pyatspi.STATE_FOCUSED) or has(m, pyatspi.STATE_SELECTED) or active_item(m) is not None]


def close_menus(frame):
    """Escape until no menu is open or highlighted, each time once the last one took effect."""
    bar = menubar_of(frame)
    for _ in range(3):
        before = open_menus(bar)
        if not before:
            return
        key("Escape")
        wait_for(lambda: open_menus(bar) != before)


def item_key(item):
    """What tells a menu's items apart: the place in the menu, and the name."""
    return None if item is None else (safe(lambda: item.getIndexInParent(), -1), name(item))


def key_in_menu(menu, key_name):
    """Presses a key in an open menu and waits until it moved the menu's active item (when the
    menu has more than one item the keys can reach)."""
    reachable = [i for i in menu_items(menu) if has(i, pyatspi.STATE_ENABLED) and has(i, pyatspi.STATE_VISIBLE)]
    before = item_key(active_item(menu))
    key(key_name)
    if len(reachable) > 1:
        wait_for(lambda: item_key(active_item(menu)) != before)


def check_menus(frame, language):
    bar = menubar_of(frame)
    if not check("the window has a menu bar", bar is not None):
        return
    for menu in list(children(bar)):
        title = name(menu)
        letter = mnemonic_of(title, language)
        if not check("menu %r has a mnemonic" % title, letter, "no caption with & gives %r" % title):
            continue
        key(letter, ALT)
        first = wait_for(lambda: active_item(menu), timeout=30)
        if not check("Alt+%s opens menu %r" % (letter.upper(), title), first is not None,
                     "no item of it became active"):
            close_menus(frame)
            continue
        wanted = {name(i) for i in menu_items(menu)
                  if name(i) and has(i, pyatspi.STATE_ENABLED) and has(i, pyatspi.STATE_VISIBLE)}
        reached, unnamed = [], 0
        for _ in range(len(menu_items(menu)) + 1):
            item = active_item(menu)
            if item is None:
                break
            if not name(item):
                unnamed += 1
            elif name(item) in reached:
                break
            else:
                reached.append(name(item))
            key_in_menu(menu, "Down")
        missing = sorted(wanted - set(reached))
        check("arrows reach every named item of %r" % title, not missing and not unnamed,
              "missing %r, unnamed %d, reached %r" % (missing, unnamed, reached))
        close_menus(frame)


def choose_menu_item(frame, language, menu_key, item_caption):
    """Opens the menu whose language caption is menu_key by its mnemonic and presses Enter on
    the item shown as item_caption. False when it is not there."""
    bar = menubar_of(frame)
    title = strip_amp(language.get("Menu", menu_key))
    menu = next((m for m in children(bar) if name(m) == title), None)
    if menu is None:
        return False
    key(mnemonic_of(title, language), ALT)
    wait_for(lambda: active_item(menu), timeout=30)
    for _ in range(len(menu_items(menu)) + 1):
        item = active_item(menu)
        if item is not None and name(item) == item_caption:
            key("Return")
            return True
        key_in_menu(menu, "Down")
    close_menus(frame)
    return False


class FocusTracker:
    """The object that last told the bus it took the focus (menus that pop up are no child of
    any window, so only their focus events show them)."""

    def __init__(self):
        self.last = None
        pyatspi.Registry.registerEventListener(self.on_focus, "object:state-changed:focused")

    def on_focus(self, event):
        if event.detail1:
            self.last = event.source


def check_popup(tracker, frame, opener, where, mods, expected_items):
    """Opens the focused control's menu by a key; it must hold items with names (among them
    expected_items) and Escape must give the focus back."""
    before = tracker.last
    tracker.last = None
    key(opener, mods)
    item = wait_for(lambda: tracker.last if role(tracker.last) in (
        pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM) else None, timeout=30)
    label = "%s%s opens the menu of %s on its first command" % ("Shift+" if mods else "", opener, where)
    if not check(label, item is not None, "focus went to %r" % name(tracker.last)):
        key("Escape")
        return
    popup = safe(lambda: item.parent)
    names = [name(c) for c in children(popup) if role(c) != pyatspi.ROLE_SEPARATOR]
    missing = [e for e in expected_items if e not in names]
    check("the menu of %s names its items (%s)" % (where, ", ".join(n for n in names if n)),
          names and all(names) and not missing, "items %r, missing %r" % (names, missing))
    key("Escape")
    closed = wait_for(lambda: not has(popup, pyatspi.STATE_SHOWING), timeout=30)
    back = wait_for(lambda: has(frame, pyatspi.STATE_ACTIVE) and focused_in(frame), timeout=30)
    check("Escape closes the menu of %s and leaves the focus in its window" % where, closed and back,
          "menu showing: %r, focus in the window: %r" % (not closed, name(back) if back else None))


def strip_amp(caption):
    return caption.replace("&&", "\0").replace("&", "").replace("\0", "&")


def main():
    args = walker_args()
    language = load_language(args.language)
    program = Program(args.program, args.work)
    title = language.get("Program", "Name", fallback="Voxtrail")
    inbox = "Inbox - " + title
    list_name = language.get("MesgListView", "Name")
    unread_word = language.get("MesgListView", "Unread")
    exit_caption = strip_amp(language.get("Menu", "mSaveWindowsAndExit"))
    messages = load_folder(os.environ["MAILDIR"])

    # No display: the program's own line and code, where Qt alone aborts (134).
    p = program.start({"DISPLAY": ":%d" % (int(os.environ["DISPLAY"].lstrip(":")) + 77)})
    code = wait_exit(p)
    err = stderr_of(p)
    check("without a display: a non-zero exit code that is no abort", code not in (None, 0, 134),
          "exit code %r" % code)
    check("without a display: one line on stderr", err.count("\n") == 1 and err.strip(), repr(err))

    # Listening for focus before the program joins the bus: a program reads the listeners there
    # when it joins, while one registered later reaches it only some time after.
    tracker = FocusTracker()
    first = program.start()
    app = wait_for(lambda: app_of_running(first), timeout=60)
    if not check("the program joins the accessibility bus", app not in (None, "gone"),
                 "no program with pid %d on the bus; stderr %r" % (first.pid, stderr_of(first))):
        return
    check_frames(app, [inbox], "the first start shows exactly one frame, %r" % inbox)
    frame = wait_for(lambda: active_frame(app), timeout=30)
    if not check("the browser window is active", frame is not None):
        return
    wait_for(lambda: message_list(frame, list_name) is not None and
             focused_in(message_list(frame, list_name)) is not None, timeout=30)
    check_focusables(app)
    check_list_rows(frame, list_name, messages, unread_word)
    check_menus(frame, language)

    # The context menus: the list's by the Menu key and Shift+F10, the folder tree's by the
    # Menu key (the tree stands before the list in the Tab order).
    list_items = [strip_amp(language.get("Menu", k)) for k in ("AEditCopy", "AEditDelete")]
    check_popup(tracker, frame, "Menu", "the message list", 0, list_items)
    check_popup(tracker, frame, "F10", "the message list", SHIFT, list_items)
    key_backtab()
    def in_folder_tree(o):
        views = [a for a in [o] + list(ancestors(o)) if role(a) in (pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE)]
        return bool(views) and name(views[0]) != list_name
    tree_focus = wait_for(lambda: tracker.last is not None and in_folder_tree(tracker.last) and tracker.last)
    if check("Shift+Tab from the list reaches the folder tree", tree_focus, "focus on %r %s" % (
            name(tracker.last), safe(lambda: tracker.last.getRoleName()))):
        check_popup(tracker, frame, "Menu", "the folder tree", 0,
                    [strip_amp(language.get("MainForm", k)) for k in ("Open", "Create", "Rename")])
        key("Tab")

    # Ctrl+N: a second browser on the same folder, with the focus in its list.
    key("n", CTRL)
    check_frames(app, ["1: " + inbox, "2: " + inbox], "Ctrl+N opens %r" % ("2: " + inbox))
    second = wait_for(lambda: (lambda f: f if f is not None and name(f) == "2: " + inbox else None)(active_frame(app)))
    focus = second and wait_for(lambda: focused_in(second))
    in_list = focus is not None and any(role(a) in (pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE)
                                        and name(a) == list_name for a in ancestors(focus))
    check("the new window is active with the focus in its message list", in_list,
          "active %r, focus %r" % (name(active_frame(app)), name(focus) if focus else None))

    # "exit" closes both and saves them; the next start brings both back.
    frame = active_frame(app) or frames(app)[-1]
    chosen = choose_menu_item(frame, language, "FileMenu", exit_caption)
    check("the File menu offers %r" % exit_caption, chosen)
    code = wait_exit(first, 30)
    check("%r ends the program with code 0" % exit_caption, code == 0, "exit code %r" % code)
    if code is None:
        return

    again = program.start()
    app = wait_for(lambda: app_of_running(again), timeout=60)
    if not check("the next start joins the bus", app not in (None, "gone"),
                 "stderr %r" % stderr_of(again)):
        return
    check_frames(app, ["1: " + inbox, "2: " + inbox], "the next start restores both windows")
    frame = wait_for(lambda: active_frame(app), timeout=30)
    check("a restored window is active", frame is not None)

    copy = program.start()
    code = wait_exit(copy, 30)
    check("a second copy exits with code 0", code == 0, "exit code %r, stderr %r" % (code, stderr_of(copy)))
    answer_rounds(app)
    check_frames(app, ["1: " + inbox, "2: " + inbox], "the second copy adds no frame")
    check("the second copy leaves no program on the bus", app_of(copy.pid) is None)

    frame = wait_for(lambda: active_frame(app), timeout=30)
    if frame is not None and choose_menu_item(frame, language, "FileMenu", exit_caption):
        code = wait_exit(again, 30)
        check("%r ends the restored program with code 0" % exit_caption, code == 0, "exit code %r" % code)
    else:
        check("the restored program can be ended by %r" % exit_caption, False, "no active window or no item")


if __name__ == "__main__":
    run_walker(main)
