"""tools/vantorctl: against a real mosquitto with a scripted peer (matching of
answers, bad input, broker trouble), and against the real daemon in a world set
up by scripts/demo (every sub-command, success and failure replies)."""

import base64
import hashlib
import json
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

from support import (PLATFORM_SIM, PREFIX, VANTORCTL, DemoWorld, Mosquitto, SecureMosquitto, clean_env,
                     daemon_binary, free_port, lines, run, stop_process, wait_for)
from vantorlib.fleet import Fleet

MAC = "AA:BB:CC:DD:EE:0A"
BAD_MACS = ["zz", "", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:01:02", "aabbccddee01", "aa-bb-cc-dd-ee-01",
            "aa:bb:cc:dd:ee:0g", " aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:1"]


class CommandCatcher:
    """mosquitto_sub on one topic, ready once the broker has confirmed the subscription."""

    def __init__(self, broker, topic, user="operator", password="op-pass"):
        # Line-buffered, or its debug lines arrive only when it exits.
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-p", str(broker.port), "-u", user,
             "-P", password, "-t", topic, "-C", "1", "-W", "30"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.pending = b""
        deadline = time.monotonic() + 15
        while True:
            line = self._line(deadline)
            if line is None:
                self.stop()
                raise RuntimeError("mosquitto_sub did not subscribe")
            if "SUBACK" in line:
                break

    def _line(self, deadline):
        """The next output line, or None at the deadline or the end of the output."""
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                return None
            chunk = os.read(fd, 4096)
            if not chunk:
                return None
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode(errors="replace")

    def command(self, timeout=15):
        """The JSON of the first message, skipping mosquitto_sub's debug lines."""
        deadline = time.monotonic() + timeout
        while True:
            line = self._line(deadline)
            if line is None:
                raise AssertionError("no command arrived")
            if line.startswith("{"):
                return json.loads(line)

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()


def make_keys(directory):
    """An RSA key pair made with the openssl command line: (private, public)."""
    key, pub = os.path.join(directory, "key.pem"), os.path.join(directory, "key.pub")
    for argv in (["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                 ["openssl", "pkey", "-in", key, "-pubout", "-out", pub]):
        run(argv, timeout=60).check_returncode()
    return key, pub


def openssl_verifies(pub, text, signature_b64, directory):
    """Whether openssl, not the tool, finds the signature good for exactly `text`."""
    data, sig = os.path.join(directory, "signed.txt"), os.path.join(directory, "signed.sig")
    with open(data, "wb") as f:
        f.write(text.encode("utf-8"))
    with open(sig, "wb") as f:
        f.write(base64.b64decode(signature_b64))
    return run(["openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, data], timeout=30).returncode == 0


class SignTest(unittest.TestCase):
    """vantorctl sign: no broker; what it writes is checked with openssl."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vantor-tools-sign.")
        cls.key, cls.pub = make_keys(cls.dir)
        cls.package = os.path.join(cls.dir, "hvac.zip")
        with open(cls.package, "wb") as f:
            f.write(b"package bytes")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def sign(self, *args):
        return run([VANTORCTL, "sign", "--key", self.key, "--package", self.package, "--type", "hvac"] + list(args))

    def test_manifest_is_canonical_and_signed_over_its_exact_text(self):
        r = self.sign("--version", "2.10.3", "--not-after", "1900000000", "--devices",
                      "aa:bb:cc:dd:ee:01,02:00:00:00:00:02", "--allow-downgrade")
        self.assertEqual(r.returncode, 0, r.stderr)
        signed = json.loads(r.stdout)
        self.assertEqual(list(signed), ["manifest", "signature"])
        text = signed["manifest"]
        digest = hashlib.sha256(b"package bytes").hexdigest()
        self.assertEqual(text, '{"allowDowngrade":true,"devices":["AA:BB:CC:DD:EE:01","02:00:00:00:00:02"],'
                               f'"notAfter":1900000000,"sha256":"{digest}",'
                               '"size":13,"softwareType":"hvac","version":"2.10.3"}')
        self.assertTrue(openssl_verifies(self.pub, text, signed["signature"], self.dir))
        self.assertFalse(openssl_verifies(self.pub, text.replace(":", ": ", 1), signed["signature"], self.dir))

        out = os.path.join(self.dir, "hvac.zip.manifest.json")
        r = self.sign("--version", "3", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertRegex(r.stderr, rf"^signed hvac 3 \(13 bytes, sha256 [0-9a-f]{{64}}\) into {out}$")
        with open(out) as f:
            signed = json.load(f)
        self.assertEqual(json.loads(signed["manifest"]),
                         {"sha256": hashlib.sha256(b"package bytes").hexdigest(), "size": 13,
                          "softwareType": "hvac", "version": "3"})
        self.assertTrue(openssl_verifies(self.pub, signed["manifest"], signed["signature"], self.dir))

    def test_mistakes_are_one_line_and_status_2(self):
        for args, pattern in [
            (["--version", "2.x"], r"--version '2\.x' is not a dotted number"),
            (["--version", "1", "--devices", "aa-bb-cc-dd-ee-01"], r"--devices: 'aa-bb-cc-dd-ee-01' is not a MAC"),
            (["--version", "1", "--not-after", "0"], r"--not-after must be Unix seconds"),
            (["--version", "1", "--key", "/nonexistent.pem"], r"--key /nonexistent\.pem: openssl could not sign"),
            (["--version", "1", "--key", self.pub], r"--key \S+key\.pub: openssl could not sign with it: "),
            (["--version", "1", "--package", "/nonexistent.zip"], r"--package: cannot read /nonexistent\.zip"),
        ]:
            with self.subTest(args=args):
                r = self.sign(*args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(lines(r.stderr)), 1, r.stderr)
                self.assertRegex(r.stderr, "^vantorctl: " + pattern)


class LocalBrokerTest(unittest.TestCase):
    """vantorctl and a real mosquitto; the device's side is played by mosquitto_pub."""

    @classmethod
    def setUpClass(cls):
        cls.broker = Mosquitto({"operator": "op-pass"})
        cls.broker.start()

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    def ctl(self, *args, broker=None, user="operator", password="op-pass", timeout=60):
        argv = [VANTORCTL, "--broker", broker or f"127.0.0.1:{self.broker.port}", "--user", user,
                "--password", password] + list(args)
        return run(argv, timeout=timeout)

    def ctl_background(self, *args):
        argv = [VANTORCTL, "--broker", f"127.0.0.1:{self.broker.port}", "--user", "operator",
                "--password", "op-pass"] + list(args)
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())

    def answer(self, suffix, payload, mac=MAC):
        self.assertTrue(self.broker.publish(PREFIX + mac + suffix, payload, "operator", "op-pass"))

    def assert_one_error_line(self, r, status, pattern):
        self.assertEqual(r.returncode, status, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(lines(r.stderr)), 1, r.stderr)
        self.assertRegex(r.stderr, pattern)

    def test_wrong_mac_forms_are_refused_before_connecting(self):
        commands = [["info"], ["reset", "hvac"], ["upgrade", "hvac", "http://127.0.0.1:1/x.zip"]]
        for mac in BAD_MACS:
            for command in commands:
                with self.subTest(mac=mac, command=command[0]):
                    # The broker is unreachable: a usage error must come first.
                    r = self.ctl("--mac", mac, *command, broker="127.0.0.1:1")
                    self.assert_one_error_line(r, 2, r"^vantorctl: .* is not a MAC address")

    def test_mac_is_normalised_to_upper_case(self):
        catcher = CommandCatcher(self.broker, PREFIX + "+/software")
        try:
            r = self.ctl("--mac", "aa:bb:cc:dd:ee:0a", "info", "--timeout", "1")
            self.assertEqual(r.returncode, 4)
            self.assertIn("AA:BB:CC:DD:EE:0A", r.stderr)
            self.assertRegex(catcher.command()["messageId"], r"^[0-9a-f]{32}$")
        finally:
            catcher.stop()

    def test_unreachable_broker(self):
        port = free_port()  # nothing listens there
        r = self.ctl("--mac", MAC, "info", broker=f"127.0.0.1:{port}")
        self.assert_one_error_line(r, 3, rf"cannot connect to broker 127.0.0.1:{port}")

    def test_broker_refuses_a_wrong_password(self):
        r = self.ctl("--mac", MAC, "info", password="wrong")
        self.assert_one_error_line(r, 3, r"refused the connection: not authorised \(code 5\)")

    def test_bad_broker_address_and_options(self):
        for args, pattern in [
            (["--broker", "nohostport", "--mac", MAC, "info"], r"not HOST:PORT"),
            (["--broker", "127.0.0.1:99999", "--mac", MAC, "info"], r"not HOST:PORT"),
            (["--mac", MAC, "info", "--timeout", "0"], r"--timeout must be positive"),
            (["--mac", MAC, "upgrade", "hvac", "http://x/y.zip", "--sha256", "abc"], r"not 64 hex digits"),
            (["--mac", MAC, "upgrade", "hvac", "http://x/y.zip", "--sha256", "@/nonexistent"], r"cannot read"),
            (["--mac", MAC, "upgrade", "hvac", "http://x/y.zip", "--signature", "!!"], r"not base64"),
            (["--mac", MAC, "upgrade", "hvac", "http://x/y.zip", "--probation", "5"], r"go with --wait-health"),
            (["--mac", MAC, "upgrade", "hvac", "http://x/y.zip", "--wait-health", "--health-timeout", "0"],
             r"--health-timeout must be positive"),
        ]:
            with self.subTest(args=args):
                r = run([VANTORCTL] + args)
                self.assert_one_error_line(r, 2, pattern)

    def test_upgrade_types_other_than_the_two_a_device_installs_are_refused(self):
        # Nothing listens on the broker's port: the refusal must come before connecting.
        for software_type in ["hcav", "box", "", "HVAC", "vantor ", "../hvac"]:
            for command in (["--mac", MAC, "upgrade", software_type, "http://x/y.zip"],
                            ["rollout", "http://x/y.zip", "--type", software_type, "--discover", "5"]):
                with self.subTest(software_type=software_type, command=command[0]):
                    r = self.ctl(*command, broker="127.0.0.1:1")
                    self.assert_one_error_line(
                        r, 2, rf"^vantorctl: softwareType {re.escape(repr(software_type))} is not one a device "
                              r"installs: hvac or vantor$")

    def test_timeout_is_one_line(self):
        r = self.ctl("--mac", MAC, "info", "--timeout", "1")
        self.assert_one_error_line(r, 4, r"no answer from AA:BB:CC:DD:EE:0A on .*/software/reply within 1 s")

    def test_answer_that_is_not_json(self):
        for garbage in ["not json", "{\"retCode\":0", "[1,2]", "{\"retCode\":\"0\",\"messageId\":\"x\"}"]:
            with self.subTest(garbage=garbage):
                proc = self.ctl_background("--mac", MAC, "reset", "hvac", "--timeout", "20")
                # Published until the tool gives up on it, so its subscription cannot be missed.
                self.assertTrue(wait_for(lambda: self.answer("/reset/reply", garbage) or proc.poll() is not None,
                                         20, interval=0.2))
                self.assertTrue(wait_for(lambda: proc.poll() is not None, 20))
                out, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 5, out + err)
                self.assertEqual(out, "")
                self.assertEqual(len(lines(err)), 1, err)
                self.assertRegex(err, r"answer on ostrellaiot/edge/AA:BB:CC:DD:EE:0A/reset/reply is ")

    def test_only_the_answer_with_our_message_id_counts(self):
        catcher = CommandCatcher(self.broker, PREFIX + MAC + "/software")
        proc = self.ctl_background("--mac", MAC, "info", "--timeout", "20")
        try:
            command = catcher.command()
            ours = command["messageId"]
            reply = {"retCode": 0, "retMsg": "", "messageId": "", "timestamp": "1765000000",
                     "softwareType": "vantor", "ip": "192.0.2.9"}
            self.answer("/software/reply", json.dumps(reply))  # an announcement
            self.answer("/software/reply", json.dumps({**reply, "messageId": "someone-else", "retCode": -3}))
            self.answer("/software/reply", json.dumps({**reply, "messageId": ours, "ip": "192.0.2.10"}))
            out, err = proc.communicate(timeout=20)
        finally:
            catcher.stop()
            stop_process(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, f'info {MAC}: ok retCode=0 retMsg="" softwareType=vantor ip=192.0.2.10\n')

    def test_failure_reply_exits_non_zero_with_its_text(self):
        catcher = CommandCatcher(self.broker, PREFIX + MAC + "/reset")
        proc = self.ctl_background("--mac", MAC, "reset", "hvac", "--timeout", "20")
        try:
            command = catcher.command()
            self.assertEqual(command["softwareType"], "hvac")
            self.answer("/reset/reply", json.dumps({"retCode": -5, "retMsg": "pid not found",
                                                    "messageId": command["messageId"], "timestamp": "1"}))
            out, err = proc.communicate(timeout=20)
        finally:
            catcher.stop()
            stop_process(proc)
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(out, f'reset hvac {MAC}: FAILED retCode=-5 retMsg="pid not found"\n')

    def test_upgrade_follows_progress_to_the_end(self):
        package = tempfile.NamedTemporaryFile(suffix=".zip")
        package.write(b"package bytes")
        package.flush()
        steps = [("download", "0"), ("download", "15"), ("download", "100"), ("unzip", "success"),
                 ("reset", "success")]
        for fail_at in [None, 3]:
            with self.subTest(fail_at=fail_at):
                catcher = CommandCatcher(self.broker, PREFIX + MAC + "/upgrade")
                proc = self.ctl_background("--mac", MAC, "upgrade", "hvac", "http://127.0.0.1:8/p.zip",
                                           "--sha256", "@" + package.name, "--timeout", "20")
                try:
                    command = catcher.command()
                    self.assertEqual(command["software"], "http://127.0.0.1:8/p.zip")
                    self.assertEqual(command["sha256"], hashlib.sha256(b"package bytes").hexdigest())
                    for i, (stage, detail) in enumerate(steps):
                        code, msg = (-8, "not a zip") if i == fail_at else (0, "")
                        self.answer("/upgrade/progress", json.dumps({
                            "retCode": code, "retMsg": msg, "messageId": command["messageId"], "timestamp": "1",
                            "softwareType": "vantor", "stage": stage, "detail": msg or detail}))
                        if code:
                            break
                    out, err = proc.communicate(timeout=20)
                finally:
                    catcher.stop()
                    stop_process(proc)
                if fail_at is None:
                    self.assertEqual(proc.returncode, 0, err)
                    self.assertEqual(out.splitlines(), [
                        "progress: download 0% (from vantor)", "progress: download 15% (from vantor)",
                        "progress: download 100% (from vantor)", "progress: unzip success (from vantor)",
                        "progress: reset success (from vantor)",
                        f'upgrade hvac {MAC}: ok retCode=0 retMsg="" stage=reset detail="success"'])
                else:
                    self.assertEqual(proc.returncode, 1, err)
                    self.assertEqual(out.splitlines()[-1],
                                     f'upgrade hvac {MAC}: FAILED retCode=-8 retMsg="not a zip" stage=unzip '
                                     f'detail="not a zip"')

    def play_upgrade(self, command, verdicts=()):
        """The device's side of an upgrade that switches: every progress step, then the health messages."""
        for stage, detail in [("download", "0"), ("download", "100"), ("unzip", "success"), ("reset", "success")]:
            self.answer("/upgrade/progress", json.dumps({
                "retCode": 0, "retMsg": "", "messageId": command["messageId"], "timestamp": "1",
                "softwareType": "hvac", "stage": stage, "detail": detail}))
        for message_id, code, text, state in verdicts:
            self.answer("/upgrade/health", json.dumps({
                "retCode": code, "retMsg": text, "messageId": message_id or command["messageId"],
                "timestamp": "2", "softwareType": "vantor" if code == -10 else "hvac", "state": state}))

    def test_upgrade_waits_for_the_health_verdict(self):
        why = "the application stopped again after 2 starts, up 0 s of its probation of 30 s"
        head = [f'upgrade hvac {MAC}: ok retCode=0 retMsg="" stage=reset detail="success"']
        for name, verdicts, status, last in [
            # Another upgrade's verdict is no answer to this one.
            ("healthy", [("someone-else", -10, why, "rolled-back"), (None, 0, "", "healthy")], 0,
             rf'health {MAC}: ok retCode=0 retMsg="" state=healthy softwareType=hvac \(\d+ s after the switch\)'),
            ("rolled back", [(None, -10, why, "rolled-back")], 1,
             rf'health {MAC}: FAILED retCode=-10 retMsg="{why}" state=rolled-back softwareType=vantor '
             r'\(\d+ s after the switch\)'),
            ("rollback failed", [(None, -11, "no snapshot", "rollback-failed")], 1,
             rf'health {MAC}: FAILED retCode=-11 retMsg="no snapshot" state=rollback-failed softwareType=hvac '),
            ("no verdict", [], 4, None),
        ]:
            with self.subTest(name):
                catcher = CommandCatcher(self.broker, PREFIX + MAC + "/upgrade")
                proc = self.ctl_background("--mac", MAC, "upgrade", "hvac", "http://127.0.0.1:8/p.zip",
                                           "--timeout", "20", "--wait-health", "--probation", "30",
                                           "--health-timeout", "3")
                try:
                    self.play_upgrade(catcher.command(), verdicts)
                    out, err = proc.communicate(timeout=30)
                finally:
                    catcher.stop()
                    stop_process(proc)
                self.assertEqual(proc.returncode, status, out + err)
                got = out.splitlines()
                self.assertEqual(got[-3 if last else -2:][:2], head + [
                    f"probation: waiting for the verdict on {PREFIX}{MAC}/upgrade/health "
                    "(probation 30 s, at most 3 s)"])
                if last:
                    self.assertRegex(got[-1], "^" + last)
                    self.assertEqual(err, "")
                else:
                    self.assertEqual(err, f"vantorctl: no health verdict on {PREFIX}{MAC}/upgrade/health "
                                          "within 3 s of the switch\n")

    def test_rollout_counts_a_device_without_a_verdict_as_failed(self):
        macs = tempfile.NamedTemporaryFile("w", suffix=".macs")
        macs.write(MAC + "\n")
        macs.flush()
        url = "http://127.0.0.1:8/p.zip"
        catcher = CommandCatcher(self.broker, PREFIX + MAC + "/upgrade")
        proc = self.ctl_background("rollout", url, "--type", "hvac", "--macs", macs.name, "--probation", "1",
                                   "--health-timeout", "2")
        try:
            self.play_upgrade(catcher.command())
            out, err = proc.communicate(timeout=30)
        finally:
            catcher.stop()
            stop_process(proc)
        self.assertEqual(proc.returncode, 1, out + err)
        self.assertRegex(out, rf"\d\d:\d\d:\d\d {MAC} probation 1 s: waiting up to 2 s for the verdict\n"
                              rf"\d\d:\d\d:\d\d {MAC} FAILED at probation: no health verdict within 2 s\n")
        self.assertEqual(out.splitlines()[-2:], [f"rollout hvac {url}: 1 device(s): 1 failed",
                                                 f"  {MAC} FAILED at probation: no health verdict within 2 s"])

    def test_upgrade_sends_the_signed_manifest_as_it_was_signed(self):
        directory = tempfile.mkdtemp(prefix="vantor-tools-manifest.")
        sim = None
        try:
            key, _ = make_keys(directory)
            package = os.path.join(directory, "hvac.zip")
            with open(package, "wb") as f:
                f.write(b"package bytes")
            out = os.path.join(directory, "hvac.zip.manifest.json")
            run([VANTORCTL, "sign", "--key", key, "--package", package, "--type", "hvac", "--version", "1.2",
                 "--out", out]).check_returncode()
            with open(out) as f:
                signed = json.load(f)
            # From the file, and from the platform simulator that serves it beside the package.
            port_file = os.path.join(directory, "port")
            sim = subprocess.Popen([PLATFORM_SIM, "--port", "0", "--port-file", port_file, "--packages", directory,
                                    "--log", os.path.join(directory, "sim.log")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertTrue(wait_for(lambda: os.path.exists(port_file), 15))
            with open(port_file) as f:
                served = f"http://127.0.0.1:{int(f.read())}/packages/hvac.zip.manifest.json"
            for source in (out, served):
                with self.subTest(source=source):
                    catcher = CommandCatcher(self.broker, PREFIX + MAC + "/upgrade")
                    proc = self.ctl_background("--mac", MAC, "upgrade", "hvac", "http://127.0.0.1:8/hvac.zip",
                                               "--manifest", source, "--timeout", "2")
                    try:
                        command = catcher.command()
                        proc.communicate(timeout=20)
                    finally:
                        catcher.stop()
                        stop_process(proc)
                    self.assertEqual(command["manifest"], signed["manifest"])
                    self.assertEqual(command["signature"], signed["signature"])
                    self.assertEqual(command["softwareType"], "hvac")
            for args, pattern in [
                (["upgrade", "vantor", "http://x/p.zip", "--manifest", out],
                 r"is for softwareType 'hvac', not 'vantor'"),
                (["upgrade", "hvac", "http://x/p.zip", "--manifest", package], r"not a signed manifest"),
                (["upgrade", "hvac", "http://x/p.zip", "--manifest", "/nonexistent.json"], r"cannot read it"),
                (["upgrade", "hvac", "http://x/p.zip", "--manifest", out, "--signature", "AAAA"],
                 r"--signature and --manifest do not go together"),
                (["rollout", "http://x/p.zip", "--type", "vantor", "--macs", out, "--manifest", out],
                 r"is for softwareType 'hvac'"),
            ]:
                with self.subTest(args=args):
                    r = run([VANTORCTL, "--broker", "127.0.0.1:1", "--mac", MAC] + args)
                    self.assert_one_error_line(r, 2, pattern)
        finally:
            if sim is not None:
                stop_process(sim)
            shutil.rmtree(directory, ignore_errors=True)

    def test_watch_prints_one_line_per_message(self):
        proc = self.ctl_background("watch", "--commands", "--count", "5", "--timeout", "20")
        try:
            self.assertTrue(wait_for(lambda: select.select([proc.stderr], [], [], 0)[0], 10))
            self.assertIn("watching", proc.stderr.readline())
            self.answer("/software", '{"messageId":"m1"}')
            self.answer("/software/reply", json.dumps({"retCode": 0, "retMsg": "", "messageId": "", "timestamp": "1",
                                                       "softwareType": "hvac", "ip": "192.0.2.10"}))
            self.answer("/reset/reply", json.dumps({"retCode": -5, "retMsg": "pid not found", "messageId": "m2",
                                                    "timestamp": "1"}), mac="02:00:00:00:00:01")
            self.answer("/upgrade/progress", "garbage")
            self.answer("/upgrade/health", json.dumps({"retCode": -10, "retMsg": "stopped again", "messageId": "m3",
                                                       "timestamp": "1", "softwareType": "hvac",
                                                       "state": "rolled-back"}))
            out, err = proc.communicate(timeout=20)
        finally:
            stop_process(proc)
        self.assertEqual(proc.returncode, 0, err)
        got = out.splitlines()
        self.assertEqual(len(got), 5, out)
        self.assertRegex(got[0], r'^\d\d:\d\d:\d\d AA:BB:CC:DD:EE:0A command  software {"messageId":"m1"}$')
        self.assertRegex(got[1], r"AA:BB:CC:DD:EE:0A announce softwareType=hvac ip=192.0.2.10 ok id=-$")
        self.assertRegex(got[2], r'02:00:00:00:00:01 reset    retCode=-5 retMsg="pid not found" id=m2$')
        self.assertRegex(got[3], r"AA:BB:CC:DD:EE:0A invalid  on /upgrade/progress: not JSON")
        self.assertRegex(got[4], r'AA:BB:CC:DD:EE:0A health   rolled-back \(softwareType now hvac\) retCode=-10 '
                                 r'retMsg="stopped again" id=m3$')

    def test_watch_with_a_count_times_out(self):
        r = self.ctl("watch", "--count", "1", "--timeout", "1")
        self.assertEqual(r.returncode, 4)
        self.assertRegex(r.stderr, r"saw 0 of 1 messages within 1 s")

    def test_discover_waits_for_an_announcement(self):
        proc = self.ctl_background("discover", "--timeout", "20")
        try:
            self.assertTrue(wait_for(lambda: select.select([proc.stderr], [], [], 0)[0], 10))
            self.assertIn("waiting for an announcement", proc.stderr.readline())
            reply = {"retCode": 0, "retMsg": "", "messageId": "x", "timestamp": "1", "softwareType": "hvac",
                     "ip": "192.0.2.10"}
            self.answer("/software/reply", json.dumps(reply))  # a reply, not an announcement
            self.answer("/software/reply", json.dumps({**reply, "messageId": ""}), mac="02:00:00:00:00:07")
            out, err = proc.communicate(timeout=20)
        finally:
            stop_process(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, "02:00:00:00:00:07\n")

    def test_discover_times_out(self):
        r = self.ctl("discover", "--timeout", "1")
        self.assertEqual(r.returncode, 4)
        self.assertEqual(r.stdout, "")
        self.assertRegex(r.stderr, r"no announcement within 1 s")


class TransportTest(unittest.TestCase):
    """vantorctl over TLS with a client certificate, and over WebSocket (plain and TLS), against a
    real mosquitto that requires certificates of a CA the test makes; the device is mosquitto_pub."""

    @classmethod
    def setUpClass(cls):
        cls.broker = SecureMosquitto()
        cls.broker.start()

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    def info(self, broker, *tls):
        """Runs "info" through `broker` while the device's side answers on the plain listener."""
        catcher = CommandCatcher(self.broker, PREFIX + MAC + "/software")
        proc = subprocess.Popen([VANTORCTL, "--broker", broker, *tls, "--mac", MAC, "info", "--timeout", "20"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())
        try:
            command = catcher.command()
            reply = {"retCode": 0, "retMsg": "", "messageId": command["messageId"], "timestamp": "1",
                     "softwareType": "vantor", "ip": "192.0.2.10"}
            self.assertTrue(self.broker.publish(PREFIX + MAC + "/software/reply", json.dumps(reply)))
            out, err = proc.communicate(timeout=20)
        finally:
            catcher.stop()
            stop_process(proc)
        self.assertEqual(proc.returncode, 0, err + self.broker.log()[-2000:])
        self.assertEqual(out, f'info {MAC}: ok retCode=0 retMsg="" softwareType=vantor ip=192.0.2.10\n')

    def test_round_trip_over_each_transport(self):
        b = self.broker
        client = ["--cafile", b.cafile, "--cert", b.client_cert, "--key", b.client_key]
        for broker, tls in [
            (f"127.0.0.1:{b.tls_port}", client),
            (f"mqtts://localhost:{b.tls_port}", client),
            (f"ws://127.0.0.1:{b.ws_port}", []),
            (f"ws://localhost:{b.ws_port}/mqtt", []),
            (f"wss://localhost:{b.wss_port}/mqtt", client),
        ]:
            with self.subTest(broker=broker):
                self.info(broker, *tls)

    def test_certificate_settings_from_the_environment(self):
        b = self.broker
        env = {**clean_env(), "VANTORCTL_CAFILE": b.cafile, "VANTORCTL_CERT": b.client_cert,
               "VANTORCTL_KEY": b.client_key}
        # No device answers: reaching the timeout means the TLS connection and subscription worked.
        r = run([VANTORCTL, "--broker", f"wss://127.0.0.1:{b.wss_port}", "--mac", MAC, "info", "--timeout", "1"],
                env=env)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertRegex(r.stderr, r"no answer from")

    def test_refused_certificates_and_bad_settings(self):
        b = self.broker
        tls, wss = f"127.0.0.1:{b.tls_port}", f"wss://127.0.0.1:{b.wss_port}"
        for name, broker, args, status, pattern in [
            ("no client certificate", tls, ["--cafile", b.cafile], 3, r"broker 127\.0\.0\.1:\d+"),
            ("no client certificate, WebSocket", wss, ["--cafile", b.cafile], 3, r"broker 127\.0\.0\.1:\d+"),
            ("certificate of an unknown CA", tls,
             ["--cafile", b.cafile, "--cert", b.stranger_cert, "--key", b.stranger_key], 3, r"broker 127"),
            ("broker not in the system's CAs", tls, ["--cert", b.client_cert, "--key", b.client_key], 3,
             r"TLS with broker .* failed: .*(certificate verify failed|self-signed certificate|local issuer)"),
            ("cert without key", tls, ["--cafile", b.cafile, "--cert", b.client_cert], 2,
             r"--cert and --key go together"),
            ("unreadable key", tls, ["--cafile", b.cafile, "--cert", b.client_cert, "--key", "/nonexistent"], 2,
             r"cannot use the TLS files"),
            ("WebSocket on the MQTT port", f"ws://127.0.0.1:{b.port}", [], 3, r"WebSocket|closed"),
            ("unknown scheme", f"http://127.0.0.1:{b.port}", [], 2, r"unknown scheme"),
        ]:
            with self.subTest(name):
                r = run([VANTORCTL, "--broker", broker, *args, "--mac", MAC, "info", "--timeout", "2"], timeout=30)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(lines(r.stderr)), 1, r.stderr)
                self.assertRegex(r.stderr, pattern)


def make_package(path, ready="#!/bin/sh\necho installed > ready.out\n", padding=0):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        if ready is not None:
            info = zipfile.ZipInfo("ready.sh")
            info.external_attr = 0o755 << 16
            z.writestr(info, ready)
        if padding:
            z.writestr(zipfile.ZipInfo("payload.bin"), os.urandom(padding), compress_type=zipfile.ZIP_STORED)


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespace)")
class RealDaemonTest(unittest.TestCase):
    """The real daemon, starting as "vantor" (no application), in a namespace set
    up by scripts/demo. The tests run in the order of their numbers."""

    @classmethod
    def setUpClass(cls):
        cls.world = DemoWorld("vantor-t-ctl", software_type="vantor")
        why = cls.world.start()
        if why:
            raise unittest.SkipTest(why)
        cls.ip = "192.0.2.10"
        cls.mac = cls.world["DEVICE_MAC"]

    @classmethod
    def tearDownClass(cls):
        cls.world.stop()

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        if outcome is not None and not getattr(outcome, "success", True):
            print("\n--- daemon log tail ---\n" + self.world.daemon_log_tail())

    def ctl(self, *args, **kwargs):
        return self.world.ctl(*args, **kwargs)

    def package_url(self, name):
        return f"{self.world['PLATFORM_URL']}/packages/{name}"

    def test_01_info(self):
        r = self.ctl("info")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, f'info {self.mac}: ok retCode=0 retMsg="" softwareType=vantor ip={self.ip}\n')
        self.assertEqual(r.stderr, "")

    def test_02_info_json(self):
        r = self.ctl("info", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(lines(r.stdout)), 1)
        reply = json.loads(r.stdout)
        self.assertEqual(list(reply), ["retCode", "retMsg", "messageId", "timestamp", "softwareType", "ip"])
        self.assertEqual((reply["retCode"], reply["retMsg"], reply["softwareType"], reply["ip"]),
                         (0, "", "vantor", self.ip))
        self.assertRegex(reply["messageId"], r"^[0-9a-f]{32}$")
        self.assertRegex(reply["timestamp"], r"^\d+$")

    def test_03_reset_without_a_running_application(self):
        for software in ["hvac", "HVAC", "unknown"]:
            with self.subTest(software=software):
                r = self.ctl("reset", software)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, f'reset {software} {self.mac}: FAILED retCode=-5 retMsg="pid not found"\n')

    def test_04_upgrade_from_an_unreachable_server(self):
        r = self.ctl("upgrade", "hvac", "http://127.0.0.1:1/x.zip")
        self.assertEqual(r.returncode, 1, r.stderr)
        out = r.stdout.splitlines()
        self.assertEqual(out[0], "progress: download 0% (from vantor)")
        self.assertRegex(out[-1], rf"^upgrade hvac {self.mac}: FAILED retCode=-7 retMsg=\".+\" stage=download ")
        self.assertEqual(len(out), 2, r.stdout)

    def test_05_upgrade_with_a_wrong_sha256(self):
        make_package(os.path.join(self.world["PACKAGES_DIR"], "good.zip"))
        r = self.ctl("upgrade", "hvac", self.package_url("good.zip"), "--sha256", "0" * 64)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"FAILED retCode=-7 retMsg=\"sha256 .*\" stage=download")

    def test_06_upgrade_with_a_package_that_is_not_zip(self):
        with open(os.path.join(self.world["PACKAGES_DIR"], "broken.zip"), "w") as f:
            f.write("this is not a zip archive\n")
        r = self.ctl("upgrade", "hvac", self.package_url("broken.zip"))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"FAILED retCode=-8 retMsg=\".+\" stage=unzip")

    def test_07_upgrade_without_ready_script(self):
        make_package(os.path.join(self.world["PACKAGES_DIR"], "noready.zip"), ready=None, padding=10)
        r = self.ctl("upgrade", "hvac", self.package_url("noready.zip"))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"FAILED retCode=-9 retMsg=\".+\" stage=reset")
        self.assertIn("softwareType=vantor", self.ctl("info").stdout)

    def configured_type(self):
        try:
            with open(os.path.join(self.world["WORK_DIR"], "baseconfig.json")) as f:
                return json.load(f).get("softwareType")
        except (OSError, ValueError):
            return None

    def test_08_an_application_that_crashes_at_start_is_rolled_back(self):
        app = os.path.join(os.path.dirname(self.world["WORK_DIR"]), "hvac")
        with open(os.path.join(app, "start.sh")) as f:
            start = f.read()
        path = os.path.join(self.world["PACKAGES_DIR"], "crash.zip")
        make_package(path, ready="#!/bin/sh\nprintf '#!/bin/sh\\nexit 0\\n' >../hvac/start.sh\n")
        r = self.ctl("upgrade", "hvac", self.package_url("crash.zip"), "--wait-health", "--probation",
                     self.world["PROBATION"], timeout=180)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        out = r.stdout.splitlines()
        self.assertEqual(out[-3], f'upgrade hvac {self.mac}: ok retCode=0 retMsg="" stage=reset detail="success"')
        self.assertRegex(out[-1], rf'^health {self.mac}: FAILED retCode=-10 retMsg="the application stopped again '
                                  r'after 2 starts, up \d+ s of its probation of \d+ s" state=rolled-back '
                                  r'softwareType=vantor \(\d+ s after the switch\)$')
        # Back to what it was: no application selected, and the one it had, unchanged.
        self.assertIn("softwareType=vantor", self.ctl("info").stdout)
        self.assertEqual(self.configured_type(), "vantor")
        with open(os.path.join(app, "start.sh")) as f:
            self.assertEqual(f.read(), start)
        self.assertEqual(self.world.app_starts(), 0)

    def test_09_upgrade_to_hvac(self):
        path = os.path.join(self.world["PACKAGES_DIR"], "hvac.zip")
        make_package(path, padding=1_000_000)
        r = self.ctl("upgrade", "hvac", self.package_url("hvac.zip"), "--sha256", "@" + path, "--wait-health",
                     "--probation", self.world["PROBATION"], timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = r.stdout.splitlines()
        self.assertEqual(out[0], "progress: download 0% (from vantor)")
        self.assertEqual(out[-6:-1], [
            "progress: download 100% (from vantor)", "progress: unzip success (from vantor)",
            "progress: reset success (from vantor)",
            f'upgrade hvac {self.mac}: ok retCode=0 retMsg="" stage=reset detail="success"',
            f"probation: waiting for the verdict on ostrellaiot/edge/{self.mac}/upgrade/health "
            f"(probation {self.world['PROBATION']} s, at most {int(self.world['PROBATION']) + 60} s)"])
        self.assertRegex(out[-1], rf'^health {self.mac}: ok retCode=0 retMsg="" state=healthy softwareType=hvac '
                                  r'\(\d+ s after the switch\)$')
        percents = [int(m.group(1)) for m in map(re.compile(r"download (\d+)%").search, out) if m]
        self.assertEqual(percents, sorted(percents))
        self.assertTrue(os.path.exists(os.path.join(self.world["WORK_DIR"], "ready.out")))

        # Healthy: switched, and the keeper started the application and found it running.
        self.assertEqual(self.configured_type(), "hvac")
        self.assertIn("softwareType=hvac", self.ctl("info").stdout)
        self.assertGreaterEqual(self.world.app_starts(), 1)

    def test_10_reset_hvac(self):
        self.assertTrue(wait_for(lambda: self.world.app_starts() >= 1, 30))
        before = self.world.app_starts()
        r = self.ctl("reset", "hvac")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, f'reset hvac {self.mac}: ok retCode=0 retMsg=""\n')
        self.assertTrue(wait_for(lambda: self.world.app_starts() > before, 30), "the keeper did not restart hvac")

    def test_11_reset_vantor_reboots_through_the_stub(self):
        r = self.ctl("reset", "vantor")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, f'reset vantor {self.mac}: ok retCode=0 retMsg=""\n')
        self.assertTrue(wait_for(lambda: "reboot" in self.world.stub_calls(), 10))

    def test_12_timeout_for_a_device_nobody_has(self):
        r = self.ctl("info", "--timeout", "2", mac="02:00:00:00:00:99")
        self.assertEqual(r.returncode, 4)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(lines(r.stderr)), 1, r.stderr)
        self.assertIn("no answer from 02:00:00:00:00:99", r.stderr)

    def test_13_answer_that_is_not_json(self):
        mac = "02:00:00:00:00:98"
        proc = self.world.ctl_background("--mac", mac, "info", "--timeout", "20")
        try:
            def published_and_done():
                return self.world.publish("/software/reply", "<html>", mac=mac) and proc.poll() is not None

            self.assertTrue(wait_for(published_and_done, 20, interval=0.2))
            out, err = proc.communicate(timeout=10)
        finally:
            stop_process(proc)
        self.assertEqual(proc.returncode, 5, out + err)
        self.assertEqual(len(lines(err)), 1, err)
        self.assertIn("is not JSON", err)

    def test_14_broker_refuses_a_wrong_password(self):
        r = self.world.nsx([VANTORCTL, "--broker", self.world["BROKER"], "--user", "operator", "--password", "x",
                            "--mac", self.mac, "info"])
        self.assertEqual(r.returncode, 3)
        self.assertEqual(len(lines(r.stderr)), 1, r.stderr)

    def test_15_watch_sees_command_and_reply(self):
        proc = self.world.ctl_background("watch", "--commands", "--count", "2", "--timeout", "30", mac=self.mac)
        try:
            self.assertTrue(wait_for(lambda: select.select([proc.stderr], [], [], 0)[0], 10))
            self.assertIn("watching", proc.stderr.readline())
            self.assertEqual(self.ctl("info").returncode, 0)
            out, err = proc.communicate(timeout=30)
        finally:
            stop_process(proc)
        self.assertEqual(proc.returncode, 0, err)
        got = out.splitlines()
        self.assertRegex(got[0], rf"{self.mac} command  software ")
        self.assertRegex(got[1], rf"{self.mac} info     softwareType=hvac ip={self.ip} ok id=[0-9a-f]{{32}}$")

    def test_16_upgrade_on_a_terminal_shows_a_live_bar(self):
        path = os.path.join(self.world["PACKAGES_DIR"], "hvac.zip")
        controller, terminal = pty.openpty()
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.world.netns, VANTORCTL, "--broker", self.world["BROKER"], "--user",
             self.world["OPERATOR_USER"], "--password", self.world["OPERATOR_PASSWORD"], "--mac", self.mac,
             "upgrade", "hvac", self.package_url("hvac.zip"), "--sha256", "@" + path, "--wait-health",
             "--probation", self.world["PROBATION"]],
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
        self.assertIn("\r[" + "#" * 30 + "] 100%", text)
        self.assertNotIn("progress:", text)
        self.assertRegex(text, r"upgrade hvac .*: ok retCode=0")
        self.assertRegex(text, r"\r\[#{30}\] 100% probation \d+ s left")
        self.assertRegex(text, r"health .*: ok retCode=0 retMsg=\"\" state=healthy")


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespaces)")
class SignedUpgradeTest(unittest.TestCase):
    """One real daemon holding an upgrade key (bench/fleet's device in namespaces of its
    own): a package signed with vantorctl sign installs once; its replay is refused."""

    @classmethod
    def setUpClass(cls):
        binary = daemon_binary()
        if not os.access(binary, os.X_OK):
            raise RuntimeError(f"no daemon binary at {binary} (build it, or set VANTOR_BINARY)")
        cls.fleet = Fleet(1, binary, software_type="vantor", config={"probationSeconds": 0})
        try:
            cls.fleet.start_hub()
            cls.fleet.prepare_devices()
            cls.device = cls.fleet.devices[0]
            cls.key, pub = make_keys(cls.fleet.dir)
            os.rename(pub, os.path.join(cls.device.work, "upgrade.pub"))
            config = os.path.join(cls.device.work, "baseconfig.json")
            with open(config) as f:
                settings = json.load(f)
            settings["upgradePublicKey"] = "upgrade.pub"
            with open(config, "w") as f:
                json.dump(settings, f)
            cls.fleet.start_daemon(cls.device)
            answered = wait_for(lambda: run(cls.fleet.ctl_argv("--mac", cls.device.mac, "info", "--timeout", "3"),
                                            stdin=subprocess.DEVNULL).returncode == 0, 60, interval=1)
            if not answered:
                raise RuntimeError("the device never answered info:\n" + cls.device.log_text()[-3000:])
        except BaseException:
            cls.fleet.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        if outcome is not None and not getattr(outcome, "success", True):
            print("\n--- daemon log tail ---\n" + "".join(self.device.log_text().splitlines(True)[-20:]))

    def ctl(self, *args):
        return run(self.fleet.ctl_argv("--mac", self.device.mac, *args), timeout=120, stdin=subprocess.DEVNULL)

    def signed_package(self, name, version):
        path = os.path.join(self.fleet.packages, name)
        make_package(path, ready="#!/bin/sh\necho " + version + " >> installed.out\n")
        run([VANTORCTL, "sign", "--key", self.key, "--package", path, "--type", "hvac", "--version", version,
             "--out", path + ".manifest.json"]).check_returncode()
        return self.fleet.package_url(name)

    def installed(self):
        try:
            with open(os.path.join(self.device.work, "installed.out")) as f:
                return f.read().split()
        except OSError:
            return []

    def test_signed_upgrade_then_its_replay_then_a_newer_one_by_rollout(self):
        url = self.signed_package("hvac.zip", "1.0")
        r = self.ctl("upgrade", "hvac", url, "--manifest", url + ".manifest.json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1],
                         f'upgrade hvac {self.device.mac}: ok retCode=0 retMsg="" stage=reset detail="success"')
        with open(os.path.join(self.device.work, "installedVersions.json")) as f:
            self.assertEqual(json.load(f), {"hvac": "1.0"})

        r = self.ctl("upgrade", "hvac", url, "--manifest", url + ".manifest.json")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r'FAILED retCode=-7 retMsg="manifest: version 1\.0 is not newer '
                                                    r'than 1\.0, installed for hvac .*" stage=download')
        self.assertEqual(len(r.stdout.splitlines()), 1, "refused before the download: " + r.stdout)

        r = self.ctl("upgrade", "hvac", url)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r'FAILED retCode=-7 retMsg="manifest: the command carries none')

        newer = self.signed_package("hvac-2.zip", "2.0")
        macs = os.path.join(self.fleet.dir, "one.macs")
        with open(macs, "w") as f:
            f.write(self.device.mac + "\n")
        r = run(self.fleet.ctl_argv("rollout", newer, "--type", "hvac", "--macs", macs, "--manifest",
                                    newer + ".manifest.json"), timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.installed(), ["1.0", "2.0"])


if __name__ == "__main__":
    unittest.main()
