"""Real web servers from Debian on loopback, each with its own configuration
in a directory of the test and unprivileged ports, run in the foreground as
children of the test:

    ap = ApacheServer(workdir)              # skips the test when apache2 is not installed
    ap.vhost("127.0.0.1", port, "shop.test", leaf, aliases=["www.shop.test"])   # TLS name-based host
    ap.vhost("127.0.0.1", port, "plain.test")                                    # plain HTTP host
    ap.start()                                    # waits until the ports answer
    ap.control                                    # a control script: the real apache2 with this configuration
    ng = NginxServer(workdir)
    ng.site("shop.conf", "server {...}")          # a file of the sites directory
    ng.start(); ng.wrapper_dir                    # holds "nginx": the real one with this prefix and configuration
    default_certificate(host, port, server_name=None)   # DER of the certificate served (no server name by default)
    wait_for_certificate(host, port, der, server_name=None)   # polls until that is `der` (reloads are asynchronous)
"""

import os
import shutil
import socket
import ssl
import subprocess
import time
import unittest

APACHE = "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
NGINX = "/usr/sbin/nginx"


def _wait_port(host, port, proc, log, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the server ended at its start:\n" + _tail(log))
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the server does not answer on %s:%d:\n%s" % (host, port, _tail(log)))


def _tail(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-4000:]
    except OSError:
        return ""


def _script(path, text):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


def default_certificate(host, port, server_name=None, timeout=5):
    """The DER certificate the server presents to a client that names no
    website, or `server_name` when given."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection((host, port), timeout=timeout) as raw:
        with ctx.wrap_socket(raw, server_hostname=server_name) as tls:
            return tls.getpeercert(binary_form=True)


def wait_for_certificate(host, port, der, server_name=None, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            seen = default_certificate(host, port, server_name)
            if seen == der:
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


class _Server:
    def __init__(self, workdir, binary, package):
        if not os.path.exists(binary):
            raise unittest.SkipTest(binary + " is not installed (scripts/install-deps installs " + package + ")")
        self.dir = workdir
        os.makedirs(self.dir, exist_ok=True)
        self.proc = None
        self.ports = []

    def _run(self, argv, log):
        with open(log, "ab") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            for host, port in self.ports:
                _wait_port(host, port, self.proc, log)
        except Exception:
            self.stop()
            raise

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class ApacheServer(_Server):
    def __init__(self, workdir):
        super().__init__(workdir, APACHE, "apache2")
        self.conf = os.path.join(self.dir, "apache2.conf")
        self.log = os.path.join(self.dir, "error.log")
        self.listen = []
        self.hosts = []
        self.extra = ""
        self.control = os.path.join(self.dir, "apachectl")
        _script(self.control, 'exec %s -d "%s" -f "%s" "$@"\n' % (APACHE, self.dir, self.conf))

    def vhost(self, address, port, name, leaf=None, aliases=(), cert=None, key=None):
        """A name-based virtual host; with TLS when a leaf or cert/key files are given."""
        if (address, port) not in self.listen and address != "*":
            self.listen.append((address, port))
        lines = ["<VirtualHost %s:%d>" % (address, port), "  ServerName " + name]
        lines += ["  ServerAlias " + a for a in aliases]
        if leaf is not None:
            cert, key = leaf.chain, leaf.key
        if cert:
            lines += ["  SSLEngine on", "  SSLCertificateFile " + cert, "  SSLCertificateKeyFile " + key]
        lines.append("</VirtualHost>")
        self.hosts.append("\n".join(lines))

    def write(self):
        user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
        modules = "".join("LoadModule %s_module %s/mod_%s.so\n" % (m, APACHE_MODULES, m)
                          for m in ("mpm_event", "authz_core", "socache_shmcb", "ssl"))
        listen = "".join("Listen %s:%d\n" % hp for hp in self.listen)
        with open(self.conf, "w") as f:
            f.write("ServerRoot %s\nPidFile %s/apache2.pid\nErrorLog %s\nServerName localhost\n%s%s"
                    "SSLSessionCache none\nDocumentRoot %s\n%s%s\n%s\n"
                    % (self.dir, self.dir, self.log, user, modules, self.dir, listen, self.extra,
                       "\n".join(self.hosts)))

    def start(self):
        self.write()
        self.ports = list(self.listen)
        self._run([APACHE, "-d", self.dir, "-f", self.conf, "-D", "FOREGROUND"], self.log)


class NginxServer(_Server):
    # worker_user: the account of nginx's workers when the test runs as root
    # (they read the pages served); "root" for files that nobody cannot reach.
    def __init__(self, workdir, worker_user="nobody nogroup"):
        super().__init__(workdir, NGINX, "nginx")
        self.conf = os.path.join(self.dir, "nginx.conf")
        self.sites = os.path.join(self.dir, "sites")
        self.log = os.path.join(self.dir, "error.log")
        for d in ("sites", "tmp", "logs"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.wrapper_dir = os.path.join(self.dir, "bin")
        os.makedirs(self.wrapper_dir)
        _script(os.path.join(self.wrapper_dir, "nginx"),
                'exec %s -p "%s/" -c "%s" "$@"\n' % (NGINX, self.dir, self.conf))
        user = "user %s;\n" % worker_user if os.geteuid() == 0 else ""
        temp = "".join("  %s_temp_path %s/tmp;\n" % (k, self.dir)
                       for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(self.conf, "w") as f:
            f.write("%spid %s/nginx.pid;\nerror_log %s;\ndaemon off;\nevents {\n  worker_connections 64;\n}\n"
                    "http {\n  access_log off;\n%s  include %s/*.conf;\n}\n"
                    % (user, self.dir, self.log, temp, self.sites))

    def site(self, name, text, ports=()):
        with open(os.path.join(self.sites, name), "w") as f:
            f.write(text)
        self.ports += [p for p in ports if p not in self.ports]

    def start(self):
        self._run([NGINX, "-p", self.dir + "/", "-c", self.conf], self.log)

    def workers(self):
        """The process ids of the master's workers now."""
        pids = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if parent == self.proc.pid:
                pids.add(int(entry))
        return pids

    def wait_workers_gone(self, pids, timeout=15):
        """Waits until the workers `pids` of before a reload have ended: until
        then one of them may still accept a connection and answer it with the
        configuration of before."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not pids & self.workers():
                return True
            time.sleep(0.05)
        return False
