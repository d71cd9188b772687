"""The systemd units that `cmake --install` ships: systemd's own checker
accepts them, systemd rates the service's exposure low, and the service's
command, run under the unit's own restrictions (harness/sandbox.py, since
systemd is not the init process here), does a whole run with issuance and
a real reload of Debian's nginx and apache2."""

import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import textwrap
import unittest

from harness import BUILD, SOURCE, E2ETest, SyslogSink
from harness.config import write_config
from harness.orderrun import IP, ORDER_ID, OrderRun
from harness.sandbox import environment_file, expand, unit_command
from harness.websites import refused_port
from harness.webservers import ApacheServer, NginxServer, wait_for_certificate

INFO = 6


def read(path):
    with open(path) as f:
        return f.read()


def unit_values(path, key):
    """The values of `key` in a unit file, in order."""
    with open(path) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]


def install(prefix):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
    return os.path.join(prefix, "systemd", "reruzavazad.service"), os.path.join(prefix, "systemd", "reruzavazad.timer")


def exposure(service):
    out = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", service],
                         capture_output=True, text=True, timeout=60).stdout
    return float(re.search(r"Overall exposure level for \S+: (\d+\.\d)", out).group(1))


def needs_systemd_tools(test):
    if not BUILD or not shutil.which("systemd-analyze"):
        raise unittest.SkipTest("needs RZ_BUILD (run through ctest) and systemd-analyze")


class SystemdUnits(unittest.TestCase):
    def setUp(self):
        needs_systemd_tools(self)
        self.tmp = tempfile.mkdtemp(prefix="rz-systemd-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.prefix = os.path.join(self.tmp, "opt", "reruzavazad")
        self.service, self.timer = install(self.prefix)

    def verify(self, *units):
        # The unit's documentation is the installed manual page.
        env = dict(os.environ, MANPATH=os.path.join(self.prefix, "share", "man"))
        return subprocess.run(["systemd-analyze", "verify", *units], capture_output=True, text=True, timeout=60,
                              env=env)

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

    def test_failure_notice_of_the_guide(self):
        with open(os.path.join(SOURCE, "docs", "guide.md")) as f:
            guide = f.read()
        template = re.search(r"\n    # /etc/systemd/system/reruzavazad-failed@\.service\n(.*?)\n\n    # systemctl edit", guide,
                             re.S).group(1)
        on_failure, = re.findall(r"(?m)^    (OnFailure=.*)$", guide)
        units = os.path.join(self.tmp, "units")
        os.makedirs(units)
        service = os.path.join(units, "reruzavazad.service")
        with open(self.service) as f, open(service, "w") as out:
            out.write(f.read().replace("[Unit]\n", "[Unit]\n%s\n" % on_failure, 1))
        with open(os.path.join(units, "reruzavazad-failed@.service"), "w") as out:
            out.write(textwrap.dedent(template) + "\n")
        # The instance that OnFailure= names, as systemd would load it.
        shutil.copy(os.path.join(units, "reruzavazad-failed@.service"),
                    os.path.join(units, "reruzavazad-failed@reruzavazad.service.service"))
        r = self.verify(service, os.path.join(units, "reruzavazad-failed@reruzavazad.service.service"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("OnFailure=reruzavazad-failed@%n.service", on_failure)

    def test_exposure_is_low_and_the_run_has_a_time_limit(self):
        self.assertLess(exposure(self.service), 4.0)
        self.assertEqual(unit_values(self.service, "TimeoutStartSec"), ["30min"])
        # The same unit without its restrictions rates as unsafe as systemd's
        # scale goes: the figure above is the restrictions' doing.
        bare = os.path.join(self.tmp, "bare", "reruzavazad.service")
        os.makedirs(os.path.dirname(bare))
        with open(self.service) as f, open(bare, "w") as out:
            out.write(f.read().split("# The run stays root")[0])
        self.assertGreater(exposure(bare), 9.0)

    def test_schedule_env_is_read_alike_by_systemd_and_a_shell(self):
        env_file, = unit_values(self.service, "EnvironmentFile")
        self.assertEqual(env_file, os.path.join(self.prefix, "etc", "schedule.env"))
        options = "-initiate -source text"
        with open(env_file, "w") as f:
            f.write('OPTIONS="%s"\n' % options)
        shell = subprocess.run(["sh", "-c", '. "$1" && printf %s "$OPTIONS"', "sh", env_file],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(shell.stdout, options)
        # So does every schedule.env of the guide, and every one that the
        # manual page's commands write (groff's escapes undone, the command
        # run by a shell as the page shows it).
        with open(os.path.join(SOURCE, "docs", "guide.md")) as f:
            examples = [line.strip() + "\n" for line in f if line.strip().startswith("OPTIONS=")]
        with open(os.path.join(SOURCE, "docs", "reruzavazad.8")) as f:
            page = f.read().replace("\\(aq", "'").replace("\\-", "-").replace("\\e\n", "\\\n")
        commands = re.findall(r"(?m)^echo 'OPTIONS=.*?schedule\.env$", page, re.S)
        self.assertEqual(len(commands), 2)
        for command in commands:
            subprocess.run(["sh", "-c", command.replace("/opt/reruzavazad/etc/schedule.env", env_file)], check=True,
                           timeout=30)
            examples.append(read(env_file))
        self.assertGreaterEqual(len(examples), 4)
        for text in examples:
            with self.subTest(text):
                with open(env_file, "w") as f:
                    f.write(text)
                shell = subprocess.run(["sh", "-c", '. "$1" && printf %s "$OPTIONS"', "sh", env_file],
                                       capture_output=True, text=True, timeout=30)
                self.assertEqual((shell.returncode, shell.stdout), (0, environment_file(env_file)["OPTIONS"]))
                self.assertIn("-orderid QRVO0000000000 -ip 192.0.2.10", shell.stdout)
        with open(env_file, "w") as f:
            f.write('OPTIONS="%s"\n' % options)
        # systemd splits an unquoted $OPTIONS at blanks into several arguments.
        command, = unit_values(self.service, "ExecStart")
        argv = expand(command, environment_file(env_file))
        self.assertEqual(argv, [os.path.join(self.prefix, "bin", "reruzavazad"), "-q", "-initiate", "-source", "text"])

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


PROBE = textwrap.dedent("""\
    import json, mmap, os, socket, sys
    def attempt(f):
        try:
            f()
            return "ok"
        except OSError as e:
            return e.errno
    inst = sys.argv[1]
    def write(path):
        with open(path, "w") as f:
            f.write("x")
    def sock(family):
        socket.socket(family, socket.SOCK_DGRAM).close()
    with open("/proc/self/status") as f:
        caps = [l.split()[1] for l in f if l.startswith("CapEff:")][0]
    print(json.dumps({
        "etc": attempt(lambda: write(os.path.join(inst, "etc", "probe"))),
        "bin": attempt(lambda: write(os.path.join(inst, "bin", "probe"))),
        "usr": attempt(lambda: write("/usr/probe")),
        "tmp": os.listdir("/tmp"),
        "root": os.listdir("/root") if os.path.isdir("/root") else [],
        "inet": attempt(lambda: sock(socket.AF_INET)),
        "netlink": attempt(lambda: sock(socket.AF_NETLINK)),
        "wx": attempt(lambda: mmap.mmap(-1, 4096, prot=mmap.PROT_WRITE | mmap.PROT_EXEC)),
        "nice": attempt(lambda: os.setpriority(os.PRIO_PROCESS, 0, 5)),
        "caps": caps, "cwd": os.getcwd(), "uid": os.getuid(),
    }))
""")


# What the unit hides from the run: its private /tmp and /var/tmp, and the
# home directories.
HIDDEN = ("/tmp", "/var/tmp", "/home", "/root", "/run/user")


def visible_parent():
    """A directory for the test's installation that the unit's restrictions
    leave in view: the build tree, unless the checkout itself lies in a
    hidden directory (a clone in /tmp or in root's home), then /run."""
    for candidate in (BUILD, "/run"):
        if candidate and not any(os.path.realpath(candidate) == d or os.path.realpath(candidate).startswith(d + "/")
                                 for d in HIDDEN):
            return candidate
    return None


class RestrictedRun(E2ETest):
    """The service's ExecStart under the unit's restrictions, in a directory
    that they leave in view."""

    tmp_parent = visible_parent()

    def setUp(self):
        needs_systemd_tools(self)
        if os.geteuid() != 0:
            self.skipTest("the sandbox needs root, as systemd has it, for its mount namespace")
        super().setUp()
        # The unit written for this installation's own prefix.
        self.service, _ = install(self.inst.root)
        self.schedule = self.inst.path("etc", "schedule.env")
        self.probe_file = os.path.join(self.tmp, "probe.py")
        with open(self.probe_file, "w") as f:
            f.write(PROBE)

    def run_unit(self, options, service=None, env=None):
        with open(self.schedule, "w") as f:
            f.write('OPTIONS="%s"\n' % options)
        run_env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                   "RERUZAVAZAD_SYSLOG": self.sink.path, **self.inst.env, **(env or {})}
        proc = subprocess.run(unit_command(service or self.service), env=run_env, capture_output=True,
                              text=True, timeout=180)
        return proc, self.sink.drain()

    def test_restrictions_hold_in_the_sandbox(self):
        # The probe in place of the program, under the very same unit.
        probe_unit = os.path.join(self.tmp, "probe.service")
        with open(self.service) as f, open(probe_unit, "w") as out:
            out.write(re.sub(r"(?m)^ExecStart=.*$", "ExecStart=%s %s %s" % (
                "/usr/bin/python3", self.probe_file, self.inst.root), f.read()))
        with tempfile.NamedTemporaryFile(prefix="rz-outside-"):
            proc, _ = self.run_unit("", service=probe_unit)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        seen = json.loads(proc.stdout)
        EROFS, EPERM = 30, 1
        self.assertEqual(seen["etc"], "ok")
        self.assertEqual((seen["bin"], seen["usr"]), (EROFS, EROFS))
        # A private /tmp without the file made outside, home directories empty.
        self.assertEqual((seen["tmp"], seen["root"]), ([], []))
        # Address families, writable executable memory, resource calls.
        self.assertEqual((seen["inet"], seen["netlink"]), ("ok", EPERM))
        self.assertEqual((seen["wx"], seen["nice"]), (EPERM, EPERM))
        # CAP_CHOWN, CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, nothing else.
        self.assertEqual(int(seen["caps"], 16), (1 << 0) | (1 << 1) | (1 << 2))
        self.assertEqual((seen["cwd"], seen["uid"]), (self.inst.bin, 0))

    def order_run(self):
        r = OrderRun(self)
        r.order(cert_days=200)
        o = r.sim.order(ORDER_ID)
        for suffix, text in ((".pem", o["certificate"]), ("-ca.pem", "".join(o["chain"] or [])), (".key", o["key"])):
            with open(self.inst.path("ssl", "127-0-0-1" + suffix), "w") as f:
                f.write(text)
        return r

    def assert_issued_and_reloaded(self, r, proc, log, port, reload_message):
        messages = [line.message for line in log]
        self.assertEqual(proc.returncode, 0, "\n".join([proc.stdout, proc.stderr] + messages))
        self.assertEqual(sorted(r.san_entries()), [("shop.test", "ADDITION", "false")])
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification", "issueOrder", "getByOrderID"])
        self.assertIn(reload_message, messages)
        self.assertFalse([line for line in log if line.severity <= 4], messages)
        new = ssl.PEM_cert_to_DER_cert(r.sim.order(ORDER_ID)["certificate"])
        self.assertTrue(wait_for_certificate(IP, port, new), "the web server still serves the old certificate")

    def test_whole_run_with_nginx_reload(self):
        for path in ("/usr/bin/nginx", "/opt/nginx/sbin/nginx"):
            if os.path.exists(path):
                self.skipTest(path + " would be reloaded instead of the test's server")
        r = self.order_run()
        port = refused_port()
        ng = NginxServer(os.path.join(self.tmp, "nginx"))
        self.addCleanup(ng.stop)
        ssl_dir = self.inst.ssl
        ng.site("default.conf", "server {\n  listen %s:%d ssl default_server;\n  ssl_certificate %s/127-0-0-1.pem;\n"
                "  ssl_certificate_key %s/127-0-0-1.key;\n}\n" % (IP, port, ssl_dir, ssl_dir), ports=[(IP, port)])
        leaf = r.leaf(["shop.test"])
        ng.site("shop.conf", "server {\n  listen %s:%d ssl;\n  server_name shop.test;\n  ssl_certificate %s;\n"
                "  ssl_certificate_key %s;\n}\n" % (IP, port, leaf.chain, leaf.key))
        ng.start()
        r.sim.dns_record("shop.test", a=[IP])
        r.sim.clear_requests()
        # nginx -t opens the pid file and the error log for writing: the
        # test's nginx keeps them where Debian's keeps /run/nginx.pid and
        # /var/log/nginx, which the unit names.
        unit = os.path.join(self.tmp, "nginx.service")
        with open(self.service) as f, open(unit, "w") as out:
            out.write(f.read().replace("-/run/nginx.pid", "%s/nginx.pid %s/error.log" % (ng.dir, ng.dir)))
        proc, log = self.run_unit("-source nginx -file %s -orderid %s -ip %s -port %d" % (ng.conf, ORDER_ID, IP, port),
                                  service=unit, env={"PATH": ng.wrapper_dir + ":/usr/sbin:/usr/bin:/sbin:/bin"})
        self.assert_issued_and_reloaded(r, proc, log, port, "Reloading Nginx HTTP server")

    def test_guide_settings_under_the_unit(self):
        """The guide's metrics file and deploy hook in runs under the unit's
        restrictions: node_exporter's directory is writable as shipped; the
        hook that writes into /etc/postfix (here a directory of the test)
        fails without the guide's drop-in and works with it."""
        guide = read(os.path.join(SOURCE, "docs", "guide.md"))
        metrics_file, = re.findall(r"(?m)^    metrics_file = (\S+)$", guide)
        hook_text = textwrap.dedent(re.search(r"\n    deploy_hook = \S+\n\n(    #!/bin/sh\n.*?)\n\n", guide,
                                              re.S).group(1))
        drop_in = textwrap.dedent(re.search(r"\n(    \[Service\]\n    ReadWritePaths=/etc/postfix\n)", guide).group(1))
        metrics_dir = os.path.dirname(metrics_file)
        if not os.path.isdir(metrics_dir):  # Debian's prometheus-node-exporter makes it
            os.makedirs(metrics_dir)
            self.addCleanup(shutil.rmtree, metrics_dir, True)
        self.addCleanup(lambda: os.path.exists(metrics_file) and os.remove(metrics_file))
        postfix = os.path.join(self.tmp, "postfix")
        os.makedirs(postfix)
        hook = os.path.join(self.tmp, "deploy-mail")
        with open(hook, "w") as f:
            f.write(hook_text.replace("/etc/postfix", postfix))
        os.chmod(hook, 0o755)
        # systemctl, which the hook calls, notes the reload where the hook writes.
        stubs = os.path.join(self.tmp, "stubs")
        os.makedirs(stubs)
        with open(os.path.join(stubs, "systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$@" > %s/reloaded\n' % postfix)
        os.chmod(os.path.join(stubs, "systemctl"), 0o755)

        r = self.order_run()
        self.inst.write_settings(production_host=r.sim.host, metrics_file=metrics_file, deploy_hook=hook)
        r.website("shop.test", r.leaf(["shop.test"]))
        sites = self.inst.path("etc", "sites.txt")
        with open(sites, "w") as f:
            f.write("shop.test\n")
        options = "-source text -file %s -orderid %s -ip %s -port %d" % (sites, ORDER_ID, IP, r.port)
        env = {"PATH": stubs + ":/usr/sbin:/usr/bin:/sbin:/bin"}

        proc, log = self.run_unit(options, env=env)
        messages = [line.message for line in log]
        self.assertEqual(proc.returncode, 1, messages)
        self.assertTrue(any(m.startswith("Deploy hook: ") and "Read-only file system" in m for m in messages), messages)
        self.assertTrue(os.path.exists(metrics_file))
        self.assertIn("reruzavazad_last_run_exit_status 1", read(metrics_file))

        # The drop-in of `systemctl edit`, beside the unit as systemd reads it.
        os.makedirs(self.service + ".d")
        with open(os.path.join(self.service + ".d", "override.conf"), "w") as f:
            f.write(drop_in.replace("/etc/postfix", postfix))
        proc, log = self.run_unit(options, env=env)
        messages = [line.message for line in log]
        self.assertEqual(proc.returncode, 0, messages)
        self.assertEqual(read(os.path.join(postfix, "key.pem")), r.sim.order(ORDER_ID)["key"])
        self.assertEqual(read(os.path.join(postfix, "reloaded")), "reload postfix\n")
        self.assertIn("reruzavazad_last_run_exit_status 0", read(metrics_file))

    def test_whole_run_with_apache_graceful_restart(self):
        r = self.order_run()
        port = refused_port()
        ap = ApacheServer(os.path.join(self.tmp, "apache"))
        self.addCleanup(ap.stop)
        ap.vhost(IP, port, "default", cert=self.inst.path("ssl", "127-0-0-1.pem"),
                 key=self.inst.path("ssl", "127-0-0-1.key"))
        ap.vhost(IP, port, "shop.test", r.leaf(["shop.test"]))
        ap.start()
        r.sim.dns_record("shop.test", a=[IP])
        r.sim.clear_requests()
        proc, log = self.run_unit("-source apache -file %s -orderid %s -ip %s -port %d" % (ap.control, ORDER_ID, IP, port))
        self.assert_issued_and_reloaded(r, proc, log, port, "Reloading Apache HTTP Server")


if __name__ == "__main__":
    unittest.main()
