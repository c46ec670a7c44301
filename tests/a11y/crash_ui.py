#!/usr/bin/python3
"""The crash UI's exception box as a screen reader meets it. Started by run.sh (its third
argument) inside the private X server and buses: starts the program as the crash-UI helper
("--crash-ui <fd>") on a socket pair, plays the crashed process's side of the frames, and reads
the box over the accessibility bus.

Prints one "PASS name" or "FAIL name: why" line per check; exits 1 when any check failed."""

import os
import socket
import struct
import subprocess
import time

import pyatspi

from walk import (CTRL, NOT_REAL_ROLES, check, children, has, key, name, pump, role, run_walker, safe,
                  wait_for, walker_args)
from walk import app_of
from walk import walk as walk_tree

INIT, REPORT, RUN_ASSISTANT, SCREENSHOT, CLOSE_BOX = 1, 2, 4, 8, 11
READY, ACTION, ASSISTANT_RESULT, SCREENSHOT_DATA, CLOSED = 101, 102, 103, 105, 106
CAPTIONS = ["send bug report", "save bug report", "print bug report", "show bug report",
            "continue application", "restart application", "close application"]
TITLE = "voxtrail: crash"
TEXT = "An error occurred in the application."


def text(value):
    data = value.encode("utf-8")
    return struct.pack("<I", len(data)) + data


def frame(kind, payload=b""):
    return struct.pack("<IB", len(payload), kind) + payload


def init_frame(expanded):
    payload = struct.pack("<B", 0) + text(TITLE) + text(TEXT)
    for i, caption in enumerate(CAPTIONS):
        visible = not (expanded and i == 3)
        payload += struct.pack("<BB", 1 if visible else 0, 1) + text(caption)
    # focused continue, no countdown; can continue, expanded, plain buttons, no beep
    payload += struct.pack("<iii", 4, -1, 0) + bytes([1, 1 if expanded else 0, 0, 0])
    return frame(INIT, payload)


STACK_ROW = "00401000\tvoxtrail\tmain.cpp\t12\tmain"
LOG_TEXT = "first.line\nsecond.line.of.the.log"


def report_frame():
    fields = [("date/time", "2026-12-13"), ("exception class", "EAccessViolation")]
    sections = [("main thread", "00401000 voxtrail main.cpp 12 main\r\n", 1),
                ("modules", "00400000  voxtrail  1.0  /usr/bin/voxtrail\r\n"
                            "7f000000  libc.so   2.36 /lib/libc.so\r\n", 0),
                ("log", LOG_TEXT.replace("\n", "\r\n") + "\r\n", 0),
                # As many tabs as a real report has: they no longer fit in one row.
                ("processes", "0001  init  normal  /sbin\r\n0002  voxtrail  normal  /usr/bin\r\n", 0),
                ("hardware", "display adapter\r\n", 0),
                ("cpu registers", "rax  0000000000000001\r\nrip  0000000000401000\r\n", 0),
                ("stack dump", "00007ffc00000000  01 00 00 00  ....\r\n", 0),
                ("disassembling", "12 >00401000  mov eax, 1\r\n", 0)]
    payload = text("the report") + struct.pack("<I", len(fields))
    for k, v in fields:
        payload += text(k) + text(v)
    payload += struct.pack("<I", len(sections))
    for n, t, stack in sections:
        payload += text(n) + text(t) + bytes([stack])
    return frame(REPORT, payload)


def texts(values):
    return struct.pack("<I", len(values)) + b"".join(text(v) for v in values)


def pairs(values):
    return struct.pack("<I", len(values)) + b"".join(text(k) + text(v) for k, v in values)


ASSISTANT_CAPTION = "Send Assistant"
CONTACT_VALUES = [("NameEdit", "Ann"), ("EmailEdit", "ann@example.org"), ("MemCheck", "-")]


def run_assistant_frame(work):
    """The contact page alone, as the send assistant starts it (no screenshot)."""
    payload = text("SendAssistant") + text(ASSISTANT_CAPTION) + texts(["ContactForm"])
    payload += pairs(CONTACT_VALUES) + text("") + text(work)
    return frame(RUN_ASSISTANT, payload)


class Peer:
    """The crashed process's end of the socket."""

    def __init__(self, sock):
        self.sock, self.buffer = sock, b""
        sock.settimeout(0.1)

    def send(self, data):
        self.sock.sendall(data)

    def read(self, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.buffer) >= 5:
                length, kind = struct.unpack("<IB", self.buffer[:5])
                if len(self.buffer) >= 5 + length:
                    payload = self.buffer[5:5 + length]
                    self.buffer = self.buffer[5 + length:]
                    return kind, payload
            pump()
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                return None
            self.buffer += data
        return None

    def read_kind(self, kind, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = self.read(end - time.monotonic())
            if got is None or got[0] == kind:
                return got
        return None


def start_helper(program, work):
    mine, theirs = socket.socketpair()
    err = open(os.path.join(work, "crash-ui.err"), "w+b")
    p = subprocess.Popen([program, "--crash-ui", str(theirs.fileno())], pass_fds=[theirs.fileno()],
                         stdout=subprocess.DEVNULL, stderr=err)
    with open(os.path.join(work, "pids"), "a") as pids:
        pids.write("%d\n" % p.pid)
    theirs.close()
    return p, Peer(mine)


def box_of(app):
    for c in children(app):
        if name(c) == TITLE and role(c) in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME,
                                            pyatspi.ROLE_WINDOW):
            return c
    return None


def check_box_controls(box, label):
    bad, buttons = [], []
    for o in walk_tree(box):
        if role(o) == pyatspi.ROLE_PUSH_BUTTON and has(o, pyatspi.STATE_SHOWING):
            buttons.append(name(o))
        if has(o, pyatspi.STATE_FOCUSABLE) and has(o, pyatspi.STATE_SHOWING):
            if not name(o).strip() or role(o) in NOT_REAL_ROLES:
                bad.append("%s %r" % (safe(lambda: o.getRoleName(), "?"), name(o)))
    check(label + ": every focusable control has a name and a real role", not bad, "; ".join(bad[:12]))
    return buttons


def page_of(app):
    for c in children(app):
        if name(c).startswith(ASSISTANT_CAPTION + " - page 1 of 1") and has(c, pyatspi.STATE_SHOWING):
            return c
    return None


def check_contact_page(app, peer, work):
    """The contact page as the helper shows it: every control named, with a real role, the
    labels naming their edits; Cancel ends it as cancelled."""
    peer.send(run_assistant_frame(work))
    page = wait_for(lambda: page_of(app), timeout=30)
    if not check("the contact page is on the bus with its title", page is not None,
                 "children %r" % [name(c) for c in children(app)]):
        return
    check("the page's description is its message", safe(lambda: page.description) == "Contact Information",
          "description %r" % safe(lambda: page.description))
    bad, controls = [], {}
    for o in walk_tree(page):
        if o is page or not has(o, pyatspi.STATE_SHOWING):
            continue
        r = role(o)
        if r in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_CHECK_BOX,
                 pyatspi.ROLE_LABEL) or has(o, pyatspi.STATE_FOCUSABLE):
            if not name(o).strip() or r in NOT_REAL_ROLES:
                bad.append("%s %r" % (safe(lambda: o.getRoleName(), "?"), name(o)))
            controls[name(o)] = r
    check("contact page: every control has a name and a real role", not bad, "; ".join(bad[:12]))
    wanted = {"Continue": pyatspi.ROLE_PUSH_BUTTON, "Skip": pyatspi.ROLE_PUSH_BUTTON,
              "Cancel": pyatspi.ROLE_PUSH_BUTTON, "remember me": pyatspi.ROLE_CHECK_BOX}
    wrong = {n: controls.get(n) for n, r in wanted.items() if controls.get(n) != r}
    check("contact page: its buttons and check box are there with their roles", not wrong,
          "wrong %r in %r" % (wrong, controls))
    edits = [o for o in walk_tree(page) if role(o) in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
             and has(o, pyatspi.STATE_FOCUSABLE)]
    edit_names = sorted(name(o) for o in edits)
    check("contact page: the edits are named by their labels", edit_names == ["your email:", "your name:"],
          "edits %r" % edit_names)
    cancel = next((o for o in walk_tree(page) if role(o) == pyatspi.ROLE_PUSH_BUTTON and name(o) == "Cancel"), None)
    pressed = cancel is not None and safe(lambda: cancel.queryAction().doAction(0), False)
    got = peer.read_kind(ASSISTANT_RESULT, timeout=30) if pressed else None
    check("Cancel on the contact page ends it as cancelled", got and got[1][:4] == struct.pack("<i", 3),
          "pressed %r, got %r" % (pressed, got))


def screenshot_frame(app_only, rects):
    payload = struct.pack("<BI", 1 if app_only else 0, len(rects))
    for r in rects:
        payload += struct.pack("<iiii", *r)
    return frame(SCREENSHOT, payload)


def bmp_size(payload):
    """The width and height of the BMP a screenshot-data frame carries; None when it is none."""
    if len(payload) < 4 + 54:
        return None
    bmp = payload[4:]
    if bmp[:2] != b"BM":
        return None
    width, height = struct.unpack("<ii", bmp[18:26])
    return width, abs(height)


def check_screenshots(peer):
    """The crashed process asks for its screenshot before any crash window shows: the real
    capture on the private X server, the whole screen or only the rectangles named."""
    peer.send(screenshot_frame(False, []))
    got = peer.read_kind(SCREENSHOT_DATA, timeout=30)
    size = bmp_size(got[1]) if got else None
    check("the helper captures the whole screen", size == (1280, 1024), "got %r" % (size,))
    peer.send(screenshot_frame(True, [(10, 20, 100, 50), (200, 20, 40, 30)]))
    got = peer.read_kind(SCREENSHOT_DATA, timeout=30)
    size = bmp_size(got[1]) if got else None
    check("the helper captures only the program's windows", size == (230, 50), "got %r" % (size,))


def focused_name(box):
    found = None
    for o in walk_tree(box):
        if has(o, pyatspi.STATE_FOCUSED):
            found = o
    return name(found) if found is not None else None


class FocusEvents:
    """The objects that told the bus they took the focus, in order."""

    def __init__(self):
        self.seen = []
        pyatspi.Registry.registerEventListener(self.on_focus, "object:state-changed:focused")

    def on_focus(self, event):
        if event.detail1:
            self.seen.append(event.source)

    def mark(self):
        return len(self.seen)

    def since(self, mark):
        return self.seen[mark:]


def within(obj, ancestor):
    o = obj
    while o is not None:
        if safe(lambda: o == ancestor, False):
            return True
        o = safe(lambda: o.parent)
    return False


def details_page(box, tab_name):
    """The shown page of the details: the table or text named for its tab."""
    for o in walk_tree(box):
        if role(o) in (pyatspi.ROLE_TABLE, pyatspi.ROLE_TEXT) and name(o) == tab_name \
                and has(o, pyatspi.STATE_SHOWING):
            return o
    return None


class Clipboard:
    """The desktop's clipboard as another program reads it (GTK, on the private display)."""

    def __init__(self):
        import gi
        gi.require_version("Gtk", "3.0")
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk, Gtk
        Gtk.init([])
        self.clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)

    def text(self, timeout=30.0):
        got = []
        self.clipboard.request_text(lambda _clipboard, text: got.append(text))
        wait_for(lambda: got, timeout=timeout)
        return got[0] if got else None

    def wait_text(self, wanted, timeout=30.0):
        """The clipboard's text once it is wanted (or what it held last)."""
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            last = self.text(max(1.0, end - time.monotonic()))
            if last == wanted:
                break
            pump(0.2)
        return last


def check_details_keys(box, clipboard):
    """The details as a keyboard and screen-reader user meets them: Tab reaches the tab row,
    named; Ctrl+Tab shows the next page and puts the focus on its table or text, which the bus
    hears; Ctrl+C copies a table's focused row, Ctrl+A and Ctrl+C a whole page."""
    events = FocusEvents()
    tab_row = None
    for _ in range(12):
        focused = focused_name_and_role(box)
        if focused and focused[1] in (pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_PAGE_TAB_LIST):
            tab_row = focused
            break
        key("Tab")
        wait_for(lambda: focused_name_and_role(box) != focused, timeout=5)
    check("expanded box: Tab reaches the details' tab row", tab_row is not None,
          "focus went %r" % (focused_name_and_role(box),))
    check("expanded box: the tab row is named", tab_row and tab_row[0].strip(), "tab row %r" % (tab_row,))
    if tab_row is None:
        return

    # The row of tabs, then the shown page, then the buttons: nothing unnamed between them.
    seen = []
    for _ in range(10):
        before = focused_name_and_role(box)
        key("Tab")
        after = wait_for(lambda: focused_name_and_role(box) != before and focused_object(box), timeout=5)
        seen.append(after)
        if after and after[1] in (pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_PAGE_TAB_LIST):
            break
    unnamed = [f[:2] if f else f for f in seen if not f or not f[0].strip() or f[1] in NOT_REAL_ROLES]
    check("expanded box: Tab goes from the tab row through the page and the buttons back to it, "
          "each named", seen and seen[-1] and seen[-1][1] in (pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_PAGE_TAB_LIST)
          and not unnamed, "went through %r" % [f[:2] if f else f for f in seen])
    general = details_page(box, "general")
    check("expanded box: the page comes right after the tab row",
          seen and seen[0] and general is not None and within(seen[0][2], general),
          "after the tab row %r" % ([f[:2] if f else f for f in seen[:1]],))

    for tab, kind, copy_row in (("call stack", pyatspi.ROLE_TABLE, True), ("modules", pyatspi.ROLE_TABLE, False),
                                ("log", pyatspi.ROLE_TEXT, False)):
        mark = events.mark()
        key("Tab", CTRL)
        page = wait_for(lambda: details_page(box, tab), timeout=10)
        focused = wait_for(lambda: (lambda f: f if f and within(f[2], page) else None)(focused_object(box)),
                           timeout=10)
        check("Ctrl+Tab to %r: its %s has the focus" % (tab, "table" if kind == pyatspi.ROLE_TABLE else "text"),
              page is not None and role(page) == kind and focused,
              "page %r, focus on %r" % (page and (name(page), safe(lambda: page.getRoleName())),
                                        focused_name_and_role(box)))
        wait_for(lambda: events.since(mark) and within(events.since(mark)[-1], page), timeout=5)
        heard = events.since(mark)[-1:]
        check("Ctrl+Tab to %r: the bus hears the focus move into the page" % tab,
              heard and page is not None and within(heard[0], page) and name(heard[0]).strip(),
              "focus events %r" % [(name(o), safe(lambda: o.getRoleName())) for o in events.since(mark)])
        if tab == "call stack" and copy_row:
            key("Down")
            key("c", CTRL)
            got = clipboard.wait_text(STACK_ROW, timeout=10)
            check("Ctrl+C in the call stack copies the focused row's cells", got == STACK_ROW, "clipboard %r" % got)
            key("a", CTRL)
            key("c", CTRL)
            whole = ">> main thread\n" + STACK_ROW
            got = clipboard.wait_text(whole, timeout=10)
            check("Ctrl+A, Ctrl+C in the call stack copies the whole stack", got == whole, "clipboard %r" % got)
        if tab == "log":
            key("a", CTRL)
            key("c", CTRL)
            # The section's text as the report has it, its last line ended too.
            got = clipboard.wait_text(LOG_TEXT + "\n", timeout=10)
            check("Ctrl+A, Ctrl+C in a text page copies the text", got == LOG_TEXT + "\n", "clipboard %r" % got)


def focused_object(box):
    found = None
    for o in walk_tree(box):
        if has(o, pyatspi.STATE_FOCUSED):
            found = o
    return (name(found), role(found), found) if found is not None else None


def focused_name_and_role(box):
    f = focused_object(box)
    return f[:2] if f else None


def check_tab_reaches(box, wanted, label):
    reached = set()
    for _ in range(len(wanted) + 6):
        n = focused_name(box)
        if n:
            reached.add(n)
        key("Tab")
        wait_for(lambda: focused_name(box) != n)
    missing = [w for w in wanted if w not in reached]
    check(label + ": Tab reaches every button", not missing, "missing %r, reached %r" % (missing, sorted(reached)))


def main():
    args = walker_args()

    helper, peer = start_helper(args.program, args.work)
    ready = peer.read_kind(READY)
    if not check("the helper says it can show windows", ready and ready[1] == struct.pack("<i", 1),
                 "got %r" % (ready,)):
        return
    check_screenshots(peer)
    peer.send(report_frame() + init_frame(False))
    app = wait_for(lambda: app_of(helper.pid), timeout=60)
    if not check("the helper joins the bus", app is not None):
        return
    check("the helper is named for what it is", name(app) == "Voxtrail crash report", "name %r" % name(app))
    box = wait_for(lambda: box_of(app), timeout=30)
    if not check("the box is on the bus with its title", box is not None,
                 "children %r" % [name(c) for c in children(app)]):
        return
    check("the box is an alert", role(box) == pyatspi.ROLE_ALERT, "role %r" % safe(lambda: box.getRoleName()))
    shown = time.monotonic()
    active = wait_for(lambda: has(box, pyatspi.STATE_ACTIVE) and focused_name(box) is not None, timeout=30)
    check("the box takes the keyboard within 2 s", active and time.monotonic() - shown <= 2.0,
          "active %r after %.1f s" % (active, time.monotonic() - shown))
    check("the box's description is its text", safe(lambda: box.description) == TEXT,
          "description %r" % safe(lambda: box.description))
    buttons = check_box_controls(box, "full box")
    check("the full box has its seven buttons", sorted(buttons) == sorted(CAPTIONS), "buttons %r" % buttons)
    check("the focused button is continue", wait_for(lambda: focused_name(box) == CAPTIONS[4], timeout=30),
          "focused %r" % focused_name(box))
    check_tab_reaches(box, CAPTIONS, "full box")

    # A press goes out as its action number.
    key("Escape")
    got = peer.read_kind(ACTION, timeout=30)
    check("Esc presses continue", got and got[1] == struct.pack("<i", 4), "got %r" % (got,))

    # The expanded box: the report's tabs and tables.
    peer.send(init_frame(True))
    box = wait_for(lambda: box_of(app) if any(role(o) == pyatspi.ROLE_PAGE_TAB_LIST for o in walk_tree(box_of(app))) else None,
                   timeout=30)
    if check("the expanded box shows the report's tabs", box is not None):
        check_box_controls(box, "expanded box")
        tabs = [name(o) for o in walk_tree(box) if role(o) == pyatspi.ROLE_PAGE_TAB]
        check("the tabs are named", tabs[:2] == ["general", "call stack"], "tabs %r" % tabs)
        wait_for(lambda: has(box, pyatspi.STATE_ACTIVE) and focused_object(box) is not None, timeout=30)
        check_details_keys(box, Clipboard())

    # The contact page in front of the box, as the send assistant shows it.
    check_contact_page(app, peer, args.work)

    peer.send(frame(CLOSE_BOX))
    check("the box closes when told", peer.read_kind(CLOSED, timeout=30) is not None)
    peer.sock.close()
    try:
        code = helper.wait(30)
    except subprocess.TimeoutExpired:
        code = None
    check("the helper ends when its socket closes", code == 0, "exit code %r" % code)


if __name__ == "__main__":
    run_walker(main, "the crash UI walk ran to its end")
