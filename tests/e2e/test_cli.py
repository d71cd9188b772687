"""The start of every run: options, usage, banner and the system log."""

import os
import re
import unittest

from harness import E2ETest, SyslogSink
from harness.config import write_config

LISTING = (
    "  -answers string\n    \tRead the answers of '-configure' or '-initiate' from this file instead of the console\n"
    "  -configure\n    \tUpdate configuration\n"
    "  -dry-run\n    \tShow what a run would change, without changing anything\n"
    "  -file string\n    \tLocation of the file with common names by line for source type 'text'\n"
    "  -https\n    \tUse https for meta-tag verification\n"
    "  -initiate\n    \tOrder initial certificate to retrieve order id\n"
    "  -ip value\n    \tAdd websites configured on this ip address\n"
    "  -json\n    \tWrite the status of '-status' as JSON\n"
    "  -orderid string\n    \tCorvane Veltoria order id QRVO0000000000\n"
    "  -port int\n    \tAdd websites configured on this port (default 443)\n"
    "  -q\tBe quiet\n"
    "  -source string\n    \tRetrieve list of common names from [apache,nginx,text] (default \"apache\")\n"
    "  -status\n    \tShow the certificate, the deletion delay and the settings without changing anything\n"
    "  -v\tVerbose output\n"
    "  -version\n    \tPrint the program name and version\n"
)
BANNER = "ZOR/Veltoria version 0.26 (linux-amd64)"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
# The notices of a run without order id and address, before the listing.
MISSING = ["Please give the order id with '-orderid'", "Please give the server's address with '-ip'"]


class OptionErrors(E2ETest):
    def test_errors_and_help_exit_2_before_banner(self):
        cases = [
            (["-h"], ""),
            (["-help"], ""),
            (["-port", "abc"], 'invalid value "abc" for flag -port: parse error\n'),
            (["-nosuch"], "flag provided but not defined: -nosuch\n"),
            (["-q", "-orderid"], "flag needs an argument: -orderid\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.code, 2)
                self.assertEqual(r.err, line + "Usage of ./reruzavazad:\n" + LISTING)
                self.assertEqual(r.out, "")
                self.assertEqual(r.log, [])


class Banner(E2ETest):
    def setUp(self):
        super().setUp()
        # A configured installation, so that no dialogue follows the banner.
        write_config(self.inst)

    def test_banner_on_console_and_system_log(self):
        r = self.run_tool()
        self.assertEqual(r.code, 2)  # no order id: what is missing and the usage listing follow the banner
        self.assertRegex(r.out, "^" + STAMP + re.escape(BANNER) + "\n" + "".join(
            STAMP + re.escape(m) + "\n" for m in MISSING) + "$")
        self.assertEqual([(l.severity, l.message) for l in r.log[1:]], [(5, m) for m in MISSING])
        # Facility 0 with severity 6, the local header with the tag and pid.
        self.assertRegex(r.log[0].raw, r"^<6>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \[ZOR/Veltoria\]\[\d+\]: "
                         + re.escape(BANNER) + "\n$")

    def test_quiet_keeps_banner_in_system_log_only(self):
        r = self.run_tool("-q")
        self.assertEqual((r.code, r.console), (2, MISSING))
        self.assertTrue(r.has(6, BANNER))

    def test_invalid_ip_gives_notice_and_parsing_goes_on(self):
        r = self.run_tool("-ip", "1.2.3", "-ip", "192.0.2.100.1234", "-q")
        self.assertEqual(r.code, 2)
        # Notices reach the console even when quiet; the -q after them applied.
        self.assertEqual(r.console, ["Invalid IP address given with '-ip'"] * 2 + MISSING)
        self.assertEqual([(l.severity, l.message) for l in r.log],
                         [(5, "Invalid IP address given with '-ip'")] * 2 + [(6, BANNER)] + [(5, m) for m in MISSING])

    def test_stream_socket_is_the_fallback(self):
        stream = SyslogSink(os.path.join(self.tmp, "stream.sock"), kind="stream")
        self.addCleanup(stream.close)
        r = self.run_tool(sink=stream)
        self.assertEqual(r.code, 2)
        self.assertTrue(r.has(6, BANNER), r.log)

    def test_no_system_log_is_fatal(self):
        missing = os.path.join(self.tmp, "missing.sock")
        # The first message of the run, and one while the options are read.
        for args in (["-q"], ["-ip", "1.2", "-orderid", "QRVO0000000000", "-source", "text", "-file", "/dev/null"]):
            with self.subTest(args=args):
                r = self.run_tool(*args, env={"RERUZAVAZAD_SYSLOG": missing}, sink=None)
                self.assertEqual(r.code, 1)
                self.assertEqual(r.out, "")
                # The line names the socket it tried and the variable that sets another.
                self.assertRegex(r.err, "^" + STAMP + re.escape("Error connecting to syslog at %s: no such socket "
                                                                "(set RERUZAVAZAD_SYSLOG to the path of the system "
                                                                "log's socket)\n" % missing) + "$")


if __name__ == "__main__":
    unittest.main()
