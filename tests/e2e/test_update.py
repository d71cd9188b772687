"""The self-update against the simulator's download site: the check before
every run, a real release archive built with tar and installed, and the
downloads that must install nothing (wrong digest, not gzip, cut short, an
error page, entries that lead outside, links, a site that never answers).
Every test compares the installation's files before and after."""

import hashlib
import http.server
import os
import re
import shutil
import socket
import stat
import ssl
import subprocess
import threading
import unittest

from harness import E2ETest
from harness.orderrun import OrderRun, delay_table
from harness.websites import BlackHole

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
USAGE = "Usage of ./reruzavazad:"
LISTING_START = "  -configure\n"
# The server's own files: an update never replaces them.
SERVER_FILES = ["ssl/127-0-0-1.pem", "ssl/127-0-0-1.key", "ssl/127-0-0-1.csr", "etc/config.data",
                "etc/delete.data", "etc/reruzavazad.conf", "etc/config.key"]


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


class ConnectProxy:
    """An HTTP proxy on loopback that tunnels CONNECT requests and records them."""

    def __init__(self):
        self.requests = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                return client.close()
            head += chunk
        line = head.split(b"\r\n")[0].decode()
        self.requests.append(line)
        method, target, _ = line.split(" ", 2)
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pipe(a, b):
            try:
                while data := a.recv(65536):
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
        back.start()
        pipe(client, upstream)
        back.join(timeout=5)
        upstream.close()
        client.close()

    def stop(self):
        self.sock.close()


class Redirector:
    """An HTTPS server on loopback that answers every GET with a redirect to
    `base` plus the same path, and records the paths."""

    def __init__(self, leaf, base):
        self.paths = []
        paths = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                self.send_response(302)
                self.send_header("Location", base + self.path)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(leaf.chain, leaf.key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class UpdateTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.run_ = OrderRun(self)
        self.sim = self.run_.sim
        self.run_.order(cert_days=200)
        self.inst.write_settings(production_host=self.sim.host, download_host=self.sim.host)
        # The server's own files, with contents an update must not touch.
        for rel in SERVER_FILES:
            if not os.path.exists(self.inst.path(rel)):
                with open(self.inst.path(rel), "wb") as f:
                    f.write(delay_table({}) if rel == "etc/delete.data" else b"server's own " + rel.encode())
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
        """A reconciliation run with no websites; the update check comes first."""
        return self.run_.run([])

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


class Check(UpdateTest):
    def test_equal_version_goes_on_to_the_run(self):
        self.offer(b"unused", version=0.26)
        before = snapshot(self.inst.root)
        r = self.reconcile()
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.err, "")
        self.assertEqual(self.run_.operations()[0], "getByOrderID")
        self.assertEqual([p for p in changed(before, snapshot(self.inst.root)) if p.startswith(("bin", "lib"))], [])

    def test_site_failures_are_reported_and_the_run_goes_on(self):
        hole = BlackHole()
        self.addCleanup(hole.stop)
        cases = [
            ("description missing (404 page)", None, self.sim.host, "Error decoding update information: "),
            ("version as a string", "string", self.sim.host, "Error decoding update information: "),
            ("site never answers", None, "127.0.0.1:%d" % hole.port, "Error retrieving update information: "),
        ]
        for what, version, host, line in cases:
            with self.subTest(what):
                if version == "string":
                    self.sim.set_download({"Version": "0.3", "Sha1": ""}, b"x")
                else:
                    self.sim.set_download(None, None)
                self.inst.write_settings(production_host=self.sim.host, download_host=host)
                r = self.reconcile()
                self.assertEqual(r.code, 0, r.err)
                lines = self.err_lines(r)
                self.assertEqual(len(lines), 1, r.err)
                self.assertTrue(lines[0].startswith(line), lines)
                self.assertIn("getByOrderID", self.run_.operations())

    def test_download_goes_through_the_environment_proxy(self):
        proxy = ConnectProxy()
        self.addCleanup(proxy.stop)
        self.offer(b"unused", version=0.26)
        self.inst.env["https_proxy"] = "http://127.0.0.1:%d" % proxy.port
        r = self.reconcile()
        self.assertEqual((r.code, r.err), (0, ""))
        # The description came through the proxy; the order service never does.
        self.assertEqual(proxy.requests, ["CONNECT %s HTTP/1.1" % self.sim.host])
        self.assertIn("getByOrderID", self.run_.operations())

    def test_redirects_are_followed_to_https_only(self):
        # The client trusts the simulator's CA and the test CA of the redirector.
        bundle = os.path.join(self.tmp, "roots.pem")
        with open(self.sim.ca_bundle) as f:
            roots = f.read()
        with open(bundle, "w") as f:
            f.write(roots + self.run_.ca.cert_pem)
        self.inst.env["SSL_CERT_FILE"] = bundle
        leaf = self.run_.leaf(["localhost"], ips=["127.0.0.1"])
        self.tree({"lib/extra.txt": "by way of a redirect\n"})
        self.offer(self.tar())
        for scheme, code, last in [("http://", 0, "Error retrieving update information: "),
                                   ("https://", 0, "Updated reruzavazad/lib/extra.txt")]:
            with self.subTest(scheme):
                redirector = Redirector(leaf, scheme + self.sim.host)
                self.addCleanup(redirector.stop)
                self.inst.write_settings(production_host=self.sim.host, download_host=redirector.address)
                r = self.reconcile()
                self.assertEqual(r.code, code, r.err)
                self.assertTrue(self.err_lines(r)[-1].startswith(last), r.err)
        self.assertEqual(redirector.paths, ["/downloads/veltoria/sni/reruzavazad-linux-amd64.json",
                                            "/downloads/veltoria/sni/reruzavazad-linux-amd64.tar.gz"])
        with open(self.inst.path("lib", "extra.txt")) as f:
            self.assertEqual(f.read(), "by way of a redirect\n")

    def test_empty_download_host_turns_the_check_off(self):
        self.inst.write_settings(production_host=self.sim.host, download_host="")
        self.offer(b"x")
        r = self.run_tool("-v")
        self.assertEqual(r.code, 0)
        self.assertTrue(r.err.startswith(LISTING_START), r.err)  # step 5: the usage listing, nothing before it
        self.assertTrue(r.has(7, "No download_host in ../etc/reruzavazad.conf, not checking for updates"), r.messages)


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
