"""The operator's tools against the simulator and TLS websites on loopback:
-version, -status (text and JSON), -dry-run compared with the real run that
follows it, the metrics file checked with promtool, and the deploy hook."""

import fcntl
import hashlib
import json
import os
import re
import shutil
import ssl
import stat
import subprocess
import unittest

from harness import E2ETest
from harness.orderrun import DOMAIN, IP, ORDER_ID, OrderRun, delay_table

INFO, WARNING = 6, 4
PLAN_RE = re.compile(r"^Would (\w+) (\S+): (.*)$")
PROMTOOL = shutil.which("promtool")


def snapshot(root):
    """Every file under `root`: its bytes, mode and modification time."""
    out = {}
    for top, _dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root)] = (f.read(), st.st_mode, st.st_mtime_ns)
    return out


def plan(result):
    """(verb, target, reason) of every plan line on standard output."""
    return [m.groups() for m in map(PLAN_RE.match, result.out.splitlines()) if m]


def metrics(path):
    """{series: value} of a metrics file, series with their labels."""
    out = {}
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                series, value = line.rsplit(" ", 1)
                out[series] = float(value)
    return out


def not_after(pem_path):
    """End of validity of a PEM certificate file, seconds since the epoch."""
    return ssl.cert_time_to_seconds(ssl._ssl._test_decode_cert(pem_path)["notAfter"])


class ToolsTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)

    def settings(self, **extra):
        self.inst.write_settings(production_host=self.r.sim.host, **extra)

    def write_script(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + text)
        os.chmod(path, 0o755)
        return path


class Version(E2ETest):
    def test_version_needs_no_installation_log_or_network(self):
        # No system log to reach and no configuration: anything beyond the
        # version line would end with "Error connecting to syslog".
        r = self.inst.run("-version", env={"RERUZAVAZAD_SYSLOG": os.path.join(self.tmp, "none.sock")})
        self.assertEqual((r.code, r.out, r.err), (0, "reruzavazad 0.26\n", ""))
        self.assertFalse(os.path.exists(self.inst.path("etc", ".lock")))


class Status(ToolsTest):
    def test_status_shows_certificate_delay_settings_and_order_without_changing_anything(self):
        r = self.r
        r.order(names=[("old.test", 3), ("wait.test", 1), ("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test"]))
        self.settings(metrics_file=os.path.join(self.tmp, "rz.prom"), deploy_hook="/bin/true --all")
        for _ in range(2):
            result = r.run(["kept.test"])
            self.assertEqual(result.code, 0, result.err)
        # The second run names the count it found: the status counts that run too, and says so.
        self.assertIn("old.test will be deleted if it keeps invalid or offline, deletion delay  1", result.messages)
        order = r.sim.order(ORDER_ID)
        with open(self.inst.path("ssl", "127-0-0-1.key"), "w") as f:
            f.write(order["key"])
        metrics_file = os.path.join(self.tmp, "rz.prom")
        before = snapshot(self.inst.root), os.stat(metrics_file).st_mtime_ns
        r.sim.clear_requests()

        text = self.run_tool("-status", "-ip", IP)
        self.assertEqual(text.code, 0, text.out + text.err)
        self.assertIn("  key:       matches\n", text.out)
        self.assertIn("  old.test\t2\t5\tcancel or delete, by its state in the order\n", text.out)
        self.assertIn('the last one included; that run\'s line "deletion delay N" named the count before it', text.out)
        self.assertIn("  deploy_hook = /bin/true --all\n", text.out)
        self.assertIn("  testing_host = (not set)\n", text.out)
        self.assertEqual(r.operations(), [])

        # With the order: one query, and the end of each delay by its state.
        result = self.run_tool("-status", "-json", "-orderid", ORDER_ID)
        self.assertEqual(result.code, 0, result.err)
        report = json.loads(result.out)
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertEqual(report["deletion_delay"], [
            {"name": "old.test", "runs_counted": 2, "runs_left": 5, "at_the_end": "delete"},
            {"name": "wait.test", "runs_counted": 2, "runs_left": 5, "at_the_end": "cancel"}])
        [cert] = report["certificates"]
        self.assertEqual(cert["path"], "../ssl/127-0-0-1.pem")
        self.assertTrue(cert["key_matches"])
        self.assertIn(cert["days_left"], (199, 200))
        self.assertEqual(sorted(cert["names"]), sorted(re.findall(r"DNS:([^,\s]+)", subprocess.run(
            ["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", self.inst.path("ssl", "127-0-0-1.pem")],
            capture_output=True, text=True, check=True).stdout)))
        self.assertEqual(report["settings"]["environment"], "production")
        self.assertEqual({(n["name"], n["status"], n["state"]) for n in report["order"]["names"]},
                         {("old.test", 3, "approved_issued"), ("wait.test", 1, "waiting_for_verification"),
                          ("kept.test", 3, "approved_issued")})
        # Nothing written: no certificate, page, table or metrics file.
        self.assertEqual((snapshot(self.inst.root), os.stat(metrics_file).st_mtime_ns), before)

        # Another key: said plainly.
        with open(self.inst.path("ssl", "127-0-0-1.key"), "w") as f:
            f.write(r.leaf(["other.test"]).key_pem)
        report = json.loads(self.run_tool("-status", "-json", "-ip", IP).out)
        self.assertFalse(report["certificates"][0]["key_matches"])

    def test_status_reports_what_it_cannot_read(self):
        r = self.r
        r.order(cert_days=200)
        with open(self.inst.path("etc", "delete.data"), "wb") as f:
            f.write(b"\x01garbage")
        r.sim.inject("getByOrderID", "fault", faultstring="Order store offline")
        result = self.run_tool("-status", "-json", "-orderid", ORDER_ID, "-ip", IP)
        self.assertEqual(result.code, 1, result.err)
        report = json.loads(result.out)  # warnings went to standard error
        self.assertIn("error", report["deletion_delay"])
        self.assertIn("failed", report["order"]["error"])
        self.assertIn("No such file", report["certificates"][0]["error"])

        # A run holds the lock: the status does not read its files half-way.
        with open(self.inst.path("etc", ".lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            result = self.run_tool("-status", "-ip", IP)
        self.assertEqual((result.code, result.out), (1, ""))
        self.assertIn("Another run is in progress on this installation", result.err)


class DryRun(ToolsTest):
    def test_dry_run_plans_what_the_real_run_then_does_and_changes_nothing(self):
        r = self.r
        r.order(names=[("old.test", 3), ("wait.test", 1), ("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test", "new.test"]))
        r.sim.dns_record("new.test", a=[IP])
        hook_log = os.path.join(self.tmp, "hook.log")
        hook = self.write_script("hook", 'echo ran >> "%s"\n' % hook_log)
        self.settings(metrics_file=os.path.join(self.tmp, "rz.prom"), deploy_hook=hook)
        with open(self.inst.path("etc", "delete.data"), "wb") as f:
            f.write(delay_table({"old.test": 6, "wait.test": 2}))
        open(self.inst.path("etc", ".lock"), "w").close()
        before = snapshot(self.inst.root)

        dry = r.run(["kept.test"], "-dry-run", "-q")
        self.assertEqual(dry.code, 0, dry.err)
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertEqual(snapshot(self.inst.root), before)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "rz.prom")))
        self.assertFalse(os.path.exists(hook_log))
        planned = plan(dry)
        verbs = [(verb, target) for verb, target, _ in planned]
        # In the order the real run makes them: the order's files, the
        # deletion delay, the names sent together, their verification, the
        # issuance, the hook and the metrics file.
        self.assertEqual(verbs, [("install", "../ssl/127-0-0-1.pem"), ("install", "../ssl/127-0-0-1-ca.pem"),
                                 ("write", "../html/index.html"), ("count", "wait.test"), ("clear", "old.test"),
                                 ("add", "new.test"), ("delete", "old.test"), ("verify", "new.test"),
                                 ("issue", ORDER_ID), ("run", "deploy_hook"),
                                 ("write", os.path.join(self.tmp, "rz.prom"))])
        reasons = {target: reason for _, target, reason in planned}
        self.assertEqual(reasons["wait.test"], "no website showed it: run 3 of 7 of its deletion delay, 4 left")
        self.assertIn("status 3", reasons["old.test"])

        real = r.run(["kept.test"])
        self.assertEqual(real.code, 0, real.err)
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification", "issueOrder", "getByOrderID"])
        # Each planned name request was sent, and nothing else.
        words = {"ADDITION": "add", "DELETE": "delete", "CANCEL": "cancel"}
        sent = [(words[op], name) for name, op, _ in r.san_entries()]
        sent += [("verify", name) for name, _, _ in r.san_entries("urlVerification")]
        self.assertEqual(sorted(sent), sorted(v for v in verbs if v[0] in ("add", "verify", "delete", "cancel")))
        self.assertEqual(r.read("etc", "delete.data", mode="rb"), delay_table({"wait.test": 3}))
        with open(hook_log) as f:
            self.assertEqual(f.read(), "ran\n")

    def test_dry_run_refuses_other_modes_and_an_unconfigured_installation(self):
        r = self.r
        r.order()
        result = r.run([], "-dry-run", "-initiate")
        self.assertEqual(result.code, 2)
        self.assertEqual(r.operations(), [])
        os.remove(self.inst.path("etc", "config.data"))
        result = r.run([], "-dry-run")
        self.assertEqual(result.code, 1)
        self.assertIn("configure the installation before a dry run", result.err)
        self.assertFalse(os.path.exists(self.inst.path("etc", "config.data")))
        self.assertEqual(r.operations(), [])


@unittest.skipUnless(PROMTOOL, "promtool (Debian package prometheus) not installed")
class Metrics(ToolsTest):
    def promtool(self, path):
        with open(path) as f:
            check = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_metrics_after_a_good_and_after_failing_runs(self):
        r = self.r
        r.order(names=[("old.test", 3), ("wait.test", 1), ("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test"]))
        out_dir = os.path.join(self.tmp, "textfile")
        os.mkdir(out_dir)
        path = os.path.join(out_dir, "reruzavazad.prom")
        self.settings(metrics_file=path)

        good = r.run(["kept.test", "down.test"])
        self.assertEqual(good.code, 0, good.err)
        self.promtool(path)
        m = metrics(path)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        self.assertEqual(os.listdir(out_dir), ["reruzavazad.prom"])
        self.assertEqual(m["reruzavazad_last_run_exit_status"], 0)
        self.assertEqual(m["reruzavazad_last_success_timestamp_seconds"], m["reruzavazad_last_run_timestamp_seconds"])
        self.assertEqual((m["reruzavazad_websites_listed"], m["reruzavazad_websites_answering"]), (2, 1))
        cert = self.inst.path("ssl", "127-0-0-1.pem")
        self.assertEqual(m["reruzavazad_certificate_end_timestamp_seconds"], not_after(cert))
        self.assertEqual(m['reruzavazad_order_names{status="3",state="approved_issued"}'], 2)
        self.assertEqual(m['reruzavazad_order_names{status="1",state="waiting_for_verification"}'], 1)
        self.assertEqual(m['reruzavazad_deletion_delay_runs_left{name="old.test"}'], 6)
        self.assertEqual(m["reruzavazad_deletion_delay_names"], 2)
        self.assertGreater(m["reruzavazad_run_duration_seconds"], 0)
        success = m["reruzavazad_last_success_timestamp_seconds"]

        # A run that an Error ends still leaves its figures, and the last
        # success stays the earlier run's.
        for injected in [("getByOrderID", "fault"), ("issueOrder", "fault")]:
            with self.subTest(injected=injected):
                r.sim.inject(*injected, faultstring="Order store offline")
                if injected[0] == "issueOrder":
                    r.sim.dns_record("new.test", a=[IP])
                    r.website("kept.test", r.leaf(["kept.test", "new.test"]))
                failed = r.run(["kept.test"])
                self.assertEqual(failed.code, 1, failed.err)
                self.promtool(path)
                m = metrics(path)
                self.assertEqual(m["reruzavazad_last_run_exit_status"], 1)
                self.assertEqual(m["reruzavazad_last_success_timestamp_seconds"], success)
                self.assertGreater(m["reruzavazad_last_run_timestamp_seconds"], success)
                self.assertEqual(m["reruzavazad_certificate_end_timestamp_seconds"], not_after(cert))
                r.sim.clear_injections()
        # The issuance failed after the probe: its website is counted, the
        # order is not known at the end.
        self.assertEqual(m["reruzavazad_websites_listed"], 1)
        self.assertFalse([k for k in m if k.startswith("reruzavazad_order_names")])

    def test_metrics_file_that_cannot_be_written_fails_the_run(self):
        r = self.r
        r.order(names=[("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test"]))
        self.settings(metrics_file=os.path.join(self.tmp, "missing", "rz.prom"))
        result = r.run(["kept.test"])
        self.assertEqual(result.code, 1)
        self.assertTrue(any(l.severity == WARNING and l.message.startswith("Error writing metrics file:")
                            for l in result.log), result.messages)


class DeployHook(ToolsTest):
    def test_hook_runs_once_after_an_issuance_with_the_paths_and_not_in_a_steady_run(self):
        r = self.r
        r.order(names=[("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test", "new.test"]))
        r.sim.dns_record("new.test", a=[IP])
        calls = os.path.join(self.tmp, "calls")
        hook = self.write_script("deploy hook", """
{ echo "args:$*"; echo "cert:$RERUZAVAZAD_CERTIFICATE"; echo "chain:$RERUZAVAZAD_CHAIN"; echo "key:$RERUZAVAZAD_KEY"
  cat "$RERUZAVAZAD_CERTIFICATE"; } >> "%s"
echo "reloaded the mail server"
echo "a note on error" >&2
""" % calls)
        self.settings(deploy_hook='"%s" --service "mail server"' % hook)
        first = r.run(["kept.test"])
        self.assertEqual(first.code, 0, first.err)
        self.assertIn("issueOrder", r.operations())
        ssl_dir = os.path.realpath(self.inst.ssl)
        with open(calls) as f:
            text = f.read()
        self.assertEqual(text.count("args:"), 1)
        self.assertIn("args:--service mail server\n", text)
        self.assertIn("cert:%s/127-0-0-1.pem\nchain:%s/127-0-0-1-ca.pem\nkey:%s/127-0-0-1.key\n"
                      % (ssl_dir, ssl_dir, ssl_dir), text)
        self.assertIn(r.read("ssl", "127-0-0-1.pem"), text)
        self.assertLogged(first, INFO, "Deploy hook: reloaded the mail server")
        self.assertLogged(first, INFO, "Deploy hook: a note on error")

        steady = r.run(["kept.test"])
        self.assertEqual(steady.code, 0, steady.err)
        self.assertEqual(r.operations(), ["getByOrderID"])
        with open(calls) as f:
            self.assertEqual(f.read().count("args:"), 1)

    def test_failed_hook_is_run_again_by_the_next_runs_until_it_succeeds(self):
        r = self.r
        r.order(names=[("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test"]))
        calls, mended = os.path.join(self.tmp, "calls"), os.path.join(self.tmp, "mended")
        hook = self.write_script("hook", 'sha256sum < "$RERUZAVAZAD_CERTIFICATE" >> "%s"\ntest -e "%s"\n'
                                 % (calls, mended))
        self.settings(deploy_hook=hook)
        record = self.inst.path("etc", "deployed.data")

        def hook_runs():
            with open(calls) as f:
                return f.read().splitlines()

        failed = r.run(["kept.test"])
        self.assertEqual(failed.code, 1, failed.err)
        self.assertLogged(failed, WARNING, 'Deploy hook failed: "%s": exit status 1' % hook)
        self.assertFalse(os.path.exists(record))
        installed = r.read("ssl", "127-0-0-1.pem", mode="rb")
        digest = hashlib.sha256(installed).hexdigest()
        self.assertEqual(hook_runs(), [digest + "  -"])

        # A dry run plans the hook the installed certificate is still owed.
        dry = r.run(["kept.test"], "-dry-run", "-q")
        self.assertEqual(dry.code, 0, dry.err)
        self.assertEqual([(verb, target) for verb, target, _ in plan(dry)], [("run", "deploy_hook")])
        self.assertEqual(len(hook_runs()), 1)

        # Mended, the next run installs nothing new and still runs the hook.
        open(mended, "w").close()
        made_up = r.run(["kept.test"])
        self.assertEqual(made_up.code, 0, made_up.err)
        self.assertEqual(r.operations(), ["getByOrderID"])
        self.assertEqual(r.read("ssl", "127-0-0-1.pem", mode="rb"), installed)
        self.assertEqual(hook_runs(), [digest + "  -"] * 2)
        self.assertEqual(r.read("etc", "deployed.data"), digest + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(record).st_mode), 0o600)

        steady = r.run(["kept.test"])
        self.assertEqual(steady.code, 0, steady.err)
        self.assertEqual(len(hook_runs()), 2)

        # Without a record (a hook configured or a program upgraded since the
        # certificate was installed) the hook runs once for it.
        os.remove(record)
        first = r.run(["kept.test"])
        self.assertEqual(first.code, 0, first.err)
        self.assertEqual(hook_runs(), [digest + "  -"] * 3)
        self.assertTrue(os.path.exists(record))

    def test_failing_or_hanging_hook_is_a_warning_and_exit_1(self):
        r = self.r
        r.website("kept.test", r.leaf(["kept.test"]))
        cases = [("exit 3", {}, '"%s": exit status 3'),
                 ("sleep 600", {"deploy_hook_timeout": "1"}, '"%s": killed after the time limit of 1 seconds')]
        for i, (body, extra, error) in enumerate(cases):
            with self.subTest(body=body):
                order_id = "QRVO000000010%d" % i
                r.order(order_id=order_id, names=[("kept.test", 3)], cert_days=200)
                hook = self.write_script("hook%d" % i, body + "\n")
                metrics_path = os.path.join(self.tmp, "rz%d.prom" % i)
                self.settings(deploy_hook=hook, metrics_file=metrics_path, **extra)
                # Another order's certificate: a new one for this installation,
                # of the key in ssl/.
                with open(self.inst.path("ssl", "127-0-0-1.key"), "w") as f:
                    f.write(r.sim.order(order_id)["key"])
                result = r.run(["kept.test"], order_id=order_id)
                self.assertEqual(result.code, 1, result.err)
                self.assertLogged(result, WARNING, "Deploy hook failed: " + error % hook)
                self.assertEqual(metrics(metrics_path)["reruzavazad_last_run_exit_status"], 1)


if __name__ == "__main__":
    unittest.main()
