"""The demo of `make demo` (scripts/demo.py), run as it is with the build of
this test: every step reports, and nothing it started is left running."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import BUILD, SOURCE


def processes_under(path):
    """Command lines of the running processes that mention `path`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if path in line:
            found.append(line)
    return found


class Demo(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            raise unittest.SkipTest("RZ_BUILD not set: run through ctest")
        self.tmp = tempfile.mkdtemp(prefix="rz-demo-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_the_whole_round_and_nothing_left_running(self):
        prefix = os.path.join(self.tmp, "demo")
        began = time.monotonic()
        proc = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "demo.py"), BUILD, "--prefix", prefix],
                              capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, TMPDIR=self.tmp))
        took = time.monotonic() - began
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        out = proc.stdout
        self.assertIn("1. Configured", out)
        order_id = re.search(r"2\. Initial order (QRVO\d{10}) placed for server\.test", out)
        self.assertTrue(order_id, out)
        self.assertRegex(out, r"3\. First run: added and verified through nginx: blog\.test, mail\.test, "
                              r"shop\.test, www\.shop\.test; certificate issued")
        self.assertRegex(out, r"without a server name now gets subject=.*server\.test.*, names: .*mail\.test")
        self.assertIn("4. mail.test removed from nginx; the next run: mail.test will be deleted if it keeps "
                      "invalid or offline, starting first deletion delay", out)
        self.assertIn("The dry run before it had planned: Would count mail.test: no website showed it: run 1 of 7", out)
        self.assertRegex(out, r"5\. -status: mail\.test counted 1 run\(s\), 6 left, then delete; the metrics file "
                              r".*metrics\.prom says 6 left\.")
        self.assertIn("6. An answer with a certificate for another key: Veltoria certificate not installed: it is not "
                      "for the server's key (exit status 1, the dry run before it ended with the same Error); ssl/ "
                      "is unchanged and nginx still serves the order's certificate.", out)
        self.assertIn("7. The order renewed: the next run installed the new certificate and reloaded nginx. An "
                      "answer that lags behind then showed the certificate it replaced: Veltoria certificate not "
                      "installed: it is older than the installed certificate of its key (exit status 1); ssl/ is "
                      "unchanged and nginx serves the renewed certificate.", out)
        self.assertIn("8. nginx stopped; the next run: Deletion delay kept as it is, as not one of the 2 websites "
                      "answered; etc/delete.data is unchanged, exit status 1.", out)
        self.assertIn("9. The download site offers release 0.27: installed reruzavazad/lib/html/index.html, "
                      "reruzavazad/bin/reruzavazad (the program last); the entry reruzavazad/ssl/127-0-0-1.key/. "
                      "was passed over, ssl/127-0-0-1.key is unchanged.", out)
        self.assertEqual(proc.stderr, "")
        # The transcript holds every run; the installation what they wrote.
        with open(prefix + ".log") as f:
            transcript = f.read()
        self.assertIn("-source nginx -file ", transcript)
        self.assertIn("Reloading Nginx HTTP server", transcript)
        self.assertTrue(os.path.exists(os.path.join(prefix, "etc", "delete.data")))
        self.assertEqual(processes_under(self.tmp), [])
        print("the demo took %.1f s" % took, file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
