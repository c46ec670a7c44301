#!/usr/bin/python3
"""The whole crash reporter on the real program: a worker thread writes through a null pointer.

    crash_end_to_end.py VOXTRAIL_PROGRAM

Run 1 closes the box: the report file holds the whole report. Run 2 sends it through an SMTP
peer on a loopback port and closes: the peer gets one mail whose zip holds the report of both
crashes folded into one ("count : 2"), and the report file is gone. Run 3 sends in the
background and closes: the close waits, and the peer gets one more mail. HOME and the XDG folders
are temporary; the windows are drawn offscreen. Run 4, on a private X server (skipped without
Xvfb), takes a screenshot and sends it: the mail carries the screen as "screenshot.png".
"""
import email
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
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
        for name in ('WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'AT_SPI_BUS_ADDRESS'):
            env.pop(name, None)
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


def main():
    program = sys.argv[1]
    root = tempfile.mkdtemp(prefix='voxtrail-crash-e2e-')
    peer = None
    try:
        report_file = os.path.join(root, 'data', 'voxtrail', 'bugreport.txt')
        first = run(program, environment(root, '6'))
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
