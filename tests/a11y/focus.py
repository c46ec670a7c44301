#!/usr/bin/python3
"""Where a screen reader finds the focus, and what the program tells it, as the events on the
accessibility bus show it. Started by run.sh (its third argument) inside the private X server and
buses, on run.sh's Maildir, to which it adds one long message first.

- Looked for in order, as a screen reader does when it starts, the focused object is the control
  the keys act on (the message list), not the preview's page on show or the current folder.
- The window is told active before the focused row, and the row is one list item with the whole
  row as its name (a table cell would be read along its row, the row twice).
- While the keys are in the folder tree, walking to folders (the list loads each) brings no
  focus event from the list.
- A long message goes in and out of the preview without its text on the bus.

Prints one "PASS name" or "FAIL name: why" line per check; exits 1 when any check failed."""

import os

import pyatspi

from walk import (Program, active_frame, ancestors, check, children, has, key, key_backtab, load_language,
                  message_list, name, pump, role, run_walker, safe, wait_for, walker_args)
from walk import app_of_running

LONG_BODY_BYTES = 4 * 1024 * 1024
LONG_SUBJECT = "A long letter"


def add_long_message(maildir):
    line = b"The quick brown fox jumps over the lazy dog, again and again and again.\n"
    body = line * (LONG_BODY_BYTES // len(line))
    data = (b"From: Long <long@example.org>\nTo: Ann <ann@example.org>\nSubject: " +
            LONG_SUBJECT.encode() + b"\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n"
            b"Content-Type: text/plain; charset=us-ascii\n\n" + body)
    path = os.path.join(maildir, "cur", "1600000000.M1P1.a11ytest:2,S")
    with open(path, "wb") as f:
        f.write(data)


class Events:
    """Every event of the kinds asked for, in order, as (type, source, detail1, data)."""

    def __init__(self, *kinds):
        self.seen = []
        pyatspi.Registry.registerEventListener(self.on_event, *kinds)

    def on_event(self, event):
        data = safe(lambda: event.any_data)
        self.seen.append((event.type, event.source, event.detail1, data))

    def mark(self):
        return len(self.seen)

    def since(self, mark, kind=None):
        return [e for e in self.seen[mark:] if kind is None or str(e[0]).startswith(kind)]


def within(obj, ancestor):
    return obj is not None and any(safe(lambda: a == ancestor, False) for a in [obj] + list(ancestors(obj)))


def first_focused(obj, budget):
    """The first object with the focused state, looked for as a screen reader does: the object
    itself, then its children in order, depth first."""
    if budget[0] <= 0 or obj is None:
        return None
    budget[0] -= 1
    if has(obj, pyatspi.STATE_FOCUSED):
        return obj
    for child in children(obj):
        found = first_focused(child, budget)
        if found is not None:
            return found
    return None


def describe(obj):
    return "%s %r" % (safe(lambda: obj.getRoleName(), "?"), name(obj)) if obj is not None else "nothing"


def focused_row(events, mark, table):
    """The last object inside table that took the focus since mark."""
    for kind, source, detail, _ in reversed(events.since(mark)):
        if (kind == "focus:" or (kind == "object:state-changed:focused" and detail)) and within(source, table):
            return source
    return None


def main():
    args = walker_args()
    language = load_language(args.language)
    list_name = language.get("MesgListView", "Name")
    tree_name = language.get("FolderTreeView", "Name")
    add_long_message(os.environ["MAILDIR"])

    events = Events("focus:", "object:state-changed:focused", "window:activate", "object:text-changed",
                    "object:property-change:accessible-name")
    program = Program(args.program, args.work)
    p = program.start()
    app = wait_for(lambda: app_of_running(p), timeout=60)
    if not check("the program joins the accessibility bus", app not in (None, "gone")):
        return
    # Bounds for a broken program only: a start on a loaded machine can take a minute.
    frame = wait_for(lambda: active_frame(app), timeout=120)
    table = frame and wait_for(lambda: message_list(frame, list_name), timeout=120)
    if not check("the browser window is active with its message list", table is not None):
        return
    row = wait_for(lambda: focused_row(events, 0, table), timeout=30)
    if not check("the focus lands on a row of the message list", row is not None):
        return

    # The start: the window, then the row; the row is one item named with its whole row.
    order = [e for e in events.seen if (e[0] == "window:activate" and e[1] == frame) or
             (e[0] == "focus:" and within(e[1], table))]
    check("the window is told active before the focused row is",
          order and order[0][0] == "window:activate",
          "events in order: %r" % [(str(k), describe(s)) for k, s, _, _ in order])
    check("the focused row is a list item, read by itself", role(row) == pyatspi.ROLE_LIST_ITEM,
          "role %s" % safe(lambda: row.getRoleName(), "?"))
    cells = safe(lambda: table.queryTable())
    index = safe(lambda: row.getIndexInParent(), -1)
    columns = safe(lambda: cells.nColumns, 0)
    others = [safe(lambda: cells.getAccessibleAt(index // columns - 1, c)) for c in range(columns)] if columns else []
    texts = [name(o) for o in others if o is not None and o != row and name(o)]
    check("the focused row's name holds its other cells", texts and all(t in name(row) for t in texts),
          "row %r, other cells %r" % (name(row), texts))
    check("none of the row's cells is a table cell read along the row",
          all(role(o) != pyatspi.ROLE_TABLE_CELL for o in others if o is not None),
          "roles %r" % [safe(lambda: o.getRoleName()) for o in others if o is not None])

    found = first_focused(frame, [4000])
    check("looked for in order, the focused object is the message list",
          found is not None and within(found, table), "found %s" % describe(found))

    # The keys in the folder tree: the list loads each folder walked to, silently.
    mark = events.mark()
    key_backtab()
    tree_item = wait_for(lambda: next((s for k, s, d, _ in events.since(mark)
                                       if (k == "focus:" or (k == "object:state-changed:focused" and d))
                                       and not within(s, table)
                                       and any(name(a) == tree_name for a in ancestors(s))), None), timeout=10)
    if check("Shift+Tab takes the focus to the folder tree", tree_item is not None,
             "events: %r" % [(str(k), describe(s)) for k, s, _, _ in events.since(mark)]):
        found = first_focused(frame, [4000])
        check("looked for in order, the focused object is now the folder tree",
              found is not None and not within(found, table) and
              any(name(a) == tree_name for a in [found] + list(ancestors(found))), "found %s" % describe(found))
        # End: the last folder (run.sh's "Projects", 6 messages); Home, Down: the Inbox.
        for keys, rows in ((["End"], 6), (["Home", "Down"], 21)):
            walked = events.mark()
            for k in keys:
                key(k)
            # Once the list shows the folder's rows with its current row selected, whatever the
            # load sent is on the bus before the answer to that question.
            loaded = wait_for(lambda: safe(lambda: cells.nRows) == rows and safe(lambda: cells.nSelectedRows, 0) > 0,
                              timeout=60)
            pump()
            spoken = [describe(s) for k, s, d, _ in events.since(walked)
                      if (k == "focus:" or (k == "object:state-changed:focused" and d)) and within(s, table)]
            check("%s in the folder tree: the list loads the folder and sends no focus event" % "+".join(keys),
                  loaded and not spoken, "rows %r, list focus events: %r" % (safe(lambda: cells.nRows), spoken))
        key("Tab")
        wait_for(lambda: focused_row(events, mark, table), timeout=10)

    # A long message on and off the preview.
    key("Home")
    flood = events.mark()
    reached = None
    for _ in range(40):
        now = focused_row(events, 0, table)
        if now is not None and LONG_SUBJECT in name(now):
            reached = now
            break
        key("Down")
        wait_for(lambda: focused_row(events, 0, table) not in (None, now), timeout=10)
    if check("Down reaches the long message", reached is not None):
        key("Down")
        moved = wait_for(lambda: (lambda r: r if r is not None and LONG_SUBJECT not in name(r) else None)(
            focused_row(events, 0, table)), timeout=60)
        if check("Down leaves the long message for the next row", moved is not None):
            # The preview shows the next message's subject after it has let the long one go.
            subject = name(moved).split(", ")[0]
            shown = wait_for(lambda: any(k == "object:text-changed:insert" and d == subject
                                         for k, _, _, d in events.since(flood)), timeout=60)
            pump()
            sizes = [len(d) for k, _, _, d in events.since(flood, "object:text-changed") if isinstance(d, str)]
            check("the long message's text is not handed to the bus", shown and sum(sizes) < 256 * 1024,
                  "next subject shown: %r; %d text events carrying %d characters" % (bool(shown), len(sizes), sum(sizes)))

    p.terminate()
    try:
        p.wait(30)
    except Exception:
        p.kill()


if __name__ == "__main__":
    run_walker(main)
