"""Runs as a scheduler makes them: a run that sees nothing of the server
keeps the deletion delay and ends with 1, the program works from any
directory it is started in, and private files stay the owner's under any
mask."""

import os
import stat
import unittest

from harness import E2ETest
from harness.orderrun import IP, ORDER_ID, OrderRun, delay_table
from harness.websites import Closer, _Server, refused_port

WARNING = 4
KEPT = "Deletion delay kept as it is, as "
NO_WEBSITES = "Please check that you have configured a valid certificate for all your SSL websites on IP address "


class Garbage(_Server):
    """Answers every connection with bytes that are no TLS, then closes."""

    def _accepted(self, conn):
        try:
            conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")
        finally:
            conn.close()


class NothingSeen(E2ETest):
    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        # An issued name at the end of its delay and a waiting one half-way:
        # one more missing run would delete and cancel them.
        self.r.order(names=[("kept.test", 3), ("waiting.test", 1)], cert_days=200)
        self.r.website("shop.test", self.r.leaf(["shop.test"]))
        self.r.sim.dns_record("other.test", a=[IP])
        # The order's files as an earlier run installed them: a run that
        # changed them would reload the web server.
        o = self.r.sim.order(ORDER_ID)
        chain = "".join(c if c.endswith("\n") else c + "\n" for c in o["chain"] or [])
        for stem in ("127-0-0-1", "192-0-2-99"):
            for suffix, text in ((".pem", o["certificate"]), ("-ca.pem", chain)):
                with open(self.inst.path("ssl", stem + suffix), "w") as f:
                    f.write(text)
        self.table = delay_table({"kept.test": 6, "waiting.test": 2, "elsewhere.test": 4})
        self.delay_file = self.inst.path("etc", "delete.data")
        self.nginx_conf = os.path.join(self.tmp, "nginx.conf")
        with open(self.nginx_conf, "w") as f:
            f.write("events {}\nhttp {\n server { listen %s:443; server_name shop.test; }\n}\n" % IP)

    def peer(self, server):
        self.addCleanup(server.stop)
        return server.port

    def test_a_run_that_sees_no_website_keeps_the_deletion_delay(self):
        refused = refused_port()
        closer, garbage = self.peer(Closer()), self.peer(Garbage("127.0.0.1", 0))
        wrong_ip = ["-source", "nginx", "-file", self.nginx_conf, "-orderid", ORDER_ID, "-ip", "192.0.2.99"]
        # (what, arguments or (sites, extra arguments), why, the -ip list of the line)
        cases = [
            ("empty list", ([], ()), "the source listed no website", IP),
            ("wrong -ip", wrong_ip, "the source listed no website", "192.0.2.99"),
            ("stopped web server", (["shop.test"], ("-port", str(refused))), "not one of the 1 websites answered", IP),
            ("websites that close at once", (["shop.test", "other.test"], ("-port", str(closer))),
             "not one of the 2 websites answered", IP),
            ("websites that answer garbage", (["shop.test"], ("-port", str(garbage))),
             "not one of the 1 websites answered", IP),
        ]
        for what, args, why, ip in cases:
            with self.subTest(what):
                with open(self.delay_file, "wb") as f:
                    f.write(self.table)
                if isinstance(args, tuple):
                    result = self.r.run(args[0], *args[1])  # the last -port given wins
                else:
                    self.r.sim.clear_requests()
                    result = self.run_tool(*args)
                self.assertEqual(result.code, 1, result.err)
                with open(self.delay_file, "rb") as f:
                    self.assertEqual(f.read(), self.table)
                self.assertEqual([m for m in result.messages if m.startswith(KEPT)], [KEPT + why])
                self.assertLogged(result, WARNING, KEPT + why)
                self.assertFalse([m for m in result.messages if m.startswith(("kept.test", "waiting.test"))],
                                 result.messages)
                self.assertIn(NO_WEBSITES + "[%s]\n" % ip, result.out)
                self.assertEqual(self.r.operations(), ["getByOrderID"])

    def test_one_website_that_answers_lets_the_delay_go_on(self):
        with open(self.delay_file, "wb") as f:
            f.write(self.table)
        result = self.r.run(["shop.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertNotIn(NO_WEBSITES, result.out)
        self.assertFalse([m for m in result.messages if m.startswith(KEPT)], result.messages)
        # The issued name's delay ran out, the waiting one's goes on.
        with open(self.delay_file, "rb") as f:
            self.assertEqual(f.read(), delay_table({"waiting.test": 3}))
        self.assertEqual(sorted(self.r.san_entries()), [("kept.test", "DELETE", "false"),
                                                         ("shop.test", "ADDITION", "false")])


class AnyDirectory(E2ETest):
    def test_run_from_another_directory_or_through_a_link(self):
        r = OrderRun(self)
        r.order(names=[("shop.test", 3)], cert_days=200)
        r.website("shop.test", r.leaf(["shop.test"]))
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        os.symlink(os.path.join(self.inst.bin, "reruzavazad"), os.path.join(elsewhere, "rz"))
        exe = os.path.join(self.inst.bin, "reruzavazad")
        # (what, starting directory, the path the program is started by)
        cases = [("from /", "/", exe), ("from another directory", elsewhere, exe),
                 ("through a link", elsewhere, "./rz")]
        for what, cwd, program in cases:
            with self.subTest(what):
                for path in (self.inst.path("etc", "delete.data"), self.inst.path("html", "index.html")):
                    if os.path.exists(path):
                        os.remove(path)
                result = r.run(["shop.test"], cwd=cwd, program=program)
                self.assertEqual(result.code, 0, result.err)
                # The installation's own files were written, nothing beside the start.
                with open(self.inst.path("etc", "delete.data"), "rb") as f:
                    self.assertEqual(f.read(), delay_table({}))
                self.assertTrue(os.path.exists(self.inst.path("html", "index.html")))
                self.assertEqual(os.listdir(elsewhere), ["rz"])
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "etc")))


class OwnerOnlyFiles(E2ETest):
    def test_delay_table_and_lock_are_0600_under_any_mask(self):
        r = OrderRun(self)
        r.order(names=[("shop.test", 3)], cert_days=200)
        r.website("shop.test", r.leaf(["shop.test"]))
        for mask in ("777", "000"):
            with self.subTest(umask=mask):
                for name in ("delete.data", ".lock"):
                    if os.path.exists(self.inst.path("etc", name)):
                        os.remove(self.inst.path("etc", name))
                result = r.run(["shop.test"], wrapper=["sh", "-c", 'umask %s; exec "$@"' % mask, "sh"])
                self.assertEqual(result.code, 0, result.err)
                for name in ("delete.data", ".lock"):
                    mode = stat.S_IMODE(os.stat(self.inst.path("etc", name)).st_mode)
                    self.assertEqual(mode, 0o600, name)


if __name__ == "__main__":
    unittest.main()
