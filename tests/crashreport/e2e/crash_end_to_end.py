#!/usr/bin/python3
"""The whole crash reporter on the real program: a worker thread writes through a null pointer.

    crash_end_to_end.py VOXTRAIL_PROGRAM

Run 1 closes the box: the report file holds the whole report. Run 2 sends it through an SMTP
peer on a loopback port and closes: the peer gets one mail whose zip holds the report of both
crashes folded into one ("count : 2"), and the report file is gone. Run 3 sends in the
background and closes: the close waits, and the peer gets one more mail. HOME and the XDG folders
are temporary; the windows are drawn offscreen. Run 4, on a private X server (skipped without
Xvfb), takes a screenshot and sends it: the mail carries the screen as "screenshot.png".

The edges: a second fatal signal while the box is open (the first report is already stored,
whole); a data folder on a full tmpfs and on a read-only bind mount (the old report stays whole,
the report goes to the runtime folder, and stderr says where; run in a user and mount namespace
of their own, skipped where unshare cannot make one); and a "kill -SEGV" from another process
(the report names the sender and no fault address).
"""
import ctypes
import email
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, '..', 'peers')
# The sanitizers leave the fatal signals to the program's reporter.
SIGNALS = ('handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:'
           'handle_sigill=0:allow_user_segv_handler=1')
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAILED:', what, flush=True)


def environment(root, script, settings=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(('XDG_', 'VOXTRAIL_'))}
    for name in ('home', 'data', 'config', 'cache', 'runtime'):
        os.makedirs(os.path.join(root, name), mode=0o700, exist_ok=True)
    env.update(HOME=os.path.join(root, 'home'), XDG_DATA_HOME=os.path.join(root, 'data'),
               XDG_CONFIG_HOME=os.path.join(root, 'config'),
               XDG_CACHE_HOME=os.path.join(root, 'cache'),
               XDG_RUNTIME_DIR=os.path.join(root, 'runtime'),
               QT_QPA_PLATFORM='offscreen', VOXTRAIL_CRASH_TEST='1',
               VOXTRAIL_CRASH_UI_SCRIPT=script,
               # Each step of the report may take long on a loaded machine; the watch for a
               # hung report still ends a run well within run()'s own limit.
               VOXTRAIL_CRASH_STALL_MS='120000',
               ASAN_OPTIONS=SIGNALS + ':detect_leaks=0',
               TSAN_OPTIONS=SIGNALS + ':report_signal_unsafe=0')
    if settings:
        env['VOXTRAIL_CRASH_SETTINGS'] = settings
    return env


def run(program, env):
    result = subprocess.run([program, '--crash-test=segv-worker'], env=env, capture_output=True,
                            text=True, errors='replace', timeout=240)
    sys.stderr.write(result.stderr[-4000:])
    return result


def smtp_settings(port, background, more=''):
    """Settings that send through the SMTP peer on port, without an assistant."""
    return ('MailAsSmtpClient=1\nSmtpServer=127.0.0.1\nSmtpPort=%d\n'
            'MailAddr=crash-reports@example.org\nSendAssis=\nSendInBackgr=%d\n'
            'MailViaMapi=0\nMailViaMailto=0\n' % (port, background)) + more


def send_run(program, label, home, settings, outdir, display=None):
    """A run whose box sends (with settings) and then closes: the program exits 1. HOME and the
    XDG folders are below home; with a display the windows are drawn there. Returns the mails
    the peer got during the run."""
    path = os.path.join(home, 'crash-settings.txt')
    env = environment(home, '0;6', path)
    with open(path, 'w') as f:
        f.write(settings)
    if display:
        env.update(DISPLAY=display, QT_QPA_PLATFORM='xcb')
        for name in ('WAYLAND_DISPLAY', 'AT_SPI_BUS_ADDRESS'):
            env.pop(name, None)
        # An address that refuses at once: without any, libdbus starts a bus for the display.
        env['DBUS_SESSION_BUS_ADDRESS'] = 'unix:path=' + os.path.join(home, 'runtime', 'no-session-bus')
    before = set(os.listdir(outdir))
    result = run(program, env)
    check(result.returncode == 1, '%s exits 1 (got %d)' % (label, result.returncode))
    return sorted(n for n in os.listdir(outdir) if n.endswith('.eml') and n not in before)


def attachments(outdir, mail, filename):
    """The decoded parts of the peer's mail that are named filename."""
    with open(os.path.join(outdir, mail), 'rb') as f:
        message = email.message_from_binary_file(f)
    return [p.get_payload(decode=True) for p in message.walk() if p.get_filename() == filename]


def sections_in_order(text, names):
    at = 0
    for name in names:
        found = text.find(name, at)
        if found < 0:
            return name
        at = found + len(name)
    return None


def check_report(text):
    header = ['date/time', 'computer name', 'user name', 'operating system', 'system language',
              'program up time', 'process id', 'command line', 'executable', 'version',
              'callstack crc', 'exception number', 'exception class', 'exception message']
    missing = sections_in_order(text, [name + ' ' for name in header])
    check(missing is None, 'the header has its fields in order (first out of place: %s)' % missing)
    check('CrashTestWriteThroughNull' in text, 'the worker\'s block names the crashing function')
    after = text[text.find('CrashTestWriteThroughNull'):]
    missing = sections_in_order(after, ['modules', 'processes', 'hardware', 'cpu registers',
                                        'stack dump', 'disassembling'])
    check(missing is None, 'the sections follow in order (missing: %s)' % missing)
    registers = after[after.find('cpu registers'):after.find('stack dump')]
    check(re.search(r'\brip\b', registers) is not None, 'the cpu registers name rip')
    disassembly = after[after.find('disassembling'):]
    check('>' in disassembly, 'the disassembly marks the faulting instruction with ">"')


class PrivateXServer:
    """Xvfb on a display it picks itself; always stopped."""

    def __init__(self, size):
        read, write = os.pipe()
        self.process = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', size,
                                         '-nolisten', 'tcp'], pass_fds=[write],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ':' + f.readline().strip()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def png_size(data):
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        return None
    return struct.unpack('>II', data[16:24])


def png_colours(data):
    """The colours the pixels of our palette PNG use (8-bit indexes or 4-bit greys)."""
    import zlib
    pos, idat, palette, width, height, depth = 8, b'', b'', 0, 0, 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b'IHDR':
            width, height, depth = struct.unpack('>IIB', body[:9])
        elif kind == b'PLTE':
            palette = body
        elif kind == b'IDAT':
            idat += body
        pos += 12 + length
    rows = zlib.decompress(idat)
    stride = 1 + (width if depth == 8 else (width + 1) // 2)
    used = set()
    for y in range(height):
        row = rows[y * stride + 1:(y + 1) * stride]
        used.update(row if depth == 8 else [n for b in row for n in (b >> 4, b & 15)][:width])
    return {palette[i * 3:i * 3 + 3] for i in used}


def screenshot_run(program, root, port, outdir):
    """The crash's screenshot, taken on a real display before the box shows, goes with the
    mail the box's send makes."""
    if not shutil.which('Xvfb'):
        print('SKIPPED run 4: Xvfb is not installed (scripts/install-deps.sh installs it)')
        return
    server = PrivateXServer('800x600x24')
    try:
        settings = smtp_settings(port, 0, 'GnNoScrShot=0\nScrShotDepth=8\nScrShotAppOnly=0\n'
                                          'AttachBugRep=0\n')
        mails = send_run(program, 'run 4', os.path.join(root, 'shot'), settings, outdir,
                         server.display)
        check(len(mails) == 1, 'run 4: the peer got one mail (got %d)' % len(mails))
        if mails:
            shots = attachments(outdir, mails[0], 'screenshot.png')
            check(len(shots) == 1, 'run 4: the mail carries screenshot.png')
            if shots:
                size = png_size(shots[0])
                check(size == (800, 600), 'run 4: the screenshot is the whole screen (got %r)' % (size,))
                # Taken before the box showed (the send runs while the box is open): the bare
                # screen of the private server, one colour, no crash window on it.
                colours = png_colours(shots[0])
                check(len(colours) == 1, 'run 4: no crash window in the screenshot (colours %r)' % colours)
    finally:
        server.stop()


def read_report(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


def wait_for_line(process, prefix, seconds=120):
    """Reads the process's stderr until a line starts with prefix; the lines read (bounded)."""
    lines, end, buffered = [], time.monotonic() + seconds, b''
    fd = process.stderr.fileno()
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            if process.poll() is not None:
                break
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        buffered += chunk
        *complete, buffered = buffered.split(b'\n')
        for line in complete:
            lines.append(line.decode('utf-8', 'replace'))
            if lines[-1].startswith(prefix):
                return lines, True
    return lines, False


def children(pid):
    """The ids of pid's child processes."""
    out = []
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open('/proc/%s/stat' % entry) as f:
                    if int(f.read().rsplit(')', 1)[1].split()[1]) == pid:
                        out.append(entry)
            except (OSError, IndexError, ValueError):
                pass
    return out


def tgkill(pid, tid, sig):
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.syscall(234, pid, tid, sig)


def second_signal_run(program, root):
    """A fatal signal on every thread but the main one while the box is open: the first report
    is in its file, whole, before the program ends."""
    home = os.path.join(root, 'second')
    env = environment(home, '')
    report_file = os.path.join(home, 'data', 'voxtrail', 'bugreport.txt')
    process = subprocess.Popen([program, '--crash-test=segv-worker'], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        lines, shown = wait_for_line(process, 'crash-ui\twindow\t')
        check(shown, 'second signal: the box shows (stderr: %s)' % lines[-20:])
        names = [open('/proc/%s/cmdline' % p, 'rb').read().split(b'\0')[0] for p in children(process.pid)]
        check(b'Voxtrail crash report' in names,
              'the crash-UI process is named for screen readers and process lists (%s)' % names)
        for tid in os.listdir('/proc/%d/task' % process.pid):
            if int(tid) != process.pid:
                tgkill(process.pid, int(tid), signal.SIGABRT)
        _, rest = process.communicate(timeout=60)
        lines += rest.decode('utf-8', 'replace').splitlines()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    check(process.returncode != 0, 'second signal: the program ended (%d)' % process.returncode)
    check(os.path.exists(report_file), 'second signal: the first report was stored before the box')
    if os.path.exists(report_file):
        check_report(read_report(report_file))
    check(any('stored in ' + report_file in line for line in lines),
          'second signal: stderr says where the report went')


def can_unshare():
    return shutil.which('unshare') is not None and subprocess.run(
        ['unshare', '-rm', 'true'], capture_output=True).returncode == 0


def unwritable_data_run(program, root, label, old_report, prepare):
    """The data folder made unwritable by the shell commands prepare (run as root of a user and
    mount namespace of its own): the old report stays whole, no half-written file is left, the
    new report goes to the runtime folder, and stderr says so."""
    home = os.path.join(root, label.replace(' ', '-'))
    env = environment(home, '6')
    data = os.path.join(home, 'data', 'voxtrail')
    os.makedirs(data, exist_ok=True)
    report_file = os.path.join(data, 'bugreport.txt')
    fallback = os.path.join(home, 'runtime', 'voxtrail', 'bugreport.txt')
    after = os.path.join(home, 'after')
    # What the folder holds afterwards is read inside the namespace (the tmpfs ends with it).
    script = (prepare.format(data=data, old=old_report) +
              '\nset +e\n"$0" --crash-test=segv-worker\ncode=$?\n'
              'cp %s %s.txt\nls -A %s > %s.list\nexit $code' % (report_file, after, data, after))
    result = subprocess.run(['unshare', '-rm', 'sh', '-ec', script, program], env=env,
                            capture_output=True, text=True, errors='replace', timeout=240)
    sys.stderr.write(result.stderr[-3000:])
    check(result.returncode == 1, '%s: exits 1 (got %d)' % (label, result.returncode))
    with open(old_report, 'rb') as f:
        old = f.read()
    kept = open(after + '.txt', 'rb').read() if os.path.exists(after + '.txt') else None
    check(kept == old, '%s: the old report is untouched' % label)
    names = sorted(open(after + '.list').read().split()) if os.path.exists(after + '.list') else None
    check(names is not None and not [n for n in names if n not in ('bugreport.txt', 'bugreport.txt.lock', 'filler')],
          '%s: no half-written file is left (%s)' % (label, names))
    check(os.path.exists(fallback), '%s: the report went to the runtime folder' % label)
    if os.path.exists(fallback):
        check_report(read_report(fallback))
    check('stored in ' + fallback in result.stderr and report_file in result.stderr,
          '%s: stderr names the failed place and where the report went' % label)


def full_and_read_only_runs(program, root, old_report):
    if not can_unshare():
        print('SKIPPED the full and read-only data folder runs: unshare -rm is not allowed here')
        return
    size = os.path.getsize(old_report) + 65536
    # A tmpfs with the old report and then nothing free (the filler takes what is left).
    full = ('mount -t tmpfs -o size=%d tmpfs {data}\ncp {old} {data}/bugreport.txt\n'
            'dd if=/dev/zero of={data}/filler bs=1024 2>/dev/null || true' % size)
    # The old report in a folder bound read-only over itself.
    read_only = ('cp {old} {data}/bugreport.txt\nmount --bind {data} {data}\n'
                 'mount -o remount,bind,ro {data}')
    for label, prepare in (('full tmpfs', full), ('read-only', read_only)):
        unwritable_data_run(program, root, label, old_report, prepare)


def killed_from_outside_run(program, root, test_mode=True):
    """kill -SEGV from another process while the program runs: the report names the sender.
    Without the crash test mode, on the offscreen platform, no box can be seen: the crash takes
    the console road and the program ends by itself."""
    home = os.path.join(root, 'killed' if test_mode else 'killed-offscreen')
    env = environment(home, '6')
    if not test_mode:
        del env['VOXTRAIL_CRASH_TEST']
        del env['VOXTRAIL_CRASH_UI_SCRIPT']
    log = os.path.join(home, 'start.log')
    env['VOXTRAIL_TEST_LOG'] = log
    report_file = os.path.join(home, 'data', 'voxtrail', 'bugreport.txt')
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        end = time.monotonic() + 120
        up = False
        while time.monotonic() < end and process.poll() is None and not up:
            up = os.path.exists(log) and any(l.startswith('windows') for l in open(log))
            if not up:
                time.sleep(0.1)
        check(up, 'kill: the program is up')
        os.kill(process.pid, signal.SIGSEGV)
        try:
            _, errors = process.communicate(timeout=120)
            sys.stderr.write(errors.decode('utf-8', 'replace')[-2000:])
        except subprocess.TimeoutExpired:
            check(False, 'kill: the program ends by itself (test mode %s)' % test_mode)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    check(process.returncode == 1, 'kill: exits 1 after the box closed (got %d, test mode %s)'
          % (process.returncode, test_mode))
    text = read_report(report_file) if os.path.exists(report_file) else ''
    message = re.search(r'^exception message\s*:\s*(.*)$', text, re.M)
    expected = 'sent by process %d (user ' % os.getpid()
    check(message is not None and expected in message.group(1) and 'address' not in message.group(1),
          'kill: the report says who sent the signal, and no fault address (%s)'
          % (message.group(1) if message else None))


FAILING_PEERS = ('smtp-close-after-ehlo', 'smtp-garbage', 'smtp-554-on-data', 'smtp-421-greeting',
                 'smtp-silent', 'smtp-trickle', 'http-500', 'http-silent', 'http-trickle')
# The trickling peers answer a byte at a time for 90 s: the whole send's bound (5 s here, in
# place of the user's minute) ends the send first, with that reason.
TRICKLE_REASONS = {'smtp-trickle': 'The bug report was not sent: the mail to 127.0.0.1:',
                   'http-trickle': 'The bug report was not uploaded: the upload to 127.0.0.1:'}


def failing_send_run(program, root, mode):
    """The box's send against a peer that fails in one way: the crash-UI process shows the
    failure message over the box, and the close after it still ends with 1."""
    peer = subprocess.Popen(['/usr/bin/python3', os.path.join(PEERS, 'failing_peer.py'), mode],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline().split()[1])
        if mode.startswith('smtp'):
            settings = smtp_settings(port, 0)
        else:
            settings = ('UploadViaHttp=1\nHttpServer=http://127.0.0.1/upload\nHttpPort=%d\n'
                        'MailAsSmtpClient=0\nMailAsSmtpServer=0\nSendAssis=\nSendInBackgr=0\n'
                        'MailViaMapi=0\nMailViaMailto=0\n' % port)
        home = os.path.join(root, 'fail-' + mode)
        path = os.path.join(home, 'crash-settings.txt')
        env = environment(home, '0;6', path)
        env['VOXTRAIL_CRASH_SEND_MS'] = '5000'
        with open(path, 'w') as f:
            f.write(settings)
        result = run(program, env)
    finally:
        peer.send_signal(signal.SIGTERM)
        peer.wait(timeout=10)
    check(result.returncode == 1, '%s: exits 1 (got %d)' % (mode, result.returncode))
    shown = [line for line in result.stderr.splitlines() if line.startswith('crash-ui\tmessage\t')]
    check(len(shown) == 1 and shown[0].endswith("\tSorry, sending the bug report didn't work."),
          '%s: the crash-UI process shows the failure once (%s)' % (mode, shown))
    if mode in TRICKLE_REASONS:
        reason = TRICKLE_REASONS[mode]
        check(re.search(re.escape(reason) + r'\d+ did not (end|go) within 5 seconds', result.stderr),
              '%s: the send ends at its bound and says so on stderr' % mode)
        check(re.search(r'did not (end|go) within 5 seconds\.', result.stderr),
              '%s: the failure message gives the reason' % mode)


def https_runs(program, root):
    """An https upload address: delivered over TLS to a peer whose throw-away certificate the
    program is told to trust (SSL_CERT_FILE); a peer that speaks only http behind such an
    address gets nothing, and the failure is shown with its reason on stderr."""
    keys = os.path.join(root, 'keys')
    os.makedirs(keys)
    cert, key = os.path.join(keys, 'cert.pem'), os.path.join(keys, 'key.pem')
    made = subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
                           '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
                           '-keyout', key, '-out', cert], capture_output=True)
    check(made.returncode == 0, 'https: openssl made a throw-away certificate')
    for label, tls in (('https', True), ('https to an http peer', False)):
        out = os.path.join(root, label.replace(' ', '-') + '-out')
        os.makedirs(out)
        peer = subprocess.Popen(['/usr/bin/python3', os.path.join(PEERS, 'http_peer.py'), out] +
                                (['--tls', cert, key] if tls else []), stdout=subprocess.PIPE, text=True)
        try:
            port = int(peer.stdout.readline().split()[1])
            home = os.path.join(root, label.replace(' ', '-'))
            path = os.path.join(home, 'crash-settings.txt')
            env = environment(home, '0;6', path)
            env['SSL_CERT_FILE'] = cert
            with open(path, 'w') as f:
                f.write('UploadViaHttp=1\nHttpServer=https://127.0.0.1/upload\nHttpPort=%d\n'
                        'MailAsSmtpClient=0\nMailAsSmtpServer=0\nSendAssis=\nSendInBackgr=0\n'
                        'MailViaMapi=0\nMailViaMailto=0\n' % port)
            result = run(program, env)
        finally:
            peer.send_signal(signal.SIGTERM)
            peer.wait(timeout=10)
        check(result.returncode == 1, '%s: exits 1 (got %d)' % (label, result.returncode))
        received = os.path.exists(os.path.join(out, 'request-1.body'))
        failed = "\tSorry, sending the bug report didn't work." in result.stderr
        if tls:
            check(received and not failed, 'https: the report was delivered over TLS')
        else:
            check(not received and failed, '%s: nothing was sent, and the failure is shown' % label)
            check('not uploaded: the secure connection' in result.stderr,
                  '%s: stderr gives the reason' % label)


def main():
    program = sys.argv[1]
    root = tempfile.mkdtemp(prefix='voxtrail-crash-e2e-')
    peer = None
    try:
        report_file = os.path.join(root, 'data', 'voxtrail', 'bugreport.txt')
        first = run(program, environment(root, '6'))
        check('stored in ' + report_file in first.stderr, 'run 1 says on stderr where the report went')
        check(first.returncode == 1, 'run 1 exits 1 (got %d)' % first.returncode)
        check(os.path.exists(report_file), 'run 1 saved bugreport.txt')
        if os.path.exists(report_file):
            with open(report_file, encoding='utf-8', errors='replace') as f:
                check_report(f.read())
        box = [line for line in first.stderr.splitlines() if line.startswith('crash-ui\t')]
        check(any(line.startswith('crash-ui\twindow\t') for line in box), 'the helper logs the box')
        buttons = [line for line in box if line.startswith('crash-ui\tcontrol\t')]
        check(buttons and all(line.split('\t')[2].strip() for line in buttons),
              'the box\'s controls are named: %s' % buttons)

        if os.path.exists(report_file):
            old_report = os.path.join(root, 'old-report.txt')
            shutil.copy(report_file, old_report)
            full_and_read_only_runs(program, root, old_report)
        second_signal_run(program, root)
        killed_from_outside_run(program, root)
        killed_from_outside_run(program, root, test_mode=False)

        outdir = os.path.join(root, 'mail')
        os.makedirs(outdir)
        peer = subprocess.Popen(['/usr/bin/python3', os.path.join(PEERS, 'smtp_peer.py'), outdir],
                                stdout=subprocess.PIPE, text=True)
        port = int(peer.stdout.readline().split()[1])
        zipped = 'BugRepZip=bugreport.zip\n'
        mails = send_run(program, 'run 2', root, smtp_settings(port, 0, zipped), outdir)
        check(len(mails) == 1, 'the peer got one mail (got %d)' % len(mails))
        if mails:
            zips = attachments(outdir, mails[0], 'bugreport.zip')
            check(len(zips) == 1, 'the mail carries bugreport.zip')
            if zips:
                path = os.path.join(root, 'bugreport.zip')
                with open(path, 'wb') as f:
                    f.write(zips[0])
                test = subprocess.run(['/usr/bin/python3', '-m', 'zipfile', '-t', path],
                                      capture_output=True, text=True)
                check(test.returncode == 0 and 'Done testing' in test.stdout,
                      'the zip passes python3 -m zipfile -t: %s %s' % (test.stdout, test.stderr))
                with zipfile.ZipFile(path) as z:
                    names = z.namelist()
                    check(len(names) == 1, 'the zip holds one file: %s' % names)
                    text = z.read(names[0]).decode('utf-8', 'replace') if names else ''
                check(len(re.findall(r'^date/time ', text, re.M)) == 1, 'one report in the zip')
                check(re.search(r'^count\s*:\s*2\s*$', text, re.M) is not None,
                      'the two crashes are folded into one report with "count : 2"')
        check(not os.path.exists(report_file), 'bugreport.txt is gone after the send')

        # Run 3 as the program's own settings have it: the box's send goes on in the
        # background, and the close waits for it before the program ends.
        mails = send_run(program, 'run 3', root, smtp_settings(port, 1, zipped), outdir)
        check(mails == ['mail-2.eml'], 'the background send delivered one more mail (new: %s)' % mails)
        screenshot_run(program, root, port, outdir)
        for mode in FAILING_PEERS:
            failing_send_run(program, root, mode)
        https_runs(program, root)
    finally:
        if peer:
            peer.send_signal(signal.SIGTERM)
            peer.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print('%d checks failed' % len(failures))
        return 1
    print('all checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
