"""Inputs and a system log that misbehave: a list file or root store that
never ends or is no file at all, list lines with control characters, and a
system-log socket that nobody reads. The run must end, say why, and never
hang on them."""

import os
import re
import shutil
import socket
import unittest

from harness import E2ETest
from harness.orderrun import IP, OrderRun

INFO, WARNING, ERROR = 6, 4, 3


class InputsTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        self.r.order()


class ListFile(InputsTest):
    def run_file(self, path):
        r = self.r
        r.sim.clear_requests()
        return self.run_tool("-source", "text", "-file", path, "-orderid", "QRVO0000000001", "-ip", IP,
                             "-port", str(r.port), timeout=60)

    def test_list_that_never_ends_or_is_no_file_stops_the_run(self):
        big = os.path.join(self.tmp, "big.txt")
        with open(big, "wb") as f:
            f.truncate((64 << 20) + 1)
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        cases = [("/dev/zero", "read /dev/zero: not a regular file"),
                 (fifo, "read %s: not a regular file" % fifo),
                 (self.tmp, "read %s: Is a directory" % self.tmp),
                 (big, "read %s: more than 64 MiB" % big)]
        for path, why in cases:
            with self.subTest(path=path):
                result = self.run_file(path)
                self.assertEqual(result.code, 1)
                self.assertLogged(result, ERROR, "Error reading file: " + why)
                self.assertIn("Error reading file: " + why, result.err)
                self.assertEqual(self.r.operations(), ["getByOrderID"])
                self.assertFalse(os.path.exists(self.inst.path("etc", "delete.data")))

    def test_lines_with_control_characters_are_skipped_and_shown_escaped(self):
        r = self.r
        r.website("shop.test", r.leaf(["shop.test"]))
        r.website("fine.test", r.leaf(["fine.test"]))
        path = os.path.join(self.tmp, "sites.txt")
        with open(path, "wb") as f:
            f.write(b"shop.test\x00evil.example\n\x1b]0;owned\x07fine.test\nfine.test\r\n")
        result = self.run_file(path)
        self.assertEqual(result.code, 0, result.err)
        shown = ['"shop.test\\x00evil.example"', '"\\x1b]0;owned\\x07fine.test"']
        self.assertEqual([l.message for l in result.log if l.severity == WARNING],
                         ["Skipping a line with control characters: " + s for s in shown])
        for s in shown:
            self.assertIn("Skipping a line with control characters: " + s + "\n", result.out)
        self.assertFalse(any(c in result.out + "".join(l.raw for l in result.log) for c in "\x00\x1b\x07"))
        self.assertEqual([m for m in result.messages if m.startswith("Starting check")], ["Starting check for: fine.test"])
        # shop.test was never asked for.
        self.assertEqual(r.web.server_names, ["fine.test"])
        self.assertEqual(r.san_entries(), [("fine.test", "ADDITION", "false")])


class RootStore(InputsTest):
    def test_root_file_that_is_no_file_or_too_large_stops_the_run(self):
        r = self.r
        big = os.path.join(self.tmp, "big.pem")
        with open(big, "wb") as f:
            f.truncate((64 << 20) + 1)
        store = self.inst.path("etc", "local-roots.pem")
        # A device is refused before anything is read; a file too large when
        # the roots are read.
        cases = (("/dev/zero", "Error in the installation's files: read ../etc/local-roots.pem: not a regular file",
                  []),
                 (big, "Error reading the trusted roots: read ../etc/local-roots.pem: more than 64 MiB",
                  ["getByOrderID"]))
        for target, message, operations in cases:
            with self.subTest(target=target):
                if os.path.lexists(store):
                    os.remove(store)
                os.symlink(target, store)
                result = r.run(["shop.test"])
                self.assertEqual(result.code, 1)
                self.assertLogged(result, ERROR, message)
                self.assertEqual(r.operations(), operations)
                self.assertFalse(any(m.startswith("Starting check") for m in result.messages))
        os.remove(store)
        # Missing roots leave every website unverified, as before.
        r.website("shop.test", r.leaf(["shop.test"]))
        result = r.run(["shop.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertLogged(result, WARNING, "- shop.test Error: unable to get local issuer certificate")

    def test_a_root_added_to_the_systems_bundle_is_trusted_at_the_next_run(self):
        """The system's bundle (SSL_CERT_FILE here, the system's file
        otherwise) as it is when each run starts: a CA added to it, as
        update-ca-certificates does, needs no step of the program's own."""
        r = self.r
        os.remove(self.inst.path("etc", "local-roots.pem"))
        system = os.path.join(self.tmp, "system-roots.pem")
        shutil.copy(r.sim.ca_bundle, system)
        r.website("shop.test", r.leaf(["shop.test"]))
        r.sim.dns_record("shop.test", a=[IP])
        result = r.run(["shop.test"], env={"SSL_CERT_FILE": system})
        self.assertLogged(result, WARNING, "- shop.test Error: unable to get local issuer certificate")
        self.assertEqual(r.san_entries(), [])
        with open(system, "a") as f:
            f.write(r.ca.cert_pem)
        result = r.run(["shop.test"], env={"SSL_CERT_FILE": system})
        self.assertEqual(result.code, 0, result.err)
        self.assertFalse([m for m in result.messages if "unable to get local issuer" in m])
        self.assertEqual(r.san_entries(), [("shop.test", "ADDITION", "false")])


class StuckSystemLog(InputsTest):
    def test_datagram_log_nobody_reads_costs_time_not_the_run(self):
        r = self.r
        path = os.path.join(self.tmp, "stuck.sock")
        reader = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        reader.bind(path)
        self.addCleanup(reader.close)
        # Fill its queue: the next message would wait for a reader for ever.
        writer = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        writer.connect(path)
        writer.setblocking(False)
        try:
            while True:
                writer.send(b"<6>filler")
        except BlockingIOError:
            pass
        writer.close()
        result = r.run([], sink=None, env={"RERUZAVAZAD_SYSLOG": path}, timeout=60)
        self.assertEqual(result.code, 1, result.err)  # a run without websites
        self.assertEqual(r.operations(), ["getByOrderID"])
        # The first send waits out its limit; the run says so once and
        # sends nothing more to the log.
        self.assertEqual([line for line in result.console if line.startswith("The system log at ")],
                         ["The system log at %s took no message within 1 second; the rest of this run is not "
                          "sent to it" % path])
        self.assertIn("Retrieving details for order QRVO0000000001", result.console)
        self.assertEqual(result.console[-1], "Please check that you have configured a valid certificate for all "
                                             "your SSL websites on IP address [127.0.0.1]")
        self.assertIn("Deletion delay kept as it is, as the source listed no website", result.console)

    def test_stream_log_that_never_accepts_is_a_failure_to_connect(self):
        r = self.r
        path = os.path.join(self.tmp, "stuck-stream.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(0)  # room for one connection, never accepted
        self.addCleanup(listener.close)
        result = r.run([], sink=None, env={"RERUZAVAZAD_SYSLOG": path}, timeout=60)
        self.assertEqual(result.code, 1)
        self.assertRegex(result.err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error connecting to syslog at "
                                     + re.escape(path + ": no connection within 1 second (set RERUZAVAZAD_SYSLOG")
                                     + r".*\n$")
        self.assertEqual(r.operations(), [])


if __name__ == "__main__":
    unittest.main()
