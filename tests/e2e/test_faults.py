"""Faults around a run, end to end: directories the program may not write, a
full disk, the system log going away, an order service that misbehaves. In
each the old files stay whole and readable and the report says what failed."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time
import unittest

from harness import E2ETest, SyslogSink
from harness.config import FULL, answers, read_plain, plain_text, record
from harness.orderrun import IP, ORDER_ID, OrderRun, delay_table
from harness.websites import _Server

STEM = IP.replace(".", "-")
# The program as the unprivileged user nobody (the test runs as root).
AS_NOBODY = ("setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups")
NAMES = ["shop.test", "www.shop.test"]


def snapshot(inst, *dirs):
    out = {}
    for d in dirs:
        for name in sorted(os.listdir(inst.path(d))):
            path = inst.path(d, name)
            if os.path.isfile(path) and not name.startswith(".reruzavazad-"):
                with open(path, "rb") as f:
                    out[os.path.join(d, name)] = f.read()
    return out


class FaultTest(E2ETest):
    """A configured installation after one whole run: certificate, chain,
    page and deletion table are on disk. Each test then changes the order so
    that the next run has files to write."""

    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        self.r.website("shop.test", self.r.leaf(NAMES))
        self.r.sim.dns_record("www.shop.test", a=[IP])
        self.r.order(cert_days=10)
        first = self.r.run(["shop.test"])
        self.assertEqual(first.code, 0, first.err)
        self.r.order(cert_days=10)  # a new certificate and meta tag to fetch

    def requireRoot(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (runs as root in CI): it changes owners or mounts a file system")


class UnwritableDirectories(FaultTest):
    """The program as an unprivileged user over an installation whose one
    directory, and the files in it, belong to root."""

    def prepare(self, directory):
        self.requireRoot()
        nobody = 65534
        os.chmod(self.tmp, 0o711)
        os.chmod(self.sink.path, 0o777)
        for root, dirs, files in os.walk(self.inst.root):
            for name in dirs + files:
                path = os.path.join(root, name)
                inside = os.path.relpath(path, self.inst.root).split(os.sep)[0] == directory
                os.chown(path, 0 if inside else nobody, 0 if inside else nobody, follow_symlinks=False)
        os.chown(self.inst.root, nobody, nobody)
        for name in os.listdir(self.inst.path(directory)):
            os.chmod(self.inst.path(directory, name), 0o644 if directory != "etc" else 0o600)
        if directory == "etc":
            # The configuration stays readable to the program: only the directory is not its own.
            for name in ("config.key", "config.data", "reruzavazad.conf"):
                os.chown(self.inst.path("etc", name), nobody, nobody)

    def test_each_unwritable_directory(self):
        cases = {
            "ssl": "Error writing pem file: open ../ssl/%s.pem: Permission denied" % STEM,
            "html": "Error writing file: open ../html/index.html: Permission denied",
            "etc": "Error locking the installation: open ../etc/.lock: Permission denied",
        }
        for i, (directory, line) in enumerate(cases.items()):
            with self.subTest(directory):
                if i:
                    self.doCleanups()
                    self.setUp()
                self.prepare(directory)
                before = snapshot(self.inst, "etc", "ssl", "html")
                r = self.r.run(["shop.test"], wrapper=AS_NOBODY)
                self.assertIn(line, r.messages)
                self.assertEqual(snapshot(self.inst, directory), {k: v for k, v in before.items()
                                                                   if k.startswith(directory + "/")})
                if directory != "html":
                    self.assertEqual(r.code, 1, r.out)


class FullDisk(FaultTest):
    """A small file system mounted over one directory and filled up."""

    def fill(self, directory):
        self.requireRoot()
        path = self.inst.path(directory)
        keep = os.path.join(self.tmp, "keep-" + directory)
        shutil.copytree(path, keep)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=755", "tmpfs", path], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", path], check=False)
        shutil.copytree(keep, path, dirs_exist_ok=True)
        with open(os.path.join(path, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
            except OSError:
                pass

    def test_configuration(self):
        self.fill("etc")
        before = read_plain(self.inst)
        r = self.run_tool("-configure", input=answers(record(UserName="PAR9999_api")))
        self.assertEqual(r.code, 1)
        self.assertIn("Error writing config file: write ../etc/config.data: No space left on device", r.messages)
        self.assertEqual(read_plain(self.inst), before)

    def test_deletion_delay_table(self):
        # A table the run must change (a table that already holds what the
        # run would write is left alone).
        with open(self.inst.path("etc", "delete.data"), "wb") as f:
            f.write(delay_table({"stale.test": 3}))
        self.fill("etc")
        before = snapshot(self.inst, "etc")
        r = self.r.run(["shop.test"])
        self.assertEqual(r.code, 1)
        self.assertIn("Error writing deletion delay data: write ../etc/delete.data: No space left on device",
                      r.messages)
        self.assertEqual(snapshot(self.inst, "etc"), before)

    def test_certificate_files(self):
        self.fill("ssl")
        before = snapshot(self.inst, "ssl")
        r = self.r.run(["shop.test"])
        self.assertEqual(r.code, 1)
        self.assertIn("Error writing pem file: write ../ssl/%s.pem: No space left on device" % STEM, r.messages)
        self.assertEqual(snapshot(self.inst, "ssl"), before)


class VanishingSyslog:
    """A datagram system-log socket that removes itself once a message with
    `trigger` arrives, as a log service that stops in the middle of a run."""

    def __init__(self, path, trigger):
        self.path, self.trigger, self.messages = path, trigger, []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            text = self.sock.recv(1 << 20).decode("utf-8", "replace")
            self.messages.append(text)
            if self.trigger in text:
                os.unlink(self.path)
                self.sock.close()
                return


class SyslogGoesAway(FaultTest):
    def test_log_service_stops_in_the_middle_of_a_run(self):
        before = snapshot(self.inst, "etc", "ssl", "html")
        vanishing = VanishingSyslog(os.path.join(self.tmp, "going.sock"), "Starting check for: shop.test")
        r = self.r.run(["shop.test"], sink=None, env={"RERUZAVAZAD_SYSLOG": vanishing.path})
        vanishing.thread.join(timeout=5)
        self.assertEqual(r.code, 1)
        self.assertRegex(r.err, r"Error connecting to syslog at " + re.escape(vanishing.path) + r": .+ \(set "
                                r"RERUZAVAZAD_SYSLOG to the path of the system log's socket\)\n$")
        # It stopped at its next message: nothing was requested after the probe.
        self.assertNotIn("orderSAN", self.r.operations())
        after = snapshot(self.inst, "etc", "ssl", "html")
        self.assertEqual(set(after), set(before))
        order = self.r.sim.order(ORDER_ID)
        # The order query before the probe wrote the new certificate whole.
        self.assertEqual(after["ssl/%s.pem" % STEM], order["certificate"].encode())
        self.assertEqual(after["etc/delete.data"], before["etc/delete.data"])
        # With the log service back, the next run does the whole job.
        again = self.r.run(["shop.test"])
        self.assertEqual(again.code, 0, again.err)
        self.assertIn("Certificate updated and saved to disk", again.messages)


class HalfAnswer(_Server):
    """The order service's address with its certificate, answering every
    request with the start of a 200 answer and then closing the connection."""

    def __init__(self, sim_dir):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        chain = os.path.join(sim_dir, "served-chain.pem")
        with open(chain, "w") as out:
            for name in ("server.pem", "intermediate.pem"):
                with open(os.path.join(sim_dir, name)) as f:
                    out.write(f.read())
        self.ctx.load_cert_chain(chain, os.path.join(sim_dir, "server.key"))
        super().__init__("127.0.0.1", 0)

    def _accepted(self, conn):
        threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        try:
            conn.settimeout(10)
            tls = self.ctx.wrap_socket(conn, server_side=True)
            request = b""
            while b"</soapenv:Envelope>" not in request:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                request += chunk
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 4000\r\n\r\n"
                        b'<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas')
            tls.close()
        except (OSError, ssl.SSLError):
            pass


XXE_ANSWER = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE soapenv:Envelope [
  <!ENTITY secret SYSTEM "file://%s">
  <!ENTITY a "expanded-expanded-expanded-expanded-expanded-expanded-expanded-expanded">
  <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
  <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
]>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>
<getByOrderIDResponse><Response><QueryResponseHeader><SuccessCode>0</SuccessCode>
<Timestamp>2026-12-15T08:30:00Z</Timestamp></QueryResponseHeader>
<OrderDetail><OrderInfo><OrderID>%s</OrderID><DomainName>&c;</DomainName></OrderInfo>
<VeltoOVSANInfo><MetaTag>&secret;</MetaTag></VeltoOVSANInfo></OrderDetail>
</Response></getByOrderIDResponse></soapenv:Body></soapenv:Envelope>"""


class MisbehavingOrderService(FaultTest):
    """Answers that must stop the run before it changes anything."""

    def assertStoppedClean(self, r, before, error):
        self.assertEqual(r.code, 1, r.out)
        self.assertIn("Error while retrieving order details", r.messages)
        self.assertRegex(r.err, error)
        self.assertEqual(snapshot(self.inst, "etc", "ssl", "html"), before)
        self.assertEqual(self.r.operations(), ["getByOrderID"])

    def test_answers_that_stop_the_run(self):
        cases = {
            "garbage": (("raw", {"body": "\x00\xff<<garbage &&& ]]>", "status": 200, "content_type": "text/xml"}),
                        r"getByOrderID XML Error: "),
            "50 MiB": (("oversized", {"bytes": 50 << 20}),
                       r"getByOrderID XML Error: .+ \(answer larger than 16777216 bytes, cut off\)"),
        }
        for name, ((kind, extra), error) in cases.items():
            with self.subTest(name):
                before = snapshot(self.inst, "etc", "ssl", "html")
                self.r.sim.inject("getByOrderID", kind, **extra)
                self.assertStoppedClean(self.r.run(["shop.test"]), before, error)

    def test_connection_closed_half_way(self):
        half = HalfAnswer(self.r.sim.state_dir)
        self.addCleanup(half.stop)
        self.inst.write_settings(production_host="127.0.0.1:%d" % half.port)
        before = snapshot(self.inst, "etc", "ssl", "html")
        r = self.r.run(["shop.test"])
        self.assertEqual(r.code, 1, r.out)
        self.assertIn("Error while retrieving order details", r.messages)
        self.assertRegex(r.err, r"getByOrderID XML Error: .*transfer closed with \d+ bytes remaining to read")
        self.assertEqual(snapshot(self.inst, "etc", "ssl", "html"), before)

    def test_entities_are_neither_read_nor_expanded(self):
        secret = os.path.join(self.tmp, "secret.txt")
        with open(secret, "w") as f:
            f.write("top-secret-marker")
        self.r.sim.inject("getByOrderID", "raw", body=XXE_ANSWER % (secret, ORDER_ID), status=200,
                          content_type="text/xml")
        r = self.r.run(["shop.test"], "-v")
        seen = r.out + r.err + "\n".join(r.messages)
        for name, data in snapshot(self.inst, "etc", "ssl", "html").items():
            seen += data.decode("utf-8", "replace")
        self.assertNotIn("top-secret-marker", seen)
        # The definition shows in the debug lines of the answer; 2048 copies would be its expansion.
        self.assertLess(seen.count("expanded-"), 100)


if __name__ == "__main__":
    unittest.main()
