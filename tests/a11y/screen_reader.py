"""The screen reader beside a test: a private speech server without sound and Orca with its debug
file, both started inside the test's private X server and buses (see run.sh), and what Orca said
read back from that file.

Orca refuses to start while another Orca of the same user runs anywhere on the machine (it looks
with pgrep). CTest runs the tests that start it one at a time (one resource lock); where the tool
allows it, Orca also runs in a process namespace of its own, so that an Orca somebody else runs
by hand on the same machine does not stop the test. Orca is never started with --replace, which
would end every other Orca of the user.

Also what every walker shares with the screen reader: the keys sent as a user types them (Orca
hears them as such), the bus pumped while waiting, and a reader started for a walk and stopped
at its end with what it said printed when a check failed."""

import contextlib
import json
import os
import re
import shutil
import subprocess
import time
from datetime import datetime, timedelta

import pyatspi
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))

KEYSYMS = {
    "Down": 0xFF54, "Up": 0xFF52, "Left": 0xFF51, "Right": 0xFF53, "Escape": 0xFF1B,
    "Return": 0xFF0D, "Tab": 0xFF09, "BackTab": 0xFE20, "Home": 0xFF50, "End": 0xFF57,
    "Page_Down": 0xFF56, "Page_Up": 0xFF55, "Delete": 0xFFFF, "F6": 0xFFC3, "F10": 0xFFC7,
    "Menu": 0xFF67,
}
ALT, CTRL, SHIFT = 8, 4, 1  # X modifier masks: Mod1, Control, Shift


# ----- the bus and the keyboard

def pump(seconds=0.0):
    """Lets the bus deliver what is pending (the desktop's list of programs follows it)."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while ctx.pending():
            ctx.iteration(False)
        if time.monotonic() >= end:
            return
        time.sleep(0.02)


def press(key, mods=0):
    """Sends one key (a name of KEYSYMS, one character, or a keysym number), with modifiers held,
    to the window that has the keyboard."""
    sym = key if isinstance(key, int) else KEYSYMS.get(key, ord(key.lower()) if len(key) == 1 else None)
    if mods:
        pyatspi.Registry.generateKeyboardEvent(mods, None, pyatspi.KEY_LOCKMODIFIERS)
    pyatspi.Registry.generateKeyboardEvent(sym, None, pyatspi.KEY_SYM)
    if mods:
        pyatspi.Registry.generateKeyboardEvent(mods, None, pyatspi.KEY_UNLOCKMODIFIERS)
    pump()


def type_text(text):
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
    pump()


# ----- what was said, as a walk waits for it

def plain(text):
    """A spoken text without the full stop Orca ends a phrase with."""
    return text.strip().rstrip(".").strip()


def is_row(expected):
    """Whether a spoken text is the row named expected (Orca may add the row's states after it)."""
    return lambda t: plain(t) == plain(expected) or plain(t).startswith(plain(expected) + ",")


# Orca writes the text in quotes, then the voice: " voice=NAME" and its settings "{...}".
SPEECH = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d{6}) - SPEECH OUTPUT: '(.*)'(?: voice=\S+)?\s*(?:\{.*\})?\s*$")
# A key as Orca received it: a block of "name=value" lines under "KEYBOARD_EVENT:  type=...".
KEY_START = re.compile(r"^KEYBOARD_EVENT:\s+type=(\S+)")
KEY_FIELD = re.compile(r"^\s+(\w+)=(.*)$")
STAMP = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d{6}) - ")


def _stamp(match, day):
    h, m, s, us = (int(match.group(i)) for i in range(1, 5))
    return day + timedelta(hours=h, minutes=m, seconds=s, microseconds=us)


class Utterance:
    def __init__(self, when, text, line):
        self.when, self.text, self.line = when, text, line

    def __repr__(self):
        return "%s %r" % (self.when.strftime("%H:%M:%S.%f"), self.text)


class KeyEvent:
    """kind: ATSPI_KEY_PRESSED_EVENT or ATSPI_KEY_RELEASED_EVENT; name: the key's name (Down,
    Page_Down); when: Orca's time of the event, on the clock of its SPEECH OUTPUT lines."""

    def __init__(self, kind):
        self.kind, self.name, self.when = kind, "", None


class ScreenReader:
    def __init__(self, work, record_pid):
        self.work = work
        self.record_pid = record_pid  # lets run.sh's EXIT trap stop what is started here
        self.dir = os.path.join(work, "screen-reader")
        self.log = os.path.join(self.dir, "orca-debug.out")
        self.speechd = None
        self.orca = None
        self._offset = 0
        self._partial = b""
        self._day = datetime.now().replace(hour=0, minute=0, second=0, microsecond=0)
        self.utterances = []  # every SPEECH OUTPUT line read so far, in order
        self.keys = []  # every keyboard event Orca logged, in order
        self._key = None  # the key block being read
        self.lines = 0

    # ----- start and stop

    def start(self, timeout=90):
        """Starts the speech server and Orca; returns None when Orca is ready, else why not."""
        os.makedirs(self.dir, exist_ok=True)
        why = self._start_speech_server(timeout)
        if why:
            return why
        return self._start_orca(timeout)

    def _speechd_path(self, name):
        return os.path.join(self.dir, "speechd", name)

    def _start_speech_server(self, timeout):
        """speech-dispatcher with a module that writes each text to a file and a null audio
        output: Orca talks to a real server, and nothing sounds."""
        path = self._speechd_path
        for sub in ("conf/modules", "home", "log"):
            os.makedirs(path(sub), exist_ok=True)
        with open(path("conf/speechd.conf"), "w") as f:
            f.write('AudioOutputMethod "libao"\n'
                    'AddModule "generic" "sd_generic" "generic.conf"\n'
                    'DefaultModule generic\nDefaultLanguage "en"\nLogLevel 2\n'
                    'LogDir "%s"\n' % path("log"))
        with open(path("conf/modules/generic.conf"), "w") as f:
            f.write('GenericExecuteSynth "printf \'%%s\\\\n\' \\\'$DATA\\\' >> %s"\n' % path("said.txt"))
            f.write('AddVoice "en" "male1" "test"\nDefaultVoice "test"\n'
                    'GenericLanguage "en" "english" "utf-8"\n')
        with open(path("home/.libao"), "w") as f:
            f.write("default_driver=null\n")
        env = dict(os.environ, HOME=path("home"), XDG_RUNTIME_DIR=path("home"),
                   XDG_CONFIG_HOME=path("home/.config"), XDG_CACHE_HOME=path("home/.cache"))
        env.pop("SPEECHD_ADDRESS", None)
        out = open(path("server.out"), "wb")
        self.speechd = subprocess.Popen(
            ["speech-dispatcher", "-s", "-t", "0", "-C", path("conf"), "-c", "unix_socket",
             "-S", path("speechd.sock"), "-P", path("speechd.pid"), "-L", path("log")],
            env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.record_pid(self.speechd.pid)
        end = time.monotonic() + timeout
        import socket
        while time.monotonic() < end:
            if self.speechd.poll() is not None:
                return "speech-dispatcher ended at its start (code %r)" % self.speechd.returncode
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(path("speechd.sock"))
                return None
            except OSError:
                time.sleep(0.05)
            finally:
                s.close()
        return "speech-dispatcher did not open its socket"

    def _start_orca(self, timeout):
        prefs = os.path.join(self.dir, "orca-prefs")
        os.makedirs(prefs, exist_ok=True)
        # Orca's defaults, except that it never asks the sound server, stays on the desktop
        # layout and does not echo keys (the test hears the program, not its own keys).
        with open(os.path.join(prefs, "user-settings.conf"), "w") as f:
            json.dump({"general": {"enableKeyEcho": False, "enableEchoByWord": False,
                                   "enableEchoByCharacter": False, "enableSound": False,
                                   "speechServerFactory": "speechdispatcherfactory",
                                   "enableSpeech": True},
                       "profiles": {"default": {"profile": ["Default", "default"],
                                                "pronunciations": {}, "keybindings": {}}},
                       "pronunciations": {}, "keybindings": {}}, f, indent=1)
        env = dict(os.environ, SPEECHD_ADDRESS="unix_socket:" + self._speechd_path("speechd.sock"),
                   GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", GTK_A11Y="none")
        # Orca's own windows would be on the bus as well: it shows none here.
        env.pop("QT_ACCESSIBILITY", None)
        env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
        command = ["/usr/bin/python3", os.path.join(HERE, "orca_flushed.py"),
                   "--debug-file=" + self.log, "--user-prefs=" + prefs]
        if self._own_namespace_works():
            command = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=TERM"] + command
        err = open(os.path.join(self.dir, "orca.err"), "wb")
        self.orca = subprocess.Popen(command, env=env, stdout=err, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.record_pid(self.orca.pid)
        # Orca is ready once its registry runs and it has said that the screen reader is on.
        ready = self.wait_for(lambda u: True, since=0, timeout=timeout)
        if ready is None:
            code = self.orca.poll()
            with open(os.path.join(self.dir, "orca.err"), "rb") as f:
                tail = f.read()[-2000:].decode("utf-8", "replace")
            return "Orca said nothing within %ds (exit code %r): %s" % (timeout, code, tail)
        return None

    @staticmethod
    def _own_namespace_works():
        if not shutil.which("unshare"):
            return False
        try:
            return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=30).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False

    def stop(self):
        for p in (self.orca, self.speechd):
            if p is None or p.poll() is not None:
                continue
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(10)

    def running(self):
        return self.orca is not None and self.orca.poll() is None

    # ----- what was said

    def read(self):
        """Reads what Orca wrote since the last call."""
        try:
            with open(self.log, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return
        self._offset += len(data)
        data = self._partial + data
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for raw in lines:
            self.lines += 1
            line = raw.decode("utf-8", "replace")
            m = SPEECH.match(line)
            if m:
                self.utterances.append(Utterance(_stamp(m, self._day), m.group(5), line))
                self._key = None
                continue
            m = KEY_START.match(line)
            if m:
                self._key = KeyEvent(m.group(1))
                self.keys.append(self._key)
                continue
            m = KEY_FIELD.match(line) if self._key is not None else None
            if m:
                if m.group(1) == "keyval_name":
                    self._key.name = m.group(2).strip("()")
                elif m.group(1) == "time":
                    self._key.when = datetime.fromtimestamp(float(m.group(2)))
            elif line.strip():
                self._key = None

    def mark(self):
        """A place in what was said: later calls ask for what came after it."""
        self.read()
        return len(self.utterances)

    def said(self, since=0):
        self.read()
        return [u.text for u in self.utterances[since:]]

    def wait_for(self, predicate, since, timeout=30.0, pump=None):
        """The first utterance after `since` for which predicate(text) holds, waiting up to
        timeout seconds for it; None when none came (or Orca ended)."""
        end = time.monotonic() + timeout
        seen = since
        while True:
            self.read()
            for i in range(seen, len(self.utterances)):
                if predicate(self.utterances[i].text):
                    return self.utterances[i]
            seen = len(self.utterances)
            if time.monotonic() >= end or not self.running():
                return None
            if pump:
                pump()
            time.sleep(0.02)

    def wait_phrase(self, phrase, since, timeout=30.0, pump=None):
        return self.wait_for(lambda t: phrase in t, since, timeout, pump)

    def hear(self, predicate, since, timeout=30.0):
        """wait_for, with the bus pumped meanwhile (a walk's own events keep coming)."""
        return self.wait_for(predicate, since, timeout, pump=pump)

    def between(self, since, until):
        """The texts said from utterance `since` up to (not with) `until`."""
        self.read()
        return [u.text for u in self.utterances[since:until]]


# ----- a reader beside a walk of run.sh

def record_pid(work, pid):
    """Lists pid in WORK/pids, which run.sh's EXIT trap stops."""
    with open(os.path.join(work, "pids"), "a") as pids:
        pids.write("%d\n" % pid)


@contextlib.contextmanager
def reading(work, failed, timeout=90):
    """Orca and its speech server, started for the walk in WORK: yields (reader, None), or
    (None, why) when Orca did not start. At the end they stop, and when failed() says a check
    failed (or VOXTRAIL_ORCA_SAID is set), all Orca said is printed in order."""
    reader = ScreenReader(work, lambda pid: record_pid(work, pid))
    why = reader.start(timeout)
    try:
        yield (None if why else reader), why
    finally:
        reader.stop()
        reader.read()
        if failed() or os.environ.get("VOXTRAIL_ORCA_SAID"):
            print("What Orca said, in order:", flush=True)
            for u in reader.utterances:
                print("  %r" % (u,), flush=True)
