#!/usr/bin/env python3
"""tools/setup.sh in a throw-away root: apt-get, dpkg, dpkg-query, systemctl and sudo are stand-ins
that record what the script asked of them, and the stand-in apt-get asks the policy-rc.d in the
throw-away root what it answers to a service start while it "installs". Each case says which
packages the machine had, whether it had a policy-rc.d and whether systemd runs, and checks what
was installed, what the policy answered meanwhile, what is left of the policy afterwards and which
units were disabled. Runs stopped by a signal while the stand-in apt-get installs are followed by a
second run, which starts on the root as the first left it. The machine's own packages and its
/usr/sbin/policy-rc.d are never touched.
A last case checks the packages that the run side installs on this machine: none ships a service."""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

SOURCE_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SETUP = os.path.join(SOURCE_ROOT, "tools", "setup.sh")

# The units that the stand-in dpkg -L lists for a server package, as Debian 12 ships them.
PACKAGE_FILES = {
    "proftpd-core": ["/etc/init.d/proftpd", "/lib/systemd/system/proftpd.service",
                     "/lib/systemd/system/proftpd.socket", "/lib/systemd/system/proftpd@.service",
                     "/usr/sbin/proftpd"],
    "openssh-server": ["/etc/init.d/ssh", "/lib/systemd/system/rescue-ssh.target",
                       "/lib/systemd/system/ssh.service", "/lib/systemd/system/ssh.socket",
                       "/lib/systemd/system/ssh@.service", "/usr/sbin/sshd"],
    "openssh-sftp-server": ["/usr/lib/openssh/sftp-server"],
    "proftpd-mod-crypto": ["/usr/lib/proftpd/mod_sftp.so"],
}

STAND_INS = {
    "sudo": 'exec "$@"\n',
    "dpkg-query": (
        # dpkg-query -W -f='${Status}' PACKAGE
        'for p; do :; done\n'
        '[ -e "$STATE/installed/$p" ] || exit 1\n'
        'printf "install ok installed"\n'),
    "dpkg": (
        # dpkg -L PACKAGE: like dpkg, nothing for a package that is not on the machine
        '[ "$1" = -L ] || exit 2\n'
        '[ -e "$STATE/installed/$2" ] || exit 1\n'
        'cat "$STATE/files/$2" 2>/dev/null || true\n'),
    "apt-get": (
        'echo "apt-get $*" >>"$STATE/calls"\n'
        '[ "$1" = install ] || exit 0\n'
        'if [ -x "$CORVANE_SETUP_ROOT/usr/sbin/policy-rc.d" ]; then\n'
        '  "$CORVANE_SETUP_ROOT/usr/sbin/policy-rc.d" ssh start; echo "policy $?" >>"$STATE/calls"\n'
        'else\n'
        '  echo "policy none" >>"$STATE/calls"\n'
        'fi\n'
        '[ -e "$STATE/apt-fails" ] && exit 100\n'
        # With $STATE/stop-at naming a package (or "(end)"), it stops there, says so in $STATE/stopped
        # and goes on only once $STATE/go appears (or a signal ends it).
        'stop_at=$(cat "$STATE/stop-at" 2>/dev/null)\n'
        'stop_here() {\n'
        '  [ "$stop_at" = "$1" ] || return 0\n'
        '  touch "$STATE/stopped"\n'
        '  while [ ! -e "$STATE/go" ]; do sleep 0.05; done\n'
        '}\n'
        'for p in "$@"; do\n'
        '  case "$p" in -*) ;; install) ;; *) stop_here "$p"; : >"$STATE/installed/$p" ;; esac\n'
        'done\n'
        'stop_here "(end)"\n'),
    "systemctl": 'echo "systemctl $*" >>"$STATE/calls"\n',
}

OLD_POLICY = "#!/bin/sh\n# the machine's own\nexit 0\n"


def Read(path):
    with open(path) as f:
        return f.read()


class SetupScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="setup-test-")
        self.root = os.path.join(self.dir, "root")
        self.state = os.path.join(self.dir, "state")
        self.bin = os.path.join(self.dir, "bin")
        for folder in (os.path.join(self.root, "usr", "sbin"), os.path.join(self.state, "installed"),
                       os.path.join(self.state, "files"), self.bin):
            os.makedirs(folder)
        for name, body in STAND_INS.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                # POSIX shell scripts: quick to start, and a signal ends one at once (where bash would
                # first wait for the command it runs).
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        for package, files in PACKAGE_FILES.items():
            with open(os.path.join(self.state, "files", package), "w") as f:
                f.write("\n".join(files) + "\n")
        self.policy = os.path.join(self.root, "usr", "sbin", "policy-rc.d")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def List(self, side):
        return subprocess.run(["bash", SETUP, "--list", side], check=True, capture_output=True,
                              text=True).stdout.split()

    def Prepare(self, had=(), systemd=False, policy=None, apt_fails=False):
        for package in had:
            open(os.path.join(self.state, "installed", package), "w").close()
        if systemd:
            os.makedirs(os.path.join(self.root, "run", "systemd", "system"))
        if policy is not None:
            with open(self.policy, "w") as f:
                f.write(policy)
            os.chmod(self.policy, 0o700)
        if apt_fails:
            open(os.path.join(self.state, "apt-fails"), "w").close()
        return dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                    STATE=self.state, CORVANE_SETUP_ROOT=self.root)

    def Calls(self):
        calls_path = os.path.join(self.state, "calls")
        return Read(calls_path).splitlines() if os.path.exists(calls_path) else []

    def Run(self, *arguments, **machine):
        environment = self.Prepare(**machine)
        result = subprocess.run(["bash", SETUP, *arguments], env=environment, capture_output=True, text=True)
        return result, self.Calls()

    def AssertPolicyAsBefore(self, policy):
        """The machine's policy-rc.d (None: none) is back as it was, nothing is left beside it and
        no record of an unfinished run remains."""
        if policy is None:
            self.assertFalse(os.path.lexists(self.policy))
        else:
            self.assertEqual(Read(self.policy), policy)
            self.assertEqual(stat.S_IMODE(os.stat(self.policy).st_mode), 0o700)
        self.assertEqual(os.listdir(os.path.dirname(self.policy)), ["policy-rc.d"] if policy is not None else [])
        self.assertFalse(os.path.lexists(os.path.join(self.root, "var", "lib", "corvane-setup")))

    def Installed(self, calls):
        lines = [c for c in calls if c.startswith("apt-get install")]
        return [w for line in lines for w in line.split()[2:] if not w.startswith("-")]

    def Disabled(self, calls):
        return sorted(w for c in calls if c.startswith("systemctl disable")
                      for w in c.split()[2:] if not w.startswith("-"))

    def test_the_run_side_installs_no_server_and_writes_no_policy(self):
        result, calls = self.Run(systemd=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(self.Installed(calls)), sorted(self.List("run")))
        for server in self.List("servers"):
            self.assertNotIn(server, self.Installed(calls))
        self.assertIn("policy none", calls)
        self.assertEqual(self.Disabled(calls), [])
        self.assertFalse(os.path.lexists(self.policy))

    def test_the_test_side_installs_servers_with_their_starts_refused(self):
        # (what the machine had, its policy-rc.d, systemd running, the units left disabled)
        cases = [
            ("nothing, no policy, systemd", (), None, True,
             ["proftpd.service", "proftpd.socket", "ssh.service", "ssh.socket"]),
            ("nothing, a policy of its own, systemd", (), OLD_POLICY, True,
             ["proftpd.service", "proftpd.socket", "ssh.service", "ssh.socket"]),
            ("its own sshd, systemd", ("openssh-server", "openssh-sftp-server"), None, True,
             ["proftpd.service", "proftpd.socket"]),
            ("its own ProFTPD, a policy of its own, systemd", ("proftpd-core", "proftpd-mod-crypto"),
             OLD_POLICY, True, ["ssh.service", "ssh.socket"]),
            ("nothing, no systemd", (), None, False, []),
        ]
        for name, had, policy, systemd, disabled in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                result, calls = self.Run("--test", had=had, systemd=systemd, policy=policy)
                self.assertEqual(result.returncode, 0, result.stderr)
                installed = self.Installed(calls)
                self.assertEqual(sorted(installed), sorted(p for p in self.List("test") if p not in had))
                self.assertEqual([c for c in calls if c.startswith("policy")], ["policy 101"])
                self.assertEqual(self.Disabled(calls), disabled)
                self.AssertPolicyAsBefore(policy)

    def test_a_failed_install_still_puts_the_policy_back(self):
        for policy in (None, OLD_POLICY):
            with self.subTest(policy=policy):
                self.tearDown()
                self.setUp()
                result, calls = self.Run("--test", systemd=True, policy=policy, apt_fails=True)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("policy 101", calls)
                self.assertEqual(self.Disabled(calls), [])
                if policy is None:
                    self.assertFalse(os.path.lexists(self.policy))
                else:
                    self.assertEqual(Read(self.policy), policy)
                self.assertFalse(os.path.lexists(self.policy + ".corvane-saved"))

    def test_a_killed_runs_policy_is_replaced_and_the_saved_one_put_back(self):
        # A run killed while it installed left its own policy-rc.d and the machine's saved beside it.
        with open(SETUP) as f:
            marker = next(line.split("'")[1] for line in f if line.startswith("policy_marker="))
        with open(self.policy, "w") as f:
            f.write("#!/bin/sh\n" + marker + "\nexit 101\n")
        os.chmod(self.policy, 0o755)
        with open(self.policy + ".corvane-saved", "w") as f:
            f.write(OLD_POLICY)
        result, calls = self.Run("--test", systemd=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([c for c in calls if c.startswith("policy")], ["policy 101"])
        self.assertEqual(Read(self.policy), OLD_POLICY)
        self.assertFalse(os.path.lexists(self.policy + ".corvane-saved"))

    def test_a_run_stopped_while_it_installs_the_servers_is_finished_then_or_by_the_next_run(self):
        # A stand-in apt-get stops before installing the package named, then the signal goes to the
        # whole process group (Ctrl-C, a closed terminal, a stopped session) or to the script alone
        # (kill PID: the script waits for apt-get, which here goes on to the end). The second run
        # starts on the machine as the first left it.
        proftpd_units = ["proftpd.service", "proftpd.socket"]
        ssh_units = ["ssh.service", "ssh.socket"]
        # (name, signal, to the group, stop before, the machine's policy-rc.d,
        #  units disabled by the first run, units disabled by the second)
        cases = [
            ("Ctrl-C between the servers", signal.SIGINT, True, "openssh-server", OLD_POLICY,
             proftpd_units, ssh_units),
            ("terminal closed between the servers", signal.SIGHUP, True, "openssh-server", None,
             proftpd_units, ssh_units),
            ("TERM to the group before any server", signal.SIGTERM, True, "proftpd-core", OLD_POLICY,
             [], proftpd_units + ssh_units),
            ("TERM to the script alone", signal.SIGTERM, False, "openssh-server", OLD_POLICY,
             proftpd_units + ssh_units, []),
            ("killed between the servers", signal.SIGKILL, True, "openssh-server", OLD_POLICY,
             [], proftpd_units + ssh_units),
            ("killed after the last package", signal.SIGKILL, True, "(end)", None,
             [], proftpd_units + ssh_units),
        ]
        for name, signal_number, to_group, stop_at, policy, first_disabled, second_disabled in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                environment = self.Prepare(systemd=True, policy=policy)
                with open(os.path.join(self.state, "stop-at"), "w") as f:
                    f.write(stop_at)
                first = subprocess.Popen(
                    ["bash", SETUP, "--test"], env=environment, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, start_new_session=True,
                    # Whatever the test runner ignores, the script gets these signals as a user's would.
                    preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL)
                                        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)])
                try:
                    stopped = os.path.join(self.state, "stopped")
                    deadline = time.monotonic() + 60
                    while not os.path.exists(stopped):
                        if first.poll() is not None:
                            self.fail("ended before apt-get stopped: " + first.stderr.read())
                        self.assertLess(time.monotonic(), deadline, "apt-get never stopped")
                        time.sleep(0.05)
                    if to_group:
                        os.killpg(first.pid, signal_number)
                    else:
                        os.kill(first.pid, signal_number)
                        open(os.path.join(self.state, "go"), "w").close()
                    _, first_errors = first.communicate(timeout=60)
                finally:
                    if first.poll() is None:
                        os.killpg(first.pid, signal.SIGKILL)
                        first.wait()
                if signal_number == signal.SIGKILL:
                    self.assertEqual(first.returncode, -signal.SIGKILL)
                else:
                    self.assertEqual(first.returncode, 128 + signal_number, first_errors)
                calls = self.Calls()
                self.assertEqual([c for c in calls if c.startswith("policy")], ["policy 101"])
                self.assertEqual(self.Disabled(calls), sorted(first_disabled))
                if signal_number != signal.SIGKILL:
                    # Put back before it ended.
                    self.AssertPolicyAsBefore(policy)
                else:
                    # Left for the next run: its refusing policy and the record of what it changed.
                    self.assertIn("exit 101", Read(self.policy))
                    self.assertIn("server proftpd-core", Read(os.path.join(
                        self.root, "var", "lib", "corvane-setup", "unfinished-run")).splitlines())

                os.remove(os.path.join(self.state, "stop-at"))
                first_calls = len(calls)
                result, calls = self.Run("--test")
                self.assertEqual(result.returncode, 0, result.stderr)
                second = calls[first_calls:]
                self.assertEqual(sorted(self.List("test")),
                                 sorted(os.listdir(os.path.join(self.state, "installed"))))
                self.assertEqual(self.Disabled(second), sorted(second_disabled))
                # Every install, the first run's and the second's, ran with service starts refused.
                self.assertEqual([c for c in calls if c.startswith("policy")],
                                 ["policy 101"] * len([c for c in calls if c.startswith("apt-get install")]))
                self.AssertPolicyAsBefore(policy)

    def test_nothing_missing_installs_nothing(self):
        result, calls = self.Run("--test", had=self.List("test"), systemd=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(calls, [])
        self.assertFalse(os.path.lexists(self.policy))

    def test_no_package_of_the_run_side_ships_a_service(self):
        # The lists themselves: no server on the run side, every server on the test side.
        run, servers, test = self.List("run"), self.List("servers"), self.List("test")
        self.assertFalse(set(run) & set(servers))
        self.assertTrue(set(run) <= set(test) and set(servers) <= set(test))
        # What the packages installed on this machine ship: no system unit, no init script.
        checked = 0
        for package in run:
            files = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
            if files.returncode != 0:
                continue
            checked += 1
            services = [f for f in files.stdout.splitlines()
                        if f.startswith(("/lib/systemd/system/", "/usr/lib/systemd/system/", "/etc/init.d/"))
                        and not f.endswith("/")]
            self.assertEqual(services, [], package)
        if checked < len(run):
            missing = len(run) - checked
            if os.environ.get("CI"):
                self.fail(f"{missing} package(s) of the run side are not installed")
            self.skipTest(f"{missing} package(s) of the run side are not installed")


if __name__ == "__main__":
    unittest.main()
