"""The update's installation against the simulator's download site, every
run comparing the installation's files before and after: a real release
archive built with tar, links that are never made, and downloads that must
install nothing (wrong or upper-case digest, plain tar, an archive cut short,
an error page, an entry above the installation, a file entry for the
installation directory, a damaged tar header, an archive that unpacks to
more than 256 MiB, a libarchive that cannot be loaded), and entries that a
hostile site names so that they land on the server's own files."""

import gzip
import hashlib
import io
import os
import tarfile
import unittest

from harness.release import SERVER_FILES, USAGE, UpdateTest, changed, snapshot


class Install(UpdateTest):
    def test_newer_release_is_installed_and_ends_the_run(self):
        os.chmod(self.inst.path("lib", "html", "index.html"), 0o640)
        files = {
            "bin/reruzavazad": self.new_program(),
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
                                                   ["bin/reruzavazad", "lib/html/index.html",
                                                    "lib/soap/getByOrderID.xml", "lib/extra/notes.txt"]))
        self.assertEqual(self.run_.operations(), [])  # no order-service request in this run

        after = snapshot(self.inst.root)
        self.assertEqual(changed(before, after), ["bin/reruzavazad", "lib/extra", "lib/extra/notes.txt",
                                                  "lib/html/index.html",
                                                  "lib/soap/getByOrderID.xml"])
        self.assertEqual(after["bin/reruzavazad"][1], 0o700)
        self.assertEqual(after["lib/html/index.html"][1], 0o640)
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



class Zeros(io.RawIOBase):
    """`size` zero bytes, read without holding them."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buf):
        n = min(len(buf), self.left)
        buf[:n] = bytes(n)
        self.left -= n
        return n


def bomb(first_entries, name, size):
    """A small gzip-compressed tar whose entry `name` unpacks to `size` zeros."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", compresslevel=1) as t:
        for entry, data in first_entries:
            info = tarfile.TarInfo(entry)
            info.size, info.mode = len(data), 0o755
            t.addfile(info, io.BytesIO(data))
        info = tarfile.TarInfo(name)
        info.size = size
        t.addfile(info, Zeros(size))
    return out.getvalue()


class Hostile(UpdateTest):
    # Entry names that land on the server's own files once the first
    # "reruzavazad" is taken out and the path is cleaned.
    LANDINGS = [
        ("ssl/127-0-0-1.kereruzavazady", "ssl/127-0-0-1.key"),
        ("etc/delete.datreruzavazada", "etc/delete.data"),
        ("reruzavazad/etc/config.key/.", "etc/config.key"),
        ("reruzavazad/etc/reruzavazad.conf/.", "etc/reruzavazad.conf"),
        ("reruzavazad/ssl//127-0-0-1.pem/.", "ssl/127-0-0-1.pem"),
        ("lib/../ssl/new.csreruzavazadr", "ssl/new.csr"),
        ("reruzavazad/ssl/127-0-0-1.key.bak", "ssl/127-0-0-1.key.bak"),
        ("reruzavazad/ssl/127-0-0-1.key.bak.1", "ssl/127-0-0-1.key.bak.1"),
        ("reruzavazad/etc/.lock", "etc/.lock"),
    ]

    def test_entries_landing_on_the_servers_own_files_are_passed_over(self):
        with open(self.inst.path("ssl", "127-0-0-1.key.bak"), "w") as f:
            f.write("the key the web server served before\n")
        entries = [(name, "vendor's %s\n" % target) for name, target in self.LANDINGS]
        self.offer(self.named(entries + [("reruzavazad/lib/after.txt", "installed\n")]))
        before = snapshot(self.inst.root)
        r = self.reconcile()
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(self.err_lines(r)[1:], ["Updated reruzavazad/lib/after.txt"])
        self.assertEqual(changed(before, snapshot(self.inst.root)), ["lib/after.txt"])
        self.assertEqual(os.path.getsize(self.inst.path("etc", ".lock")), 0)
        # The configuration can still be read: the next run uses it.
        self.sim.set_download({"Version": 0.26, "Sha1": ""}, None)
        self.reconcile()
        self.assertEqual(self.run_.operations(), ["getByOrderID"])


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
        # A checksum that fails in the header of the last entry.
        self.tree({"lib/a.txt": "a\n"})
        plain = bytearray(self.tar(compress=False))
        plain[plain.index(b"reruzavazad/lib/a.txt\0") + 148] ^= 1
        damaged = gzip.compress(bytes(plain), mtime=0)
        # The program comes first, and stays as it was.
        too_big = bomb([("reruzavazad/bin/reruzavazad", self.new_program())], "reruzavazad/lib/zeros",
                       (256 << 20) + 1)
        # A stale temporary file beside the installation is no business of it.
        stale = os.path.join(os.path.dirname(os.path.realpath(self.inst.root)), ".tmp-AbC123")
        with open(stale, "w") as f:
            f.write("not the installation's\n")
        cases = [
            ("wrong digest", good, "0" * 40, "Integrity check of update file failed"),
            ("upper-case digest", good, digest.upper(), "Integrity check of update file failed"),
            ("archive missing (404 page)", None, digest, "Integrity check of update file failed"),
            ("tar without gzip", plain_tar, None, "Error reading update: gzip: invalid header"),
            ("archive cut short", good[: len(good) // 3], None, None),
            ("entry above the installation", escaping, None, "Refused entry outside the installation: " + up),
            ("file entry for the installation directory", self.named([("reruzavazad", "x")]), None,
             "Refused file entry for the installation directory: reruzavazad"),
            ("damaged tar header", damaged, None, "Error:Damaged tar archive"),
            ("unpacks to more than 256 MiB", too_big, None,
             "Error unpacking update: more than 256 MiB at reruzavazad/lib/zeros"),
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
                beside = os.listdir(os.path.dirname(stale))
                self.assertEqual([n for n in beside if n.startswith(".tmp-")], [".tmp-AbC123"])

    def test_libarchive_that_cannot_be_loaded_installs_nothing(self):
        # The program loads libarchive only to unpack: a broken one found
        # first on the library path starts the run and ends the update.
        libs = os.path.join(self.tmp, "libs")
        os.mkdir(libs)
        with open(os.path.join(libs, "libarchive.so.13"), "w") as f:
            f.write("not a shared library\n")
        self.inst.env["LD_LIBRARY_PATH"] = libs
        self.tree({"lib/a.txt": "a\n"})
        self.offer(self.tar())
        before = snapshot(self.inst.root)
        r = self.reconcile()
        lines = self.err_lines(r)
        self.assertEqual(lines[0], "There is a new version availible: 0.3")
        self.assertTrue(lines[-1].startswith("Error reading update: libarchive.so.13 could not be loaded: %s/"
                                             "libarchive.so.13: " % libs), lines[-1])
        self.assertUpdateRefused(r, lines[-1], before)


if __name__ == "__main__":
    unittest.main()
