"""The self-update's test bed: an installation with an order on the
simulator, whose download site offers release archives built with tar, and
snapshots of the installation's files to compare before and after a run."""

import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import tarfile

from harness import E2ETest
from harness.orderrun import DOMAIN, ORDER_ID, OrderRun, delay_table

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
USAGE = "Usage of ./reruzavazad:"
LISTING_START = "  -answers string\n"
# The server's own files: an update never replaces them.
SERVER_FILES = ["ssl/127-0-0-1.pem", "ssl/127-0-0-1.key", "ssl/127-0-0-1.csr", "etc/config.data",
                "etc/delete.data", "etc/reruzavazad.conf", "etc/config.key", "lib/rootstore"]



def snapshot(root):
    """Every path below root: (kind, mode, content digest or link target).
    The run's lock file is left out: the first run creates it."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.relpath(path, root) == os.path.join("etc", ".lock"):
                continue
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                what = ("dir", None)
            else:
                with open(path, "rb") as f:
                    what = ("file", hashlib.sha256(f.read()).hexdigest())
            out[os.path.relpath(path, root)] = (what[0], stat.S_IMODE(st.st_mode), what[1])
    return out


def changed(before, after):
    return sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))



class UpdateTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.run_ = OrderRun(self)
        self.sim = self.run_.sim
        self.run_.order(cert_days=200)
        self.inst.write_settings(production_host=self.sim.host, download_host=self.sim.host)
        # The server's own files, with contents an update must not touch;
        # the key is the order's, which a run that goes on checks the
        # order's certificate against.
        own = {"etc/delete.data": delay_table({}), "ssl/127-0-0-1.key": self.sim.order(ORDER_ID)["key"].encode()}
        for rel in SERVER_FILES:
            if not os.path.exists(self.inst.path(rel)):
                with open(self.inst.path(rel), "wb") as f:
                    f.write(own.get(rel, b"server's own " + rel.encode()))
        self.outside = os.path.join(self.tmp, "outside")
        os.mkdir(self.outside)
        self.release = os.path.join(self.tmp, "release")

    # -- the release archive ------------------------------------------------

    def tree(self, files, dirs=(), links=None):
        """A fresh release tree reruzavazad/... in self.release."""
        shutil.rmtree(self.release, ignore_errors=True)
        top = os.path.join(self.release, "reruzavazad")
        os.makedirs(top)
        for rel in dirs:
            os.makedirs(os.path.join(top, rel), exist_ok=True)
        for rel, data in files.items():
            path = os.path.join(top, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())
        for rel, target in (links or {}).items():
            os.symlink(target, os.path.join(top, rel))
        return top

    def tar(self, *extra, compress=True):
        """tar of the release tree (directories before their files), then
        members appended by `extra`: (file, name in the archive) pairs."""
        plain = os.path.join(self.tmp, "release.tar")
        subprocess.run(["tar", "-cf", plain, "--sort=name", "-C", self.release, "reruzavazad"], check=True)
        for source, name in extra:
            subprocess.run(["tar", "-rf", plain, "-P", "-C", os.path.dirname(source),
                            "--transform", "s,^%s$,%s," % (re.escape(os.path.basename(source)), name),
                            os.path.basename(source)], check=True, capture_output=True)
        with open(plain, "rb") as f:
            data = f.read()
        if not compress:
            return data
        subprocess.run(["gzip", "-n", "-f", plain], check=True)
        with open(plain + ".gz", "rb") as f:
            return f.read()

    def named(self, entries):
        """A gzip-compressed tar of (name, data) pairs under exactly these
        names, as a hostile site would spell them; data None makes a
        directory entry."""
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT) as t:
            for name, data in entries:
                info = tarfile.TarInfo(name)
                if data is None:
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    t.addfile(info)
                else:
                    data = data if isinstance(data, bytes) else data.encode()
                    info.size, info.mode = len(data), 0o644
                    t.addfile(info, io.BytesIO(data))
        return out.getvalue()

    def new_program(self):
        """The staged program, stripped to keep the download small, with a
        release marker appended: it still runs."""
        program = os.path.join(self.tmp, "program")
        subprocess.run(["strip", "-o", program, os.path.join(self.inst.bin, "reruzavazad")], check=True)
        with open(program, "rb") as f:
            return f.read() + b"\0release 0.3\n"

    def offer(self, archive, version=0.3, sha1=None, members=("Version", "Sha1")):
        if sha1 is None and archive is not None:
            sha1 = hashlib.sha1(archive).hexdigest()
        self.sim.set_download({members[0]: version, members[1]: sha1 or ""}, archive)

    # -- runs ---------------------------------------------------------------

    def reconcile(self):
        """A reconciliation run over one website, the order's domain, which
        answers with a certificate of its own (a run that sees no website,
        or none of its own, ends with 1); the update check comes first."""
        if not getattr(self, "_own_site", False):
            self.run_.website(DOMAIN, self.run_.leaf([DOMAIN]))
            self._own_site = True
        return self.run_.run([DOMAIN])

    def err_lines(self, result):
        lines = result.err.splitlines()
        for line in lines:
            self.assertRegex(line, "^" + STAMP)
        return [line[20:] for line in lines]

    def assertUpdateRefused(self, result, last_line, before):
        self.assertEqual(result.code, 1, result.err)
        self.assertEqual(self.err_lines(result)[-1], last_line)
        self.assertEqual(changed(before, snapshot(self.inst.root)), [])
        self.assertEqual(os.listdir(self.outside), [])
        self.assertEqual(self.run_.operations(), [])
