"""Drives the order-service simulator (tools/ordersim) from Python tests.

Starts the binary with a state directory, reads its ready line and talks to
its management API (HTTP + JSON on loopback). Standard library only.
"""

import atexit
import base64
import json
import os
import select
import signal
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET


def request_fields(body):
    """The children of a received request's Request element as (name, text
    or nested list) pairs, namespaces dropped."""
    def local(tag):
        return tag.rsplit("}", 1)[-1]

    def walk(node):
        return [(local(c.tag), walk(c) if len(c) else (c.text or "")) for c in node]
    return walk(next(e for e in ET.fromstring(body).iter() if local(e.tag) == "Request"))


class OrderSimError(RuntimeError):
    pass


class OrderSim:
    """One running simulator. Also a context manager that stops it on exit."""

    READY_TIMEOUT = 30.0

    def __init__(self, state_dir, binary=None):
        if binary is None:
            binary = os.path.join(os.environ["RZ_BUILD"], "tools", "ordersim", "ordersim")
        self.state_dir = os.path.abspath(state_dir)
        os.makedirs(self.state_dir, exist_ok=True)
        self._log = open(os.path.join(self.state_dir, "ordersim.log"), "ab")
        self._proc = subprocess.Popen(
            [binary, "--state", self.state_dir],
            stdout=subprocess.PIPE,
            stderr=self._log,
            stdin=subprocess.DEVNULL,
        )
        try:
            ready = self._read_ready_line()
        except Exception:
            self.stop()
            raise
        self.https_port = int(ready["https"])
        self.dns_port = int(ready["dns"])
        self.manage_port = int(ready["manage"])
        self.ca_bundle = ready["ca"]
        self.host = "127.0.0.1:%d" % self.https_port
        self.nameserver = "127.0.0.1:%d" % self.dns_port
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        # A test that forgets stop() must not leave the simulator running.
        atexit.register(self.stop)

    def _read_ready_line(self):
        deadline = time.monotonic() + self.READY_TIMEOUT
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise OrderSimError("ordersim did not report ready in time")
            readable, _, _ = select.select([self._proc.stdout], [], [], left)
            if not readable:
                continue
            chunk = os.read(self._proc.stdout.fileno(), 4096)
            if not chunk:
                raise OrderSimError(
                    "ordersim exited before it was ready (status %s), see %s/ordersim.log"
                    % (self._proc.poll(), self.state_dir)
                )
            line += chunk
        return json.loads(line.decode())

    # -- life cycle ---------------------------------------------------------

    def stop(self):
        """SIGTERM and wait; returns the exit status."""
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
            try:
                self._proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        if self._proc.stdout:
            self._proc.stdout.close()
            self._proc.stdout = None
        self._log.close()
        atexit.unregister(self.stop)
        return self._proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # -- management API -----------------------------------------------------

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.manage_port, path),
            data=data,
            method=method,
            headers={"Content-Type": "application/json"},
        )
        try:
            with self._opener.open(req, timeout=30) as resp:
                return json.loads(resp.read().decode() or "null")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise OrderSimError("%s %s: HTTP %d %s" % (method, path, e.code, detail)) from None

    def set_credentials(self, user, password):
        self._call("POST", "/credentials", {"user": user, "password": password})

    def create_order(self, order_id, domain, names=(), cert_days=None, metatag=None, awaiting_validation=False):
        """names: (name, status) pairs. cert_days: days until the certificate
        ends (negative = expired); None = no certificate. metatag: None = a new
        one, "" = none, 32 hex digits = that token, else the whole element."""
        return self._call(
            "POST",
            "/orders",
            {
                "order_id": order_id,
                "domain": domain,
                "names": [[n, int(s)] for n, s in names],
                "cert_days": cert_days,
                "metatag": metatag,
                "awaiting_validation": bool(awaiting_validation),
            },
        )

    def order(self, order_id):
        return self._call("GET", "/orders/" + urllib.parse.quote(order_id, safe=""))

    def set_status(self, order_id, name, status):
        self._call("POST", "/orders/%s/status" % urllib.parse.quote(order_id, safe=""),
                   {"name": name, "status": int(status)})

    def renew_for(self, order_id, days):
        """A new certificate of the order for its key, ending `days` from now."""
        return self._call("POST", "/orders/%s/certificate" % urllib.parse.quote(order_id, safe=""), {"days": days})

    def set_awaiting_validation(self, order_id, awaiting):
        """Clearing the flag moves the order's names in status 0 to 1."""
        self._call("POST", "/orders/%s/validation" % urllib.parse.quote(order_id, safe=""),
                   {"awaiting": bool(awaiting)})

    def inject(self, operation, kind, count=1, **extra):
        body = dict(extra)
        if "errors" in body:
            body["errors"] = [list(e) for e in body["errors"]]
        body.update({"operation": operation, "kind": kind, "count": int(count)})
        self._call("POST", "/inject", body)

    def clear_injections(self):
        self._call("DELETE", "/inject")

    def requests(self):
        return self._call("GET", "/requests")

    def clear_requests(self):
        self._call("DELETE", "/requests")

    def set_verify_ports(self, http=None, https=None):
        self._call("POST", "/settings/verify-ports", {"http": http, "https": https})

    def dns_record(self, name, a=(), aaaa=(), servfail=False):
        self._call("POST", "/dns/records",
                   {"name": name, "a": list(a), "aaaa": list(aaaa), "servfail": bool(servfail)})

    def dns_tlds(self, *tlds):
        self._call("POST", "/dns/tlds", {"tlds": list(tlds)})

    def dns_ptr(self, ip, name):
        self._call("POST", "/dns/ptr", {"ip": ip, "name": name})

    def set_download(self, json_body=None, archive=None, json_status=200, archive_status=200):
        """json_body: dict (sent as JSON), str or bytes (sent as is); archive: bytes.
        None with status 200 leaves the file unset (404); another status
        serves an HTML error page with it."""
        def entry(body, status, raw):
            if body is None and status == 200:
                return None
            if status != 200:
                return {"status": status}
            if raw or isinstance(body, (bytes, bytearray)):
                return {"status": 200, "base64": base64.b64encode(body).decode()}
            text = body if isinstance(body, str) else json.dumps(body)
            return {"status": 200, "body": text}

        self._call("POST", "/downloads", {
            "json": entry(json_body, json_status, False),
            "archive": entry(archive, archive_status, True),
        })
