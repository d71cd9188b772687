#!/usr/bin/python3
"""The demo: a whole round on this machine, with Debian's nginx as the web
server and the bundled simulator as the certificate authority.

    demo.py BUILD [--prefix DIR]

Lays out an installation in BUILD/demo (or DIR) and, in a temporary
directory, starts the simulator (order service, DNS view, download site) and
nginx on 127.0.0.1 with three HTTPS websites whose certificates come from a
demo CA, the installation's html/ at /.well-known/veltoria/ and the default
server presenting ssl/127-0-0-1.pem (the configuration of docs/webserver/).
Then:
  1. the configuration dialogue, answered from a script;
  2. the initial order with -initiate; the simulator validates it;
  3. a run with -source nginx: the websites' names are added, verified
     through nginx, the certificate is issued and written, nginx reloaded;
     a client that names no website then gets the new certificate;
  4. a website is removed from nginx's configuration: the next run starts
     the deletion delay of its names;
  5. -status and the metrics file count that deletion delay;
  6. the authority's answer is rewritten to carry a certificate for another
     key: the run refuses to install it and nginx keeps serving its own;
  7. nginx is stopped: the next run sees no website and keeps the deletion
     delay as it is;
  8. the download site offers a newer release: the run installs it, the
     program last, and passes over an entry that would land on the key.
Everything it started is stopped at the end. The whole output of every run
is kept in the transcript file beside the installation.
"""

import argparse
import hashlib
import io
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from harness import SyslogSink  # noqa: E402
from harness.config import answers, record  # noqa: E402
from harness.ordersim import OrderSim  # noqa: E402
from harness.webservers import NginxServer, default_certificate, wait_for_certificate  # noqa: E402
from harness.websites import TestCA  # noqa: E402

USER, PASSWORD = "PAR1234_demo", "demo-Secret&1"
SERVER = "server.test"  # the server's own name: the order's domain name
IP, STEM = "127.0.0.1", "127-0-0-1"
WEBSITES = {"shop.test": ["shop.test", "www.shop.test"], "blog.test": ["blog.test"], "mail.test": ["mail.test"]}
GONE = "mail.test"


class DemoFailed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind((IP, 0))
        return s.getsockname()[1]


class Demo:
    def __init__(self, prefix, work, transcript):
        self.prefix, self.work, self.transcript = prefix, work, transcript
        self.ssl = os.path.join(prefix, "ssl")
        self.metrics = os.path.join(prefix, "metrics.prom")
        self.started = []  # what to stop, in reverse order

    def say(self, line=""):
        print(line, flush=True)

    def log(self, text):
        with open(self.transcript, "a") as f:
            f.write(text)

    def run(self, args, stdin="", status=0):
        """One run of the installed program, which must end with `status`;
        its whole output goes to the transcript."""
        self.log("\n$ cd %s && ./reruzavazad %s\n" % (os.path.join(self.prefix, "bin"), " ".join(args)))
        proc = subprocess.run(["./reruzavazad", *args], cwd=os.path.join(self.prefix, "bin"), env=self.env,
                              input=stdin, capture_output=True, text=True, timeout=120)
        self.log(proc.stdout + proc.stderr + "(exit status %d)\n" % proc.returncode)
        self.last_err = proc.stderr
        messages = [line.message for line in self.sink.drain()]
        if proc.returncode != status:
            raise DemoFailed("the run ended with status %d:\n%s" % (proc.returncode, proc.stdout + proc.stderr))
        return proc.stdout, messages

    def start(self):
        subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix], check=True, stdout=subprocess.DEVNULL)
        self.sink = SyslogSink(os.path.join(self.work, "log.sock"))
        self.started.append(self.sink.close)
        # The simulator is built beside the program, never installed.
        self.sim = OrderSim(os.path.join(self.work, "sim"), binary=os.path.join(BUILD, "tools", "ordersim", "ordersim"))
        self.started.append(self.sim.stop)
        self.sim.set_credentials(USER, PASSWORD)
        with open(os.path.join(self.prefix, "etc", "reruzavazad.conf"), "w") as f:
            f.write("production_host = %s\nmetrics_file = %s\n" % (self.sim.host, self.metrics))
        # The workers read the installation's page, wherever the sources lie.
        self.nginx = NginxServer(os.path.join(self.work, "nginx"), worker_user="root")
        self.started.append(self.nginx.stop)
        # The program finds "nginx" on its search path for the reload: the
        # wrapper runs the real one with the demo's prefix and configuration.
        self.env = dict(PATH=self.nginx.wrapper_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                        RERUZAVAZAD_SYSLOG=self.sink.path, SSL_CERT_FILE=self.sim.ca_bundle,
                        RERUZAVAZAD_NAMESERVER=self.sim.nameserver)

    def stop(self):
        while self.started:
            self.started.pop()()

    def configure(self):
        self.run([], stdin=answers(record(UserName=USER, Password=PASSWORD, Environment="production")))
        self.say("1. Configured: etc/config.data, encrypted under etc/config.key.")

    def initial_order(self):
        # The reverse name of the address is the default host name of the
        # order; both prompts take their defaults.
        self.sim.dns_ptr(IP, SERVER)
        self.sim.dns_record(SERVER, a=[IP])
        out, messages = self.run(["-initiate", "-ip", IP], stdin="\n\n")
        found = [m for m in messages if m.startswith("You order id is: ")]
        if not found:
            raise DemoFailed("no order id in the answer:\n" + out)
        self.order_id = found[0].split(": ", 1)[1]
        # The authority validates the organisation; the simulator does it at once.
        self.sim.set_awaiting_validation(self.order_id, False)
        self.say("2. Initial order %s placed for %s with ssl/%s.key and ssl/%s.csr, then validated."
                 % (self.order_id, SERVER, STEM, STEM))

    def guide_file(self, name):
        """A file of docs/webserver with the installation's path, address and port."""
        with open(os.path.join(SOURCE, "docs", "webserver", name)) as f:
            text = f.read()
        for old, new in (("/opt/reruzavazad", self.prefix), ("192.0.2.10", IP), ("192-0-2-10", STEM),
                         (":443", ":%d" % self.https)):
            text = text.replace(old, new)
        return text

    def web_server(self):
        self.http, self.https = free_port(), free_port()
        # Until the order's first certificate arrives, the default server
        # presents a stand-in made from the server's key.
        subprocess.run(["openssl", "req", "-x509", "-key", os.path.join(self.ssl, STEM + ".key"), "-subj",
                        "/CN=stand-in", "-days", "30", "-out", os.path.join(self.ssl, STEM + ".pem")],
                       check=True, capture_output=True)
        ca = TestCA(os.path.join(self.work, "pki"), name="reruzavazad Demo Root", key="ec")
        with open(os.path.join(self.prefix, "etc", "local-roots.pem"), "w") as f:
            f.write(ca.cert_pem)
        location = os.path.join(self.nginx.dir, "reruzavazad-verification.conf")
        with open(location, "w") as f:
            f.write(self.guide_file("nginx-verification.conf"))
        self.nginx.site("00-default.conf", self.guide_file("nginx-default-server.conf"))
        for website, names in WEBSITES.items():
            leaf = ca.issue(names, key="ec")
            self.nginx.site(website + ".conf",
                            "server {\n    listen %s:%d;\n    listen %s:%d ssl;\n    server_name %s;\n"
                            "    ssl_certificate %s;\n    ssl_certificate_key %s;\n    include %s;\n}\n"
                            % (IP, self.http, IP, self.https, " ".join(names), leaf.chain, leaf.key, location),
                            ports=[(IP, self.http), (IP, self.https)])
            for name in names:
                self.sim.dns_record(name, a=[IP])
        self.nginx.start()
        # The authority fetches http://NAME/.well-known/veltoria/ from nginx.
        self.sim.set_verify_ports(http=self.http)
        self.say("   nginx serves %s on %s:%d (its configuration is in the transcript)"
                 % (", ".join(WEBSITES), IP, self.https))
        self.log("\n# nginx's configuration\n")
        for path in [self.nginx.conf, location] + sorted(
                os.path.join(self.nginx.sites, n) for n in os.listdir(self.nginx.sites)):
            with open(path) as f:
                self.log("\n## %s\n%s" % (path, f.read()))

    def reconcile_args(self):
        return ["-source", "nginx", "-file", self.nginx.conf, "-orderid", self.order_id, "-ip", IP,
                "-port", str(self.https)]

    def reconcile(self, status=0):
        return self.run(self.reconcile_args(), status=status)

    def first_run(self):
        _, messages = self.reconcile()
        if "Reloading Nginx HTTP server" not in messages:
            raise DemoFailed("the first run did not reload nginx:\n" + "\n".join(messages))
        names = sorted(n["name"] for n in self.sim.order(self.order_id)["names"] if n["status"] == 3)
        self.say("3. First run: added and verified through nginx: %s; certificate issued, written to ssl/%s.pem, "
                 "nginx reloaded." % (", ".join(names), STEM))
        with open(os.path.join(self.ssl, STEM + ".pem")) as f:
            written = f.read()
        if not wait_for_certificate(IP, self.https, ssl.PEM_cert_to_DER_cert(written)):
            raise DemoFailed("nginx does not present the new certificate")
        shown = subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % (IP, self.https), "-noservername"],
                               input="", capture_output=True, text=True, timeout=30).stdout
        details = subprocess.run(["openssl", "x509", "-noout", "-subject", "-ext", "subjectAltName"],
                                 input=shown, capture_output=True, text=True).stdout
        self.log("\n$ openssl s_client -connect %s:%d -noservername | openssl x509 -noout -subject -ext "
                 "subjectAltName\n%s" % (IP, self.https, details))
        subject = details.splitlines()[0]
        sans = re.findall(r"DNS:([^,\s]+)", details)
        self.say("   openssl s_client without a server name now gets %s, names: %s" % (subject, ", ".join(sans)))
        return default_certificate(IP, self.https)

    def removed_website(self):
        os.unlink(os.path.join(self.nginx.sites, GONE + ".conf"))
        subprocess.run([os.path.join(self.nginx.wrapper_dir, "nginx"), "-s", "reload"], check=True,
                       capture_output=True)
        # A dry run first: it plans the run and changes nothing.
        planned, _ = self.run(["-dry-run"] + self.reconcile_args())
        plan = [line for line in planned.splitlines() if line.startswith("Would count " + GONE)]
        if not plan:
            raise DemoFailed("the dry run planned nothing for %s:\n%s" % (GONE, planned))
        _, messages = self.reconcile()
        delay = [m for m in messages if m.startswith(GONE + " will be deleted")]
        if not delay:
            raise DemoFailed("no deletion delay for %s:\n%s" % (GONE, "\n".join(messages)))
        self.say("4. %s removed from nginx; the next run: %s" % (GONE, delay[0]))
        self.say("   (after seven runs in a row without it, the name is cancelled or deleted from the order)")
        self.say("   The dry run before it had planned: " + plan[0])
        status, _ = self.run(["-status", "-json", "-ip", IP, "-orderid", self.order_id])
        [entry] = [d for d in json.loads(status)["deletion_delay"] if d["name"] == GONE]
        with open(self.metrics) as f:
            left = re.search(r'^reruzavazad_deletion_delay_runs_left\{name="%s"\} (\d+)$' % re.escape(GONE),
                             f.read(), re.M)
        if not left:
            raise DemoFailed("the metrics file does not count %s" % GONE)
        self.say("5. -status: %s counted %d run(s), %d left, then %s; the metrics file %s says %s left."
                 % (GONE, entry["runs_counted"], entry["runs_left"], entry["at_the_end"], self.metrics, left.group(1)))

    def ssl_files(self):
        """The installation's ssl/ files and their bytes."""
        files = {}
        for name in os.listdir(self.ssl):
            with open(os.path.join(self.ssl, name), "rb") as f:
                files[name] = f.read()
        return files

    def wrong_certificate(self):
        served = default_certificate(IP, self.https)
        # The simulator's own answer to the run's order query, its
        # certificate replaced by one for another key.
        query = [q for q in self.sim.requests() if q["operation"] == "getByOrderID"][-1]["body"]
        request = urllib.request.Request("https://%s/bb/ws/ZepQuery" % self.sim.host, data=query.encode(),
                                         headers={"Content-Type": "text/xml"})
        context = ssl.create_default_context(cafile=self.sim.ca_bundle)
        with urllib.request.urlopen(request, context=context, timeout=30) as answer:
            text = answer.read().decode()
        other = TestCA(os.path.join(self.work, "pki"), name="Another Root", key="ec").issue([SERVER], key="ec")
        # Twice: the dry run first, then the real run.
        self.sim.inject("getByOrderID", "raw", count=2, body=re.sub(r"<X509Cert>[^<]*</X509Cert>",
                                                                    "<X509Cert>%s</X509Cert>" % other.cert_pem, text))
        before = self.ssl_files()
        _, planned = self.run(["-dry-run"] + self.reconcile_args(), status=1)
        _, messages = self.reconcile(status=1)
        if planned[-1] != messages[-1] or self.ssl_files() != before:
            raise DemoFailed("the dry run and the real run differ on a refused certificate:\n%s\n%s"
                             % (planned[-1], messages[-1]))
        if default_certificate(IP, self.https) != served:
            raise DemoFailed("nginx serves another certificate after a refused one")
        self.say("6. An answer with a certificate for another key: %s (exit status 1, the dry run before it "
                 "ended with the same Error); ssl/ is unchanged and nginx still serves the order's certificate."
                 % messages[-1])

    def lagging_answer(self):
        # The order renewed: a new certificate of the server's key.
        self.sim.renew_for(self.order_id, 400)
        renewed = ssl.PEM_cert_to_DER_cert(self.sim.order(self.order_id)["certificate"])
        _, messages = self.reconcile()
        if "Reloading Nginx HTTP server" not in messages or not wait_for_certificate(IP, self.https, renewed):
            raise DemoFailed("the renewed certificate did not reach nginx:\n" + "\n".join(messages))
        # A copy of the order that lags behind shows the certificate the
        # renewal replaced: valid, of the same key and names, but older.
        self.sim.inject("getByOrderID", "previous-certificate")
        before = self.ssl_files()
        _, messages = self.reconcile(status=1)
        if self.ssl_files() != before or default_certificate(IP, self.https) != renewed:
            raise DemoFailed("an answer that lags behind changed what is installed or served:\n" + messages[-1])
        self.say("7. The order renewed: the next run installed the new certificate and reloaded nginx. An answer "
                 "that lags behind then showed the certificate it replaced: %s (exit status 1); ssl/ is unchanged "
                 "and nginx serves the renewed certificate." % messages[-1].split(" (", 1)[0])

    def web_server_down(self):
        table = os.path.join(self.prefix, "etc", "delete.data")
        with open(table, "rb") as f:
            before = f.read()
        self.nginx.stop()
        out, messages = self.reconcile(status=1)
        with open(table, "rb") as f:
            if f.read() != before:
                raise DemoFailed("a run that saw no website changed etc/delete.data")
        kept = [m for m in messages if m.startswith("Deletion delay kept as it is")]
        if not kept:
            raise DemoFailed("no word of the kept deletion delay:\n" + "\n".join(messages))
        self.say("8. nginx stopped; the next run: %s; etc/delete.data is unchanged, exit status 1." % kept[0])

    def self_update(self):
        with open(os.path.join(self.prefix, "etc", "reruzavazad.conf"), "a") as f:
            f.write("download_host = %s\n" % self.sim.host)
        program = os.path.join(self.prefix, "bin", "reruzavazad")
        key = os.path.join(self.ssl, STEM + ".key")
        with open(key, "rb") as f:
            key_before = f.read()
        hostile = "reruzavazad/ssl/%s.key/." % STEM
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w:gz") as t:
            t.add(program, arcname="reruzavazad/bin/reruzavazad")
            t.add(os.path.join(self.prefix, "lib", "html", "index.html"), arcname="reruzavazad/lib/html/index.html")
            info = tarfile.TarInfo(hostile)
            info.size = 4
            t.addfile(info, io.BytesIO(b"junk"))
        archive = out.getvalue()
        self.sim.set_download({"Version": 0.27, "Sha1": hashlib.sha1(archive).hexdigest()}, archive)
        self.reconcile()
        updated = [line.split(" Updated ", 1)[1] for line in self.last_err.splitlines() if " Updated " in line]
        with open(key, "rb") as f:
            if f.read() != key_before:
                raise DemoFailed("the update changed the server's key")
        if updated[-1:] != ["reruzavazad/bin/reruzavazad"]:
            raise DemoFailed("the program was not installed last:\n" + self.last_err)
        self.say("9. The download site offers release 0.27: installed %s (the program last); the entry %s "
                 "was passed over, ssl/%s.key is unchanged." % (", ".join(updated), hostile, STEM))
        # The installed release stays the newest one on offer.
        self.sim.set_download({"Version": 0.26, "Sha1": ""}, None)


def main():
    global BUILD
    parser = argparse.ArgumentParser(description="The demo on this machine.")
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--prefix", help="installation directory (default BUILD/demo)")
    options = parser.parse_args()
    BUILD = os.path.abspath(options.build)
    prefix = os.path.abspath(options.prefix or os.path.join(BUILD, "demo"))
    transcript = prefix + ".log"
    shutil.rmtree(prefix, ignore_errors=True)
    open(transcript, "w").close()
    work = tempfile.mkdtemp(prefix="rz-demo-")
    demo = Demo(prefix, work, transcript)
    began = time.monotonic()
    print("The demo: reruzavazad with the simulator as the certificate authority and nginx on %s." % IP)
    try:
        demo.start()
        demo.configure()
        demo.initial_order()
        demo.web_server()
        demo.first_run()
        demo.removed_website()
        demo.wrong_certificate()
        demo.lagging_answer()
        demo.web_server_down()
        demo.self_update()
    except DemoFailed as failure:
        print("The demo stopped: %s\nThe transcript of the runs: %s" % (failure, transcript), file=sys.stderr)
        return 1
    finally:
        demo.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("Done in %.0f s; nginx and the simulator are stopped." % (time.monotonic() - began))
    print("Look further: every run's output in %s; the installation in %s (ssl/, html/index.html, "
          "etc/delete.data); the operator's guide in docs/guide.md." % (transcript, prefix))
    return 0


if __name__ == "__main__":
    sys.exit(main())
