"""The update check before every run against the simulator's download site:
an equal version goes on to the run, a description that fails is reported
and the run goes on (error page, wrong type, a site that never answers),
redirects to HTTPS and the environment's proxy are followed, and an empty
download_host turns the check off."""

import http.server
import os
import socket
import ssl
import threading
import unittest

from harness.release import LISTING_START, UpdateTest, changed, snapshot
from harness.websites import BlackHole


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
        self.assertEqual(r.code, 2)
        self.assertTrue(r.err.startswith(LISTING_START), r.err)  # step 5: the usage listing, nothing before it
        self.assertTrue(r.has(7, "No download_host in ../etc/reruzavazad.conf, not checking for updates"), r.messages)


if __name__ == "__main__":
    unittest.main()
