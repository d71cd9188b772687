"""Name servers that misbehave, for end-to-end tests.

    silent = SilentNameServer()          # reads every question, never answers
    silent.address                       # "127.0.0.1:PORT" for RERUZAVAZAD_NAMESERVER
    silent.questions                     # number of questions received
    relay = Relay(sim.dns_port)          # port 53 of a free 127.53.x.y, relaying to 127.0.0.1:PORT
    relay.host                           # the address to write into a resolv.conf

Relay needs the right to bind port 53 (root); it raises PermissionError
otherwise. Stop both with .stop().
"""

import random
import socket
import threading


class _Udp:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(0.1)
        self._stopping = False
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        while not self._stopping:
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self._question(data, peer)

    def stop(self):
        self._stopping = True
        self._thread.join(timeout=2)
        self.sock.close()


class SilentNameServer(_Udp):
    """A DNS server that takes every question and never answers."""

    def __init__(self, host="127.0.0.1"):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((host, 0))
        self.address = "%s:%d" % sock.getsockname()
        self.questions = 0
        super().__init__(sock)

    def _question(self, data, peer):
        self.questions += 1


class Relay(_Udp):
    """Port 53 of a loopback address of its own, relaying every question to
    a name server on another port of 127.0.0.1 (one question at a time)."""

    def __init__(self, port):
        self.target = ("127.0.0.1", port)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(20):
            self.host = "127.53.%d.%d" % (random.randint(0, 255), random.randint(1, 254))
            try:
                sock.bind((self.host, 53))
                break
            except PermissionError:
                sock.close()
                raise
            except OSError:
                continue
        else:
            sock.close()
            raise OSError("no free port 53 on 127.53.0.0/16")
        self.upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.upstream.settimeout(2)
        super().__init__(sock)

    def _question(self, data, peer):
        try:
            self.upstream.sendto(data, self.target)
            answer, _ = self.upstream.recvfrom(4096)
            self.sock.sendto(answer, peer)
        except OSError:
            pass

    def stop(self):
        super().stop()
        self.upstream.close()
