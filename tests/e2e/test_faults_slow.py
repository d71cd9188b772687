"""An order service that answers, but only after the exchange's time-out:
the run gives up, says so, ends with exit status 1 and loses nothing. (Its
own file: it waits a whole minute, the exchange's time limit.)"""

import re
import time
import unittest

from harness import E2ETest
from harness.faults import changed, snapshot
from harness.orderrun import OrderRun


class SlowService(E2ETest):
    def test_answer_slower_than_the_time_out(self):
        r = OrderRun(self)
        r.order(names=[("shop.test", 3)], cert_days=200)
        r.website("shop.test", r.leaf(["shop.test"]))
        first = r.run(["shop.test"])
        self.assertEqual(first.code, 0, first.err)
        before = snapshot(self.inst.root)

        r.sim.inject("getByOrderID", "slow", seconds=90)
        started = time.monotonic()
        result = r.run(["shop.test"], timeout=85)
        self.assertEqual(result.code, 1, result.out)
        self.assertLess(time.monotonic() - started, 85)
        self.assertRegex(result.err, r"getByOrderID HTTP POST Error: POST https://%s/bb/ws/ZepQuery: "
                                     r"Operation timed out after 6000\d milliseconds with 0 bytes received"
                         % re.escape(r.sim.host))
        self.assertIn("Error while retrieving order details", result.err)
        self.assertEqual(changed(before, snapshot(self.inst.root)), [])


if __name__ == "__main__":
    unittest.main()
