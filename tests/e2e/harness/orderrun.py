"""A whole reconciliation run on one machine, for tests and the demo.

    run = OrderRun(test)                     # in setUp of an E2ETest
    run.order(names=[("a.test", 3)], cert_days=200)
    leaf = run.leaf(["shop.test", "www.shop.test"])
    run.website("shop.test", leaf)           # served by SNI on the shared port, DNS -> 127.0.0.1
    r = run.run(["shop.test"])               # -source text with these lines, -ip 127.0.0.1
    run.operations()                         # SOAP operations the simulator received

What it sets up:
- the simulator (order service over HTTPS, DNS view, verification fetch),
  named in etc/reruzavazad.conf as production_host; SSL_CERT_FILE and
  RERUZAVAZAD_NAMESERVER point the program at it;
- a configured installation (tests/rz_write_config, environment production);
- a test CA as the probe's own root (etc/local-roots.pem) beside the
  system's bundle, which SSL_CERT_FILE makes the simulator's root;
- one TLS web server on 127.0.0.1 that picks the certificate by server name
  (the -port of every run);
- a plain HTTP server that shows the installation's html/index.html at
  /.well-known/veltoria/, where the simulator's verification looks for the
  meta tag.
"""

import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading

from harness import BUILD, SOURCE, E2ETest
from harness.ordersim import OrderSim
from harness.websites import Leaf, TestCA, TLSWebsite, write_rootstore

ORDER_ID = "QRVO0000000001"
DOMAIN = "order.test"
USER, PASSWORD = "rz-user", "rz-secret"
IP = "127.0.0.1"

_DEFINITION = bytes.fromhex("0EFF810401 02FF8200010C01040000".replace(" ", ""))


def guide_file(inst, name, port):
    """A file of docs/webserver with the guide's values (installation, address,
    port 443) replaced by the test's."""
    with open(os.path.join(SOURCE, "docs", "webserver", name)) as f:
        text = f.read()
    for old, new in (("/opt/reruzavazad", inst.root), ("192.0.2.10", IP), ("192-0-2-10", IP.replace(".", "-"))):
        text = text.replace(old, new)
    return re.sub(r"\b443\b", str(port), text)


class SimulatorTest(E2ETest):
    """One simulator for the class, that knows the account `credentials`
    (the class adds to it in `prepare`); per test a fresh installation
    configured for the testing environment, whose order service, trusted
    roots and DNS view are the simulator's."""

    credentials = (USER, PASSWORD)

    @classmethod
    def setUpClass(cls):
        cls.simdir = tempfile.mkdtemp(prefix="rz-sim-")
        cls.sim = OrderSim(cls.simdir)
        cls.sim.set_credentials(*cls.credentials)
        cls.prepare(cls.sim)

    @classmethod
    def prepare(cls, sim):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.simdir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.sim.clear_injections()
        self.sim.clear_requests()
        self.inst.write_settings(testing_host=self.sim.host)
        self.inst.env.update(SSL_CERT_FILE=self.sim.ca_bundle, RERUZAVAZAD_NAMESERVER=self.sim.nameserver)


def _uint(u):
    if u < 128:
        return bytes([u])
    raw = u.to_bytes((u.bit_length() + 7) // 8, "big")
    return bytes([256 - len(raw)]) + raw


def _int(i):
    return _uint(2 * i if i >= 0 else 2 * (-i - 1) + 1)


def delay_table(table):
    """The bytes of etc/delete.data for {name: count}, entries in name order;
    a name is text, or bytes taken as they are."""
    body = _int(65) + b"\x00" + _uint(len(table))
    for name in sorted(table):
        raw = name if isinstance(name, bytes) else name.encode()
        body += _uint(len(raw)) + raw + _int(table[name])
    return _DEFINITION + _uint(len(body)) + body


class VerificationPages:
    """Serves DIR/index.html at /.well-known/veltoria/ on a free port."""

    def __init__(self, directory, host=IP):
        page = os.path.join(directory, "index.html")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b""
                if self.path.startswith("/.well-known/veltoria/") and os.path.exists(page):
                    with open(page, "rb") as f:
                        body = f.read()
                self.send_response(200 if body else 404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class OrderRun:
    def __init__(self, test):
        self.test = test
        self.inst = test.inst
        self.sim = OrderSim(os.path.join(test.tmp, "sim"))
        test.addCleanup(self.sim.stop)
        self.sim.set_credentials(USER, PASSWORD)
        self.inst.write_settings(production_host=self.sim.host)
        self.inst.env.update(SSL_CERT_FILE=self.sim.ca_bundle, RERUZAVAZAD_NAMESERVER=self.sim.nameserver)
        subprocess.run([os.path.join(BUILD, "tests", "rz_write_config"), USER, PASSWORD, "production"],
                       cwd=self.inst.bin, check=True, env={"RERUZAVAZAD_SYSLOG": test.sink.path})
        self.ca = TestCA(os.path.join(test.tmp, "pki"), key="ec")
        write_rootstore(self.inst, self.ca)
        self.web = TLSWebsite(default=self.leaf(["default.test"]), host=IP)
        test.addCleanup(self.web.stop)
        self.pages = VerificationPages(self.inst.html)
        test.addCleanup(self.pages.stop)
        self.sim.set_verify_ports(http=self.pages.port)
        self.sites_file = os.path.join(test.tmp, "sites.txt")

    @property
    def port(self):
        return self.web.port

    def order(self, order_id=ORDER_ID, names=(), cert_days=None, metatag=None):
        self.sim.create_order(order_id, DOMAIN, names=list(names), cert_days=cert_days, metatag=metatag)

    def leaf(self, names, **kw):
        kw.setdefault("key", "ec")
        return self.ca.issue(names, **kw)

    def website(self, name, leaf, ip=IP):
        """Serves `leaf` for the server name `name`, which resolves to `ip`."""
        self.web.set(name, leaf)
        self.sim.dns_record(name, a=[ip])

    def serve_order_certificate(self, name, order_id=ORDER_ID):
        """Makes `name` answer with the order's own certificate and key."""
        o = self.sim.order(order_id)
        self.web.set(name, Leaf.from_pem(os.path.join(self.test.tmp, "given"), o["certificate"], o["key"],
                                     "".join(o["chain"] or [])))

    def run(self, sites, *extra, order_id=ORDER_ID, clear=True, **kw):
        """One reconciliation run over `sites` (lines of the list file);
        further keywords go to Installation.run."""
        if clear:
            self.sim.clear_requests()
        with open(self.sites_file, "w") as f:
            f.write("".join(s + "\n" for s in sites))
        return self.test.run_tool("-source", "text", "-file", self.sites_file, "-orderid", order_id,
                                  "-ip", IP, "-port", str(self.port), *extra, **kw)

    def operations(self):
        return [r["operation"] for r in self.sim.requests()]

    def san_entries(self, operation="orderSAN"):
        """(Name, Operation or Protocol, Wildcard or None) of every SANEntry sent."""
        out = []
        for r in self.sim.requests():
            if r["operation"] != operation:
                continue
            for entry in re.findall(r"<SANEntry>(.*?)</SANEntry>", r["body"], re.S):
                fields = dict(re.findall(r"<(\w+)>(.*?)</\1>", entry, re.S))
                out.append((fields.get("Name"), fields.get("Operation", fields.get("Protocol")), fields.get("Wildcard")))
        return out

    def read(self, *parts, mode="r"):
        with open(self.inst.path(*parts), mode) as f:
            return f.read()
