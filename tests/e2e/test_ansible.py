"""The Ansible role (contrib/ansible) applied to this machine twice, in a
scratch root: a chroot into a copy-on-write overlay of the machine's own
file system, in a mount namespace of its own, so that the package, the
settings and the units land in the overlay and the machine stays as it was.
The program's runs talk to the simulator; the second play changes nothing."""

import json
import os
import re
import subprocess
import unittest

from harness import BUILD, SOURCE, E2ETest
from harness import config
from harness.config import FULL, decrypt, plain_text
from harness.ordersim import OrderSim, request_fields

PREFIX = "opt/reruzavazad"
ADDRESS, HOSTNAME, APPROVER = "192.0.2.10", "www.example.test", "hostmaster@example.test"
KEY = "K3y-0f-the-fleet-" + "x" * 15

# Runs in the new mount namespace: lays the overlay, plays twice inside it,
# and copies what the plays changed (the overlay's upper layer) out.
SCRIPT = r"""
set -eu
scratch=$1 out=$2 shared=$3 source=$4
shift 4
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
mount --rbind /proc "$scratch/root/proc"
mount --rbind /dev "$scratch/root/dev"
mount --bind "$shared" "$scratch/root$shared"
# The role itself, whatever file system the sources are on.
mount --bind "$source" "$scratch/root$source"
mount -o remount,bind,ro "$scratch/root$source"
for play in 1 2; do
  status=0
  date +%s >>"$out/times"
  chroot "$scratch/root" "$@" >"$out/play$play.log" 2>&1 || status=$?
  echo $status >"$out/play$play.status"
done
date +%s >>"$out/times"
cp -a "$scratch/upper/." "$out/upper/"
"""


def read(path):
    with open(path) as f:
        return f.read()


class AnsibleRole(E2ETest):
    def setUp(self):
        super().setUp()
        if not BUILD:
            raise unittest.SkipTest("needs RZ_BUILD (run through ctest)")
        self.sim = OrderSim(os.path.join(self.tmp, "sim"))
        self.addCleanup(self.sim.stop)
        self.sim.set_credentials(FULL["UserName"], FULL["Password"])

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def play_files(self, deb):
        """Inventory, variables and the Vault-encrypted secrets of one server."""
        org, contact = FULL["Organization"], FULL["Contact"]
        answers = {"UserName": FULL["UserName"], "Environment": FULL["Environment"]}
        answers.update({"Organization." + k: v for k, v in org.items() if k != "OrganizationalUnit"})
        answers.update({"Contact." + k: v for k, v in contact.items()})
        variables = {
            "reruzavazad_package": deb,
            "reruzavazad_testing_host": self.sim.host,
            "reruzavazad_configuration": answers,
            "reruzavazad_ip": [ADDRESS],
            "reruzavazad_initiate": True,
            "reruzavazad_hostname": HOSTNAME,
            "reruzavazad_approver_email": APPROVER,
            "reruzavazad_source": "nginx",
            "reruzavazad_source_file": "/etc/nginx/nginx.conf",
            "reruzavazad_run_environment": {"SSL_CERT_FILE": self.sim.ca_bundle,
                                            "RERUZAVAZAD_NAMESERVER": self.sim.nameserver,
                                            "RERUZAVAZAD_SYSLOG": self.sink.path},
        }
        vault_password = self.write("vault-password", "fleet-vault\n")
        secrets = self.write("secrets.yml", json.dumps({"reruzavazad_password": FULL["Password"],
                                                        "reruzavazad_config_key": KEY}))
        r = subprocess.run(["ansible-vault", "encrypt", "--vault-password-file", vault_password, secrets],
                           capture_output=True, text=True, env=self.ansible_env(), timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn(FULL["Password"], read(secrets))
        return [self.write("inventory", "web01 ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n"),
                self.write("vars.json", json.dumps(variables)), secrets, vault_password]

    def ansible_env(self):
        return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.path.join(self.tmp, "home"),
                "ANSIBLE_GATHER_SUBSET": "min", "ANSIBLE_PIPELINING": "1", "ANSIBLE_NOCOLOR": "1",
                "LANG": "C.UTF-8"}

    def test_role_applied_twice_changes_nothing_the_second_time(self):
        out = os.path.join(self.tmp, "out")
        os.makedirs(os.path.join(out, "upper"))
        built = subprocess.run([os.path.join(SOURCE, "scripts", "build-deb"), BUILD, self.tmp],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(built.returncode, 0, built.stderr)
        inventory, variables, secrets, vault_password = self.play_files(built.stdout.strip())
        play = ["env", *("%s=%s" % kv for kv in self.ansible_env().items()), "ansible-playbook",
                "-i", inventory, "-e", "@" + variables, "-e", "@" + secrets, "--vault-password-file", vault_password,
                os.path.join(SOURCE, "contrib", "ansible", "site.yml")]
        scratch = os.path.join(self.tmp, "scratch")
        os.mkdir(scratch)
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", SCRIPT, "sh", scratch, out,
                            self.tmp, SOURCE, *play], capture_output=True, text=True, timeout=900)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        logs = [read(os.path.join(out, "play%d.log" % n)) for n in (1, 2)]
        for n, log in enumerate(logs, 1):
            self.assertEqual(read(os.path.join(out, "play%d.status" % n)).strip(), "0", log)
            self.assertNotIn(FULL["Password"], log)
        recap = [re.search(r"web01\s*: ok=\d+\s+changed=(\d+)\s+unreachable=0\s+failed=0", log) for log in logs]
        self.assertTrue(all(recap), logs)
        self.assertGreater(int(recap[0].group(1)), 0)
        self.assertEqual(int(recap[1].group(1)), 0, logs[1])

        upper = os.path.join(out, "upper")
        etc = os.path.join(upper, PREFIX, "etc")
        self.assertTrue(os.path.isfile(os.path.join(upper, PREFIX, "bin", "reruzavazad")))
        # The configuration from the answers, under the key from the Vault.
        self.assertEqual(read(os.path.join(etc, "config.key")), KEY)
        with open(os.path.join(etc, "config.data"), "rb") as f:
            self.assertEqual(decrypt(f.read(), KEY), plain_text(FULL))
        # No answers file is left behind (removed files are whiteouts in the layer).
        for name in ("configure.answers", "initiate.answers"):
            path = os.path.join(etc, name)
            self.assertFalse(os.path.isfile(path) and os.path.getsize(path) > 0, name)
        # One initial order, placed by the first play with the answers.
        orders = [req for req in self.sim.requests() if req["operation"] == "orderOV"]
        self.assertEqual(len(orders), 1)
        self.assertEqual(request_fields(orders[0]["body"])[1:3], [("Hostname", HOSTNAME), ("ApproverEmail", APPROVER)])
        order_id = read(os.path.join(etc, "initial-order.id")).strip()
        self.assertRegex(order_id, r"^QRVO\d{10}$")
        self.assertEqual(read(os.path.join(etc, "schedule.env")).splitlines()[-1],
                         'OPTIONS="-source nginx -file /etc/nginx/nginx.conf -orderid %s -port 443 -ip %s"'
                         % (order_id, ADDRESS))
        settings = read(os.path.join(etc, "reruzavazad.conf"))
        self.assertIn("\ntesting_host = %s\n" % self.sim.host, settings)
        self.assertIn("\nmetrics_file = /var/lib/prometheus/node-exporter/reruzavazad.prom\n", settings)
        self.assertRegex(settings, r"\ndownload_host =\n")
        # The sandboxed service may write the metrics file, and the timer is on.
        dropin = read(os.path.join(upper, "etc/systemd/system/reruzavazad.service.d/metrics.conf"))
        self.assertIn("\nReadWritePaths=/var/lib/prometheus/node-exporter\n", dropin)
        link = os.readlink(os.path.join(upper, "etc/systemd/system/timers.target.wants/reruzavazad.timer"))
        self.assertTrue(link.endswith("/lib/systemd/system/reruzavazad.timer"), link)
        # The machine itself was not touched.
        self.assertFalse(os.path.exists("/" + PREFIX + "/etc/initial-order.id"))


if __name__ == "__main__":
    unittest.main()
