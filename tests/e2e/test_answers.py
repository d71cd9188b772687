"""Unattended set-up: -configure and -initiate with their answers read from
an answers file (-answers), standard input closed, against the same checks
as the console dialogue."""

import os
import shutil
import stat
import unittest

from harness import E2ETest, Installation
from harness import config
from harness.config import FULL, data_path, file_bytes, key_path, plain_text, read_plain, record, write_config
from harness.ordersim import request_fields
from harness.orderrun import SimulatorTest
from test_config_tty import Terminal

NOTICE = 5
# The program with its standard input closed: nothing can be read there.
NO_STDIN = ("sh", "-c", 'exec "$@" <&-', "sh")

KEYS = [("UserName", ("UserName",)), ("Password", ("Password",)), ("Environment", ("Environment",))] + \
       [("Organization." + f, ("Organization", f)) for f in config.ORGANIZATION if f != "OrganizationalUnit"] + \
       [("Contact." + f, ("Contact", f)) for f in config.CONTACT]


def field(rec, path):
    return rec[path[0]] if len(path) == 1 else rec[path[0]][path[1]]


def answers_text(rec, leave_out=()):
    """An answers file for a record, with the comments, blank lines and blanks
    around "=" that a hand-written one has."""
    lines = ["# answers for web01", ""]
    for key, path in KEYS:
        if key not in leave_out:
            lines.append("%s  =\t%s " % (key, field(rec, path)))
    return "\n".join(lines) + "\n"


def dialogue_typing(rec):
    """The sixteen answers as typed on a terminal."""
    return "".join(field(rec, path) + "\r" for _, path in KEYS).encode()


class ConfigureFromAnswers(E2ETest):
    def answers(self, text, mode=0o600, name="answers.conf"):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def configure(self, path, *extra):
        return self.run_tool("-configure", "-answers", path, *extra, wrapper=NO_STDIN)

    def test_answers_store_what_the_dialogue_stores_on_a_terminal(self):
        rec = record(Organization_Organization='Smith & Sons <"Ltd"> \\ Z\u00fcrich = Co', Organization_AddressLine2="")
        r = self.configure(self.answers(answers_text(rec)))
        self.assertEqual(r.code, 0, r.out + r.err)
        # No prompt, no answer shown; the log says where the values came from.
        for text in ("User name [", "Springfield", rec["Password"]):
            self.assertNotIn(text, r.out + r.err)
            self.assertFalse(any(text in m for m in r.messages), r.messages)
        self.assertTrue(any(m.startswith("The configuration was written from the answers file ") for m in r.messages))
        self.assertEqual(stat.S_IMODE(os.stat(data_path(self.inst)).st_mode), 0o600)
        self.assertEqual(read_plain(self.inst), plain_text(rec))

        # The same answers typed into the dialogue on a terminal, under the
        # same key, give the same file byte for byte.
        other = Installation(os.path.join(self.tmp, "typed"))
        shutil.copy(key_path(self.inst), key_path(other))
        term = Terminal(other, self.sink, "-configure")
        self.addCleanup(term.close)
        term.wait_for(b"User name []: ")
        term.type(dialogue_typing(rec))
        self.assertEqual(term.finish(), 0, term.proc.stderr.read())
        self.assertEqual(file_bytes(data_path(other)), file_bytes(data_path(self.inst)))

    def test_missing_keys_keep_the_stored_values_and_password_file(self):
        write_config(self.inst, record(Organization_OrganizationalUnit="Dropped unit"))
        secret = self.answers("  N3w-Pa55 word\n", name="password")
        # A relative password file lies beside the answers file.
        path = self.answers("UserName = PAR77_new\nPasswordFile = %s\nOrganization.AddressLine2 =\n"
                            % os.path.basename(secret))
        r = self.configure(path)
        self.assertEqual(r.code, 0, r.out + r.err)
        # Enter in the dialogue: the stored street stays; the unit is dropped.
        self.assertEqual(read_plain(self.inst), plain_text(record(UserName="PAR77_new", Password="N3w-Pa55 word")))
        self.assertNotIn("N3w-Pa55", r.out + r.err + "".join(r.messages))

    def test_refusals_write_nothing_and_name_the_key(self):
        complete = answers_text(FULL)
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo, 0o600)
        open_password = self.answers("secret\n", mode=0o644, name="open-password")
        # (what, stored configuration, answers text or path, mode, reason)
        cases = [
            ("unknown key", None, complete + "Organization.OrganizationalUnit = IT\n", 0o600,
             'line 19: unknown key "Organization.OrganizationalUnit"'),
            ("pattern", None, complete.replace("Country  =\tUS", "Country = us"), 0o600,
             "line 13: Organization.Country does not match ^[A-Z]{2}$"),
            ("missing answer", None, answers_text(FULL, leave_out=("Contact.Email",)), 0o600,
             "Contact.Email is not given and nothing is stored"),
            ("readable password", None, complete, 0o640,
             "it holds a password and can be read by other users (mode 0640); make it readable by its owner only "
             "(chmod 600)"),
            ("line without =", None, complete + "Contact.Email jane@example.com\n", 0o600,
             'line 19: not "key = value"'),
            ("key twice", None, complete + "UserName = PAR2_x\n", 0o600,
             "line 19: UserName is given again (first on line 3)"),
            ("password twice", None, complete + "PasswordFile = /etc/hostname\n", 0o600,
             "Password and PasswordFile are both given; give one of them"),
            ("open password file", FULL, "PasswordFile = %s\n" % open_password, 0o644,
             'PasswordFile: the file "%s" can be read by other users (mode 0644); make it readable by its owner '
             'only (chmod 600)' % open_password),
            ("stored value fails", record(Organization_Country="us"), "UserName = PAR9_x\n", 0o644,
             "Organization.Country is not given and the stored value does not match ^[A-Z]{2}$"),
            ("no file", None, os.path.join(self.tmp, "missing"), None,
             "cannot be opened: No such file or directory"),
            ("fifo", None, fifo, None, "is not a regular file"),
        ]
        for what, stored, answers, mode, reason in cases:
            with self.subTest(what):
                for path in (data_path(self.inst), key_path(self.inst)):
                    if os.path.exists(path):
                        os.remove(path)
                if stored:
                    write_config(self.inst, stored)
                before = {p: file_bytes(p) for p in (data_path(self.inst), key_path(self.inst)) if os.path.exists(p)}
                path = self.answers(answers, mode) if mode is not None else answers
                r = self.configure(path)
                self.assertEqual(r.code, 2, r.out + r.err)
                self.assertLogged(r, NOTICE, 'The answers file "%s" is refused, nothing was written: %s' % (path, reason))
                after = {p: file_bytes(p) for p in (data_path(self.inst), key_path(self.inst)) if os.path.exists(p)}
                self.assertEqual(after, before)
                self.assertNotIn(FULL["Password"], r.out + r.err + "".join(r.messages))
                self.assertNotIn(" [", r.out)

    def test_answers_need_a_mode_that_asks(self):
        path = self.answers(answers_text(FULL))
        r = self.run_tool("-answers", path, "-orderid", "QRVO0000000000", "-ip", "192.0.2.10", wrapper=NO_STDIN)
        self.assertEqual(r.code, 2, r.out + r.err)
        self.assertLogged(r, NOTICE, "'-answers' goes with '-configure' or '-initiate'")
        self.assertFalse(os.path.exists(data_path(self.inst)))

    def test_relative_path_is_named_from_the_starting_directory(self):
        self.answers(answers_text(FULL))
        r = self.inst.run("-configure", "-answers", "answers.conf", sink=self.sink, cwd=self.tmp,
                          program=os.path.join(self.inst.bin, "reruzavazad"), wrapper=NO_STDIN)
        self.assertEqual(r.code, 0, r.out + r.err)
        self.assertEqual(read_plain(self.inst), plain_text(FULL))


ADDRESS, STEM, PTR_NAME = "192.0.2.10", "192-0-2-10", "srv.example.test"


class InitiateFromAnswers(SimulatorTest):
    credentials = (FULL["UserName"], FULL["Password"])

    @classmethod
    def prepare(cls, sim):
        sim.dns_ptr(ADDRESS, PTR_NAME)

    def initiate(self, text):
        path = os.path.join(self.tmp, "order.conf")
        with open(path, "w") as f:
            f.write(text)
        return self.run_tool("-initiate", "-ip", ADDRESS, "-answers", path, wrapper=NO_STDIN), path

    def test_order_placed_from_answers_with_standard_input_closed(self):
        write_config(self.inst)
        r, _ = self.initiate("Hostname = www.example.test\nApproverEmail = hostmaster@example.test\n")
        self.assertEqual(r.code, 0, r.out + r.err)
        self.assertNotIn("Hostname [", r.out)
        self.assertTrue(any(m.startswith("You order id is: QRVO") for m in r.messages), r.messages)
        [sent] = self.sim.requests()
        csr = file_bytes(self.inst.path("ssl", STEM + ".csr")).decode()
        self.assertEqual(request_fields(sent["body"])[1:], [("Hostname", "www.example.test"),
                                                             ("ApproverEmail", "hostmaster@example.test"),
                                                             ("CSR", csr.strip())])
        # A missing key takes the prompt's default, built from the reverse name.
        self.sim.clear_requests()
        r, _ = self.initiate("Hostname = www.example.test\n")
        self.assertEqual(r.code, 0, r.out + r.err)
        [sent] = self.sim.requests()
        self.assertEqual(request_fields(sent["body"])[2], ("ApproverEmail", "administrator@" + PTR_NAME))

    def test_refused_answers_place_no_order_and_make_no_key(self):
        write_config(self.inst)
        for text, reason in [("Hostname = www.example.test\nApproverEmail = hostmaster@example\n",
                              "line 2: ApproverEmail does not match ^.+@.+\\..+$"),
                             ("Password = x\n", 'line 1: unknown key "Password"')]:
            with self.subTest(reason):
                r, path = self.initiate(text)
                self.assertEqual(r.code, 2, r.out + r.err)
                self.assertLogged(r, NOTICE, 'The answers file "%s" is refused, no order was placed: %s' % (path, reason))
                self.assertEqual(os.listdir(self.inst.ssl), [])
                self.assertEqual(self.sim.requests(), [])

    def test_unconfigured_installation_is_not_asked_on_the_console(self):
        r, _ = self.initiate("Hostname = www.example.test\n")
        self.assertEqual(r.code, 2, r.out + r.err)
        self.assertLogged(r, NOTICE, "No configuration found: configure the installation first with "
                                     "'-configure -answers'")
        self.assertNotIn("User name [", r.out)
        self.assertFalse(os.path.exists(data_path(self.inst)))


if __name__ == "__main__":
    unittest.main()
