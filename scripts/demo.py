#!/usr/bin/python3
"""The demo: installs the build into BUILD/demo and runs the program there,
with a local system-log socket whose lines are shown after each run."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import SyslogSink  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    prefix = os.path.join(build, "demo")
    shutil.rmtree(prefix, ignore_errors=True)
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    tmp = tempfile.mkdtemp(prefix="rz-demo-")
    sink = SyslogSink(os.path.join(tmp, "log.sock"))
    env = dict(os.environ, RERUZAVAZAD_SYSLOG=sink.path)
    try:
        for args in (["-h"], []):
            print(f"$ reruzavazad {' '.join(args)}")
            proc = subprocess.run(["./reruzavazad", *args], cwd=os.path.join(prefix, "bin"), env=env,
                                  capture_output=True, text=True)
            sys.stdout.write(proc.stdout)
            sys.stdout.write(proc.stderr)
            print(f"(exit status {proc.returncode})")
            for line in sink.drain():
                print("  syslog:", line.raw.rstrip("\n"))
            print()
    finally:
        sink.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
