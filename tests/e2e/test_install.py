"""`cmake --install` as an operator uses it: installing over an installation
keeps the settings the operator edited and puts the new versions beside
them; an older installation's copy of the system's CA bundle is retired and
the roots the operator added to it carried over; the simulator stays out of
the installation; the
manual page is installed, free of formatter warnings and lists every
option of the program."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, SOURCE

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
EXTRA_ROOT = "-----BEGIN CERTIFICATE-----\nMIIB internal root of the operator\n-----END CERTIFICATE-----\n"


def own_root(tmp):
    """A real root certificate of the operator's own, as PEM."""
    path = os.path.join(tmp, "own-root.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", os.path.join(tmp, "own-root.key"), "-subj", "/CN=Operator Internal Root", "-days", "2",
                    "-out", path], check=True, capture_output=True, timeout=60)
    return read(path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class InstallOver(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            raise unittest.SkipTest("needs RZ_BUILD (run through ctest)")
        self.tmp = tempfile.mkdtemp(prefix="rz-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.prefix = os.path.join(self.tmp, "opt", "reruzavazad")
        self.conf = os.path.join(self.prefix, "etc", "reruzavazad.conf")
        self.roots = os.path.join(self.prefix, "lib", "rootstore")
        self.shipped_conf = read(os.path.join(SOURCE, "install", "etc", "reruzavazad.conf"))
        self.shipped_roots = read(SYSTEM_BUNDLE) if os.path.exists(SYSTEM_BUNDLE) else b""

    def install(self):
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def kept_lines(self, out):
        return re.findall(r"^-- Keeping: (\S+) \(changed since it was installed\); the new version is (\S+)$", out, re.M)

    def test_edited_settings_stay_with_the_new_versions_beside(self):
        self.install()
        self.assertEqual(read(self.conf), self.shipped_conf)
        self.assertFalse(os.path.exists(self.roots))
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "bin", "ordersim")))
        edited_conf = self.shipped_conf.replace(b"production_host =", b"production_host = soap.example.net")
        write(self.conf, edited_conf)
        for _ in range(2):  # and again over the .dist file left by the first
            out = self.install()
            self.assertEqual(read(self.conf), edited_conf)
            self.assertEqual(read(self.conf + ".dist"), self.shipped_conf)
            self.assertEqual(self.kept_lines(out), [(self.conf, self.conf + ".dist")])
        # The record tells which files were edited, as sha256sum reads it.
        check = subprocess.run(["sha256sum", "-c", "lib/shipped.sha256"], cwd=self.prefix, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(check.stdout.splitlines(), ["etc/reruzavazad.conf: FAILED"])

    def test_old_copy_of_the_bundle_is_retired_and_added_roots_carried_over(self):
        """An installation of 0.26 had lib/rootstore, the system's bundle as
        installed, recorded in lib/shipped.sha256. Untouched, it goes; edited,
        the roots the operator added go to etc/local-roots.pem (once, however
        often the installation runs again) and the old file stays beside."""
        own = own_root(self.tmp)
        local = os.path.join(self.prefix, "etc", "local-roots.pem")
        record = os.path.join(self.prefix, "lib", "shipped.sha256")
        for name, added in (("untouched", b""), ("edited", own + EXTRA_ROOT.encode())):
            with self.subTest(name):
                shutil.rmtree(self.prefix, ignore_errors=True)
                self.install()
                write(self.roots, self.shipped_roots + added)
                with open(record, "a") as f:
                    f.write("%s  lib/rootstore\n" % hashlib.sha256(self.shipped_roots).hexdigest())
                out = self.install()
                self.install()
                self.assertFalse(os.path.exists(self.roots))
                self.assertNotIn("lib/rootstore", read(record).decode())
                if added:
                    # The real certificate is carried; a block that is none is
                    # carried as it stands (the probe passes over it).
                    self.assertEqual(read(local), own + EXTRA_ROOT.encode())
                    self.assertEqual(read(self.roots + ".old"), self.shipped_roots + added)
                    self.assertIn("Carried: the roots added to %s into %s (CN = Operator Internal Root; "
                                  "a CERTIFICATE block that does not parse)"
                                  % (self.roots, local), out)
                else:
                    self.assertFalse(os.path.exists(local))
                    self.assertIn("Removing: %s" % self.roots, out)

    def test_files_as_shipped_follow_the_new_version(self):
        """An untouched file as an older version shipped it is replaced
        without a copy beside; with no record of what was shipped (an
        installation older than the record) any difference counts as an
        edit."""
        old_conf = b"production_host =\n"
        record = os.path.join(self.prefix, "lib", "shipped.sha256")
        cases = [
            ("shipped by the last installation", True, True),
            ("no record of the last installation", False, False),
        ]
        for name, recorded, replaced in cases:
            with self.subTest(name):
                shutil.rmtree(self.prefix, ignore_errors=True)
                self.install()
                write(self.conf, old_conf)
                if recorded:
                    digest = hashlib.sha256(old_conf).hexdigest()
                    text = read(record).decode()
                    write(record, re.sub(r"(?m)^\w+(  etc/reruzavazad\.conf)$", digest + r"\1", text).encode())
                else:
                    os.remove(record)
                out = self.install()
                self.assertEqual(read(self.conf), self.shipped_conf if replaced else old_conf)
                self.assertEqual(os.path.exists(self.conf + ".dist"), not replaced)
                self.assertEqual(bool(self.kept_lines(out)), not replaced)


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD:
            raise unittest.SkipTest("needs RZ_BUILD (run through ctest)")
        cls.tmp = tempfile.mkdtemp(prefix="rz-man-")
        cls.prefix = os.path.join(cls.tmp, "inst")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True, capture_output=True)
        cls.page = os.path.join(cls.prefix, "share", "man", "man8", "reruzavazad.8")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def formatter_warnings(self, page):
        """What groff's warnings and man's own checks say about a page."""
        groff = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True, timeout=60)
        man = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, timeout=60,
                             env={"PATH": "/usr/bin:/bin", "MANPAGER": "cat", "MANWIDTH": "80", "LANG": "C.UTF-8"})
        return groff.stderr + man.stderr + ("" if man.returncode == 0 else "man: status %d" % man.returncode)

    def test_installed_page_formats_without_warnings(self):
        self.assertEqual(read(self.page), read(os.path.join(SOURCE, "docs", "reruzavazad.8")))
        self.assertEqual(self.formatter_warnings(self.page), "")
        # The check does see a fault: a request that no macro package defines.
        broken = os.path.join(self.tmp, "broken.8")
        write(broken, read(self.page).replace(b".SH OPTIONS\n", b".SH OPTIONS\n.XY\n"))
        self.assertIn("XY", self.formatter_warnings(broken))

    def test_every_option_of_the_listing_is_described(self):
        listing = subprocess.run(["./reruzavazad", "-h"], cwd=os.path.join(self.prefix, "bin"), capture_output=True,
                                 text=True, timeout=30).stderr
        options = re.findall(r"^  -(\w[\w-]*)", listing, re.M)
        self.assertIn("orderid", options)
        page = read(self.page).decode()
        # An option's own hyphens are written \- in the page, as groff wants them.
        marked = re.findall(r"^\.B[IR]? \\-((?:\w|\\-)+)", page, re.M)
        described = {name.replace("\\-", "-") for name in marked}
        self.assertEqual(sorted(set(options) - described), [])
        for heading in ("OPTIONS", "MODES", "SETTINGS", "FILES", '"EXIT STATUS"', "ENVIRONMENT", "EXAMPLES"):
            self.assertIn("\n.SH %s\n" % heading, page)


if __name__ == "__main__":
    unittest.main()
