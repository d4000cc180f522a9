"""scripts/demo as CI runs it (no terminal): the whole tour must pass, and every
way out (the end, --keep then --stop, Ctrl-C) must leave nothing behind."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support import DEMO, SKIPPED, clean_env, daemon_binary, run, wait_for

NETNS = "vantor-t-demo"


def netns_exists(name):
    r = run(["ip", "netns", "list"], timeout=30)
    return any(line.split()[0] == name for line in r.stdout.splitlines() if line.strip())


def demo_argv(*extra):
    return [DEMO, "--no-build", "--binary", daemon_binary(), "--netns", NETNS] + list(extra)


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespace)")
class DemoTest(unittest.TestCase):
    def setUp(self):
        if not os.access(daemon_binary(), os.X_OK):
            self.fail(f"no daemon binary at {daemon_binary()} (build it, or set VANTOR_BINARY)")
        # A run that died half-way may have left the namespace behind.
        run([DEMO, "--stop", "--netns", NETNS], timeout=60)

    def assert_nothing_left(self, demo_dir):
        self.assertFalse(netns_exists(NETNS), "the namespace is still there")
        self.assertFalse(os.path.exists(f"/run/vantor-demo/{NETNS}.env"), "the state file is still there")
        if demo_dir:
            self.assertFalse(os.path.exists(demo_dir), f"{demo_dir} is still there")

    @staticmethod
    def demo_dir_of(output):
        m = re.search(r"Starting the daemon in (/tmp/vantor-demo\.\w+)/vantor", output)
        return m.group(1) if m else None

    def test_tour_passes_and_cleans_up(self):
        r = run(demo_argv(), timeout=600, stdin=subprocess.DEVNULL)
        if r.returncode == SKIPPED:
            self.skipTest(r.stderr.strip())
        self.assertEqual(r.returncode, 0, f"{r.stdout}\n{r.stderr}")
        for expected in [
            "ok: the device AA:BB:CC:DD:EE:01 connected and announced itself",
            "ok: retCode 0, the device runs hvac",
            "ok: retCode 0, the application was stopped",
            "ok: the keeper restarted the application",
            "ok: download, unzip and ready.sh done",
            "ok: the keeper started the new application, and it stayed up: verdict healthy",
            "ok: the download broke off at 4000000 bytes, went on from there, and the package installed",
            "ok: retCode -7 (download failed), vantorctl exit status 1",
            "ok: rollout done: all three devices upgraded and healthy, vantorctl exit status 0",
            "ok: the clock was set from the platform's time, through the stub",
        ]:
            self.assertIn(expected, r.stdout)
        # Each upgrade of the tour waited for its verdict, and the crashing release came back.
        self.assertEqual(len(re.findall(r"^health AA:BB:CC:DD:EE:01: ok retCode=0 retMsg=\"\" state=healthy "
                                        r"softwareType=hvac \(\d+ s after the switch\)$", r.stdout, re.M)), 2)
        crash = r.stdout[r.stdout.index("A release whose application crashes at start"):]
        self.assertEqual(len(re.findall(r"^\d\d:\d\d:\d\d \S+ FAILED at probation \d+ s after the switch: rolled-back "
                                        r"\(softwareType now hvac\): retCode=-10 ", crash, re.M)), 2)
        self.assertRegex(crash, r"\d\d:\d\d:\d\d stopping: 2 device\(s\) did not upgrade, more than --max-failures 0; "
                                r"1 device\(s\) not started\n")
        self.assertEqual(len(re.findall(r"^    \S+: info says softwareType=hvac; start\.sh as before the rollout; the "
                                        r"application runs$", crash, re.M)), 3)
        self.assertRegex(crash, r"ok: both devices of wave 1 rolled back \d+( to \d+)? s after the switch, the rollout "
                                r"stopped \(vantorctl exit status 1\), and all three devices run the old application")
        # Piped, so the upgrade shows plain progress lines and there is no prompt.
        self.assertIn("progress: unzip success (from hvac)", r.stdout)
        self.assertNotIn("Enter to go on", r.stdout)
        self.assertNotIn("\x1b[", r.stdout)
        # The tail of the daemon's log, whatever the daemon did last: the fleet steps before it
        # leave this device idle for long enough that its last lines may be the keeper's alone.
        tail = r.stdout[r.stdout.index("What the device logged"):r.stdout.index("What the stub tools")]
        self.assertRegex(tail, r'\ntime="[^"]+" level=\w+ msg="')
        self.assert_nothing_left(self.demo_dir_of(r.stdout))

    def test_keep_leaves_it_running_until_stop(self):
        r = run(demo_argv("--keep", "--no-tour", "--software-type", "vantor"), timeout=200, stdin=subprocess.DEVNULL)
        if r.returncode == SKIPPED:
            self.skipTest(r.stderr.strip())
        self.assertEqual(r.returncode, 0, f"{r.stdout}\n{r.stderr}")
        demo_dir = self.demo_dir_of(r.stdout)
        try:
            self.assertTrue(netns_exists(NETNS))
            m = re.search(r"^\s+(ip netns exec \S+ \S+/tools/vantorctl .*) info$", r.stdout, re.M)
            self.assertIsNotNone(m, r.stdout)
            # The printed line works as it stands.
            info = run(m.group(1).split() + ["info"], timeout=60)
            self.assertEqual(info.returncode, 0, info.stderr)
            self.assertIn("softwareType=vantor", info.stdout)
            again = run(demo_argv("--no-tour"), timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(again.returncode, 1)
            self.assertIn("exists already", again.stderr)
        finally:
            stop = run([DEMO, "--stop", "--netns", NETNS], timeout=60)
        self.assertEqual(stop.returncode, 0, stop.stderr)
        self.assert_nothing_left(demo_dir)

    def test_interrupt_stops_everything(self):
        proc = subprocess.Popen(demo_argv(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                stdin=subprocess.DEVNULL, env=clean_env())
        output = []
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                line = proc.stdout.readline()
                if not line:
                    break
                output.append(line)
                if "Asking the device what it runs" in line:
                    proc.send_signal(signal.SIGINT)
                    break
            rest, _ = proc.communicate(timeout=60)
            output.append(rest)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        text = "".join(output)
        if proc.returncode == SKIPPED:
            self.skipTest(text.strip())
        self.assertEqual(proc.returncode, 130, text)
        self.assertTrue(wait_for(lambda: not netns_exists(NETNS), 10))
        self.assert_nothing_left(self.demo_dir_of(text))


class DemoArgumentsTest(unittest.TestCase):
    def test_usage_errors(self):
        for args in [["--mac", "nonsense"], ["--software-type", "box"], ["--netns", "a b"], ["--bogus"],
                     ["--software-type", "vantor"], ["--probation", "soon"]]:
            with self.subTest(args=args):
                r = run([DEMO] + args, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)

    def test_not_root_is_a_clear_skip(self):
        if os.geteuid() != 0:
            r = run([DEMO, "--no-build"], timeout=30, stdin=subprocess.DEVNULL)
        else:
            nobody = run(["id", "-u", "nobody"], timeout=10)
            if nobody.returncode != 0:
                self.skipTest("no user nobody")
            # A copy nobody can reach: the checkout may sit where only root can (/root).
            with tempfile.TemporaryDirectory() as top:
                os.chmod(top, 0o755)
                os.mkdir(os.path.join(top, "scripts"), 0o755)
                demo = os.path.join(top, "scripts", "demo")
                shutil.copy(DEMO, demo)
                os.chmod(demo, 0o755)
                r = run(["setpriv", f"--reuid={nobody.stdout.strip()}", "--regid=65534", "--clear-groups", demo,
                         "--no-build"], timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, SKIPPED, r.stderr)
        self.assertIn("needs root", r.stderr)
        self.assertEqual(len([line for line in r.stderr.splitlines() if line.strip()]), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
