"""Runs on an installation whose surroundings are hostile or unlucky: links
planted where the run writes, pipes where it reads, any bytes in the
deletion-delay table, a certificate and a hook's output, a deploy hook whose
children leave its group, and a status beside a run. Nothing may be written
through a link, no run may hang, and no byte from outside may reach a
terminal or the log raw."""

import datetime
import fcntl
import json
import os
import stat
import subprocess
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtensionOID, NameOID

from harness.orderrun import IP, ORDER_ID, delay_table
from test_operator_tools import ToolsTest

ERROR, WARNING, INFO = 3, 4, 6
RAW = ("\x1b", "\x07", "\x9b")  # escape, bell, the 8-bit control sequence introducer
STEM = "127-0-0-1"


def certificate_with_names(names, subject):
    """A self-signed certificate whose DNS names are the raw bytes `names`,
    encoded as they are (no library would write such names itself)."""
    key = ec.generate_private_key(ec.SECP256R1())
    general = b"".join(b"\x82" + bytes([len(n)]) + n for n in names)
    san = b"\x30" + bytes([len(general)]) + general
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "hostile issuer")]))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=60))
            .add_extension(x509.UnrecognizedExtension(ExtensionOID.SUBJECT_ALTERNATIVE_NAME, san), critical=False)
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM)


def lock_is_free(*paths):
    """True when each path (file or directory) can be locked exclusively now."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        finally:
            os.close(fd)
    return True


def process_gone(pid):
    """The process has ended (a zombie counts: it runs no more)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


class HostileTest(ToolsTest):
    def assertNoRawControls(self, *texts):
        for text in texts:
            for c in RAW:
                self.assertNotIn(c, text)


class PlantedLinks(HostileTest):
    def test_metrics_file_is_replaced_never_written_through_a_link(self):
        r = self.r
        r.order(names=[("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test"]))
        collector = os.path.join(self.tmp, "textfile")
        os.mkdir(collector)
        secret = os.path.join(self.tmp, "root-only")
        with open(secret, "w") as f:
            f.write("root's own\n")
        os.chmod(secret, 0o600)
        metrics = os.path.join(collector, "rz.prom")
        os.symlink(secret, metrics)
        # Another program's temporary file beside it, of the old naming.
        stranger = os.path.join(collector, ".tmp-AbC123")
        with open(stranger, "w") as f:
            f.write("not the program's\n")
        self.settings(metrics_file=metrics)

        result = r.run(["kept.test"])
        self.assertEqual(result.code, 0, result.err)
        with open(secret) as f:
            self.assertEqual(f.read(), "root's own\n")
        self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
        self.assertFalse(os.path.islink(metrics))
        with open(metrics) as f:
            self.assertIn("reruzavazad_last_run_exit_status 0\n", f.read())
        self.assertEqual(sorted(os.listdir(collector)), [".tmp-AbC123", "rz.prom"])
        with open(stranger) as f:
            self.assertEqual(f.read(), "not the program's\n")

        # A relative path would land in bin/: refused before any request.
        self.settings(metrics_file="rz.prom")
        for extra in ((), ("-dry-run",)):
            result = r.run(["kept.test"], *extra)
            self.assertEqual(result.code, 1, result.err)
            self.assertLogged(result, ERROR, "Error in ../etc/reruzavazad.conf: metrics_file is not an absolute path: "
                                             "rz.prom")
            self.assertEqual(r.operations(), [])
        self.assertFalse(os.path.exists(self.inst.path("bin", "rz.prom")))


class Pipes(HostileTest):
    def test_a_pipe_at_any_file_ends_the_run_at_once_and_frees_the_lock(self):
        r = self.r
        r.order(names=[("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test"]))
        metrics = os.path.join(self.tmp, "rz.prom")
        self.settings(metrics_file=metrics)
        cases = [("etc", "delete.data"), ("etc", "deployed.data"), ("etc", "config.data"), ("etc", "config.key"),
                 ("ssl", STEM + ".key"), ("ssl", STEM + ".pem"), ("etc", "local-roots.pem"), ("html", "index.html")]
        planted = [(self.inst.path(*parts), "../" + "/".join(parts), ()) for parts in cases]
        planted.append((self.inst.path("ssl", STEM + ".pem"), "../ssl/%s.pem" % STEM, ("-dry-run",)))
        lock = self.inst.path("etc", ".lock")
        for path, shown, extra in planted:
            with self.subTest(path=shown, extra=extra):
                saved = path + ".saved"
                if os.path.exists(path):
                    os.rename(path, saved)
                os.mkfifo(path)
                try:
                    started = time.monotonic()
                    result = r.run(["kept.test"], *extra, timeout=30)
                    self.assertLess(time.monotonic() - started, 15)
                    self.assertEqual(result.code, 1, result.err)
                    self.assertLogged(result, ERROR, "Error in the installation's files: read %s: not a regular file"
                                      % shown)
                    self.assertEqual(r.operations(), [])
                    self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode))
                    self.assertTrue(lock_is_free(lock, self.inst.etc))
                finally:
                    os.remove(path)
                    if os.path.exists(saved):
                        os.rename(saved, path)

        # The configured path: the same, named by its setting.
        os.mkfifo(metrics)
        result = r.run(["kept.test"], timeout=30)
        self.assertEqual(result.code, 1, result.err)
        self.assertLogged(result, ERROR, "Error in ../etc/reruzavazad.conf: metrics_file: read %s: not a regular file"
                          % metrics)
        self.assertEqual(r.operations(), [])

        # A status reads no pipe either: it says so and ends.
        os.mkfifo(self.inst.path("etc", "delete.data"))
        status = self.run_tool("-status", "-json", "-ip", IP, timeout=30)
        self.assertEqual(status.code, 1, status.err)
        self.assertEqual(json.loads(status.out)["deletion_delay"],
                         {"error": "read ../etc/delete.data: not a regular file"})
        os.remove(self.inst.path("etc", "delete.data"))

        # Nothing was left holding the lock: the next run does its work.
        os.remove(metrics)
        result = r.run(["kept.test"])
        self.assertEqual(result.code, 0, result.err)
        self.assertTrue(os.path.isfile(metrics))


class AnyBytes(HostileTest):
    def test_any_bytes_in_names_and_hook_output_give_valid_json_and_escaped_lines(self):
        r = self.r
        r.order(names=[("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test"]))
        args = os.path.join(self.tmp, "args")
        hook = self.write_script("hook", 'printf "%%s\\n" "$@" > "%s"\n'
                                   "printf 'title \\033]0;owned\\007 clear \\033[2J \\302\\233 stray \\377\\n'\n"
                                   "printf 'forged\\rline\\n' >&2\n" % args)
        # Quoting with backslash escapes, and a note that is no argument.
        self.settings(deploy_hook='"%s" "say \\"hi\\"" "back\\\\slash" plain\\word # the mail server' % hook)
        result = r.run(["kept.test"])
        self.assertEqual(result.code, 0, result.err)
        with open(args) as f:
            self.assertEqual(f.read(), 'say "hi"\nback\\slash\nplain\\word\n')
        self.assertLogged(result, INFO, "Deploy hook: title \\x1b]0;owned\\x07 clear \\x1b[2J \\u009b stray \\xff")
        self.assertLogged(result, INFO, "Deploy hook: forged\\rline")
        self.assertNoRawControls(result.out, result.err, *(line.raw for line in result.log))

        # The table and the installed certificate with such bytes.
        evil = b"evil\x1b]0;x\x07\xff.test"
        with open(self.inst.path("etc", "delete.data"), "wb") as f:
            f.write(delay_table({evil: 2}))
        with open(self.inst.path("ssl", STEM + ".pem"), "wb") as f:
            f.write(certificate_with_names([b"ok.test", b"bell\x07\x1b[31m.test", b"\xc2\x9bstray\xfe.test"],
                                           "subject \x1b[5m blink"))
        self.settings(deploy_hook="/bin/true # the \x1b[2J note")
        report = self.run_tool("-status", "-json", "-ip", IP)
        self.assertEqual(report.code, 0, report.err)
        self.assertTrue(report.out.isascii())
        parsed = json.loads(report.out)
        self.assertEqual(parsed["deletion_delay"][0]["name"], "evil\x1b]0;x\x07\ufffd.test")
        [cert] = parsed["certificates"]
        self.assertEqual(cert["names"], ["ok.test", "bell\x07\x1b[31m.test", "\x9bstray\ufffd.test"])
        # (OpenSSL's RFC 2253 form escapes the subject's controls itself)
        self.assertEqual(cert["subject"], "CN=subject \\1B[5m blink")
        self.assertEqual(parsed["settings"]["deploy_hook"], "/bin/true # the \x1b[2J note")
        text = self.run_tool("-status", "-ip", IP)
        self.assertEqual(text.code, 0, text.err)
        self.assertIn("  evil\\x1b]0;x\\x07\\xff.test\t2\t5\t", text.out)
        self.assertIn("  names:     ok.test bell\\x07\\x1b[31m.test \\u009bstray\\xfe.test\n", text.out)
        self.assertIn("  subject:   CN=subject \\1B[5m blink\n", text.out)
        self.assertNoRawControls(report.out, report.err, text.out, text.err)
        self.assertNoRawControls(*(line.raw for line in text.log + report.log))


class HookChildren(HostileTest):
    def test_hook_killed_at_its_limit_with_children_that_left_its_group(self):
        r = self.r
        r.order(names=[("kept.test", 3)], cert_days=200)
        r.website("kept.test", r.leaf(["kept.test"]))
        away, orphan = os.path.join(self.tmp, "away"), os.path.join(self.tmp, "orphan")
        hook = self.write_script("hook", """
setsid sh -c 'echo $$ > "%s"; exec sleep 600' >/dev/null 2>&1 &
( sleep 600 >/dev/null 2>&1 & echo $! > "%s" )
echo started
sleep 600
""" % (away, orphan))
        self.settings(deploy_hook=hook, deploy_hook_timeout="2")
        started = time.monotonic()
        result = r.run(["kept.test"], timeout=60)
        self.assertLess(time.monotonic() - started, 40)
        self.assertEqual(result.code, 1, result.err)
        self.assertLogged(result, WARNING, 'Deploy hook failed: "%s": killed after the time limit of 2 seconds' % hook)
        for path in (away, orphan):
            with open(path) as f:
                pid = int(f.read())
            self.assertTrue(process_gone(pid), "%s (%d) outlived the hook's limit" % (path, pid))

        # A limit that does not fit is refused when the run begins.
        self.settings(deploy_hook=hook, deploy_hook_timeout="10000000000")
        result = r.run(["kept.test"])
        self.assertEqual(result.code, 1, result.err)
        self.assertLogged(result, ERROR, "Error in ../etc/reruzavazad.conf: deploy_hook_timeout is more than 86400 "
                                         "seconds (a day): 10000000000")
        self.assertEqual(r.operations(), [])


class StatusLock(HostileTest):
    def test_status_beside_a_run_without_lock_file_and_never_locked_while_asking(self):
        r = self.r
        r.order(names=[("kept.test", 3)], cert_days=200)
        lock = self.inst.path("etc", ".lock")
        if os.path.exists(lock):
            os.remove(lock)
        # A run that holds the installation (the directory as well as the file).
        fd = os.open(self.inst.etc, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            status = self.run_tool("-status", "-ip", IP)
        finally:
            os.close(fd)
        self.assertEqual((status.code, status.out), (1, ""))
        self.assertIn("Another run is in progress on this installation", status.err)
        self.assertFalse(os.path.exists(lock))

        # A dry run creates no lock file either.
        dry = r.run([], "-dry-run", "-q")
        self.assertFalse(os.path.exists(lock), dry.err)

        # While the order service takes its time, the installation is free.
        r.sim.inject("getByOrderID", "slow", seconds=4)
        r.sim.clear_requests()
        proc = subprocess.Popen([os.path.join(self.inst.bin, "reruzavazad"), "-status", "-json", "-orderid", ORDER_ID],
                                cwd=self.inst.bin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "RERUZAVAZAD_SYSLOG": self.sink.path,
                                     **self.inst.env})
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + 20
        while not r.sim.requests() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(r.sim.requests())
        self.assertTrue(lock_is_free(self.inst.etc))
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual([n["name"] for n in json.loads(out)["order"]["names"]], ["kept.test"])
