"""An order service that takes the connection and the request but answers
only after the client's time limit: the run gives up at the limit, says so,
and changes nothing. (About a minute: the limit is the program's own.)"""

import time
import unittest

import test_faults
from test_faults import snapshot


class SlowOrderService(test_faults.FaultTest):
    def test_answer_later_than_the_time_limit(self):
        before = snapshot(self.inst, "etc", "ssl", "html")
        self.r.sim.inject("getByOrderID", "slow", seconds=75)
        began = time.monotonic()
        r = self.r.run(["shop.test"], timeout=120)
        took = time.monotonic() - began
        self.assertEqual(r.code, 1, r.out)
        self.assertRegex(r.err, r"getByOrderID HTTP POST Error: POST https://127\.0\.0\.1:\d+/bb/ws/ZepQuery: "
                                r"Operation timed out after 6\d\d\d\d milliseconds")
        self.assertIn("Error while retrieving order details", r.messages)
        self.assertLess(took, 75)
        self.assertEqual(snapshot(self.inst, "etc", "ssl", "html"), before)


if __name__ == "__main__":
    unittest.main()
