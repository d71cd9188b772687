"""Runs the order-client test driver (build/tests/soapcall) in an
installation, the way the program itself runs: from DIR/bin, with the
system-log sink of the test. The configuration comes from RZ_USER,
RZ_PASSWORD and RZ_ENVIRONMENT."""

import os
import subprocess

from harness import BUILD, Result


def driver_path():
    return os.path.join(BUILD, "tests", "soapcall")


def run_soapcall(inst, sink, *args, env=None, timeout=120):
    run_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "HOME": inst.root,
               "RERUZAVAZAD_SYSLOG": sink.path}
    run_env.update(inst.env)
    if env:
        run_env.update(env)
    proc = subprocess.run([driver_path(), *args], cwd=inst.bin, env=run_env, input="",
                          capture_output=True, text=True, timeout=timeout)
    return Result(proc.returncode, proc.stdout, proc.stderr, sink.drain())


def summary(result):
    """The driver's "key value" lines; repeated keys ("name") become lists."""
    out = {}
    for line in result.out.splitlines():
        key, _, value = line.partition(" ")
        if key == "name":
            out.setdefault("names", []).append(value)
        else:
            out[key] = value
    return out


def stderr_lines(result):
    """Standard-error lines without their date and time."""
    from harness import CONSOLE_RE
    out = []
    for line in result.err.splitlines():
        m = CONSOLE_RE.match(line)
        out.append(m.group(1) if m else line)
    return out
