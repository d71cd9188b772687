"""One run at a time per installation: a second run that finds the lock held
ends at once, the first goes on undisturbed, and a killed run leaves no lock."""

import os
import signal
import stat
import subprocess
import time
import unittest

from harness import E2ETest
from harness.config import FULL, answers, read_plain, plain_text

NO_CONFIG = "No configuration found, starting initial configuration."
BUSY = "Another run is in progress on this installation"


class OneRunAtATime(E2ETest):
    def start_waiting_run(self):
        """A first run held at the configuration dialogue's first prompt."""
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "RERUZAVAZAD_SYSLOG": self.sink.path}
        proc = subprocess.Popen(["./reruzavazad"], cwd=self.inst.bin, env=env, text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, proc)
        deadline = time.monotonic() + 20
        seen = []
        while NO_CONFIG not in seen:
            self.assertLess(time.monotonic(), deadline, "first run never reached its dialogue")
            self.assertIsNone(proc.poll(), "first run ended early")
            seen += [line.message for line in self.sink.drain(settle=0.05)]
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def test_second_run_ends_at_once_and_the_first_finishes(self):
        first = self.start_waiting_run()
        second = self.run_tool(timeout=20)
        self.assertEqual(second.code, 1)
        self.assertEqual(second.messages[1:], [BUSY])
        self.assertTrue(second.has(3, BUSY))
        self.assertIn(BUSY, second.err)
        # The second run touched nothing: no configuration, no key.
        self.assertEqual(sorted(os.listdir(self.inst.etc)), [".lock", "reruzavazad.conf"])

        out, err = first.communicate(answers(FULL), timeout=30)
        self.assertEqual(first.returncode, 0, err)
        self.assertEqual(read_plain(self.inst), plain_text(FULL))
        self.assertEqual(stat.S_IMODE(os.stat(self.inst.path("etc", ".lock")).st_mode), 0o600)

        # The lock went with the first run: the next one works.
        third = self.run_tool("-q")
        self.assertEqual(third.code, 2, third.err)  # no order id: the usage listing

    def test_a_killed_run_leaves_no_lock_behind(self):
        first = self.start_waiting_run()
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=10)
        r = self.run_tool(input=answers(FULL))
        self.assertEqual(r.code, 0, r.err)
        self.assertNotIn(BUSY, r.messages)
        self.assertEqual(read_plain(self.inst), plain_text(FULL))


if __name__ == "__main__":
    unittest.main()
