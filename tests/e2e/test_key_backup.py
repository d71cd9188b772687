"""No key is ever lost by the initial order: after a key creation that was
interrupted between the new key and its request (made by hand, and by a
kill as the request is about to be written), the next -initiate keeps the key the web
server serves beside the new ones."""

import glob
import os
import subprocess
import unittest

from harness import config
from harness.orderrun import SimulatorTest

USER, PASSWORD = "rz-user", "secret"
ADDRESS, STEM = "192.0.2.10", "192-0-2-10"
SERVED = "the key the web server serves\n"


class KeyBackup(SimulatorTest):
    credentials = (USER, PASSWORD)

    @classmethod
    def prepare(cls, sim):
        sim.dns_ptr(ADDRESS, "srv.example.test")

    def setUp(self):
        super().setUp()
        config.write_config(self.inst, config.record(UserName=USER, Password=PASSWORD))

    def ssl(self, suffix):
        return self.inst.path("ssl", STEM + suffix)

    def write(self, suffix, text):
        with open(self.ssl(suffix), "w") as f:
            f.write(text)

    def keys(self):
        """The contents of the key file and of every kept key."""
        out = {}
        for path in glob.glob(self.ssl(".key*")):
            with open(path) as f:
                out[os.path.basename(path)] = f.read()
        return out

    def initiate(self, wrapper=()):
        return self.run_tool("-initiate", "-ip", ADDRESS, input="\n\n", wrapper=wrapper)

    def assertKeptAfterAnotherOrder(self, made):
        r = self.initiate()
        self.assertEqual(r.code, 0, r.out + r.err)
        kept = self.keys()
        self.assertIn(SERVED, kept.values(), sorted(kept))
        self.assertIn(made, kept.values(), sorted(kept))
        # The request that was sent is for the key now in the key file.
        modulus = [subprocess.run(["openssl", kind, "-noout", "-modulus", "-in", self.ssl(suffix)],
                                  capture_output=True, text=True).stdout for kind, suffix in (("rsa", ".key"),
                                                                                              ("req", ".csr"))]
        self.assertTrue(modulus[0].startswith("Modulus="), modulus)
        self.assertEqual(modulus[0], modulus[1])
        return kept

    def test_interrupted_creation_made_by_hand(self):
        made = "the key of a creation that was interrupted\n"
        self.write(".key", made)
        self.write(".key.bak", SERVED)
        kept = self.assertKeptAfterAnotherOrder(made)
        self.assertEqual((kept[STEM + ".key.bak.1"], kept[STEM + ".key.bak"]), (SERVED, made))

    def test_kill_between_the_key_and_its_request(self):
        self.write(".key", SERVED)
        # strace stops the program when it looks at what stands at the
        # request's path to replace it: after the new key, before the request.
        # (The first look is the check of the installation's files at the
        # start; -P does not see a rename's target.)
        killed = self.initiate(wrapper=["strace", "-f", "-qq", "-o", "/dev/null", "-P", "../ssl/%s.csr" % STEM,
                                        "-e", "trace=newfstatat,statx",
                                        "-e", "inject=newfstatat,statx:signal=KILL:when=2"])
        self.assertEqual(killed.code, -9, killed.out + killed.err)
        self.assertFalse(os.path.exists(self.ssl(".csr")))
        kept = self.keys()
        self.assertEqual(kept[STEM + ".key.bak"], SERVED)
        made = kept[STEM + ".key"]
        self.assertNotEqual(made, SERVED)
        self.assertKeptAfterAnotherOrder(made)


if __name__ == "__main__":
    unittest.main()
