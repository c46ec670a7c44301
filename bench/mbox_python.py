#!/usr/bin/env python3
"""The comparison for bench_mbox_transfer: Python's mailbox module exports a Maildir folder to
an mbox file and imports that file into a new Maildir, printing MB/s each way (MB = 10^6 bytes
of the mbox file).

    python3 bench/mbox_python.py MAILDIR_FOLDER OUT.mbox NEW_MAILDIR
    python3 bench/mbox_python.py --import-only MBOX NEW_MAILDIR   (the import of a given file)
"""
import mailbox
import os
import sys
import time


def import_mbox(mbox_name, target_dir):
    """Imports mbox_name into the Maildir target_dir; (seconds, messages)."""
    start = time.perf_counter()
    box = mailbox.mbox(mbox_name, create=False)
    dst = mailbox.Maildir(target_dir, factory=None, create=True)
    imported = 0
    for key in box.iterkeys():
        dst.add(box.get_bytes(key))
        imported += 1
    return time.perf_counter() - start, imported


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--import-only":
        import_seconds, imported = import_mbox(sys.argv[2], sys.argv[3])
        mb = os.path.getsize(sys.argv[2]) / 1e6
        print(f"import: {import_seconds:.2f} s, {mb / import_seconds:.1f} MB/s, {imported / import_seconds:.0f} messages/s")
        return 0
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, out_name, target_dir = sys.argv[1:]
    if os.path.exists(out_name):
        os.remove(out_name)

    start = time.perf_counter()
    src = mailbox.Maildir(source, factory=None, create=False)
    out = mailbox.mbox(out_name)
    count = 0
    for key in src.iterkeys():
        out.add(src.get_bytes(key))
        count += 1
    out.flush()
    out.close()
    export_seconds = time.perf_counter() - start
    size = os.path.getsize(out_name)

    import_seconds, imported = import_mbox(out_name, target_dir)

    mb = size / 1e6
    print(f"mbox file: {mb:.1f} MB, {count} messages")
    print(f"export: {export_seconds:.2f} s, {mb / export_seconds:.1f} MB/s, {count / export_seconds:.0f} messages/s")
    print(f"import: {import_seconds:.2f} s, {mb / import_seconds:.1f} MB/s, {imported / import_seconds:.0f} messages/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
