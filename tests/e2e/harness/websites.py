"""TLS websites on loopback for end-to-end tests.

Certificates are made with the openssl command-line tool in a directory of
the test; servers run in daemon threads of the test process.

Certificate authorities and leaves:

    ca = TestCA(workdir)                       # self-signed RSA root "reruzavazad Test Root"
    ca = TestCA(workdir, name="Other Root")    # a second, unrelated root (untrusted when not installed)
    sub = ca.intermediate("Test Intermediate") # a TestCA signed by ca
    leaf = ca.issue(["a.example", "*.b.example"],  # DNS subject alternative names, in order
                    cn=None,            # subject common name (default: the first name, else "test leaf")
                    key="rsa",          # "rsa" (2048 bits), "ec" (P-256), "ed25519"
                    days=90,            # validity from yesterday on
                    expired=False,      # True: validity ended yesterday
                    purpose="serverAuth",  # extended key usage; "clientAuth" makes it unfit for websites; None: no EKU
                    ips=(),             # IP-address subject alternative names
                    key_file=None)      # reuse this private key (PEM path) instead of a new one
    leaf.cert / leaf.key / leaf.chain   # file paths: leaf PEM, key PEM, leaf + intermediates PEM
    leaf.cert_pem / leaf.key_pem / leaf.chain_pem   # the same as text
    ca.cert / ca.cert_pem               # the CA certificate (install it as the probe's root store)
    self_signed(workdir, names, key="rsa")   # a leaf signed by nobody trusted
    Leaf.from_pem(workdir, cert_pem, key_pem, chain_pem="")  # serve a given certificate, e.g. the
                                        # order's own from the simulator: order["certificate"],
                                        # order["key"], order["chain"] (a text or a list of PEM texts)
    write_rootstore(inst, *cas)         # etc/local-roots.pem of an Installation := the given CA certificates

Servers (each has .host, .port, .address "host:port", .stop(); stop them with addCleanup):

    site = TLSWebsite(default=leaf,            # certificate for unknown or absent server names
                      sni={"a.example": leaf_a},  # server name -> certificate
                      host="127.0.0.1", port=0)   # port 0: a free one
    site.set("c.example", leaf_c)     # add or replace a name's certificate while running
    site.server_names                 # server names asked for by the handshakes so far, in order
    hole = BlackHole(host="127.0.0.1")   # accepts TCP connections and never answers
    closer = Closer(host="127.0.0.1", reset=False)  # accepts and closes at once (reset=True: with a reset)
    refused_port(host="127.0.0.1")    # a port on which nothing listens (connection refused)

A TLSWebsite answers any HTTP request after the handshake with 200 and a
short body, then closes the connection.
"""

import datetime
import os
import socket
import ssl
import struct
import subprocess
import threading
from dataclasses import dataclass


def _openssl(*args, cwd=None):
    proc = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl " + " ".join(args) + " failed:\n" + proc.stderr)
    return proc.stdout


def _read(path):
    with open(path) as f:
        return f.read()


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _slug(text):
    return "".join(c if c.isalnum() else "-" for c in text).strip("-").lower() or "x"


def _new_key(path, key):
    if key == "rsa":
        _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path)
    elif key == "ec":
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    elif key == "ed25519":
        _openssl("genpkey", "-algorithm", "ED25519", "-out", path)
    else:
        raise ValueError("unknown key type " + key)


def _stamp(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


@dataclass
class Leaf:
    cert: str
    key: str
    chain: str

    @property
    def cert_pem(self):
        return _read(self.cert)

    @property
    def key_pem(self):
        return _read(self.key)

    @property
    def chain_pem(self):
        return _read(self.chain)

    @staticmethod
    def from_pem(workdir, cert_pem, key_pem, chain_pem=""):
        """A leaf from given PEM texts; the chain file holds the certificate
        followed by chain_pem (a text or a list of PEM texts)."""
        if not isinstance(chain_pem, str):
            chain_pem = "".join(p if p.endswith("\n") else p + "\n" for p in chain_pem)
        os.makedirs(workdir, exist_ok=True)
        base = os.path.join(workdir, "given-%d" % len(os.listdir(workdir)))
        if not cert_pem.endswith("\n"):
            cert_pem += "\n"
        _write(base + ".pem", cert_pem)
        _write(base + ".key", key_pem)
        _write(base + "-chain.pem", cert_pem + chain_pem)
        os.chmod(base + ".key", 0o600)
        return Leaf(base + ".pem", base + ".key", base + "-chain.pem")


_CA_CONF = """[ ca ]
default_ca = ca_default
[ ca_default ]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = no
[ policy_any ]
commonName = optional
"""


class TestCA:
    """A certificate authority in its own directory below workdir."""

    def __init__(self, workdir, name="reruzavazad Test Root", key="rsa", parent=None):
        self.name = name
        self.parent = parent
        self.dir = os.path.join(workdir, "ca-" + _slug(name))
        os.makedirs(os.path.join(self.dir, "new"), exist_ok=True)
        _write(os.path.join(self.dir, "index.txt"), "")
        _write(os.path.join(self.dir, "serial"), os.urandom(8).hex().upper() + "\n")
        self.conf = os.path.join(self.dir, "ca.cnf")
        _write(self.conf, _CA_CONF.format(dir=self.dir))
        self.key = os.path.join(self.dir, "ca.key")
        self.cert = os.path.join(self.dir, "ca.pem")
        self._count = 0
        _new_key(self.key, key)
        if parent is None:
            _openssl("req", "-x509", "-new", "-key", self.key, "-out", self.cert, "-days", "3650",
                     "-subj", "/CN=" + name,
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        else:
            ext = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
            parent._sign(self.key, self.cert, "/CN=" + name, ext, days=3650, past=False)

    @property
    def cert_pem(self):
        return _read(self.cert)

    def _chain_above(self):
        """The intermediates from this CA up to, not including, the root."""
        if self.parent is None:
            return ""
        return self.cert_pem + self.parent._chain_above()

    def _sign(self, key_path, cert_path, subject, extensions, days, past):
        csr = cert_path + ".csr"
        ext = cert_path + ".ext"
        _openssl("req", "-new", "-key", key_path, "-subj", subject, "-out", csr)
        _write(ext, extensions)
        now = datetime.datetime.now(datetime.timezone.utc)
        if past:
            start, end = now - datetime.timedelta(days=days + 1), now - datetime.timedelta(days=1)
        else:
            start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=days)
        _openssl("ca", "-batch", "-config", self.conf, "-keyfile", self.key, "-cert", self.cert,
                 "-in", csr, "-out", cert_path, "-notext", "-extfile", ext,
                 "-startdate", _stamp(start), "-enddate", _stamp(end))

    def intermediate(self, name):
        return TestCA(os.path.dirname(self.dir), name=name, parent=self)

    def issue(self, names, cn=None, key="rsa", days=90, expired=False, purpose="serverAuth", ips=(),
              key_file=None):
        self._count += 1
        base = os.path.join(self.dir, "leaf-%d" % self._count)
        if key_file:
            _write(base + ".key", _read(key_file))
        else:
            _new_key(base + ".key", key)
        if cn is None:
            cn = names[0] if names else "test leaf"
        alt = ["DNS:" + n for n in names] + ["IP:" + a for a in ips]
        ext = "basicConstraints=critical,CA:FALSE\n"
        if key == "ed25519":
            ext += "keyUsage=critical,digitalSignature\n"
        else:
            ext += "keyUsage=critical,digitalSignature,keyEncipherment\n"
        if purpose:
            ext += "extendedKeyUsage=" + purpose + "\n"
        if alt:
            ext += "subjectAltName=" + ",".join(alt) + "\n"
        self._sign(base + ".key", base + ".pem", "/CN=" + cn, ext, days=days, past=expired)
        _write(base + "-chain.pem", _read(base + ".pem") + self._chain_above())
        return Leaf(base + ".pem", base + ".key", base + "-chain.pem")


def self_signed(workdir, names, key="rsa"):
    """A leaf that is its own issuer: no root store trusts it."""
    os.makedirs(workdir, exist_ok=True)
    base = os.path.join(workdir, "self-signed-%d" % len(os.listdir(workdir)))
    _new_key(base + ".key", key)
    args = ["req", "-x509", "-new", "-key", base + ".key", "-out", base + ".pem", "-days", "90",
            "-subj", "/CN=" + (names[0] if names else "self signed")]
    if names:
        args += ["-addext", "subjectAltName=" + ",".join("DNS:" + n for n in names)]
    _openssl(*args)
    _write(base + "-chain.pem", _read(base + ".pem"))
    return Leaf(base + ".pem", base + ".key", base + "-chain.pem")


def write_rootstore(inst, *cas):
    """Makes the given CAs the operator's own roots of the installation's
    probe (etc/local-roots.pem), beside the system's bundle (SSL_CERT_FILE
    in the tests: the simulator's root)."""
    _write(inst.path("etc", "local-roots.pem"), "".join(ca.cert_pem for ca in cas))


def refused_port(host="127.0.0.1"):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


class _Server:
    def __init__(self, host, port):
        self.host = host
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._sock = socket.socket(family, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(64)
        self._sock.settimeout(0.1)
        self.port = self._sock.getsockname()[1]
        self._stopping = False
        self._conns = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return ("[%s]:%d" if ":" in self.host else "%s:%d") % (self.host, self.port)

    def _accept_loop(self):
        while not self._stopping:
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            self._accepted(conn)

    def _accepted(self, conn):
        pass

    def stop(self):
        self._stopping = True
        self._thread.join(timeout=2)
        self._sock.close()
        with self._lock:
            for conn in self._conns:
                try:
                    conn.close()
                except OSError:
                    pass


class BlackHole(_Server):
    """Accepts TCP connections and never sends a byte."""

    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(host, port)


class Closer(_Server):
    """Accepts TCP connections and closes each at once, as a port-forward
    whose backend is gone does; reset=True ends them with a reset instead."""

    def __init__(self, host="127.0.0.1", port=0, reset=False):
        self.reset = reset
        self.accepted = 0
        super().__init__(host, port)

    def _accepted(self, conn):
        self.accepted += 1
        if self.reset:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()


class TLSWebsite(_Server):
    """A TLS server that picks its certificate by server name indication."""

    def __init__(self, default, sni=None, host="127.0.0.1", port=0):
        self._contexts = {}
        self._default = self._context(default)
        self.server_names = []
        for name, leaf in (sni or {}).items():
            self.set(name, leaf)
        super().__init__(host, port)

    @staticmethod
    def _context(leaf):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(leaf.chain, leaf.key)
        return ctx

    def set(self, name, leaf):
        self._contexts[name] = self._context(leaf)

    def set_default(self, leaf):
        """What a client that names no website, or one not set, gets from now on."""
        self._default = self._context(leaf)

    def _pick(self, sslobj, name, _ctx):
        self.server_names.append(name)
        if name in self._contexts:
            sslobj.context = self._contexts[name]
        return None

    def _accepted(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        self._default.sni_callback = self._pick
        conn.settimeout(5)
        try:
            tls = self._default.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        with self._lock:
            self._conns.append(tls)
        try:
            data = tls.recv(4096)
            if data:
                body = b"ok\n"
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass
