"""The systemd units that `cmake --install` ships: systemd's own checker
accepts them, and the service's command, run the way systemd runs it,
starts a run of the installation it was installed with."""

import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, SyslogSink
from harness.config import write_config


def unit_values(path, key):
    """The values of `key` in a unit file, in order."""
    with open(path) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]


class SystemdUnits(unittest.TestCase):
    def setUp(self):
        if not BUILD or not shutil.which("systemd-analyze"):
            raise unittest.SkipTest("needs RZ_BUILD (run through ctest) and systemd-analyze")
        self.tmp = tempfile.mkdtemp(prefix="rz-systemd-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.prefix = os.path.join(self.tmp, "opt", "reruzavazad")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix], check=True, capture_output=True)
        self.service = os.path.join(self.prefix, "systemd", "reruzavazad.service")
        self.timer = os.path.join(self.prefix, "systemd", "reruzavazad.timer")

    def verify(self, *units):
        return subprocess.run(["systemd-analyze", "verify", *units], capture_output=True, text=True, timeout=60)

    def test_units_pass_systemd_analyze_verify(self):
        r = self.verify(self.service, self.timer)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(unit_values(self.timer, "OnCalendar"), ["daily"])
        # The checker does fail a unit whose program is not there.
        broken = os.path.join(self.tmp, "reruzavazad.service")
        with open(self.service) as f, open(broken, "w") as out:
            out.write(f.read().replace("/bin/reruzavazad ", "/bin/missing "))
        r = self.verify(broken, self.timer)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("/bin/missing", r.stderr)

    def test_service_command_runs_the_installation_it_names(self):
        self.assertEqual(unit_values(self.service, "WorkingDirectory"), [os.path.join(self.prefix, "bin")])
        env_file, = unit_values(self.service, "EnvironmentFile")
        self.assertEqual(env_file, os.path.join(self.prefix, "etc", "schedule.env"))
        command, = unit_values(self.service, "ExecStart")
        with open(env_file, "w") as f:
            f.write("OPTIONS=-initiate -source text\n")
        # systemd splits an unquoted $OPTIONS at blanks into several arguments.
        with open(env_file) as f:
            options = f.read().strip().split("=", 1)[1]
        argv = [word for part in shlex.split(command)
                for word in (options.split() if part == "$OPTIONS" else [part])]

        class Inst:  # what write_config needs of an installation
            etc = os.path.join(self.prefix, "etc")
        write_config(Inst)
        sink = SyslogSink(os.path.join(self.tmp, "log.sock"))
        self.addCleanup(sink.close)
        r = subprocess.run(argv, cwd=unit_values(self.service, "WorkingDirectory")[0], capture_output=True,
                           text=True, timeout=60, env={"PATH": "/usr/bin:/bin", "RERUZAVAZAD_SYSLOG": sink.path})
        # -q keeps the banner off the console; the notice of an initial order
        # without an address shows there and in the system log, and the
        # invocation that cannot work ends with 2.
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertRegex(r.stdout, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Please initiate with '-ip'\n$")
        self.assertEqual([line.message for line in sink.drain()],
                         ["ZOR/Veltoria version 0.26 (linux-amd64)", "Please initiate with '-ip'"])


if __name__ == "__main__":
    unittest.main()
