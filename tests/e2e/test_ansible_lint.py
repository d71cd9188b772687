"""The Ansible role under contrib/ansible as ansible-playbook and ansible-lint
judge it (both Debian packages that scripts/install-deps installs)."""

import os
import subprocess
import tempfile
import unittest

from harness import SOURCE

ANSIBLE = os.path.join(SOURCE, "contrib", "ansible")


class AnsibleLint(unittest.TestCase):
    def run_tool(self, *args):
        # Their caches go to a home of their own, not the machine's.
        with tempfile.TemporaryDirectory(prefix="rz-ansible-home-") as home:
            env = dict(os.environ, HOME=home, ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"))
            return subprocess.run(args, cwd=ANSIBLE, env=env, capture_output=True, text=True, timeout=300)

    def test_playbook_syntax_and_lint(self):
        r = self.run_tool("ansible-playbook", "--syntax-check", "-i", "localhost,", "site.yml")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.run_tool("ansible-lint", "--offline", "--nocolor", "site.yml", "roles/reruzavazad")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Passed with production profile", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
