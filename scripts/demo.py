#!/usr/bin/python3
"""The demo: a whole reconciliation on this machine.

Installs the build into BUILD/demo and runs the installed program against
the bundled order-service simulator (order service, DNS view and the
verification fetch) and TLS websites on 127.0.0.1:
  1. the configuration dialogue, answered from a script;
  2. the initial order: the server's key and request are made and the order
     is placed (the simulator then plays the authority's validation);
  3. a first run: the websites' names are added to the order, verified
     through the verification page, the certificate is issued and written;
  4. a second run: the default virtual host now presents the order's own
     certificate (and is skipped); every website name is issued, so nothing
     is requested.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import SyslogSink  # noqa: E402
from harness.config import answers, record  # noqa: E402
from harness.ordersim import OrderSim  # noqa: E402
from harness.orderrun import VerificationPages  # noqa: E402
from harness.websites import Leaf, TestCA, TLSWebsite  # noqa: E402

USER, PASSWORD = "PAR1234_demo", "demo-Secret&1"
SERVER = "server.test"  # the server's own name: the order's domain name
IP = "127.0.0.1"


def show(title):
    print("\n=== " + title)


def run(prefix, args, env, stdin=""):
    print("$ cd " + os.path.join(prefix, "bin") + " && ./reruzavazad " + " ".join(args))
    proc = subprocess.run(["./reruzavazad", *args], cwd=os.path.join(prefix, "bin"), env=env, input=stdin,
                          capture_output=True, text=True, timeout=300)
    sys.stdout.write(proc.stdout)
    sys.stdout.write(proc.stderr)
    print(f"(exit status {proc.returncode})")
    if proc.returncode != 0:
        raise SystemExit("the demo stopped: the run failed")
    return proc.stdout


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    prefix = os.path.join(build, "demo")
    shutil.rmtree(prefix, ignore_errors=True)
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    tmp = tempfile.mkdtemp(prefix="rz-demo-")
    sink = SyslogSink(os.path.join(tmp, "log.sock"))
    sim = OrderSim(os.path.join(tmp, "sim"), binary=os.path.join(prefix, "bin", "ordersim"))
    try:
        demo(prefix, tmp, sink, sim)
    finally:
        sim.stop()
        sink.close()
        shutil.rmtree(tmp, ignore_errors=True)


def demo(prefix, tmp, sink, sim):
    sim.set_credentials(USER, PASSWORD)
    with open(os.path.join(prefix, "etc", "reruzavazad.conf"), "w") as f:
        f.write(f"production_host = {sim.host}\n")
    env = dict(PATH=os.environ.get("PATH", "/usr/bin:/bin"), RERUZAVAZAD_SYSLOG=sink.path,
               SSL_CERT_FILE=sim.ca_bundle, RERUZAVAZAD_NAMESERVER=sim.nameserver)

    show("The configuration dialogue (answers piped in)")
    run(prefix, [], env, stdin=answers(record(UserName=USER, Password=PASSWORD, Environment="production")))

    # The reverse name of the server's address is the default host name of
    # the order; the prompts take the defaults.
    sim.dns_ptr(IP, SERVER)
    show("The initial order (the two prompts take their defaults)")
    placed = run(prefix, ["-initiate", "-ip", IP], env, stdin="\n\n")
    order_id = re.search(r"You order id is: (\S+)", placed).group(1)
    # The authority validates the organisation; the simulator does it at once.
    sim.set_awaiting_validation(order_id, False)

    # The websites of this server, each with a certificate of its own from
    # a CA that the installation trusts.
    ca = TestCA(os.path.join(tmp, "pki"), key="ec")
    with open(os.path.join(prefix, "lib", "rootstore"), "w") as f:
        f.write(ca.cert_pem)
    sites = {
        "shop.test": ca.issue(["shop.test", "www.shop.test"], key="ec"),
        "blog.test": ca.issue(["*.blog.test"], key="ec"),
        "mail.test": ca.issue(["mail.test", "mail.example.invalid"], key="ec"),
    }
    web = TLSWebsite(default=sites["shop.test"], sni=sites, host=IP)
    for name in ["shop.test", "www.shop.test", "blog.test", "mail.test", SERVER]:
        sim.dns_record(name, a=[IP])
    # The web server shows the installation's html directory at
    # /.well-known/veltoria/ of every website.
    page = VerificationPages(os.path.join(prefix, "html"), host=IP)
    sim.set_verify_ports(http=page.port)
    list_file = os.path.join(tmp, "websites.txt")
    with open(list_file, "w") as f:
        f.write("shop.test\nblog.test\nmail.test\n")
    args = ["-source", "text", "-file", list_file, "-orderid", order_id, "-ip", IP, "-port", str(web.port)]

    show("First run: new names are added, verified and issued")
    run(prefix, args, env)
    order = sim.order(order_id)
    print("Order names now:", ", ".join(f"{n['name']} ({n['status']})" for n in order["names"]))
    pem = os.path.join(prefix, "ssl", "127-0-0-1.pem")
    print(subprocess.run(["openssl", "x509", "-in", pem, "-noout", "-subject", "-enddate", "-ext", "subjectAltName"],
                         capture_output=True, text=True).stdout)

    # The web server presents the order's certificate with the server's key
    # on its default virtual host: listed like any website, it is recognised
    # and skipped.
    with open(os.path.join(prefix, "ssl", "127-0-0-1.key")) as f:
        key = f.read()
    web.set(SERVER, Leaf.from_pem(os.path.join(tmp, "order-cert"), order["certificate"], key,
                                  "".join(order["chain"])))
    with open(list_file, "a") as f:
        f.write(SERVER + "\n")
    show("Second run: everything is in step")
    run(prefix, args, env)
    web.stop()


if __name__ == "__main__":
    main()
