"""The configuration dialogue and its encrypted file, driven through the real
command line with answers piped on standard input."""

import os
import stat
import unittest

from harness import E2ETest
from harness.config import (FULL, answers, data_path, decrypt, encrypt, file_bytes, key_path, plain_text,
                            read_plain, record, write_config)

NO_CONFIG = "No configuration found, starting initial configuration."
INTRO = [
    "",
    "To access the Corvane systems you need an API user name and password. Please ask your account manager "
    "for these details and make sure that your server is whitelisted to access the API.",
    " * If your are updating the configuration you can keep existing values (including the password) by "
    "pressing enter.",
    "",
]
ORG_INTRO = "Please provide the organization details (from the company that is maintaining this server) " \
            "as listed in the company register."
CONTACT_INTRO = "Now you need to provide the contact information of a manager or director of the company."


def transcript(rec):
    """Standard output after the log lines when every prompt takes its first answer."""
    org, contact = rec["Organization"], rec["Contact"]
    first = (f"User name [{rec['UserName']}]: Password [***************]: "
             f"Environment (e.g. production, testing, staging) [{rec['Environment']}]: ")
    second = (f"Company Name [{org['Organization']}]: Street 1 [{org['AddressLine1']}]: "
              f"Street 2 [{org['AddressLine2']}]: Street 3 [{org['AddressLine3']}]: "
              f"Locality [{org['Locality']}]: State or Province [{org['StateOrProvince']}]: "
              f"Postal code [{org['PostalCode']}]: Country (e.g. US) [{org['Country']}]: Phone [{org['Phone']}]: ")
    third = (f"First name [{contact['FirstName']}]: Last name [{contact['LastName']}]: "
             f"Phone [{contact['Phone']}]: Email [{contact['Email']}]: ")
    return "\n".join(INTRO + [first, ORG_INTRO, "", second, CONTACT_INTRO, "", third])


def empty_record():
    return record(UserName="", Password="", Environment="",
                  **{f"Organization_{k}": "" for k in FULL["Organization"]},
                  **{f"Contact_{k}": "" for k in FULL["Contact"]})


class FirstRun(E2ETest):
    def test_first_run_asks_everything_and_stores_the_exact_text(self):
        rec = record(Organization_Organization='Smith & Sons <"Ltd"> \\ Zürich')
        r = self.run_tool(input=answers(rec))
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.messages[1:], [NO_CONFIG])
        self.assertTrue(r.has(6, NO_CONFIG))
        self.assertEqual(r.console[1], NO_CONFIG)
        self.assertEqual("\n".join(r.console[2:]), transcript(empty_record()))

        key = file_bytes(key_path(self.inst))
        self.assertEqual(len(key), 32)
        self.assertTrue(all(0x21 <= b <= 0x7E for b in key), key)
        for path in (key_path(self.inst), data_path(self.inst)):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        text = (
            '{"UserName":"PAR1234_api","Password":"pa55-word!","Environment":"testing","Organization":'
            '{"Organization":"Smith \\u0026 Sons \\u003c\\"Ltd\\"\\u003e \\\\ Zürich","OrganizationalUnit":"",'
            '"AddressLine1":"Main Street 1","AddressLine2":"Building 2","AddressLine3":"","Locality":"Springfield",'
            '"StateOrProvince":"Illinois","PostalCode":"62701","Country":"US","Phone":"+12175550100"},'
            '"Contact":{"FirstName":"Jane","LastName":"Doe","Phone":"+12175550101",'
            '"Email":"jane.doe@example.com"}}\n').encode()
        self.assertEqual(read_plain(self.inst), text + b" " * (-len(text) % 16))

    def test_invalid_answers_are_refused_until_a_valid_one_comes(self):
        rec = record(Organization_AddressLine2="", Organization_Country="DE")
        typed = [[line] for line in answers(rec).splitlines()]
        typed[0][:0] = ["par1_x", "PAR_x"]             # user name
        typed[2][:0] = ["Testing"]                     # environment
        typed[10][:0] = ["de"]                         # country
        typed[11][:0] = ["+" + "1" * 26, "+1 2345"]    # organisation phone
        typed[15][:0] = ["a@bc"]                       # e-mail
        r = self.run_tool(input="".join(line + "\n" for lines in typed for line in lines))
        self.assertEqual(r.code, 0, r.err)
        invalid = [line.split(" [")[-1] for line in r.out.split("\n") if " * Invalid " in line]
        self.assertEqual(invalid, [
            "]:  * Invalid User name format, should match ^PAR[0-9]+\\_.+$",
            "]:  * Invalid User name format, should match ^PAR[0-9]+\\_.+$",
            "]:  * Invalid Environment (e.g. production, testing, staging) format, should match "
            "^(production|testing|staging)$",
            "]:  * Invalid Country (e.g. US) format, should match ^[A-Z]{2}$",
            "]:  * Invalid Phone format, should match ^\\+[\\d]{5,25}$",
            "]:  * Invalid Phone format, should match ^\\+[\\d]{5,25}$",
            "]:  * Invalid Email format, should match ^.+@.+\\..+$",
        ])
        self.assertEqual(read_plain(self.inst), plain_text(rec))

    def test_end_of_input_stops_the_dialogue_without_saving(self):
        r = self.run_tool(input="PAR1_x\nsecret\n")
        self.assertEqual(r.code, 1)
        message = 'Standard input ended without an acceptable answer to "Environment (e.g. production, testing, staging)"'
        self.assertTrue(r.has(3, message), r.log)
        self.assertRegex(r.err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + message.replace("(", r"\(").replace(")", r"\)")
                         + "\n$")
        self.assertTrue(r.out.endswith("Environment (e.g. production, testing, staging) []: \n"), r.out)
        self.assertFalse(os.path.exists(data_path(self.inst)))


class Reconfigure(E2ETest):
    def test_enter_keeps_every_value_byte_for_byte(self):
        write_config(self.inst)
        before = file_bytes(data_path(self.inst))
        os.chmod(data_path(self.inst), 0o640)
        # Other options do not matter: -configure runs the dialogue alone.
        r = self.run_tool("-configure", "-initiate", "-ip", "192.0.2.10", input="\n" * 16)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.messages, ["ZOR/Veltoria version 0.26 (linux-amd64)"])
        self.assertEqual("\n".join(r.console[1:]), transcript(FULL))
        self.assertNotIn(FULL["Password"], r.out)
        self.assertEqual(file_bytes(data_path(self.inst)), before)
        self.assertEqual(stat.S_IMODE(os.stat(data_path(self.inst)).st_mode), 0o640)

    def test_end_of_input_takes_the_stored_values(self):
        write_config(self.inst, record(Organization_OrganizationalUnit="Dropped unit"))
        r = self.run_tool("-configure", input="PAR9_new\n")
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(read_plain(self.inst), plain_text(record(UserName="PAR9_new")))

    def test_stored_value_that_fails_its_pattern_must_be_typed_again(self):
        write_config(self.inst, record(Organization_Country="us"))
        r = self.run_tool("-configure", input="\n" * 10 + "\nNL\n" + "\n" * 5)
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("Country (e.g. US) [us]:  * Invalid Country (e.g. US) format, should match ^[A-Z]{2}$\n"
                      "Country (e.g. US) [us]: Phone", r.out)
        self.assertEqual(read_plain(self.inst), plain_text(record(Organization_Country="NL")))
        # At the end of input the stored value can never pass: the run stops.
        write_config(self.inst, record(Organization_Country="us"))
        r = self.run_tool("-configure", input="")
        self.assertEqual(r.code, 1)
        self.assertTrue(r.has(3, 'Standard input ended without an acceptable answer to "Country (e.g. US)"'), r.log)

    def test_empty_user_name_starts_the_dialogue_without_a_message(self):
        write_config(self.inst, record(UserName=""))
        r = self.run_tool(input="PAR5_z\n")
        self.assertEqual(r.code, 0, r.err)
        self.assertNotIn(NO_CONFIG, r.messages)
        self.assertIn("User name []: ", r.out)
        self.assertEqual(read_plain(self.inst), plain_text(record(UserName="PAR5_z")))


class KeyAndFile(E2ETest):
    def test_file_that_cannot_be_decrypted_stops_an_unattended_run(self):
        key = write_config(self.inst)
        good = file_bytes(data_path(self.inst))
        wrong_type = '{"UserName":"PAR1_x","Password":1}'.ljust(48).encode()
        # (what, the file, the key, a part of the reason)
        cases = [
            # (what another key's decryption gives varies: any way it is no configuration)
            ("written under another key", good, "K" * 32, "decrypted: the configuration "),
            ("empty", b"", key, "not valid JSON"),
            ("shorter than a block", good[:15], key, "not valid JSON"),
            ("cut off", good[:64], key, "not valid JSON"),
            ("blocks repeated", good[:16] * 3, key, "not valid JSON"),
            ("member of the wrong type", encrypt(wrong_type, key), key, "Password"),
            ("no key", good, None, "open ../etc/config.key: No such file or directory"),
        ]
        start = "The configuration ../etc/config.data cannot be decrypted: "
        end = "; standard input is not a terminal, so no new configuration is asked for"
        for what, data, with_key, reason in cases:
            with self.subTest(what):
                with open(data_path(self.inst), "wb") as f:
                    f.write(data)
                if with_key is None:
                    os.remove(key_path(self.inst))
                else:
                    with open(key_path(self.inst), "w") as f:
                        f.write(with_key)
                r = self.run_tool(input=answers(FULL))
                self.assertEqual(r.code, 1, r.err)
                [error] = [l.message for l in r.log if l.severity == 3]
                self.assertTrue(error.startswith(start) and error.endswith(end), error)
                self.assertIn(reason, error)
                self.assertIn(error, r.err)
                self.assertNotIn(NO_CONFIG, r.messages)
                self.assertNotIn("User name", r.out)
                self.assertEqual(file_bytes(data_path(self.inst)), data)
                for text in (r.out, r.err, "\n".join(r.messages)):
                    self.assertNotIn(FULL["Password"], text)

        # -configure with answers piped on purpose writes a new configuration
        # after the warning.
        r = self.run_tool("-configure", input=answers(FULL))
        self.assertEqual(r.code, 0, r.err)
        [warning] = [l.message for l in r.log if l.severity == 4]
        self.assertTrue(warning.startswith(start), warning)
        self.assertEqual(read_plain(self.inst), plain_text(FULL))

    def test_key_that_others_can_read_is_warned_about(self):
        write_config(self.inst)
        warning = ("The configuration key ../etc/config.key can be read by other users (mode %s): whoever reads it "
                   "can decrypt the stored password; make it readable by its owner only (chmod 600)")
        for mode, logged in ((0o644, warning % "0644"), (0o640, warning % "0640"), (0o600, None)):
            with self.subTest(mode=oct(mode)):
                os.chmod(key_path(self.inst), mode)
                r = self.run_tool()
                self.assertEqual(r.code, 2, r.err)  # configured: the usage listing of a run without an order id
                warnings = [l.message for l in r.log if l.severity == 4]
                self.assertEqual(warnings, [logged] if logged else [])

    def test_tail_beyond_the_whole_blocks_is_ignored(self):
        write_config(self.inst, record(UserName=""))
        with open(data_path(self.inst), "ab") as f:
            f.write(b"tail")
        # Read: the empty user name, not a broken file, starts the dialogue.
        r = self.run_tool(input="")
        self.assertNotIn(NO_CONFIG, r.messages)
        self.assertIn("User name []: ", r.out)

    def test_unusable_key_stops_the_run_before_any_question(self):
        key = write_config(self.inst)
        stored = file_bytes(data_path(self.inst))
        want = ", a key is 32 printable ASCII characters"
        cases = [
            ("k" * 31, "it holds 31 characters" + want),
            (key + "x", "it holds 33 characters" + want),
            (key + "\n\n", "it holds 33 characters" + want),
            (key[1:] + "\r\n", "character 32 is not printable" + want),
            (None, "read ../etc/config.key: Is a directory"),
        ]
        for content, problem in cases:
            with self.subTest(problem=problem):
                if content is None:
                    os.unlink(key_path(self.inst))
                    os.mkdir(key_path(self.inst))
                else:
                    with open(key_path(self.inst), "w") as f:
                        f.write(content)
                message = "The configuration key ../etc/config.key cannot be used: " + problem
                for args in ([], ["-configure"]):
                    r = self.run_tool(*args, input=answers(FULL))
                    self.assertEqual(r.code, 1, r.err)
                    self.assertEqual(r.messages, ["ZOR/Veltoria version 0.26 (linux-amd64)", message])
                    self.assertTrue(r.has(3, message), r.log)
                    self.assertIn(message, r.err)
                    self.assertNotIn("User name", r.out)
                    self.assertEqual(file_bytes(data_path(self.inst)), stored)

    def test_key_with_one_final_line_feed_reads_the_configuration(self):
        key = write_config(self.inst)
        with open(key_path(self.inst), "w") as f:
            f.write(key + "\n")
        stored = file_bytes(data_path(self.inst))
        # A reconciliation run without an order id: the configuration was read,
        # so the usage listing follows instead of the dialogue.
        r = self.run_tool(input="")
        self.assertEqual(r.code, 2, r.err)
        self.assertNotIn(NO_CONFIG, r.messages)
        self.assertIn("  -orderid string", r.err)
        # Keeping every value rewrites the same bytes under the same key.
        r = self.run_tool("-configure", input="\n" * 16)
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("User name [PAR1234_api]: ", r.out)
        self.assertEqual(file_bytes(data_path(self.inst)), stored)
        self.assertEqual(file_bytes(key_path(self.inst)), (key + "\n").encode())

    def test_file_that_cannot_be_replaced_is_reported(self):
        write_config(self.inst)
        os.unlink(data_path(self.inst))
        os.mkdir(data_path(self.inst))
        r = self.run_tool(input=answers(FULL))
        self.assertEqual(r.code, 1)
        message = "Error writing config file: write ../etc/config.data: Is a directory"
        self.assertTrue(r.has(3, message), r.log)
        # No temporary file is left beside it (the lock of the run stays).
        self.assertEqual([n for n in os.listdir(self.inst.etc) if n.startswith(".") and n != ".lock"], [])


if __name__ == "__main__":
    unittest.main()
