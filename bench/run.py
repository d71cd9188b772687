#!/usr/bin/python3
"""The benchmarks of `make bench`: the program against its floors.

    /usr/bin/python3 bench/run.py BUILD_DIR [--runs 5] [--quick]

BUILD_DIR is a release build (make bench makes build-bench/). The harness
sets up, on loopback: one real nginx from Debian serving 500 HTTPS websites
by server name indication (certificates of a test CA with an intermediate),
the order-service simulator with the names in its DNS view and one steady
order per website list (every name issued, certificate far from its end),
and a staged installation of the program. It then alternates program runs
and floor runs, takes the median of each figure and prints one table, which
it also writes with the machine line and the date to bench/RESULTS.md.

Figures are wall-clock times on a shared machine: read them as medians of
noisy samples, never as pass or fail.
"""

import argparse
import datetime
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

SITE_IP, SILENT_IP = "127.0.0.1", "127.0.0.2"
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
DOMAIN = "order.bench.test"


def log(text):
    print(text, file=sys.stderr, flush=True)


# -- set-up -------------------------------------------------------------------

class Pki:
    """A root, an intermediate under it, and EC leaves for single names."""

    def __init__(self, workdir):
        from cryptography.hazmat.primitives.asymmetric import ec
        self.dir = os.path.join(workdir, "pki")
        os.makedirs(self.dir, exist_ok=True)
        self.root_key = ec.generate_private_key(ec.SECP256R1())
        self.root = self._cert("reruzavazad Bench Root", self.root_key.public_key(), "reruzavazad Bench Root",
                               self.root_key, ca=True)
        self.sub_key = ec.generate_private_key(ec.SECP256R1())
        self.sub = self._cert("reruzavazad Bench Intermediate", self.sub_key.public_key(),
                              "reruzavazad Bench Root", self.root_key, ca=True)
        self.root_pem = self._pem(self.root)
        self.roots = os.path.join(self.dir, "roots.pem")
        with open(self.roots, "w") as f:
            f.write(self.root_pem)

    @staticmethod
    def _pem(cert):
        from cryptography.hazmat.primitives import serialization
        return cert.public_bytes(serialization.Encoding.PEM).decode()

    @staticmethod
    def _cert(subject, public_key, issuer, signer, ca=False, names=()):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
        now = datetime.datetime.now(datetime.timezone.utc)
        b = (x509.CertificateBuilder()
             .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
             .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
             .public_key(public_key).serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(days=1))
             .not_valid_after(now + datetime.timedelta(days=3650 if ca else 200))
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if ca:
            b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
        else:
            b = (b.add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
                 .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                 .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False))
        return b.sign(signer, hashes.SHA256())

    def leaf(self, name):
        """(chain file, key file) of a new leaf for `name`."""
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        key = ec.generate_private_key(ec.SECP256R1())
        cert = self._cert(name, key.public_key(), "reruzavazad Bench Intermediate", self.sub_key, names=[name])
        chain, key_file = os.path.join(self.dir, name + ".pem"), os.path.join(self.dir, name + ".key")
        with open(chain, "w") as f:
            f.write(self._pem(cert) + self._pem(self.sub))
        with open(key_file, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        return chain, key_file


def free_port():
    with socket.socket() as s:
        s.bind((SITE_IP, 0))
        return s.getsockname()[1]


class Nginx:
    """Debian's nginx with one TLS server block per website, all on one port."""

    def __init__(self, workdir, port, servers):
        self.prefix = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.prefix, "logs"), exist_ok=True)
        blocks = []
        for i, (name, chain, key) in enumerate(servers):
            default = " default_server" if i == 0 else ""
            blocks.append("  server { listen %s:%d ssl%s; server_name %s;\n"
                          "    ssl_certificate %s; ssl_certificate_key %s; return 204; }\n"
                          % (SITE_IP, port, default, name, chain, key))
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(user + "worker_processes auto;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/logs/error.log warn;\n"
                    "events { worker_connections 4096; }\nhttp {\n  access_log off;\n  ssl_protocols TLSv1.2 TLSv1.3;\n"
                    "  client_body_temp_path %s/body; proxy_temp_path %s/proxy;\n"
                    % (self.prefix, self.prefix, self.prefix, self.prefix)
                    + "".join(blocks) + "}\n")
        self.proc = subprocess.Popen(["nginx", "-p", self.prefix, "-c", conf, "-e", self.prefix + "/logs/error.log"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode())
            try:
                socket.create_connection((SITE_IP, port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("nginx did not listen in time")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=15)


class Sink:
    """A system-log socket whose reader thread throws every message away."""

    def __init__(self, path):
        import threading
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.count = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                self.sock.recv(65536)
                self.count += 1
            except OSError:
                return


# -- measuring ----------------------------------------------------------------

class Sample:
    def __init__(self, seconds, rss_kib, cpu_seconds, code, out):
        self.seconds, self.rss_kib, self.cpu_seconds, self.code, self.out = seconds, rss_kib, cpu_seconds, code, out


PEAK = None  # bench_peak of the build, which reports a command's own peak memory


def default_probes():
    """The number of websites the program keeps in handshake at once by
    default, as its source states it: the parallel floor uses as many
    threads."""
    import re
    with open(os.path.join(SOURCE, "src", "reruzavazad", "handshakes.h")) as f:
        found = re.search(r"constexpr size_t kProbesInFlight = (\d+);", f.read())
    if not found:
        raise RuntimeError("kProbesInFlight not found in src/reruzavazad/handshakes.h")
    return int(found.group(1))


PROBES = default_probes()


def measure(argv, cwd=None, env=None):
    """Runs argv to its end: wall time, peak resident memory, exit status, output."""
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        code = subprocess.call([PEAK, peak.name, *argv], cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT)
        seconds = time.perf_counter() - start
        out.seek(0)
        rss, user, system = (int(x) for x in (peak.read().split() or [0, 0, 0]))
        return Sample(seconds, rss, (user + system) / 1e6, code, out.read().decode(errors="replace"))


def median(samples, key=lambda s: s.seconds):
    return statistics.median(key(s) for s in samples)


class Bench:
    def __init__(self, build, workdir, runs):
        global PEAK
        self.build, self.workdir, self.runs = build, workdir, runs
        PEAK = os.path.join(build, "bench", "bench_peak")
        self.rows = []
        os.environ["RZ_STAGE"] = os.path.join(build, "stage")
        os.environ["RZ_BUILD"] = build
        sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
        from harness import Installation
        from harness.ordersim import OrderSim
        self.sim = OrderSim(os.path.join(workdir, "sim"))
        self.sim.set_credentials("bench-user", "bench-secret")
        self.inst = Installation(os.path.join(workdir, "inst"))
        self.inst.write_settings(production_host=self.sim.host)
        self.sink = Sink(os.path.join(workdir, "log.sock"))
        # The system's roots as a server has them, and the simulator's CA
        # beside them: every run finds a bundle of the usual size.
        roots = os.path.join(workdir, "system-roots.pem")
        with open(roots, "w") as out:
            for bundle in (SYSTEM_ROOTS, self.sim.ca_bundle):
                if os.path.exists(bundle):
                    with open(bundle) as f:
                        out.write(f.read())
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "HOME": workdir,
                    "SSL_CERT_FILE": roots, "RERUZAVAZAD_NAMESERVER": self.sim.nameserver,
                    "RERUZAVAZAD_SYSLOG": self.sink.path}
        subprocess.run([os.path.join(build, "tests", "rz_write_config"), "bench-user", "bench-secret", "production"],
                       cwd=self.inst.bin, check=True, env=self.env)
        self.pki = Pki(workdir)
        shutil.copy(self.pki.roots, self.inst.path("lib", "rootstore"))
        self.port = free_port()
        # The run's order query, once a run has sent it (order_request).
        self.request = self.request_path = None

    # The program, one run over a list of websites.
    def program(self, order_id, names, *extra, env=None, fresh=True, binary="reruzavazad"):
        """One run over `names`; `fresh` starts it without a deletion table,
        else it finds the table of the run before (a steady run). `binary`
        names another build of the program in the installation's bin."""
        listing = os.path.join(self.workdir, order_id + ".txt")
        with open(listing, "w") as f:
            f.write("".join(n + "\n" for n in names))
        try:
            if fresh:
                os.unlink(self.inst.path("etc", "delete.data"))
        except FileNotFoundError:
            pass
        run_env = dict(self.env, **(env or {}))
        self.sim.clear_requests()
        sample = measure([os.path.join(self.inst.bin, binary), "-q", "-source", "text", "-file", listing,
                        "-orderid", order_id, "-ip", SITE_IP, "-port", str(self.port), *extra],
                       cwd=self.inst.bin, env=run_env)
        sample.requests = self.sim.requests()
        sample.operations = [r["operation"] for r in sample.requests]
        return sample

    def floor(self, names, threads=1, client="openssl"):
        """The floor over `names`, one website after the other or on
        `threads` threads; `client` asks the order service with a few lines
        over OpenSSL or through libcurl, loaded as the program loads it."""
        listing = os.path.join(self.workdir, "floor-%d.txt" % len(names))
        with open(listing, "w") as f:
            f.write("".join(n + "\n" for n in names))
        order = []
        if self.request:
            order = ["--order", "https://%s%s" % (self.sim.host, self.request_path), "--request", self.request,
                     "--order-ca", self.sim.ca_bundle, "--order-client", client]
        return measure([os.path.join(self.build, "bench", "bench_floor"), "--roots", self.pki.roots,
                        "--address", SITE_IP, "--port", str(self.port), "--names", listing,
                        "--threads", str(threads), *order])

    def order_request(self, received):
        """Keeps the bytes of a run's order query (as the simulator received
        them) for the floor, which sends the same."""
        self.request = os.path.join(self.workdir, "order-request.xml")
        with open(self.request, "w") as f:
            f.write(received["body"])
        self.request_path = received["path"]

    def s_client(self, names):
        """What an operator would script: openssl s_client per website."""
        script = ('for n in "$@"; do openssl s_client -quiet -no_ign_eof -verify_return_error -CAfile %s '
                  '-connect %s:%d -servername "$n" </dev/null >/dev/null 2>&1 || exit 1; done'
                  % (self.pki.roots, SITE_IP, self.port))
        return measure(["bash", "-c", script, "s_client", *names])

    def order(self, order_id, names):
        """Makes the order and moves the installation to it: every order has
        a key of its own, so the certificate files of another order go, and
        the next run installs this order's."""
        self.sim.create_order(order_id, DOMAIN, names=[(n, 3) for n in names], cert_days=200, metatag="")
        for name in os.listdir(self.inst.ssl):
            os.unlink(os.path.join(self.inst.ssl, name))

    def steady_check(self, sample, what, warnings=0):
        """A steady run queries the order and sends nothing; with -q the
        console shows only its warnings."""
        operations = sample.operations
        lines = sample.out.splitlines()
        if sample.code != 0 or operations != ["getByOrderID"] or len(lines) != warnings:
            raise RuntimeError("%s is not a steady run (exit %d, requests %s):\n%s"
                               % (what, sample.code, operations, sample.out[-3000:]))

    def alternate(self, *measurements):
        """Runs the measurements in turn, `runs` times each, each round
        starting one measurement further on, so that none always comes
        first; their samples, one list per measurement."""
        samples = [[] for _ in measurements]
        count = len(measurements)
        for round_ in range(self.runs):
            for k in range(count):
                i = (round_ + k) % count
                samples[i].append(measurements[i]())
        return samples

    def row(self, figure, program, comparison, ratio, target, note=""):
        self.rows.append((figure, program, comparison, ratio, target, note))
        log("  %s: %s | %s | %s" % (figure, program, comparison, ratio))


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def per_site(seconds, n):
    return "%.2f ms/website" % (seconds * 1000 / n)


# -- the figures ----------------------------------------------------------------

# The targets of the steady runs: wall and CPU time against the floor, by
# number of websites, and peak memory at the largest list.
TIME_TARGETS = {20: 1.25, 500: 1.1}
MEMORY_TARGET = "< 16 MiB or <= 1.5x the floor's"


def amount(seconds, n):
    """A run's time, per website where the list is long enough for that to
    be the figure that matters."""
    return ms(seconds) if n < 100 else "%s (%s)" % (ms(seconds), per_site(seconds, n))


def steady_runs(b, sites, sizes):
    for n in sizes:
        names = sites[:n]
        order_id = "QRVO%010d" % n
        b.order(order_id, names)
        warm = b.program(order_id, names)
        b.steady_check(warm, "warm-up of N=%d" % n)
        # The floor asks the order service with the run's own request bytes.
        b.order_request(warm.requests[0])
        for label, binary in b.also:
            b.steady_check(b.program(order_id, names, binary=binary, fresh=False), "warm-up of %s" % label)
        for floor in (b.floor(names, PROBES), b.floor(names), b.floor(names, PROBES, client="libcurl")):
            if floor.code != 0:
                raise RuntimeError("the floor failed:\n" + floor.out[-2000:])
        others = [lambda binary=binary: b.program(order_id, names, fresh=False, binary=binary) for _, binary in b.also]
        prog, floor, one, curl, *earlier = b.alternate(lambda: b.program(order_id, names, fresh=False),
                                                       lambda: b.floor(names, PROBES), lambda: b.floor(names),
                                                       lambda: b.floor(names, PROBES, client="libcurl"), *others)
        for s in prog + [s for samples in earlier for s in samples]:
            b.steady_check(s, "N=%d" % n)
        for s in floor + one + curl:
            if s.code != 0:
                raise RuntimeError("the floor failed:\n" + s.out[-2000:])
        p, f, o = median(prog), median(floor), median(one)
        pc, fc, oc = (median(x, key=lambda s: s.cpu_seconds) for x in (prog, floor, one))
        rss, frss = (median(x, key=lambda s: s.rss_kib) / 1024 for x in (prog, floor))
        target = TIME_TARGETS.get(n)
        target = "<= %gx" % target if target else ""
        threads = " (floor, %d threads)" % PROBES
        b.row("steady run, N=%d, wall time" % n, amount(p, n), amount(f, n) + threads, "%.2fx" % (p / f), target)
        b.row("steady run, N=%d, CPU time" % n, amount(pc, n), amount(fc, n) + threads, "%.2fx" % (pc / fc), target)
        b.row("steady run, N=%d, peak memory" % n, "%.1f MiB" % rss, "%.1f MiB (floor)" % frss,
              "%.2fx" % (rss / frss), MEMORY_TARGET if n == max(sizes) else "")
        b.row("steady run, N=%d, against the one-at-a-time floor" % n, amount(p, n),
              amount(o, n) + " (floor, one thread)", "%.2fx" % (p / o), "",
              "CPU time %s against %s: %.2fx" % (amount(pc, n), amount(oc, n), pc / oc))
        cp, cc = median(curl), median(curl, key=lambda s: s.cpu_seconds)
        crss = median(curl, key=lambda s: s.rss_kib) / 1024
        b.row("steady run, N=%d, against the floor with the query through libcurl" % n, amount(p, n),
              amount(cp, n) + threads, "%.2fx" % (p / cp), "",
              "CPU time %s against %s: %.2fx; peak memory %.1f MiB against %.1f MiB: %.2fx"
              % (amount(pc, n), amount(cc, n), pc / cc, rss, crss, rss / crss))
        for (label, _), samples in zip(b.also, earlier):
            ep, ec = median(samples), median(samples, key=lambda s: s.cpu_seconds)
            erss = median(samples, key=lambda s: s.rss_kib) / 1024
            b.row("steady run, N=%d, build %s" % (n, label), amount(ep, n), amount(f, n) + threads,
                  "%.2fx" % (ep / f), "", "CPU time %s: %.2fx; peak memory %.1f MiB: %.2fx"
                  % (amount(ec, n), ec / fc, erss, erss / frss))
        if n > b.s_client_max or n < 20:
            continue
        clients = [b.s_client(names) for _ in range(b.runs)]
        if any(c.code != 0 for c in clients):
            raise RuntimeError("openssl s_client failed: " + clients[0].out[-2000:])
        c = median(clients)
        b.row("steady run vs openssl s_client, N=%d" % n, amount(p, n), amount(c, n) + " (s_client)",
              "%.2fx" % (p / c), "")


# A run without a deletion table warns twice of each silent website: its
# handshake timed out, and its first day of the deletion delay begins.
SILENT_WARNINGS = 20


def silent_runs(b, sites):
    """100 websites of which 10 accept the connection and never answer."""
    from harness.websites import BlackHole
    hole = BlackHole(host=SILENT_IP, port=b.port)
    try:
        quiet = ["quiet%d.bench.test" % i for i in range(10)]
        # Every tenth website from the sixth on is one of the silent ones.
        answering_sites = iter(sites)
        names = [quiet[i // 10] if i % 10 == 5 else next(answering_sites) for i in range(100)]
        order_id = "QRVO0000000110"
        b.order(order_id, names)

        def answering():
            for q in quiet:
                b.sim.dns_record(q, a=[SITE_IP])
            return b.program(order_id, names)

        def silent():
            for q in quiet:
                b.sim.dns_record(q, a=[SILENT_IP])
            return b.program(order_id, names)

        warm = answering()
        b.steady_check(warm, "all-answering run")
        b.order_request(warm.requests[0])
        all_ok, with_silent = b.alternate(answering, silent)
        for s in all_ok:
            b.steady_check(s, "all-answering run")
        for s in with_silent:
            b.steady_check(s, "run with silent websites", warnings=SILENT_WARNINGS)
        a, s = median(all_ok), median(with_silent)
        b.row("100 websites, 10 silent", ms(s), ms(a) + " (all answering)", "%.2fx" % (s / a), "<= 1.5x",
              "a silent website costs the handshake limit (10 s) however early it starts")
        floor = [b.floor([n for n in names]) for _ in range(b.runs)]
        f = median(floor)
        b.row("100 websites, all answering", ms(a), ms(f) + " (sequential floor)", "%.2fx" % (a / f), "< 1x")
        # One website at a time the silent ones wait one after the other: a
        # single run, it takes minutes.
        for q in quiet:
            b.sim.dns_record(q, a=[SILENT_IP])
        one = b.program(order_id, names, env={"RERUZAVAZAD_PROBES": "1"})
        b.steady_check(one, "run with silent websites, one at a time", warnings=SILENT_WARNINGS)
        b.row("100 websites, 10 silent, probed one at a time", ms(one.seconds), ms(s) + " (probed ahead)",
              "%.1fx" % (one.seconds / s), "", "one run")
    finally:
        hole.stop()


def logger_cost(b, per_site_messages):
    sample = measure([os.path.join(b.build, "bench", "bench_logcost"), b.sink.path, "2000"])
    runs = [measure([os.path.join(b.build, "bench", "bench_logcost"), b.sink.path, "2000"]) for _ in range(b.runs)]
    each = [tuple(float(x) for x in r.out.split()) for r in runs + [sample]]
    conn = statistics.median(e[0] for e in each)
    one = statistics.median(e[1] for e in each)
    b.row("system log, per message", "%.1f us" % conn, "%.1f us (one connection)" % one, "%.2fx" % (conn / one), "",
          "a steady run sends %.1f messages per website" % per_site_messages)


def startup(b, sites):
    order_id = "QRVO0000000001"
    b.order(order_id, sites[:1])
    noop = os.path.join(b.build, "bench", "bench_noop")
    runs = max(b.runs, 11)
    one, floor = [], []
    for _ in range(runs):
        one.append(b.program(order_id, sites[:1]))
        floor.append(measure([noop]))
    help_runs = []
    for _ in range(runs):
        help_runs.append(measure([os.path.join(b.inst.bin, "reruzavazad"), "-h"], cwd=b.inst.bin, env=b.env))
        floor.append(measure([noop]))
    for s in one:
        b.steady_check(s, "the one-website run")
    f = median(floor)
    b.row("start-up: run with one website", ms(median(one)), ms(f) + " (C program that exits)",
          "%.0fx" % (median(one) / f), "")
    b.row("start-up: -h", ms(median(help_runs)), ms(f) + " (C program that exits)",
          "%.1fx" % (median(help_runs) / f), "")


CERTBOT = """
import sys, time
from certbot_nginx._internal.parser import NginxParser
vhosts = NginxParser(sys.argv[1]).get_vhosts()
print(len(vhosts))
"""


def nginx_tree(root, files, per_file):
    """nginx.conf including `files` site files of `per_file` server blocks."""
    os.makedirs(os.path.join(root, "sites"), exist_ok=True)
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write("user www-data;\nevents {\n    worker_connections 768;\n}\nhttp {\n    sendfile on;\n"
                "    include %s/sites/*.conf;\n}\n" % root)
    n = 0
    for i in range(files):
        with open(os.path.join(root, "sites", "site%04d.conf" % i), "w") as f:
            for _ in range(per_file):
                n += 1
                name = "site%d.example" % n
                f.write("server {\n    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n"
                        "    server_name %s www.%s;\n    ssl_certificate /etc/ssl/%s.pem; # the website's own\n"
                        "    ssl_certificate_key /etc/ssl/%s.key;\n    root /var/www/%s;\n"
                        "    location / {\n        try_files $uri $uri/ =404;\n    }\n}\n" % ((name,) * 5))
    return n


def reader_figures(b, program, names):
    """Runs a reader benchmark program b.runs times, one run each; the medians
    of its "NAME wall-ms cpu-ms" lines, as two tables by name."""
    exe = os.path.join(b.build, "bench", program)
    figures = {k: [] for k in names}
    for _ in range(b.runs):
        sample = measure([exe, "1"])
        if sample.code != 0:
            raise RuntimeError(program + " failed:\n" + sample.out)
        for line in sample.out.splitlines():
            parts = line.split()
            if parts and parts[0] in figures:
                figures[parts[0]].append((float(parts[1]), float(parts[2])))
    wall = {k: statistics.median(v[0] for v in figures[k]) for k in figures}
    cpu = {k: statistics.median(v[1] for v in figures[k]) for k in figures}
    return wall, cpu


def readers(b):
    """The Nginx reader on 10,000 server blocks in 1,000 included files
    against cat of the same bytes, and certbot's nginx parser."""
    wall, cpu = reader_figures(b, "bench_nginx_reader", ("reader", "cat"))
    b.row("Nginx reader, 10,000 server blocks in 1,000 files", "%.1f ms" % wall["reader"],
          "%.1f ms (cat)" % wall["cat"], "%.1fx" % (wall["reader"] / wall["cat"]), "<= 3x",
          "CPU time %.1f ms against %.1f ms: %.1fx" % (cpu["reader"], cpu["cat"], cpu["reader"] / cpu["cat"]))
    apache_dump(b)
    try:
        import certbot_nginx  # noqa: F401
    except ImportError:
        b.row("certbot's nginx parser", "not installed", "", "", "", "python3-certbot-nginx")
        return
    # certbot takes minutes of processor time for the whole tree: it parses
    # a tenth of it, once.
    root = os.path.join(b.workdir, "certbot-tree")
    blocks = nginx_tree(root, 100, 10)
    sample = measure(["/usr/bin/python3", "-c", CERTBOT, root])
    if sample.code != 0 or sample.out.split()[-1:] != [str(blocks)]:
        raise RuntimeError("certbot's parser failed:\n" + sample.out[-2000:])
    reader_ms = wall["reader"] * blocks / 10000
    b.row("Nginx reader vs certbot's nginx parser, per %d server blocks" % blocks, "%.1f ms" % reader_ms,
          "%.0f ms (certbot)" % (sample.seconds * 1000), "%.4fx" % (reader_ms / (sample.seconds * 1000)), "",
          "certbot on a tenth of the tree, one run; its CPU time %.0f ms" % (sample.cpu_seconds * 1000))


def apache_dump(b):
    """The Apache source on a dump of 10,000 virtual hosts against cat of the
    same bytes: once for an address the dump does not list (reading only),
    once for the server's address (every name also logged)."""
    if not os.path.exists(os.path.join(b.build, "bench", "bench_apache_dump")):
        return
    wall, cpu = reader_figures(b, "bench_apache_dump", ("scan", "logged", "cat"))
    b.row("Apache dump, 10,000 virtual hosts, reading only", "%.1f ms" % wall["scan"],
          "%.1f ms (cat)" % wall["cat"], "%.1fx" % (wall["scan"] / wall["cat"]), "<= 3x",
          "CPU time %.1f ms against %.1f ms" % (cpu["scan"], cpu["cat"]))
    b.row("Apache dump, 10,000 names each logged", "%.1f ms" % wall["logged"],
          "%.1f ms (cat)" % wall["cat"], "%.1fx" % (wall["logged"] / wall["cat"]), "",
          "one system-log connection per message, as the log's contract says")


# -- report ---------------------------------------------------------------------

def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def machine_line():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip().replace("nginx version: ", "")
    openssl = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip()
    return "%s, %d cores, %s %s, load %.2f at start; %s; %s" % (
        cpu, os.cpu_count(), platform.system(), platform.release(), os.getloadavg()[0], nginx, openssl)


NOTES = """
How to read it: times are wall-clock on a machine that other builds share,
so the program and its comparison run in turn and each figure is a median;
the CPU-time figures are the steadier ones there. The floor does the work a
run cannot do without, and nothing else: it asks the order service once
(the bytes of the run's own getByOrderID request, POSTed over TLS to the
same simulator, the service's certificate verified and the whole answer
read) on a thread of its own while it connects to every website's address
directly (no DNS), hand-shakes with the server name and validates the
presented chain against the test CA. The steady runs compare the program
with the floor on as many threads as the program probes ahead (%d), and
with the floor that probes one website after the other. The rows "against
the floor with the query through libcurl" compare it with the same floor
whose order query goes through the system's libcurl, loaded with dlopen on
the query's thread as the program loads it, peer and host name verified:
the design keeps libcurl as the one HTTPS client, so that floor shows how
far a run is from what the library allows; the targets are judged against
the plain floor. A steady run finds
the deletion table of the run before and changes nothing. The program
starts, decrypts its configuration, asks the order service (the simulator,
a 208 KB answer at N=500), reads the list, resolves every website's name (A
and AAAA, from the simulator's DNS), probes ahead, checks every name and
sends three system-log messages per website, each on its own connection as
the log's contract says. Its trusted roots are those of a server: the
system's bundle (SSL_CERT_FILE: Debian's ca-certificates with the
simulator's CA added). Rows "build X" are earlier builds of the program,
measured in the same rounds, to show what a change moved (`make bench
BENCH_ARGS="--also X=PROGRAM"`). A silent website costs the 10-second
handshake limit in any case: a run with one can never be shorter than
that. Peak memory is the program's own (measured from a small parent
process).
""" % PROBES

# What a person wrote below the table (from its first "## " heading on) is
# kept when the file is written again.
KEPT_HEADING = "## "


def kept_prose(path):
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return ""
    at = text.find("\n" + KEPT_HEADING)
    return text[at:] if at >= 0 else ""


def table(rows, runs):
    lines = ["| figure | program | comparison | ratio | target | note |", "|---|---|---|---|---|---|"]
    for row in rows:
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines) + "\n\nMedians of %d runs, program and comparison alternated, each round starting one further on.\n" % runs + NOTES


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="1,20,500")
    parser.add_argument("--skip", default="", help="comma-separated: steady, silent, logger, readers, startup")
    parser.add_argument("--s-client-max", type=int, default=500,
                        help="largest list that openssl s_client goes through (it takes minutes at 500)")
    parser.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=PROGRAM",
                        help="another build of the program to measure in the steady runs, alternated with the rest "
                             "(an earlier commit's, to show what a change moved)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    skip = set(filter(None, args.skip.split(",")))
    sizes = [int(n) for n in args.sizes.split(",")]
    machine = machine_line()
    started = datetime.datetime.now(datetime.timezone.utc)

    workdir = tempfile.mkdtemp(prefix="rz-bench-")
    os.chmod(workdir, 0o755)
    nginx = None
    b = None
    try:
        log("setting up %d websites on nginx ..." % max(sizes))
        b = Bench(build, workdir, args.runs)
        b.s_client_max = args.s_client_max
        b.also = []
        for item in args.also:
            label, _, path = item.partition("=")
            binary = "reruzavazad-" + label
            shutil.copy(path, os.path.join(b.inst.bin, binary))
            b.also.append((label, binary))
        sites = ["site%d.bench.test" % i for i in range(1, max(sizes + [100]) + 1)]
        quiet = ["quiet%d.bench.test" % i for i in range(10)]
        servers = []
        for name in sites + quiet:
            servers.append((name,) + b.pki.leaf(name))
            b.sim.dns_record(name, a=[SITE_IP])
        nginx = Nginx(workdir, b.port, servers)
        if "steady" not in skip:
            log("steady runs ...")
            steady_runs(b, sites, sizes)
        if "silent" not in skip:
            log("silent websites ...")
            silent_runs(b, sites)
        if "logger" not in skip:
            log("system log ...")
            before = b.sink.count
            b.order("QRVO0000000100", sites[:100])
            b.program("QRVO0000000100", sites[:100])
            time.sleep(0.2)
            logger_cost(b, (b.sink.count - before) / 100)
        if "readers" not in skip and os.path.exists(os.path.join(build, "bench", "bench_nginx_reader")):
            log("website lists ...")
            try:
                readers(b)
            except (RuntimeError, ValueError, KeyError, ZeroDivisionError, statistics.StatisticsError) as e:
                b.row("Nginx reader", "not measured", "", "", "<= 3x", str(e).splitlines()[0][:200])
        if "startup" not in skip:
            log("start-up ...")
            startup(b, sites)
    finally:
        if nginx:
            nginx.stop()
        if b:
            b.sim.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    text = table(b.rows, args.runs)
    print(text)
    prose = kept_prose(args.results)
    with open(args.results, "w") as f:
        f.write("# Benchmark results\n\n`make bench` on %s UTC, %s build.\n\nMachine: %s.\n\n%s%s"
                % (started.strftime("%Y-%m-%d %H:%M"), build_type(build), machine, text, prose))


if __name__ == "__main__":
    main()
