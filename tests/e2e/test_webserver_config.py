"""The web-server configuration of the operator's guide (docs/webserver/),
loaded as written into Debian's real Nginx and Apache, with the guide's
installation path, address and ports replaced by the test's own: every
website shows the installation's html/ at /.well-known/veltoria/, and the
default host presents ssl/<stem>.pem to a client that names no website."""

import os
import re
import socket
import ssl
import subprocess
import unittest

from harness import SOURCE, E2ETest
from harness.webservers import ApacheServer, NginxServer, default_certificate
from harness.websites import TestCA

IP, STEM = "127.0.0.1", "127-0-0-1"
PAGE = '<html><head><meta name="veltoria-verification" content="guide-test"></head></html>\n'


def free_port():
    with socket.socket() as s:
        s.bind((IP, 0))
        return s.getsockname()[1]


def pem_to_der(pem):
    return ssl.PEM_cert_to_DER_cert(pem)


def presented_chain_length(port, server_name=None):
    """How many certificates the server sends (openssl s_client -showcerts)."""
    args = ["openssl", "s_client", "-connect", "%s:%d" % (IP, port), "-showcerts"]
    args += ["-servername", server_name] if server_name else ["-noservername"]
    out = subprocess.run(args, input="", capture_output=True, text=True, timeout=30).stdout
    return out.count("-----BEGIN CERTIFICATE-----")


class WebServerConfig(E2ETest):
    def setUp(self):
        super().setUp()
        # The servers' workers run as nobody when the test is root.
        os.chmod(self.tmp, 0o755)
        self.http, self.https = free_port(), free_port()
        ca = TestCA(os.path.join(self.tmp, "pki"))
        sub = ca.intermediate("Guide Intermediate")
        self.site = sub.issue(["shop.test"], key="ec")
        # The installation as a run leaves it: certificate, chain, key, page.
        default = sub.issue(["default.test"])
        for suffix, text in ((".pem", default.cert_pem), ("-ca.pem", sub.cert_pem), (".key", default.key_pem)):
            with open(os.path.join(self.inst.ssl, STEM + suffix), "w") as f:
                f.write(text)
        with open(os.path.join(self.inst.html, "index.html"), "w") as f:
            f.write(PAGE)
        self.default_pem = default.cert_pem

    def guide_file(self, name):
        """A file of docs/webserver with the guide's values replaced by the test's."""
        with open(os.path.join(SOURCE, "docs", "webserver", name)) as f:
            text = f.read()
        for old, new in (("/opt/reruzavazad", self.inst.root), ("192.0.2.10", IP), ("192-0-2-10", STEM),
                         (":443", ":%d" % self.https)):
            text = text.replace(old, new)
        self.assertNotIn("/opt/", text)
        return text

    def fetch_page(self, port, tls):
        """Status and body of the verification page of shop.test (by server
        name and Host, as the authority asks for it)."""
        conn = socket.create_connection((IP, port), timeout=10)
        if tls:
            conn = ssl._create_unverified_context().wrap_socket(conn, server_hostname="shop.test")
        with conn:
            conn.sendall(b"GET /.well-known/veltoria/ HTTP/1.0\r\nHost: shop.test\r\n\r\n")
            answer = b""
            while chunk := conn.recv(65536):
                answer += chunk
        head, _, body = answer.decode().partition("\r\n\r\n")
        return int(head.split()[1]), body

    def check_server(self, chain_length):
        for port, tls in ((self.http, False), (self.https, True)):
            with self.subTest(port=port):
                self.assertEqual(self.fetch_page(port, tls), (200, PAGE))
        self.assertEqual(default_certificate(IP, self.https), pem_to_der(self.default_pem))
        self.assertEqual(presented_chain_length(self.https), chain_length)
        self.assertEqual(presented_chain_length(self.https, "shop.test"), 2)

    def test_nginx(self):
        ng = NginxServer(os.path.join(self.tmp, "nginx"))
        self.addCleanup(ng.stop)
        location = os.path.join(ng.dir, "reruzavazad-verification.conf")
        with open(location, "w") as f:
            f.write(self.guide_file("nginx-verification.conf"))
        ng.site("00-default.conf", self.guide_file("nginx-default-server.conf"))
        ng.site("shop.conf", "server {\n  listen %s:%d;\n  listen %s:%d ssl;\n  server_name shop.test;\n"
                "  ssl_certificate %s;\n  ssl_certificate_key %s;\n  include %s;\n"
                "  location / {\n    return 301 https://$host$request_uri;\n  }\n}\n"
                % (IP, self.http, IP, self.https, self.site.chain, self.site.key, location),
                ports=[(IP, self.http), (IP, self.https)])
        ng.start()
        # Nginx sends the certificate file alone: no chain on the default server.
        self.check_server(chain_length=1)

    def test_apache(self):
        """Both default virtual hosts of the guide, each beside websites of
        its own address form; mod_ssl loads them without a warning."""
        modules = "".join("LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so\n" % (m, m)
                          for m in ("alias", "dir"))
        for name, address in (("apache-default-vhost.conf", IP), ("apache-default-vhost-wildcard.conf", "*")):
            with self.subTest(name):
                ap = ApacheServer(os.path.join(self.tmp, name))
                self.addCleanup(ap.stop)
                ap.extra = modules + self.guide_file("apache-verification.conf") + "\n" + self.guide_file(name)
                ap.vhost(address, self.https, "shop.test", self.site)
                ap.vhost(address, self.http, "shop.test")
                ap.listen = [(IP, self.https), (IP, self.http)]
                ap.start()
                self.check_server(chain_length=2)
                # Apache takes the default virtual host, named default, as
                # the address's default server.
                dump = subprocess.run([ap.control, "-D", "DUMP_VHOSTS"], capture_output=True, text=True,
                                      timeout=30).stdout
                self.assertRegex(dump, r"%s:%d +is a NameVirtualHost\n +default server default "
                                 % (re.escape(address), self.https))
                with open(ap.log) as f:
                    log = f.read()
                # No "certificate does NOT include an ID which matches the server name".
                self.assertNotIn("AH01909", log)
                ap.stop()

if __name__ == "__main__":
    unittest.main()
