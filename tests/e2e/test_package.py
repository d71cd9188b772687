"""The Debian package (scripts/build-deb, `make package`) as an administrator
meets it, without touching the machine's /opt: built from the build tree,
checked by lintian, its contents and control files read, then extracted
into a scratch directory and run from there against the simulator."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, SOURCE, E2ETest, Installation
from harness.orderrun import ORDER_ID, OrderRun

PREFIX = "opt/reruzavazad"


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

    def test_lintian_finds_no_error(self):
        self.assertTrue(shutil.which("lintian"), "lintian is not installed (scripts/install-deps installs it)")
        r = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", self.deb],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([line for line in r.stdout.splitlines() if line.startswith("E:")], [])

    def test_layout_control_files_and_no_simulator(self):
        p = "/" + PREFIX
        for path in (p + "/bin/reruzavazad", p + "/etc/reruzavazad.conf", p + "/lib/rootstore", p + "/lib/soap/orderSAN.xml",
                     p + "/lib/html/index.html", p + "/html/", p + "/ssl/", "/lib/systemd/system/reruzavazad.service",
                     "/lib/systemd/system/reruzavazad.timer", "/usr/share/man/man8/reruzavazad.8.gz",
                     "/usr/share/doc/reruzavazad/copyright",
                     "/usr/share/doc/reruzavazad/alerts.yml", "/usr/share/doc/reruzavazad/alerts.test.yml"):
            self.assertIn(path, self.files)
        self.assertEqual([f for f in self.files if "ordersim" in f or f.startswith("/etc/")], [])
        self.assertEqual(dpkg_deb("-I", self.deb, "conffiles").split(), [p + "/etc/reruzavazad.conf", p + "/lib/rootstore"])
        depends = [line for line in dpkg_deb("-I", self.deb, "control").splitlines() if line.startswith("Depends: ")]
        self.assertEqual(len(depends), 1, depends)
        # The update loads libarchive only when it unpacks, out of sight of
        # dpkg-shlibdeps; the package must still bring it.
        self.assertRegex(depends[0], r"[ ,]libarchive13(t64)? \(>= [0-9]")
        # Shipped, not enabled: no maintainer script turns the timer on.
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", self.deb], capture_output=True, check=True).stdout
        members = subprocess.run(["tar", "-t"], input=control, capture_output=True, check=True).stdout.decode()
        self.assertEqual(sorted(members.split()), ["./", "./conffiles", "./control", "./md5sums"])

    def test_upgrade_keeps_the_operators_settings_and_roots(self):
        """dpkg into a scratch root of its own (its database included): an
        upgrade whose shipped settings changed keeps the edited ones and puts
        the new beside them; the edited roots stay too."""
        root = os.path.join(self.tmp, "system")
        os.makedirs(os.path.join(root, "var", "lib", "dpkg", "updates"))
        open(os.path.join(root, "var", "lib", "dpkg", "status"), "w").close()

        def dpkg_install(deb):
            return subprocess.run(["dpkg", "--root=" + root, "--force-not-root", "--force-script-chrootless",
                                   "--force-depends", "--force-confold", "-i", deb],
                                  capture_output=True, text=True, timeout=120)

        self.assertEqual(dpkg_install(self.deb).returncode, 0)
        conf, roots = os.path.join(root, PREFIX, "etc", "reruzavazad.conf"), os.path.join(root, PREFIX, "lib", "rootstore")
        with open(conf, "a") as f:
            f.write("production_host = soap.example.net\n")
        with open(roots, "a") as f:
            f.write("# the operator's own root\n")
        edited = (read_text(conf), read_text(roots))
        # The next version, whose shipped settings gained a line.
        tree = os.path.join(self.tmp, "next")
        dpkg_deb("-R", self.deb, tree)
        with open(os.path.join(tree, PREFIX, "etc", "reruzavazad.conf"), "a") as f:
            f.write("# a new setting\n")
        control = os.path.join(tree, "DEBIAN", "control")
        text = read_text(control)
        with open(control, "w") as f:
            f.write(text.replace("\nVersion: 0.26\n", "\nVersion: 0.26+1\n"))
        with open(os.path.join(tree, "DEBIAN", "md5sums"), "w") as sums:
            subprocess.run(["find", ".", "-path", "./DEBIAN", "-prune", "-o", "-type", "f", "-exec", "md5sum", "{}", "+"],
                           cwd=tree, check=True, stdout=sums)
        next_deb = os.path.join(self.tmp, "next.deb")
        dpkg_deb("--root-owner-group", "-b", tree, next_deb)
        r = dpkg_install(next_deb)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Unpacking reruzavazad (0.26+1) over (0.26)", r.stdout)
        self.assertEqual((read_text(conf), read_text(roots)), edited)
        self.assertTrue(read_text(conf + ".dpkg-dist").endswith("# a new setting\n"))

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
