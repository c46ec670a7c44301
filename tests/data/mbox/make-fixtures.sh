#!/usr/bin/env bash
# Regenerates the mailbox files that other tools wrote from the messages in src/.
#   python.mbox   Python's mailbox module (the mboxo variant: "From " quoted, ">From " not);
#                 src/5-quoted.eml is left out, mboxo cannot carry it.
#   mexport.mbox  mblaze's mexport (mboxrd), all of src/ (apt-get install mblaze).
# unquoted.mbox is written by hand, as tools that quote nothing write: unquoted/1.eml has an
# unquoted "From what I understand" body line, unquoted/2.eml a Content-Length header and a
# dated From line in its body. It is not made here.
set -euo pipefail
cd "$(dirname "$0")"
python3 - <<'PY'
import mailbox, os
src = sorted(f for f in os.listdir('src') if f.endswith('.eml') and not f.startswith('5-'))
if os.path.exists('python.mbox'):
    os.remove('python.mbox')
box = mailbox.mbox('python.mbox')
for name in src:
    with open(os.path.join('src', name), 'rb') as f:
        box.add(f.read())
box.flush()
box.close()
PY
tmp=$(mktemp -d)
mkdir -p "$tmp/md/cur" "$tmp/md/new" "$tmp/md/tmp"
i=0
for f in src/*.eml; do
  i=$((i + 1))
  cp "$f" "$tmp/md/cur/170000000$i.M$i.fixture:2,S"
done
(cd "$tmp/md/cur" && ls | sort | sed "s|^|$tmp/md/cur/|") | mexport > mexport.mbox
rm -rf "$tmp"
