"""vantorctl rollout: option checks without a broker, then waves over four real
daemons, each a device in namespaces of its own (bench/fleet's Fleet), against
one broker and one platform simulator. One device's ready.sh fails, found by
the MAC of its own eth0; a release whose application crashes at start is
rolled back by the devices of its first wave."""

import os
import pty
import re
import select
import subprocess
import tempfile
import time
import unittest
import zipfile

from support import VANTORCTL, clean_env, daemon_binary, free_port, lines, run, stop_process, wait_for
from vantorlib.fleet import Fleet

READY = """#!/bin/sh
# Refuses on one board only: the daemon runs it in its own namespaces, so eth0 is the device's.
case "$(cat /sys/class/net/eth0/address)" in
  02:00:00:00:00:02) echo "not on this board" >&2; exit 3 ;;
esac
echo installed >ready.out
"""

# A release whose application dies at once, with a setting of its own: the
# devices must come back to the application and configuration of before.
CRASHING_READY = """#!/bin/sh
cat >../hvac/start.sh <<'EOF'
#!/bin/sh
sh -c 'exit 1' Brevane </dev/null >/dev/null 2>&1 &
echo crashed >>"$(dirname "$0")/crash.log"
EOF
sed -i 's/^{/{"release":"crashing",/' baseconfig.json
"""

# The devices' probation: two of the keeper's looks.
PROBATION = 20

TIME = r"\d\d:\d\d:\d\d"


def write_macs(macs):
    f = tempfile.NamedTemporaryFile("w", suffix=".macs", delete=False)
    f.write("# devices of this wave\n" + "".join(f"{m}\n" for m in macs))
    f.close()
    return f.name


class OptionsTest(unittest.TestCase):
    """Mistakes are refused with status 2 before any connection; no broker, status 3."""

    def test_refusals(self):
        good = write_macs(["02:00:00:00:00:01"])
        bad = write_macs(["02:00:00:00:00:01", "02-00-00-00-00-02"])
        empty = write_macs([])
        unreachable = f"127.0.0.1:{free_port()}"
        try:
            for args, status, pattern in [
                (["--macs", bad], 2, rf"--macs {bad} line 3: '02-00-00-00-00-02' is not a MAC address"),
                (["--macs", empty], 2, r"names no device"),
                (["--macs", "/nonexistent/macs"], 2, r"cannot read"),
                (["--macs", good, "--batch", "0"], 2, r"--batch must be at least 1"),
                (["--macs", good, "--max-failures", "-1"], 2, r"--max-failures must not be negative"),
                (["--discover", "0"], 2, r"--discover must be a positive"),
                (["--macs", good, "--sha256", "xyz"], 2, r"not 64 hex digits"),
                (["--macs", good, "--no-health", "--probation", "20"], 2, r"--no-health waits for no verdict"),
                (["--macs", good, "--no-health", "--health-timeout", "9"], 2, r"--no-health waits for no verdict"),
                (["--macs", good, "--probation", "-1"], 2, r"--probation must not be negative"),
                (["--macs", good, "--health-timeout", "0"], 2, r"--health-timeout must be positive"),
                ([], 2, r"one of the arguments --macs --discover is required"),
                (["--macs", good, "--discover", "5"], 2, r"not allowed with argument"),
                (["--macs", good], 3, rf"cannot connect to broker {unreachable}"),
            ]:
                with self.subTest(args=args):
                    r = run([VANTORCTL, "--broker", unreachable, "rollout", "http://127.0.0.1:1/p.zip", "--type",
                             "hvac"] + args)
                    self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertRegex(r.stderr, pattern)
        finally:
            for path in (good, bad, empty):
                os.unlink(path)


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespaces)")
class FleetRolloutTest(unittest.TestCase):
    """Four devices running hvac; the tests run in the order of their numbers."""

    @classmethod
    def setUpClass(cls):
        binary = daemon_binary()
        if not os.access(binary, os.X_OK):
            raise RuntimeError(f"no daemon binary at {binary} (build it, or set VANTOR_BINARY)")
        cls.fleet = Fleet(4, binary, config={"probationSeconds": PROBATION})
        try:
            cls.fleet.start_hub()
            cls.fleet.prepare_devices()
            for name, ready in (("hvac.zip", READY), ("hvac-crash.zip", CRASHING_READY)):
                with zipfile.ZipFile(os.path.join(cls.fleet.packages, name), "w", zipfile.ZIP_DEFLATED) as z:
                    info = zipfile.ZipInfo("ready.sh")
                    info.external_attr = 0o755 << 16
                    z.writestr(info, ready)
                    z.writestr(zipfile.ZipInfo("payload.bin"), os.urandom(200_000), compress_type=zipfile.ZIP_STORED)
        except BaseException:
            cls.fleet.stop()
            raise
        cls.url = cls.fleet.package_url("hvac.zip")
        cls.macs = [d.mac for d in cls.fleet.devices]
        cls.files = []

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()
        for path in cls.files:
            os.unlink(path)

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        if outcome is not None and not getattr(outcome, "success", True):
            for d in self.fleet.devices:
                print(f"\n--- {d.mac} log tail ---\n" + "".join(d.log_text().splitlines(True)[-15:]))

    def macs_file(self, macs):
        path = write_macs(macs)
        self.files.append(path)
        return path

    def rollout(self, *args, url=None, timeout=180):
        return run(self.fleet.ctl_argv("rollout", url or self.url, "--type", "hvac", *args), timeout=timeout,
                   stdin=subprocess.DEVNULL)

    def installed(self, index):
        return os.path.exists(os.path.join(self.fleet.devices[index].work, "ready.out"))

    def test_01_a_failure_stops_the_next_wave(self):
        # The rollout listens before the devices start, so their first announcements find it.
        proc = subprocess.Popen(self.fleet.ctl_argv("rollout", self.url, "--type", "hvac", "--discover", "20",
                                                    "--batch", "2", "--max-failures", "0", "--timeout", "60",
                                                    "--probation", str(PROBATION)),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env(),
                                stdin=subprocess.DEVNULL)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], 15)
            self.assertTrue(ready, "the rollout did not start listening")
            self.assertRegex(proc.stdout.readline(), rf"^{TIME} listening 20 s for devices announcing themselves$")
            for d in self.fleet.devices:
                self.fleet.start_daemon(d)
            out, err = proc.communicate(timeout=150)
        finally:
            stop_process(proc)
        self.assertEqual(proc.returncode, 1, out + err)
        got = out.splitlines()
        first, second, third, fourth = self.macs
        self.assertEqual(sorted(re.findall(r"(\S+) announced softwareType=hvac ip=198\.18\.0\.\d+$", out, re.M)),
                         self.macs)
        self.assertIn(f"wave 1 of 2: {first} {second}", out)
        self.assertNotIn("wave 2", out)
        self.assertRegex(out, rf"{TIME} {first} healthy \d+ s after the switch \(softwareType hvac\)\n"
                              rf"{TIME} {first} upgraded\n")
        self.assertRegex(out, rf"{TIME} {second} FAILED at reset: retCode=-9 retMsg=\".+\"\n")
        self.assertIn("stopping: 1 device(s) did not upgrade, more than --max-failures 0; 2 device(s) not started",
                      out)
        self.assertEqual(got[-4:], [f"rollout hvac {self.url}: 4 device(s): 1 upgraded, 1 failed, 2 not started",
                                    f"  {second} FAILED at reset: {re.search(r'retCode=-9.*', out).group(0)}",
                                    f"  {third} not started", f"  {fourth} not started"])
        self.assertEqual([self.installed(i) for i in range(4)], [True, False, False, False])
        with open(os.path.join(self.fleet.dir, "platform.log")) as f:
            fetched = re.findall(r" (\S+) GET /packages/hvac\.zip -> 200", f.read())
        self.assertEqual(sorted(fetched), sorted(d.address for d in self.fleet.devices[:2]))

    def test_02_all_upgraded(self):
        third, fourth = self.macs[2:]
        r = self.rollout("--macs", self.macs_file([third, fourth]), "--batch", "2", "--probation", str(PROBATION))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "")
        got = r.stdout.splitlines()
        self.assertRegex(got[0], rf"^{TIME} wave 1 of 1: {third} {fourth}$")
        mine = [line.split(" ", 2)[2] for line in got if line.split(" ")[1:2] == [third]]
        self.assertEqual(mine[:2], ["upgrade hvac sent", "download 0%"])
        self.assertEqual(mine[-6:-2], ["download 100%", "unzip success", "reset success",
                                       f"probation {PROBATION} s: waiting up to {PROBATION + 60} s for the verdict"])
        self.assertRegex(mine[-2], r"^healthy \d+ s after the switch \(softwareType hvac\)$")
        self.assertEqual(mine[-1], "upgraded")
        self.assertEqual(got[-1], f"rollout hvac {self.url}: 2 device(s): 2 upgraded")
        self.assertEqual([self.installed(i) for i in range(4)], [True, False, True, True])

    def test_03_a_device_that_never_answers(self):
        nobody = "02:00:00:00:0F:FF"
        r = self.rollout("--macs", self.macs_file([self.macs[0], nobody]), "--batch", "2", "--timeout", "3",
                         "--probation", str(PROBATION))
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        # Never a word from it: offline, apart from the failures.
        self.assertRegex(r.stdout, rf"{TIME} {nobody} offline: no answer within 3 s\n")
        self.assertRegex(r.stdout, rf"{TIME} {self.macs[0]} upgraded\n")
        self.assertEqual(lines(r.stdout)[-2:], [f"rollout hvac {self.url}: 2 device(s): 1 upgraded, 1 offline",
                                                f"  {nobody} offline (no answer within 3 s)"])

    def test_04_live_table_on_a_terminal(self):
        controller, terminal = pty.openpty()
        proc = subprocess.Popen(self.fleet.ctl_argv("rollout", self.url, "--type", "hvac", "--macs",
                                                    self.macs_file(self.macs[2:]), "--batch", "1",
                                                    "--probation", str(PROBATION)),
                                stdout=terminal, stderr=terminal, stdin=subprocess.DEVNULL, env=clean_env())
        os.close(terminal)
        output = b""
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            ready, _, _ = select.select([controller], [], [], 1)
            if ready:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            elif proc.poll() is not None:
                break
        os.close(controller)
        self.assertEqual(proc.wait(timeout=30), 0, output)
        text = output.decode(errors="replace")
        self.assertIn("DEVICE", text)
        self.assertIn("\x1b[J", text)  # redrawn in place, not scrolled
        third, fourth = self.macs[2:]
        # Counting down while the verdict is awaited, and the next wave only after it.
        self.assertRegex(text, rf"{third}\s+probation\s+100%\s+probation \d+ s left")
        healthy = re.search(rf"{third}\s+probation\s+100%\s+upgraded", text)
        self.assertIsNotNone(healthy, text)
        self.assertGreater(text.index("wave 2 of 2"), healthy.start())
        self.assertRegex(text, rf"{fourth}\s+probation\s+100%\s+upgraded")
        self.assertNotRegex(text, rf"{TIME} {self.macs[2]} ")  # no event lines on a terminal
        self.assertIn(f"rollout hvac {self.url}: 2 device(s): 2 upgraded", text)

    def app_of(self, d):
        """(start.sh, baseconfig.json, whether the release's crash log is there) of a device."""
        with open(os.path.join(d.dir, "hvac", "start.sh")) as f, open(os.path.join(d.work, "baseconfig.json")) as g:
            return f.read(), g.read(), os.path.exists(os.path.join(d.dir, "hvac", "crash.log"))

    def app_running(self, d):
        for pid in self.fleet.pids_by_namespace().get(d.netns, []):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"Brevane" in f.read():
                        return True
            except OSError:
                pass
        return False

    def test_05_a_release_that_crashes_at_start_is_rolled_back_and_stops_the_rollout(self):
        first, second, third, fourth = self.fleet.devices
        before = {d.mac: self.app_of(d) for d in self.fleet.devices}
        url = self.fleet.package_url("hvac-crash.zip")
        r = self.rollout("--macs", self.macs_file([first.mac, third.mac, fourth.mac]), "--batch", "2",
                         "--probation", str(PROBATION), url=url)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        out = r.stdout
        self.assertNotIn("wave 2", out)
        for d in (first, third):
            self.assertRegex(out, rf"{TIME} {d.mac} FAILED at probation \d+ s after the switch: rolled-back "
                                  rf"\(softwareType now hvac\): retCode=-10 retMsg=\"the application stopped again "
                                  rf"after 2 starts, .*\"\n")
        self.assertIn("stopping: 2 device(s) did not upgrade, more than --max-failures 0; 1 device(s) not started",
                      out)
        summary = lines(out)[-4:]
        self.assertEqual(summary[0], f"rollout hvac {url}: 3 device(s): 2 failed, 1 not started")
        self.assertRegex(summary[1], rf"^  {first.mac} FAILED at probation: rolled-back \(softwareType now hvac\): "
                                     r"retCode=-10 ")
        self.assertEqual(summary[3], f"  {fourth.mac} not started")
        with open(os.path.join(self.fleet.dir, "platform.log")) as f:
            fetched = re.findall(r" (\S+) GET /packages/hvac-crash\.zip -> 200", f.read())
        self.assertEqual(sorted(fetched), sorted([first.address, third.address]))
        # Every device runs what it ran before: the same type, application and settings.
        for d in self.fleet.devices:
            with self.subTest(device=d.mac):
                info = run(self.fleet.ctl_argv("--mac", d.mac, "info"), stdin=subprocess.DEVNULL)
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertIn("softwareType=hvac", info.stdout)
                self.assertEqual(self.app_of(d), before[d.mac])
                self.assertTrue(wait_for(lambda: self.app_running(d), 30), "the old application does not run")

    def test_06_without_health_the_switch_is_the_end(self):
        third, fourth = self.macs[2:]
        r = self.rollout("--macs", self.macs_file([third, fourth]), "--batch", "1", "--no-health")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        got = r.stdout.splitlines()
        mine = [line.split(" ", 2)[2] for line in got if line.split(" ")[1:2] == [third]]
        self.assertEqual(mine[-2:], ["reset success", "upgraded"])
        self.assertNotRegex(r.stdout, r"probation|healthy")
        self.assertLess(got.index(next(line for line in got if line.endswith(f"{third} upgraded"))),
                        got.index(next(line for line in got if line.endswith(f"wave 2 of 2: {fourth}"))))
        self.assertEqual(got[-1], f"rollout hvac {self.url}: 2 device(s): 2 upgraded")


if __name__ == "__main__":
    unittest.main()
