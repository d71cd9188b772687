"""The Debian package (scripts/build-deb, `make package`) as an administrator
meets it, without touching the machine's /opt: built from the build tree,
checked by lintian, its contents and control files read; installed,
upgraded from the package of 0.26, removed and purged by dpkg in a scratch
root of its own (its maintainer scripts run with DPKG_ROOT, as dpkg runs
them for another root); extracted into a scratch directory and run from
there against the simulator. `make piuparts` runs the same cycle in a
clean chroot, by hand."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, SOURCE, E2ETest, Installation
from harness.orderrun import ORDER_ID, OrderRun
from harness.websites import TestCA

PREFIX = "opt/reruzavazad"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def read_text(path):
    with open(path) as f:
        return f.read()


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], capture_output=True, text=True, check=True, timeout=60).stdout


class Package(E2ETest):
    @classmethod
    def setUpClass(cls):
        if not BUILD:
            raise unittest.SkipTest("needs RZ_BUILD (run through ctest)")
        cls.out = tempfile.mkdtemp(prefix="rz-deb-")
        r = subprocess.run([os.path.join(SOURCE, "scripts", "build-deb"), BUILD, cls.out], capture_output=True,
                           text=True, timeout=300)
        if r.returncode != 0:
            shutil.rmtree(cls.out, True)
            raise AssertionError("build-deb failed:\n" + r.stderr)
        cls.deb = r.stdout.strip()
        cls.files = {line.split()[-1].lstrip(".") for line in dpkg_deb("-c", cls.deb).splitlines()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def test_lintian_finds_no_error_and_no_missing_hardening(self):
        self.assertTrue(shutil.which("lintian"), "lintian is not installed (scripts/install-deps installs it)")
        r = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", "--display-info", self.deb],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([line for line in r.stdout.splitlines() if line.startswith("E:")], [])
        # Fortified functions, stack protector, relro, bindnow, PIE.
        self.assertEqual([line for line in r.stdout.splitlines() if "hardening" in line], [])
        program = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.deb], capture_output=True, check=True).stdout
        binary = subprocess.run(["tar", "-xO", "./" + PREFIX + "/bin/reruzavazad"], input=program,
                                capture_output=True, check=True).stdout
        path = os.path.join(self.tmp, "reruzavazad")
        with open(path, "wb") as f:
            f.write(binary)
        elf = subprocess.run(["readelf", "-d", "-h", "--dyn-syms", "--wide", path], capture_output=True, text=True,
                             check=True).stdout
        found = {"PIE": "DYN (Position-Independent Executable file)" in elf,
                 "bindnow": bool(re.search(r"\(FLAGS_1\) +Flags: .*\bNOW\b", elf)),
                 "fortify": bool(re.search(r" __(?!stack)\w+_chk@", elf)), "stack protector": "__stack_chk_fail@" in elf}
        self.assertEqual([k for k, v in found.items() if not v], [])

    def test_layout_control_files_and_no_simulator(self):
        p = "/" + PREFIX
        for path in (p + "/bin/reruzavazad", p + "/etc/reruzavazad.conf", p + "/lib/soap/orderSAN.xml",
                     p + "/lib/html/index.html", p + "/html/", p + "/ssl/", "/lib/systemd/system/reruzavazad.service",
                     "/lib/systemd/system/reruzavazad.timer", "/usr/share/man/man8/reruzavazad.8.gz",
                     "/usr/share/doc/reruzavazad/copyright",
                     "/usr/share/doc/reruzavazad/alerts.yml", "/usr/share/doc/reruzavazad/alerts.test.yml"):
            self.assertIn(path, self.files)
        self.assertEqual([f for f in self.files if "ordersim" in f or f.startswith("/etc/")], [])
        self.assertEqual(dpkg_deb("-I", self.deb, "conffiles").split(), [p + "/etc/reruzavazad.conf"])
        self.assertNotIn(p + "/lib/rootstore", self.files)
        depends = [line for line in dpkg_deb("-I", self.deb, "control").splitlines() if line.startswith("Depends: ")]
        self.assertEqual(len(depends), 1, depends)
        # The update loads libarchive only when it unpacks and libcurl only
        # when it downloads, out of sight of dpkg-shlibdeps; the package must
        # still bring them.
        self.assertRegex(depends[0], r"[ ,]libarchive13(t64)? \(>= [0-9]")
        self.assertRegex(depends[0], r"[ ,]libcurl4(t64)? \(>= [0-9]")
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", self.deb], capture_output=True, check=True).stdout
        members = subprocess.run(["tar", "-t"], input=control, capture_output=True, check=True).stdout.decode()
        self.assertEqual(sorted(members.split()), ["./", "./conffiles", "./control", "./md5sums", "./postinst",
                                                   "./postrm", "./preinst", "./prerm"])

    def previous_package(self):
        """The package as 0.26 shipped it: the same files, the CA bundle
        copied into lib/rootstore as a configuration file, no maintainer
        scripts."""
        tree = os.path.join(self.tmp, "previous")
        dpkg_deb("-R", self.deb, tree)
        for script in ("preinst", "postinst", "prerm", "postrm"):
            os.remove(os.path.join(tree, "DEBIAN", script))
        shutil.copy(SYSTEM_BUNDLE, os.path.join(tree, PREFIX, "lib", "rootstore"))
        with open(os.path.join(tree, "DEBIAN", "conffiles"), "a") as f:
            f.write("/%s/lib/rootstore\n" % PREFIX)
        with open(os.path.join(tree, "DEBIAN", "md5sums"), "w") as sums:
            subprocess.run(["find", ".", "-path", "./DEBIAN", "-prune", "-o", "-type", "f", "-exec", "md5sum", "{}", "+"],
                           cwd=tree, check=True, stdout=sums)
        deb = os.path.join(self.tmp, "previous.deb")
        dpkg_deb("--root-owner-group", "-b", tree, deb)
        return deb

    def test_install_upgrade_remove_purge_in_a_scratch_root(self):
        """The package of another version, built as the guide says, over
        0.26 whose roots the operator had edited; then remove and purge of
        an installation that ran and whose timer was enabled."""
        env = dict(os.environ, DEB_VERSION="0.26+site1")
        r = subprocess.run(["make", "-s", "-C", SOURCE, "package", "BUILD=" + BUILD], env=env, capture_output=True,
                           text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        site_deb = os.path.join(BUILD, "reruzavazad_0.26+site1_%s.deb" % dpkg_deb("-f", self.deb, "Architecture").strip())
        self.addCleanup(os.remove, site_deb)
        self.assertEqual(r.stdout.strip().splitlines()[-1], site_deb)
        self.assertEqual(dpkg_deb("-f", site_deb, "Version").strip(), "0.26+site1")

        root = os.path.join(self.tmp, "system")
        os.makedirs(os.path.join(root, "var", "lib", "dpkg", "updates"))
        open(os.path.join(root, "var", "lib", "dpkg", "status"), "w").close()
        os.makedirs(os.path.join(root, "etc", "ssl", "certs"))
        shutil.copy(SYSTEM_BUNDLE, os.path.join(root, "etc", "ssl", "certs"))
        inst = os.path.join(root, PREFIX)

        def dpkg(*args):
            r = subprocess.run(["dpkg", "--root=" + root, "--force-not-root", "--force-script-chrootless",
                                "--force-depends", "--force-confold", *args], capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return r.stdout + r.stderr

        dpkg("-i", self.previous_package())
        roots, conf = os.path.join(inst, "lib", "rootstore"), os.path.join(inst, "etc", "reruzavazad.conf")
        own = TestCA(os.path.join(self.tmp, "pki"), name="Operator Internal Root")
        with open(roots, "a") as f:
            f.write(own.cert_pem)
        with open(conf, "a") as f:
            f.write("production_host = soap.example.net\n")
        edited_conf = read_text(conf)
        # The operator enabled the timer, as `systemctl enable` does.
        wants = os.path.join(root, "etc", "systemd", "system", "timers.target.wants")
        os.makedirs(wants)
        link = os.path.join(wants, "reruzavazad.timer")
        os.symlink("/lib/systemd/system/reruzavazad.timer", link)

        out = dpkg("-i", site_deb)
        self.assertIn("Unpacking reruzavazad (0.26+site1) over (0.26)", out)
        self.assertEqual(read_text(conf), edited_conf)
        self.assertFalse(os.path.exists(roots))
        self.assertEqual(read_text(roots + ".dpkg-bak"), read_text(SYSTEM_BUNDLE) + own.cert_pem)
        self.assertEqual(read_text(os.path.join(inst, "etc", "local-roots.pem")), own.cert_pem)
        self.assertRegex(out, r"the roots you had added to lib/rootstore are now there:\n    .*CN = Operator Internal Root\n")
        self.assertTrue(os.path.islink(link), "the upgrade disabled the timer")

        # What runs leave, and what only the server has.
        made = {"etc/delete.data": "", "etc/deployed.data": "", "etc/.lock": "", "html/index.html": "",
                "ssl/192-0-2-10.key": "key", "ssl/192-0-2-10.pem": "cert", "etc/config.key": "k" * 32,
                "etc/config.data": "data", "etc/schedule.env": 'OPTIONS="-orderid QRVO0000000000 -ip 192.0.2.10"\n'}
        for name, text in made.items():
            with open(os.path.join(inst, name), "w") as f:
                f.write(text)
        dpkg("-r", "reruzavazad")
        self.assertFalse(os.path.lexists(link), "remove left the timer enabled")
        self.assertTrue(os.path.exists(conf))
        out = dpkg("-P", "reruzavazad")
        left = sorted(os.path.relpath(os.path.join(d, f), inst) for d, _, files in os.walk(inst) for f in files)
        kept = ["etc/config.data", "etc/config.key", "etc/local-roots.pem", "etc/schedule.env", "ssl/192-0-2-10.key",
                "ssl/192-0-2-10.pem"]
        self.assertEqual(left, kept)
        self.assertIn("reruzavazad: purged; kept under /opt/reruzavazad what no package can make again:", out)
        for name in kept:
            self.assertIn("\n    %s\n" % name, out)
        self.assertIn("Back them up, then remove them with: rm -r /opt/reruzavazad", out)
        # Nothing of the timer stays behind in systemd's directories.
        self.assertFalse(os.path.exists(os.path.join(root, "var", "lib", "systemd", "deb-systemd-helper-enabled",
                                                     "timers.target.wants", "reruzavazad.timer")))

    def test_extracted_package_runs_against_the_simulator(self):
        scratch = os.path.join(self.tmp, "root")
        dpkg_deb("-x", self.deb, scratch)
        with open(os.path.join(scratch, PREFIX, "etc", "reruzavazad.conf")) as f:
            self.assertRegex(f.read(), r"(?m)^download_host =\s*$")
        unit = read_text(os.path.join(scratch, "lib", "systemd", "system", "reruzavazad.service"))
        self.assertIn("ExecStart=/opt/reruzavazad/bin/reruzavazad -q $OPTIONS\n", unit)
        # The package's own installation, in place of the staged one.
        self.inst = Installation(os.path.join(scratch, PREFIX), copy_from=None)
        r = OrderRun(self)
        r.order(cert_days=200)
        r.website("shop.test", r.leaf(["shop.test"]))
        result = r.run(["shop.test"])
        self.assertEqual(result.code, 0, result.out + result.err)
        self.assertEqual(r.operations(), ["getByOrderID", "orderSAN", "urlVerification", "issueOrder", "getByOrderID"])
        with open(self.inst.path("ssl", "127-0-0-1.pem")) as f:
            self.assertIn(r.sim.order(ORDER_ID)["certificate"].strip(), f.read())


if __name__ == "__main__":
    unittest.main()
