"""The dry run as the plan of the real run that follows it. The same
installations run in both modes: the dry run changes no byte, mode or time of
any file and creates none, and every line of its plan is a change that the
real run then makes (files, change requests, reloads, the deploy hook), with
the same exit status and, where the run refuses a certificate, the same
words. The web server is a control program that lists the websites and
records its reloads, after which the address serves the installed
certificate; a reload the server does not take runs against Debian's real
nginx."""

import os
import shutil
import threading
import unittest

from harness import E2ETest
from harness.orderrun import IP, OrderRun, delay_table
from harness.websites import Leaf, refused_port
from harness.webservers import NginxServer
from test_certificate_install import healthy_answer
from test_operator_tools import PLAN_RE, snapshot

ERROR = 3
REQUESTS = {"add", "cancel", "delete", "verify", "issue", "renew"}


class DryRunPlan(E2ETest):
    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        self.reloads = os.path.join(self.tmp, "reloads")
        self.hook_runs = os.path.join(self.tmp, "hook-runs")
        self.control = self.script("apachectl", """
case "$*" in
  *DUMP_VHOSTS*) cat "%s" ;;
  *graceful*) echo graceful >> "%s" ;;
esac
""" % (os.path.join(self.tmp, "dump"), self.reloads))
        hook = self.script("hook", 'echo ran >> "%s"\n' % self.hook_runs)
        self.serve_installed_after_reloads()
        self.metrics = self.inst.path("etc", "rz.prom")
        self.inst.write_settings(production_host=self.r.sim.host, deploy_hook=hook, metrics_file=self.metrics)
        self.order_number = 0

    def serve_installed_after_reloads(self):
        """The address takes the installed certificate at each reload the
        control program records, as a web server does."""
        stop = threading.Event()
        self.addCleanup(stop.set)
        served = os.path.join(self.tmp, "served")

        def watch():
            seen = 0
            while not stop.wait(0.02):
                now = len(self.lines(self.reloads))
                if now == seen:
                    continue
                seen = now
                with open(self.inst.path("ssl", "127-0-0-1.pem")) as f:
                    cert = f.read()
                with open(self.inst.path("ssl", "127-0-0-1-ca.pem")) as f:
                    chain = f.read()
                key = self.r.sim.order(self.order_id)["key"]
                self.r.web.set_default(Leaf.from_pem(served, cert, key, chain))

        threading.Thread(target=watch, daemon=True).start()

    def script(self, name, body):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def fresh(self, names, cert_days=200, websites=("kept.test",)):
        """A new order and an installation that holds nothing of it yet: no
        certificate, page, table, record, metrics or lock file."""
        self.order_number += 1
        self.order_id = "QRVO00000002%02d" % self.order_number
        self.r.order(order_id=self.order_id, names=names, cert_days=cert_days)
        for path in [self.inst.ssl, self.inst.html]:
            shutil.rmtree(path)
            os.mkdir(path)
        for name in ["delete.data", "deployed.data", "rz.prom", ".lock"]:
            if os.path.exists(self.inst.path("etc", name)):
                os.remove(self.inst.path("etc", name))
        self.list_websites(websites)

    def list_websites(self, names):
        port = self.r.port
        with open(os.path.join(self.tmp, "dump"), "w") as f:
            f.write("VirtualHost configuration:\n%s:%d is a NameVirtualHost\n" % (IP, port))
            for i, name in enumerate(names):
                f.write("         port %d namevhost %s (/etc/apache2/sites-enabled/%d.conf:1)\n" % (port, name, i))

    def reconcile(self, *extra):
        self.r.sim.clear_requests()
        return self.run_tool("-source", "apache", "-file", self.control, "-orderid", self.order_id, "-ip", IP,
                             "-port", str(self.r.port), *extra)

    def settled(self):
        """A real run that leaves the installation in step."""
        result = self.reconcile()
        self.assertEqual(result.code, 0, result.err)

    def lines(self, path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def changed_files(self, before, after):
        return {path for path in after if before.get(path) != after[path]} | (before.keys() - after.keys())

    def planned_file(self, verb, target):
        """The file of the installation a plan line changes, if it changes one."""
        if verb in ("count", "clear"):
            return "etc/delete.data"
        if verb in ("install", "write", "create"):
            path = os.path.normpath(os.path.join(self.inst.bin, target))
            return os.path.relpath(path, self.inst.root)
        return None

    def compare(self, expected_plan, refused=None):
        """Runs the dry run and then the real run on the installation as it
        stands; checks the plan (verb and target of each line) and that the
        real run made exactly the planned changes."""
        reloads, hooks = len(self.lines(self.reloads)), len(self.lines(self.hook_runs))
        before = snapshot(self.inst.root)
        dry = self.reconcile("-dry-run", "-q")
        self.assertEqual(snapshot(self.inst.root), before, "the dry run changed files")
        self.assertEqual(self.r.operations(), ["getByOrderID"])
        self.assertEqual((len(self.lines(self.reloads)), len(self.lines(self.hook_runs))), (reloads, hooks))
        plan = [m.groups() for m in map(PLAN_RE.match, dry.out.splitlines()) if m]
        self.assertEqual([(verb, target) for verb, target, _ in plan], expected_plan, dry.out)

        real = self.reconcile()
        self.assertEqual(dry.code, real.code, real.err)
        if refused:
            self.assertIn(refused, dry.err)
            self.assertTrue(real.has(ERROR, refused), real.messages)
        after = snapshot(self.inst.root)
        files = self.changed_files(before, after)
        requests = [(verb, target) for verb, target, _ in plan if verb in REQUESTS]
        sent = [("add" if op == "ADDITION" else op.lower(), name) for name, op, _ in self.r.san_entries()]
        sent += [("verify", name) for name, _, _ in self.r.san_entries("urlVerification")]
        sent += [({"issueOrder": "issue", "issueRenewal": "renew"}[op], self.order_id)
                 for op in self.r.operations() if op in ("issueOrder", "issueRenewal")]
        self.assertEqual(sent, requests)
        planned_files = {self.planned_file(verb, target) for verb, target, _ in plan} - {None}
        if any(verb in ("issue", "renew") for verb, _ in requests):
            # The certificate an issuance brings is installed by it.
            self.assertIn("ssl/127-0-0-1.pem", files)
            files -= {"ssl/127-0-0-1.pem", "ssl/127-0-0-1-ca.pem"}
        if any(verb == "run" for verb, _, _ in plan):
            # The hook records what it succeeded for.
            planned_files.add("etc/deployed.data")
        self.assertEqual(files, planned_files)
        self.assertEqual(len(self.lines(self.reloads)) - reloads, sum(verb == "reload" for verb, _, _ in plan))
        self.assertEqual(len(self.lines(self.hook_runs)) - hooks, sum(verb == "run" for verb, _, _ in plan))
        return dry, real

    def test_the_dry_run_plans_what_the_real_run_then_changes(self):
        r = self.r
        r.website("kept.test", r.leaf(["kept.test"]))
        metrics = ("write", self.metrics)
        lock = ("create", "../etc/.lock")
        pem, chain, page = "../ssl/127-0-0-1.pem", "../ssl/127-0-0-1-ca.pem", "../html/index.html"

        with self.subTest("a certificate for another key is refused in both modes"):
            self.fresh([("kept.test", 3)])
            with open(self.inst.path("ssl", "127-0-0-1.key"), "w") as f:
                f.write(r.leaf(["other.test"]).key_pem)
            self.compare([lock, metrics], refused="Veltoria certificate not installed: it is not for the server's key")

        with self.subTest("an ended certificate is refused in both modes"):
            self.fresh([("kept.test", 3)], cert_days=-3)
            dry, _ = self.compare([lock, metrics])
            self.assertIn("Veltoria certificate not installed: it is not valid now", dry.err)

        with self.subTest("a certificate whose chain leads to no trusted root is refused in both modes"):
            self.fresh([("kept.test", 3)])
            # Another authority's chain, which the answer's certificate does not lead to.
            answer = healthy_answer(r.sim, self.order_id)
            start, end = answer.index("<CACertificates>"), answer.index("</CACertificates>")
            other = ("<CACertificates><CACertificate><CACertType>ROOT</CACertType><CACert>%s</CACert>"
                     "</CACertificate>" % r.ca.cert_pem)
            r.sim.inject("getByOrderID", "raw", count=2, body=answer[:start] + other + answer[end:])
            self.compare([lock, metrics], refused="Veltoria certificate not installed: its chain does not lead to a "
                         "trusted root: unable to get local issuer certificate")
            r.sim.clear_injections()

        with self.subTest("a first certificate"):
            self.fresh([("kept.test", 3)])
            self.compare([lock, ("install", pem), ("install", chain), ("write", page),
                          ("write", "../etc/delete.data"), ("reload", "apache"), ("run", "deploy_hook"), metrics])

        with self.subTest("only the chain changed"):
            self.fresh([("kept.test", 3)])
            self.settled()
            with open(self.inst.path("ssl", "127-0-0-1-ca.pem"), "a") as f:
                f.write("\n")
            self.compare([("install", chain), ("reload", "apache"), metrics])

        with self.subTest("only the page changed"):
            self.fresh([("kept.test", 3)])
            self.settled()
            with open(self.inst.path("html", "index.html"), "w") as f:
                f.write("<html>an older page</html>\n")
            self.compare([("write", page), metrics])

        with self.subTest("a deploy hook owed"):
            self.fresh([("kept.test", 3)])
            self.settled()
            os.remove(self.inst.path("etc", "deployed.data"))
            self.compare([("run", "deploy_hook"), metrics])

        with self.subTest("a new name"):
            self.fresh([("kept.test", 3)])
            self.settled()
            r.website("shop.test", r.leaf(["shop.test"]))
            self.list_websites(["kept.test", "shop.test"])
            self.compare([("add", "shop.test"), ("verify", "shop.test"), ("issue", self.order_id),
                          ("reload", "apache"), ("run", "deploy_hook"), metrics])

        with self.subTest("a name at the end of its delay"):
            self.fresh([("kept.test", 3), ("old.test", 3)])
            self.settled()
            with open(self.inst.path("etc", "delete.data"), "wb") as f:
                f.write(delay_table({"old.test": 6}))
            self.compare([("clear", "old.test"), ("delete", "old.test"), ("issue", self.order_id),
                          ("reload", "apache"), ("run", "deploy_hook"), metrics])
            self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay_table({}))


class ReloadNotTaken(E2ETest):
    """A reload that the web server does not take shows only once it is
    made: the dry run plans the install and the reload, and cannot know that
    the real run then finds the server serving another certificate, puts the
    previous files back and ends with 1. Against Debian's nginx, whose
    website keeps a certificate file of its own."""

    def test_a_reload_whose_proof_fails_is_planned_as_a_reload(self):
        r = OrderRun(self)
        order_id = "QRVO0000000301"
        r.order(order_id=order_id, names=[("kept.test", 3)], cert_days=200)
        port = refused_port()
        kept = r.leaf(["kept.test"])
        r.sim.dns_record("kept.test", a=[IP])
        ng = NginxServer(os.path.join(self.tmp, "nginx"))
        self.addCleanup(ng.stop)
        ng.site("kept.conf", "server {\n  listen %s:%d ssl;\n  server_name kept.test;\n  ssl_certificate %s;\n"
                "  ssl_certificate_key %s;\n}\n" % (IP, port, kept.cert, kept.key), ports=[(IP, port)])
        ng.start()
        self.inst.write_settings(production_host=r.sim.host, reload_proof_timeout=2)

        def run(*extra):
            r.sim.clear_requests()
            return self.run_tool("-source", "nginx", "-file", ng.conf, "-orderid", order_id, "-ip", IP,
                                 "-port", str(port), *extra, env={"PATH": ng.wrapper_dir + ":/usr/bin:/bin"})

        lock = [] if os.path.exists(self.inst.path("etc", ".lock")) else [("create", "../etc/.lock")]
        before = snapshot(self.inst.root)
        dry = run("-dry-run", "-q")
        self.assertEqual(snapshot(self.inst.root), before, "the dry run changed files")
        plan = [m.groups()[:2] for m in map(PLAN_RE.match, dry.out.splitlines()) if m]
        self.assertEqual(plan, lock + [("install", "../ssl/127-0-0-1.pem"), ("install", "../ssl/127-0-0-1-ca.pem"),
                                       ("write", "../html/index.html"), ("write", "../etc/delete.data"),
                                       ("reload", "nginx")], dry.out)
        # The proof asks the server after the reload, which a dry run does
        # not make: it ends as a run whose reload the server takes.
        self.assertEqual(dry.code, 0, dry.err)

        real = run()
        self.assertEqual(real.code, 1, real.err)
        self.assertIn("Reloading Nginx HTTP server", real.messages)
        self.assertRegex(real.messages[-1], "^The web server does not serve the new certificate after the reload: "
                         ".* - the previous certificate files are put back and the server reloaded with them$")
        after = snapshot(self.inst.root)
        changed = {path for path in after if before.get(path) != after[path]} | (before.keys() - after.keys())
        # The certificate and chain it installed are gone again, as before the run.
        expected = {"html/index.html", "etc/delete.data"} | ({"etc/.lock"} if lock else set())
        self.assertEqual(changed, expected)


if __name__ == "__main__":
    unittest.main()
