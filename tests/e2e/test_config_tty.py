"""The password prompt on a real terminal: the typed password is not echoed,
and the echo comes back however the prompt ends."""

import os
import resource
import select
import signal
import subprocess
import termios
import time
import unittest

from harness import E2ETest
from harness.config import FULL, key_path, plain_text, read_plain, record, write_config

PASSWORD_PROMPT = b"Password [***************]: "


class Terminal:
    """The program with a pseudo-terminal as standard input and output."""

    def __init__(self, inst, sink, *args, ignore=()):
        self.master, self.slave = os.openpty()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "HOME": inst.root,
               "RERUZAVAZAD_SYSLOG": sink.path}
        self.proc = subprocess.Popen(["./reruzavazad", *args], cwd=inst.bin, env=env, stdin=self.slave,
                                     stdout=self.slave, stderr=subprocess.PIPE, start_new_session=True,
                                     preexec_fn=lambda: Terminal._child(ignore))
        self.seen = b""

    @staticmethod
    def _child(ignore):
        # No core file from SIGQUIT; the signals in `ignore` ignored from the
        # start, as under nohup, the others at their defaults whatever the test's parent did.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            signal.signal(sig, signal.SIG_IGN if sig in ignore else signal.SIG_DFL)

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} not shown; screen so far: {self.seen!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:  # the program has gone and closed its end
                    raise AssertionError(f"{text!r} not shown; screen: {self.seen!r}")

    def type(self, text):
        os.write(self.master, text)

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def finish(self, timeout=10):
        """Reads the screen until the program ends; its exit status."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None or select.select([self.master], [], [], 0)[0]:
            if time.monotonic() > deadline:
                raise AssertionError(f"the program did not end; screen: {self.seen!r}")
            if select.select([self.master], [], [], 0.05)[0]:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    break
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        os.close(self.master)
        os.close(self.slave)


class PasswordOnTerminal(E2ETest):
    def start(self, *args, **kw):
        term = Terminal(self.inst, self.sink, *args, **kw)
        self.addCleanup(term.close)
        return term

    def test_typed_password_is_not_echoed(self):
        write_config(self.inst)
        term = self.start("-configure")
        term.wait_for(b"User name [PAR1234_api]: ")
        self.assertTrue(term.echo_on())
        term.type(b"PAR77_typed\r")
        term.wait_for(PASSWORD_PROMPT)
        # Typed as soon as the prompt shows: the echo went off before it.
        term.type(b"Very-Secret-77\r")
        term.wait_for(b"Environment (e.g. production, testing, staging) [testing]: ")
        term.type(b"\r" * 14)  # the environment and the thirteen prompts after it
        self.assertEqual(term.finish(), 0, term.proc.stderr.read())
        screen = term.seen
        # Normal answers are echoed, the password is not; its line still ends.
        self.assertIn(b"User name [PAR1234_api]: PAR77_typed\r\n", screen)
        self.assertNotIn(b"Very-Secret-77", screen)
        self.assertIn(PASSWORD_PROMPT + b"\r\nEnvironment", screen)
        self.assertTrue(term.echo_on())
        self.assertEqual(read_plain(self.inst), plain_text(record(UserName="PAR77_typed", Password="Very-Secret-77")))

    def at_password(self, **kw):
        """The dialogue at its password prompt, with the echo off."""
        write_config(self.inst)
        term = self.start("-configure", **kw)
        term.wait_for(b"User name [PAR1234_api]: ")
        term.type(b"\r")
        term.wait_for(PASSWORD_PROMPT)
        deadline = time.monotonic() + 5
        while term.echo_on() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(term.echo_on())
        return term

    def test_echo_comes_back_when_interrupted_at_the_password(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                    signal.SIGALRM, signal.SIGRTMIN):
            with self.subTest(signal=sig.name if hasattr(sig, "name") else sig):
                term = self.at_password()
                os.kill(term.proc.pid, sig)
                self.assertEqual(term.finish(), -sig)
                self.assertTrue(term.echo_on())
                self.assertEqual(read_plain(self.inst), plain_text(FULL))

    def test_ignored_hangup_stays_ignored(self):
        term = self.at_password(ignore=(signal.SIGHUP,))
        os.kill(term.proc.pid, signal.SIGHUP)
        time.sleep(0.2)
        self.assertIsNone(term.proc.poll())
        self.assertFalse(term.echo_on())
        term.type(b"New-Secret-1\r" + b"\r" * 14)
        self.assertEqual(term.finish(), 0, term.proc.stderr.read())
        self.assertTrue(term.echo_on())
        self.assertEqual(read_plain(self.inst), plain_text(record(Password="New-Secret-1")))

    def test_configuration_that_cannot_be_decrypted_is_asked_anew_on_a_terminal(self):
        write_config(self.inst)
        with open(key_path(self.inst), "w") as f:
            f.write("K" * 32)
        term = self.start()
        # The reason first, then the dialogue, which the operator may answer.
        term.wait_for(b"User name []: ")
        warning = b"The configuration ../etc/config.data cannot be decrypted: the configuration "
        self.assertIn(warning, term.seen)
        self.assertLess(term.seen.index(warning), term.seen.index(b"User name []: "))
        term.type(b"\x04")
        self.assertEqual(term.finish(), 1)

    def test_echo_comes_back_when_the_terminal_input_ends(self):
        term = self.start()
        term.wait_for(b"User name []: ")
        term.type(b"PAR1_x\r")
        term.wait_for(PASSWORD_PROMPT)
        term.type(b"\x04")  # end of input at the password, with nothing stored
        self.assertEqual(term.finish(), 1)
        self.assertIn(b'Standard input ended without an acceptable answer to "Password"', term.proc.stderr.read())
        self.assertTrue(term.echo_on())


if __name__ == "__main__":
    unittest.main()
