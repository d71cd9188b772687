"""Probing ahead: a run that connects and hand-shakes with several websites
at once says, asks and writes exactly what a run that probes them one after
the other does, on a list that mixes answering, silent, closing, refusing,
unresolvable and untrusted websites; only the silent ones wait side by side."""

import os
import re
import time

from harness import E2ETest
from harness.orderrun import IP, ORDER_ID, OrderRun
from harness.websites import BlackHole, Closer, self_signed

SILENT_IP, CLOSING_IP, REFUSING_IP = "127.0.0.2", "127.0.0.3", "127.0.0.4"
ORDER_NAMES = [("kept.test", 3), ("gone.test", 3)]


def masked(lines):
    """Whether the closing website's reset reaches the client before or after
    its first write is a race of the kernel's, in either mode: its error text
    is left out of the comparison."""
    if not isinstance(lines, list):
        return lines
    return [re.sub(r"^(- closing\.test Error: TLS handshake failed: ).*", r"\1...", line)
            if isinstance(line, str) else line for line in lines]


class TimedBlackHole(BlackHole):
    """A silent website that notes when it accepted each connection."""

    def __init__(self, **kw):
        self.accepted_at = []
        super().__init__(**kw)

    def _accepted(self, conn):
        self.accepted_at.append(time.monotonic())


class TimedCloser(Closer):
    """A website that closes each connection at once and notes when it
    accepted it."""

    def __init__(self, **kw):
        self.accepted_at = []
        super().__init__(**kw)

    def _accepted(self, conn):
        self.accepted_at.append(time.monotonic())
        super()._accepted(conn)


class ProbeAhead(E2ETest):
    def setUp(self):
        super().setUp()
        r = self.r = OrderRun(self)
        self.hole = TimedBlackHole(host=SILENT_IP, port=r.port)
        self.addCleanup(self.hole.stop)
        self.closer = TimedCloser(host=CLOSING_IP, port=r.port)
        self.addCleanup(self.closer.stop)
        for name, ip in [("silent-a.test", SILENT_IP), ("silent-b.test", SILENT_IP),
                         ("closing.test", CLOSING_IP), ("refused.test", REFUSING_IP)]:
            r.sim.dns_record(name, a=[ip])
        r.website("kept.test", r.leaf(["kept.test"]))
        r.website("new.test", r.leaf(["new.test", "www.new.test", "far.test", "host.invalid"]))
        r.sim.dns_record("www.new.test", a=[IP])
        r.sim.dns_record("far.test", a=["127.0.0.9"])
        r.website("untrusted.test", self_signed(os.path.join(self.tmp, "self"), ["untrusted.test"]))

    def run_mode(self, sites, probes):
        """A run from a fresh order and no deletion table: its console, log,
        requests, files, and when the silent websites were connected."""
        r = self.r
        r.order(names=ORDER_NAMES, cert_days=200, metatag="0" * 32)
        table = self.inst.path("etc", "delete.data")
        if os.path.exists(table):
            os.unlink(table)
        self.hole.accepted_at.clear()
        result = r.run(sites, env={"RERUZAVAZAD_PROBES": probes})
        self.assertEqual(result.code, 0, result.err)
        return {"console": result.console, "log": result.messages,
                "requests": [(q["operation"], q["body"]) for q in r.sim.requests()],
                "table": r.read("etc", "delete.data", mode="rb"), "page": r.read("html", "index.html"),
                "silent": list(self.hole.accepted_at)}

    def test_a_run_ahead_matches_a_run_one_website_at_a_time(self):
        sites = ["silent-a.test", "kept.test", "closing.test", "new.test", "nowhere.test", "silent-b.test",
                 "refused.test", "untrusted.test", "kept.test"]
        one = self.run_mode(sites, "1")
        ahead = self.run_mode(sites, "")
        for what in ("console", "log", "requests", "table", "page"):
            self.assertEqual(masked(ahead[what]), masked(one[what]), what)

        console = one["console"]
        self.assertEqual([line for line in console if line.startswith("Starting check for:")],
                         ["Starting check for: " + s for s in sites])
        # Every kind of website reports itself at its place in the list.
        reports = [line for line in console if line.startswith("- ") or line.startswith("-  ")]
        expected = [
            r"- silent-a\.test Error: TLS handshake timed out",
            r"- kept\.test is already approved and issued",
            r"- closing\.test Error: TLS handshake failed: .+",
            r"- new\.test The name far\.test does resolve to \[127\.0\.0\.9\] and not \[127\.0\.0\.1\]",
            r"- new\.test The TLD \.invalid from host\.invalid is not a public/valid Top Level Domain \(TLD\)",
            r"-  nowhere\.test Error retrieving certificate dial tcp nowhere\.test:\d+: lookup nowhere\.test.*",
            r"- silent-b\.test Error: TLS handshake timed out",
            r"-  refused\.test Error retrieving certificate dial tcp 127\.0\.0\.4:\d+: .*[Rr]efused",
            r"- untrusted\.test Error: .*self.signed.*",
            r"- kept\.test is already approved and issued",
        ]
        self.assertEqual(len(reports), len(expected), "\n".join(console))
        for line, pattern in zip(reports, expected):
            self.assertRegex(line, "^" + pattern + "$")
        self.assertEqual([op for op, _ in one["requests"]], ["getByOrderID", "orderSAN", "urlVerification",
                                                            "issueOrder", "getByOrderID"])

        # One at a time, the second silent website is reached only after the
        # first has used up its handshake limit; ahead, both wait together.
        self.assertEqual(len(one["silent"]), 2)
        self.assertEqual(len(ahead["silent"]), 2)
        self.assertGreater(one["silent"][1] - one["silent"][0], 9)
        self.assertLess(ahead["silent"][1] - ahead["silent"][0], 5)

    def test_websites_are_probed_while_the_order_service_answers(self):
        r = self.r
        r.order(names=ORDER_NAMES, cert_days=200, metatag="0" * 32)
        r.sim.inject("getByOrderID", "slow", seconds=3)
        start = time.monotonic()
        # More websites than probes in flight: the workers keep hand-shaking
        # while the order is asked, each result waiting for the order's key.
        result = r.run(["closing.test"] * 12 + ["kept.test"], env={"RERUZAVAZAD_PROBES": "4"})
        self.assertEqual(result.code, 0, result.err)
        # The websites were connected long before the order's answer came...
        self.assertEqual(len(self.closer.accepted_at), 12)
        self.assertLess(max(self.closer.accepted_at) - start, 2)
        # ...and every message keeps its turn: the list's after the order's.
        console = result.console
        order = console.index("Retrieving details for order " + ORDER_ID)
        self.assertLess(order, console.index("Adding check for: closing.test"))
        self.assertLess(console.index("Adding check for: kept.test"), console.index("Starting check for: closing.test"))

    def test_probes_setting_out_of_range_stops_the_run_before_any_request(self):
        r = self.r
        r.order(names=ORDER_NAMES, cert_days=200)
        for value in ("0", "65", "many"):
            result = r.run(["kept.test"], env={"RERUZAVAZAD_PROBES": value})
            self.assertEqual(result.code, 1, value)
            self.assertIn('RERUZAVAZAD_PROBES "%s" is not a number from 1 to 64' % value, result.err)
            self.assertEqual(r.operations(), [], value)
