"""End-to-end harness: a temporary installation of the staged build, run as
a subprocess with its own system-log sink. Peers (the order-service
simulator, TLS websites, web servers) live in sibling modules."""

import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
from dataclasses import dataclass, field

STAGE = os.environ.get("RZ_STAGE", "")
BUILD = os.environ.get("RZ_BUILD", "")
SOURCE = os.environ.get("RZ_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

SYSLOG_RE = re.compile(r"^<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) \[ZOR/Veltoria\]\[(\d+)\]: (.*)\n$", re.S)
CONSOLE_RE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


@dataclass
class LogLine:
    severity: int
    message: str
    raw: str


class SyslogSink:
    """A local system-log socket that records every message it receives.
    Datagram by default; kind="stream" accepts connections instead."""

    def __init__(self, path, kind="dgram"):
        self.path = path
        self.kind = kind
        self._raw = []
        self._lock = threading.Lock()
        if kind == "dgram":
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.sock.bind(path)
            # Datagrams are taken without waiting, once select says they are there.
            self.sock.setblocking(False)
        else:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(path)
            self.sock.listen(64)
            self.sock.settimeout(0.1)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                if self.kind == "dgram":
                    select.select([self.sock], [], [], 0.1)
                    with self._lock:
                        self._take_queued()
                else:
                    conn, _ = self.sock.accept()
                    threading.Thread(target=self._read_stream, args=(conn,), daemon=True).start()
            except socket.timeout:
                continue
            except (OSError, ValueError):
                return

    def _take_queued(self):
        """Records every datagram waiting on the socket; the lock is held."""
        while True:
            try:
                data = self.sock.recv(1 << 20, socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                return
            self._raw.append(data.decode("utf-8", "replace"))

    def _read_stream(self, conn):
        chunks = []
        with conn:
            conn.settimeout(5)
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                chunks.append(data)
        with self._lock:
            self._raw.append(b"".join(chunks).decode("utf-8", "replace"))

    def drain(self, settle=0.05):
        """Everything received so far, parsed; clears the record."""
        import time
        time.sleep(settle)
        with self._lock:
            # What a program that has ended sent is queued on the socket by
            # now, even when the reader thread has not had its turn.
            if self.kind == "dgram":
                self._take_queued()
            raw, self._raw = self._raw, []
        lines = []
        for text in raw:
            m = SYSLOG_RE.match(text)
            if not m:
                lines.append(LogLine(-1, text, text))
            else:
                lines.append(LogLine(int(m.group(1)), m.group(4), text))
        return lines

    def close(self):
        self._stop = True
        self._thread.join(timeout=1)
        self.sock.close()


@dataclass
class Result:
    code: int
    out: str
    err: str
    log: list = field(default_factory=list)

    @property
    def messages(self):
        """Messages that reached the system log, in order."""
        return [line.message for line in self.log]

    @property
    def console(self):
        """Standard-output lines with their date and time removed (lines
        written without a stamp are kept whole)."""
        out = []
        for line in self.out.splitlines():
            m = CONSOLE_RE.match(line)
            out.append(m.group(1) if m else line)
        return out

    def has(self, severity, message):
        return any(l.severity == severity and l.message == message for l in self.log)


class Installation:
    """A private copy of the staged installation. The program runs with
    DIR/bin as its working directory, as it does on a server."""

    def __init__(self, root, copy_from=STAGE):
        """copy_from: the installation copied to root; None takes root as it is
        (an installation laid out by other means, such as a package)."""
        if copy_from is not None:
            if not copy_from or not os.path.isdir(copy_from):
                raise unittest.SkipTest("RZ_STAGE not set: run through ctest")
            shutil.copytree(copy_from, root, symlinks=True, dirs_exist_ok=True)
        self.root = root
        self.bin = os.path.join(root, "bin")
        self.etc = os.path.join(root, "etc")
        self.ssl = os.path.join(root, "ssl")
        self.html = os.path.join(root, "html")
        self.lib = os.path.join(root, "lib")
        self.env = {}

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write_settings(self, **values):
        lines = [f"{k} = {v}\n" for k, v in values.items()]
        with open(os.path.join(self.etc, "reruzavazad.conf"), "w") as f:
            f.writelines(lines)

    def run(self, *args, sink=None, input=None, env=None, timeout=120, wrapper=(), cwd=None,
            program="./reruzavazad"):
        """wrapper: a command and its arguments that run the program (given
        after them, with its own arguments), such as a namespace tool.
        cwd and program: where the program starts (the installation's bin by
        default) and the path it is started by."""
        run_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": os.environ.get("TZ", "UTC"), "HOME": self.root}
        run_env.update(self.env)
        if sink is not None:
            run_env["RERUZAVAZAD_SYSLOG"] = sink.path
        if env:
            run_env.update(env)
        proc = subprocess.run([*wrapper, program, *args], cwd=cwd or self.bin, env=run_env,
                              input=input if input is not None else "", capture_output=True,
                              text=True, timeout=timeout)
        log = sink.drain() if sink is not None else []
        return Result(proc.returncode, proc.stdout, proc.stderr, log)


class E2ETest(unittest.TestCase):
    """Base case: a fresh installation and a datagram log sink per test.
    tmp_parent: where the test's directory is made (the system's temporary
    directory by default)."""

    tmp_parent = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rz-e2e-", dir=self.tmp_parent)
        self.inst = Installation(os.path.join(self.tmp, "inst"))
        self.sink = SyslogSink(os.path.join(self.tmp, "log.sock"))
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        self.sink.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_tool(self, *args, **kw):
        kw.setdefault("sink", self.sink)
        return self.inst.run(*args, **kw)

    def assertLogged(self, result, severity, message):
        self.assertTrue(result.has(severity, message),
                        "%r (severity %d) not in:\n%s" % (message, severity, "\n".join(result.messages)))
