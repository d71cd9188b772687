"""The guide's commands as an administrator copies them: the offline try
from the simulator's start to an issued certificate, and the first
configuration answered from a pipe. Each block is taken from docs/guide.md
as it stands; only the paths and ports are the test's own."""

import os
import re
import signal
import socket
import subprocess
import unittest

from harness import BUILD, SOURCE, E2ETest, SyslogSink

GUIDE = os.path.join(SOURCE, "docs", "guide.md")


def section(title):
    """The text of the guide's section `title` (## or ###), up to the next
    heading of the same or a higher level."""
    with open(GUIDE) as f:
        text = f.read()
    m = re.search(r"(?m)^(#+) " + re.escape(title) + r"\n", text)
    level = len(m.group(1))
    rest = text[m.end():]
    end = re.search(r"(?m)^#{1,%d} " % level, rest)
    return rest[:end.start()] if end else rest


def code_blocks(text):
    """The indented code blocks of a Markdown text, each as one string."""
    blocks, current = [], []
    for line in text.split("\n"):
        if line.startswith("    ") or (current and line == ""):
            current.append(line[4:])
        elif current:
            blocks.append("\n".join(current).strip("\n") + "\n")
            current = []
    if current:
        blocks.append("\n".join(current).strip("\n") + "\n")
    return blocks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GuideCommands(E2ETest):
    def setUp(self):
        if not BUILD:
            self.skipTest("needs RZ_BUILD (run through ctest)")
        super().setUp()
        os.chmod(self.tmp, 0o755)

    def run_script(self, script, timeout=300):
        """The commands in one bash, stopped with everything they started
        in the background should they fail half-way."""
        sink = SyslogSink(os.path.join(self.tmp, "guide-log.sock"))
        self.addCleanup(sink.close)
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.tmp,
               "LANG": "C.UTF-8", "RERUZAVAZAD_SYSLOG": sink.path}
        proc = subprocess.Popen(["bash", "-e", "-c", script], cwd=SOURCE, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: os.killpg(proc.pid, signal.SIGKILL) if proc.poll() is None else None)
        try:
            out, err = proc.communicate(timeout=timeout)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        return proc.returncode, out, err

    def test_offline_try_from_start_to_an_issued_certificate(self):
        blocks = code_blocks(section("Trying it offline with the simulator"))
        self.assertGreaterEqual(len(blocks), 6)
        script = "".join(blocks)
        # The guide's paths and ports, the test's own.
        for old in ("/tmp/sim", "/tmp/rz-try", "/tmp/rz-web"):
            script = script.replace(old, os.path.join(self.tmp, os.path.basename(old)))
        for port in ("8443", "8444", "8053", "8090", "8080"):
            self.assertIn(port, script)
            script = re.sub(r"\b%s\b" % port, str(free_port()), script)
        # Every path of the guide's is the test's own now (checked before the
        # build's path goes in, which may itself lie under /tmp).
        self.assertNotIn("/tmp/", script.replace(self.tmp, ""))
        script = script.replace("build/tools/ordersim/ordersim", os.path.join(BUILD, "tools", "ordersim", "ordersim"))
        script = script.replace("cmake --install build ", "cmake --install %s " % BUILD)
        # The last block removes the try: keep it for the checks below.
        script = script.replace("cd / && rm -r", ": rm -r")
        code, out, err = self.run_script(script)
        self.assertEqual(code, 0, out + err)
        try_dir = os.path.join(self.tmp, "rz-try")
        # The configuration was stored, the order placed and the run issued
        # a certificate for shop.test, which the status shows.
        self.assertTrue(os.path.exists(os.path.join(try_dir, "etc", "config.data")))
        order = re.search(r"(?m)^Order (QRVO\d+): ", out)
        self.assertTrue(order, out + err)
        with open(os.path.join(try_dir, "ssl", "127-0-0-1.pem")) as f:
            cert = f.read()
        names = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName"], input=cert,
                               capture_output=True, text=True, check=True).stdout
        self.assertIn("DNS:shop.test", names)
        self.assertRegex(out, r"shop\.test\s.*approved_issued|shop\.test\s+3")
        self.assertNotIn("unable to get local issuer certificate", out)

    def test_first_configuration_from_a_pipe(self):
        block, = [b for b in code_blocks(section("First configuration")) if "printf" in b]
        script = block.replace("/opt/reruzavazad", self.inst.root)
        code, out, err = self.run_script(script, timeout=120)
        self.assertEqual(code, 0, out + err)
        status = self.run_tool("-status", "-json")
        self.assertEqual(status.code, 0, status.err)
        self.assertIn('"environment": "production"', status.out)


if __name__ == "__main__":
    unittest.main()
