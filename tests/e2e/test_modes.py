"""The choice of the one mode of a run, as a whole: every early end with its
notice or error and exit status, and the precedence configuration > update >
initial order > reconciliation. Each case runs the installed program against
the simulator and checks which order-service requests it made."""

import hashlib
import io
import os
import subprocess
import tarfile
import unittest

from harness import E2ETest
from harness.config import FULL, answers, data_path, write_config
from harness.orderrun import IP, ORDER_ID, OrderRun
from test_cli import LISTING

NO_ADDRESS = "Please give the server's address with '-ip'"
from test_reconcile import BAD_CERT_ANSWER

INFO, NOTICE, WARNING, ERROR = 6, 5, 4, 3
NO_CONFIG = "No configuration found, starting initial configuration."
NO_WEBSITES = ("Please check that you have configured a valid certificate for all your SSL websites "
               "on IP address [127.0.0.1]")
DIALOGUE = "User name ["
NOTHING_SEEN = "Deletion delay kept as it is, as the source listed no website"


class Contains(str):
    """Standard error that holds this text (the update's lines are stamped)."""


def release_archive():
    """A gzip-compressed tar of one harmless file under the top directory."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        note = b"release 0.3\n"
        info = tarfile.TarInfo("reruzavazad/lib/html/release.txt")
        info.size = len(note)
        tar.addfile(info, io.BytesIO(note))
    return data.getvalue()


def ed25519_certificate(directory):
    """A certificate whose key is neither RSA nor ECDSA."""
    key, cert = os.path.join(directory, "ed.key"), os.path.join(directory, "ed.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=order.test", "-days", "30"], check=True, capture_output=True)
    with open(cert) as f:
        return f.read()


class ModeSelection(E2ETest):
    def setUp(self):
        super().setUp()
        self.r = OrderRun(self)
        self.r.order()
        # The default host name of an initial order.
        self.r.sim.dns_ptr(IP, "order.test")
        with open(data_path(self.inst), "rb") as f:
            self.stored = f.read()
        self.empty_list = os.path.join(self.tmp, "empty.txt")
        open(self.empty_list, "w").close()

    # Set-ups of the cases below.
    def no_config(self):
        os.unlink(data_path(self.inst))

    def empty_user_name(self):
        write_config(self.inst, dict(FULL, UserName=""))

    def unknown_order(self):
        pass  # the order id of the case is not in the simulator

    def garbled_certificate(self):
        self.r.sim.inject("getByOrderID", "raw", body=BAD_CERT_ANSWER % "no certificate here", status=200,
                          content_type="text/xml")

    def ed25519_order_certificate(self):
        self.r.sim.inject("getByOrderID", "raw", body=BAD_CERT_ANSWER % ed25519_certificate(self.tmp), status=200,
                          content_type="text/xml")

    def newer_release(self, sha1=None):
        archive = release_archive()
        self.inst.write_settings(production_host=self.r.sim.host, download_host=self.r.sim.host)
        self.r.sim.set_download({"Version": 0.3, "Sha1": sha1 or hashlib.sha1(archive).hexdigest()}, archive)

    def release_with_another_digest(self):
        self.newer_release(sha1="0" * 40)

    def order_not_placed(self):
        self.r.sim.inject("orderOV", "fault", faultcode="soapenv:Server", faultstring="Try later")

    def order_answered_with_errors(self):
        self.r.sim.inject("orderOV", "errors-no-timestamp", errors=[(-4014, "Hostname", "Invalid host name")])

    def test_every_early_end_and_the_precedence_of_the_modes(self):
        order = ["-orderid", ORDER_ID, "-ip", IP]
        text = ["-source", "text", "-file", self.empty_list]
        # (what, set-up, arguments, standard input, exit status, (severity, message) or None,
        #  text expected on standard output or None, whole standard error or None, requests made)
        cases = [
            ("configuration not readable", self.no_config, order + text, answers(FULL), 0, (INFO, NO_CONFIG),
             DIALOGUE, "", []),
            ("-configure comes before everything", self.newer_release, ["-configure", "-initiate", *order, *text],
             answers(FULL), 0, None, DIALOGUE, "", []),
            ("update comes before the initial order", self.newer_release, ["-initiate", *order], "", 0, None, None,
             Contains("There is a new version availible: 0.3\n"), []),
            ("update comes before the reconciliation", self.newer_release, order + text, "", 0, None, None,
             Contains("There is a new version availible: 0.3\n"), []),
            ("update that fails its digest", self.release_with_another_digest, order + text, "", 1, None, None,
             Contains("Integrity check of update file failed\n"), []),
            ("empty user name, no message", self.empty_user_name, ["-initiate", *order], answers(FULL), 0, None,
             DIALOGUE, "", []),
            ("-initiate without -ip", None, ["-initiate", "-orderid", ORDER_ID, *text], "", 2,
             (NOTICE, "Please initiate with '-ip'"), None, "", []),
            ("initial order comes before the reconciliation", None, ["-initiate", *order, *text], "\n\n", 0,
             (INFO, "We placed the initial order, please wait till we have completed the validation."), None, "",
             ["orderOV"]),
            ("initial order not placed", self.order_not_placed, ["-initiate", *order], "\n\n", 1,
             (ERROR, "Something went wrong when placing the initial Veltoria order."), None, None, ["orderOV"]),
            ("initial order answered with errors", self.order_answered_with_errors, ["-initiate", *order], "\n\n",
             1, (ERROR, "Stopping procedure, to-many errors."), None, None, ["orderOV"]),
            ("order id of 13 characters", None, ["-orderid", ORDER_ID[:-1], "-ip", IP, *text], "", 2,
             (NOTICE, "The order id given with '-orderid' is too short: an order id has 14 characters, such as QRVO0000000000"),
             None, LISTING, []),
            ("no -ip", None, ["-orderid", ORDER_ID, *text], "", 2, (NOTICE, NO_ADDRESS), None, LISTING, []),
            ("usage listing also with -q", None, ["-q", "-orderid", ORDER_ID, *text], "", 2, None, None, LISTING, []),
            ("order query failed", self.unknown_order, ["-orderid", "QRVO0000000099", "-ip", IP, *text], "", 1,
             (ERROR, "Error while retrieving order details"), None, None, ["getByOrderID"]),
            ("order certificate not decodable", self.garbled_certificate, order + text, "", 1,
             (ERROR, "Error parsing Veltoria certificate"), None, None, ["getByOrderID"]),
            ("order certificate with an unknown key type", self.ed25519_order_certificate, order + text, "", 2,
             None, None, "Unknown public key algorithm\n", ["getByOrderID"]),
            ("text source without -file", None, order + ["-source", "text"], "", 2,
             (NOTICE, "Please specify a file with '-file'"), None, "", []),
            ("nginx source without -file", None, order + ["-source", "nginx"], "", 2,
             (NOTICE, "Please specify the Nginx config file with '-file'"), None, "", []),
            ("source compared exactly", None, order + ["-source", "Apache", "-file", self.empty_list], "", 2,
             (NOTICE, "Please provide a source with '-source'"), None, LISTING, []),
            ("source without websites", None, order + text, "", 1, (WARNING, NOTHING_SEEN),
             NO_WEBSITES + "\n", "", ["getByOrderID"]),
            ("line of a run without websites also with -q", None, ["-q", *order, *text], "", 1, None,
             NO_WEBSITES + "\n", "", ["getByOrderID"]),
        ]
        for what, setup, args, stdin, code, logged, out, err, requests in cases:
            with self.subTest(what):
                self.r.sim.clear_requests()
                self.r.sim.clear_injections()
                with open(data_path(self.inst), "wb") as f:
                    f.write(self.stored)
                self.inst.write_settings(production_host=self.r.sim.host)
                self.r.sim.set_download(None, None)
                if setup:
                    setup()
                result = self.run_tool(*args, input=stdin)
                self.assertEqual(result.code, code, result.err)
                if logged:
                    self.assertTrue(result.has(*logged), "%r not in %r" % (logged, result.messages))
                if logged is None or logged[1] != NO_CONFIG:
                    self.assertNotIn(NO_CONFIG, result.messages)
                if out is not None:
                    self.assertIn(out, result.out)
                if out != DIALOGUE:
                    self.assertNotIn(DIALOGUE, result.out)
                if isinstance(err, Contains):
                    self.assertIn(err, result.err)
                elif err is not None:
                    self.assertEqual(result.err, err)
                if "-q" in args:
                    self.assertEqual([line for line in result.console
                                      if line not in (NO_WEBSITES, NOTHING_SEEN, NO_ADDRESS)], [])
                self.assertEqual(self.r.operations(), requests)


if __name__ == "__main__":
    unittest.main()
