"""The update's installation against the simulator's download site, every
run comparing the installation's files before and after: a real release
archive built with tar, links that are never made, and downloads that must
install nothing (wrong or upper-case digest, plain tar, an archive cut short,
an error page, an entry above the installation)."""

import hashlib
import os
import unittest

from harness.release import SERVER_FILES, USAGE, UpdateTest, changed, snapshot


class Install(UpdateTest):
    def test_newer_release_is_installed_and_ends_the_run(self):
        os.chmod(self.inst.path("lib", "rootstore"), 0o640)
        files = {
            "bin/reruzavazad": self.new_program(),
            "lib/rootstore": "new roots\n",
            "lib/html/index.html": "<html>new page</html>\n",
            "lib/soap/getByOrderID.xml": "<new/>\n",
            "lib/extra/notes.txt": "a new directory\n",
        }
        files.update({rel: "vendor's " + rel for rel in SERVER_FILES})
        self.tree(files)
        archive = self.tar()
        self.offer(archive, version=0.3, members=("version", "sha1"))
        before = snapshot(self.inst.root)

        r = self.reconcile()
        self.assertEqual(r.code, 0, r.err)
        lines = self.err_lines(r)
        self.assertEqual(lines[0], "There is a new version availible: 0.3")
        self.assertEqual(sorted(lines[1:]), sorted("Updated reruzavazad/" + rel for rel in
                                                   ["bin/reruzavazad", "lib/rootstore", "lib/html/index.html",
                                                    "lib/soap/getByOrderID.xml", "lib/extra/notes.txt"]))
        self.assertEqual(self.run_.operations(), [])  # no order-service request in this run

        after = snapshot(self.inst.root)
        self.assertEqual(changed(before, after), ["bin/reruzavazad", "lib/extra", "lib/extra/notes.txt",
                                                  "lib/html/index.html", "lib/rootstore",
                                                  "lib/soap/getByOrderID.xml"])
        self.assertEqual(after["bin/reruzavazad"][1], 0o700)
        self.assertEqual(after["lib/rootstore"][1], 0o640)
        self.assertEqual(after["lib/extra"][:2], ("dir", 0o700))
        for rel in files:
            if rel not in SERVER_FILES:
                with open(os.path.join(self.inst.root, rel), "rb") as f, \
                     open(os.path.join(self.release, "reruzavazad", rel), "rb") as g:
                    self.assertEqual(f.read(), g.read(), rel)
        # The new program runs.
        h = self.run_tool("-h")
        self.assertEqual(h.code, 2)
        self.assertTrue(h.err.startswith(USAGE), h.err)

    def test_links_are_never_made(self):
        self.tree({"lib/after.txt": "installed\n"}, links={"lib/evil": self.outside, "lib/passwd": "/etc/passwd"})
        planted = os.path.join(self.tmp, "planted")
        with open(planted, "w") as f:
            f.write("planted through the link\n")
        # The link first, then a file that would lead through it.
        archive = self.tar((planted, "reruzavazad/lib/evil/planted"))
        self.offer(archive)
        before = snapshot(self.inst.root)
        r = self.reconcile()
        self.assertEqual(r.code, 1, r.err)
        lines = self.err_lines(r)
        self.assertIn("Not installing symbolic link entry: reruzavazad/lib/evil", lines)
        self.assertIn("Not installing symbolic link entry: reruzavazad/lib/passwd", lines)
        self.assertEqual(lines[-1], "Error updating file: open %s/lib/evil/planted: No such file or directory"
                         % os.path.realpath(self.inst.root))
        self.assertEqual(changed(before, snapshot(self.inst.root)), ["lib/after.txt"])
        self.assertEqual(os.listdir(self.outside), [])



class Refused(UpdateTest):
    def test_downloads_that_install_nothing(self):
        self.tree({"lib/rootstore": os.urandom(400000)})
        good = self.tar()
        plain_tar = self.tar(compress=False)
        # Where the escape would land: beside the installation.
        escaped = os.path.join(self.outside, "escaped.txt")
        up = "reruzavazad/" + os.path.relpath(escaped, self.inst.root)
        planted = os.path.join(self.tmp, "planted")
        with open(planted, "w") as f:
            f.write("planted\n")
        self.tree({})
        escaping = self.tar((planted, up))
        digest = hashlib.sha1(good).hexdigest()
        cases = [
            ("wrong digest", good, "0" * 40, "Integrity check of update file failed"),
            ("upper-case digest", good, digest.upper(), "Integrity check of update file failed"),
            ("archive missing (404 page)", None, digest, "Integrity check of update file failed"),
            ("tar without gzip", plain_tar, None, "Error reading update: gzip: invalid header"),
            ("archive cut short", good[: len(good) // 3], None, None),
            ("entry above the installation", escaping, None, "Refused entry outside the installation: " + up),
        ]
        for what, archive, sha1, line in cases:
            with self.subTest(what):
                self.offer(archive, sha1=sha1)
                before = snapshot(self.inst.root)
                r = self.reconcile()
                if line is None:  # where the cut falls decides the reader's words
                    line = self.err_lines(r)[-1]
                    self.assertRegex(line, r"^(Read: unexpected error: |Error:)")
                self.assertUpdateRefused(r, line, before)


if __name__ == "__main__":
    unittest.main()
