"""vantorctl fleet, status and a rollout that reads the devices' retained status,
against a real mosquitto; the devices are scripted here: each keeps a retained
status as the daemon does (or the {"online":false} its will leaves), and some
answer an upgrade."""

import datetime
import json
import os
import tempfile
import threading
import time
import unittest

from support import PREFIX, VANTORCTL, Mosquitto, lines, run
from vantorlib.mqtt import Mqtt

USER, PASSWORD = "operator", "op-pass"
STAMP = "1767427200"


def status(mac, version, state="healthy", verdict="healthy", software_type="hvac", left=0, **extra):
    """A status as the daemon publishes it."""
    return {"daemonVersion": "1.4.0", "diskFree": 52428800, "installedVersion": version, "ip": "198.18.0.7",
            "lastVerdict": verdict, "mac": mac, "online": True, "probationLeft": left, "softwareType": software_type,
            "timestamp": STAMP, "upgradeMessageId": "", "upgradeState": state, "uptime": 3600, **extra}


def gone(mac):
    """What the session's will leaves on the status topic."""
    return {"mac": mac, "online": False}


def local(stamp):
    return datetime.datetime.fromtimestamp(int(stamp)).strftime("%Y-%m-%d %H:%M:%S")


class FakeDevice(threading.Thread):
    """Answers upgrade commands on its topic: "healthy" plays every step and the verdict
    healthy, "fails" fails its ready script (-9), "vanishes" leaves only its will behind."""

    def __init__(self, broker, mac, behaviour):
        super().__init__(daemon=True)
        self.mac, self.behaviour = mac, behaviour
        self.client = Mqtt("127.0.0.1", broker.port, user=USER, password=PASSWORD)
        self.commands = []
        self.ready, self.stopping = threading.Event(), threading.Event()

    def send(self, suffix, msg, retain=False):
        self.client.publish(PREFIX + self.mac + suffix, json.dumps(msg).encode(), retain=retain)

    def run(self):
        self.client.connect(10)
        self.client.subscribe([PREFIX + self.mac + "/upgrade"], 10)
        self.ready.set()
        try:
            while not self.stopping.is_set():
                item = self.client.next_message(time.monotonic() + 0.2)
                if item is not None:
                    self.answer(json.loads(item[1]))
        finally:
            self.client.close()

    def answer(self, command):
        self.commands.append(command)
        head = {"retCode": 0, "retMsg": "", "messageId": command["messageId"], "timestamp": "1"}
        if self.behaviour == "vanishes":
            self.send("/status", gone(self.mac), retain=True)
            self.stopping.set()
            return
        steps = [("download", "0"), ("download", "100"), ("unzip", "success"), ("reset", "success")]
        for stage, detail in steps:
            if self.behaviour == "fails" and stage == "reset":
                self.send("/upgrade/progress", {**head, "retCode": -9, "retMsg": "exit status 3",
                                                "softwareType": "hvac", "stage": stage, "detail": "exit status 3"})
                return
            self.send("/upgrade/progress", {**head, "softwareType": "hvac", "stage": stage, "detail": detail})
        self.send("/upgrade/health", {**head, "softwareType": "hvac", "state": "healthy"})

    def stop(self):
        self.stopping.set()
        self.join(10)


class BrokerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Mosquitto({USER: PASSWORD})
        cls.broker.start()
        cls.files = []

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()
        for path in cls.files:
            os.unlink(path)

    def retain(self, mac, payload):
        """Leaves `payload` (a status dict, or raw bytes) retained on the device's status topic."""
        client = Mqtt("127.0.0.1", self.broker.port, user=USER, password=PASSWORD)
        client.connect(10)
        try:
            data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
            client.publish(PREFIX + mac + "/status", data, retain=True)
        finally:
            client.close()

    def ctl(self, *args, timeout=60):
        return run([VANTORCTL, "--broker", f"127.0.0.1:{self.broker.port}", "--user", USER, "--password",
                    PASSWORD] + list(args), timeout=timeout)

    def macs_file(self, macs):
        f = tempfile.NamedTemporaryFile("w", suffix=".macs", delete=False)
        f.write("".join(f"{m}\n" for m in macs))
        f.close()
        self.files.append(f.name)
        return f.name


class FleetViewTest(BrokerCase):
    """Statuses of five kinds: current, in probation, gone, unreadable, and none at all."""

    ON, PROBATION, OFF, GARBLED, SILENT = ("0A:00:00:00:00:01", "0A:00:00:00:00:02", "0A:00:00:00:00:03",
                                           "0A:00:00:00:00:04", "0A:00:00:00:00:05")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.statuses = {
            cls.ON: status(cls.ON, "2.10.3"),
            cls.PROBATION: status(cls.PROBATION, "2.11.0", state="probation", left=40,
                                  upgradeMessageId="m-17"),
            cls.OFF: gone(cls.OFF),
        }

    def setUp(self):
        # Published out of order: the view sorts by MAC.
        for mac in (self.OFF, self.ON, self.PROBATION):
            self.retain(mac, self.statuses[mac])
        self.retain(self.GARBLED, b"not json")

    def test_table_lists_every_device_by_mac(self):
        # A long --wait: the listing ends once the retained statuses are in, well before it.
        r = self.ctl("fleet", "--wait", "120", "--macs", self.macs_file([self.SILENT, self.ON]), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        got = [line.split() for line in lines(r.stdout)]
        when = local(STAMP).split()
        self.assertEqual(got, [
            ["MAC", "ONLINE", "TYPE", "VERSION", "DAEMON", "STATE", "LAST", "CHANGE"],
            [self.ON, "yes", "hvac", "2.10.3", "1.4.0", "healthy"] + when,
            [self.PROBATION, "yes", "hvac", "2.11.0", "1.4.0", "probation", "40", "s", "left", "(last:",
             "healthy)"] + when,
            [self.OFF, "no", "-", "-", "-", "-", "-"],
            [self.GARBLED, "?", "-", "-", "-", "unreadable", "status:", "not", "JSON"] + got[4][9:-1] + ["-"],
            [self.SILENT, "unknown", "-", "-", "-", "-", "-"],
            ["5", "device(s):", "2", "online,", "1", "offline,", "1", "unknown,", "1", "unreadable"],
        ])
        # The columns line up under the header.
        table = lines(r.stdout)[:-1]
        start = table[0].index("VERSION")
        self.assertEqual([row[start:].split()[0] for row in table[1:3]], ["2.10.3", "2.11.0"])

    def test_json_is_one_array_of_the_statuses(self):
        r = self.ctl("fleet", "--json", "--macs", self.macs_file([self.SILENT]))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(lines(r.stdout)), 1)
        got = json.loads(r.stdout)
        self.assertEqual([d["mac"] for d in got], [self.ON, self.PROBATION, self.OFF, self.GARBLED, self.SILENT])
        self.assertEqual(got[:3], [self.statuses[m] for m in (self.ON, self.PROBATION, self.OFF)])
        self.assertEqual(got[3]["online"], None)
        self.assertRegex(got[3]["invalid"], "^not JSON")
        self.assertEqual(got[4], {"mac": self.SILENT, "online": None})

    def test_a_cleared_status_leaves_the_list(self):
        self.retain(self.ON, b"")
        try:
            r = self.ctl("fleet", "--json")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn(self.ON, [d["mac"] for d in json.loads(r.stdout)])
        finally:
            self.retain(self.ON, self.statuses[self.ON])

    def test_status_of_one_device(self):
        r = self.ctl("status", self.PROBATION.lower())
        self.assertEqual(r.returncode, 0, r.stderr)
        got = {line.split(None, 1)[0]: line.split(None, 1)[1] for line in lines(r.stdout)}
        self.assertEqual(lines(r.stdout)[0].split(), ["mac", self.PROBATION])
        self.assertEqual(got["online"], "yes")
        self.assertEqual(got["installedVersion"], "2.11.0")
        self.assertEqual(got["upgradeState"], "probation")
        self.assertEqual(got["probationLeft"], "40")
        self.assertEqual(got["upgradeMessageId"], "m-17")
        self.assertEqual(got["timestamp"], f"{STAMP} ({local(STAMP)})")
        self.assertEqual(set(got), set(self.statuses[self.PROBATION]))

        r = self.ctl("--mac", self.OFF, "status", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), gone(self.OFF))
        r = self.ctl("status", self.OFF)
        self.assertEqual(lines(r.stdout), [f"mac     {self.OFF}", "online  no"])

    def test_status_without_one(self):
        for args, code, pattern in [
            ([self.SILENT, "--wait", "1"], 4, rf"^vantorctl: no status of {self.SILENT} retained on "
                                              rf"{PREFIX}{self.SILENT}/status within 1 s \(.*statusTopic"),
            ([self.GARBLED], 5, rf"^vantorctl: the status on {PREFIX}{self.GARBLED}/status is not JSON"),
            (["0A-00-00-00-00-01"], 2, r"is not a MAC address"),
            ([], 2, r"status needs the device's MAC"),
            ([self.ON, "--wait", "0"], 2, r"--wait must be a positive number"),
        ]:
            with self.subTest(args=args):
                r = self.ctl("status", *args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(lines(r.stderr)), 1, r.stderr)
                self.assertRegex(r.stderr, pattern)


class RolloutStatusTest(BrokerCase):
    """A rollout over devices that are on the version already, gone, silent, vanishing and failing."""

    CURRENT, OLD, GONE, NOBODY, VANISHING, FAILING = (f"0B:00:00:00:00:0{i}" for i in range(1, 7))
    URL = "http://127.0.0.1:8/hvac.zip"

    def setUp(self):
        self.retain(self.CURRENT, status(self.CURRENT, "2.10.3"))
        for mac in (self.OLD, self.VANISHING, self.FAILING):
            self.retain(mac, status(mac, "2.9.0"))
        self.retain(self.GONE, gone(self.GONE))
        self.devices = {mac: FakeDevice(self.broker, mac, behaviour) for mac, behaviour in [
            (self.CURRENT, "healthy"), (self.OLD, "healthy"), (self.VANISHING, "vanishes"),
            (self.FAILING, "fails")]}
        for d in self.devices.values():
            d.start()
        for d in self.devices.values():
            self.assertTrue(d.ready.wait(15), f"{d.mac} did not subscribe")

    def tearDown(self):
        for d in self.devices.values():
            d.stop()

    def rollout(self, macs, *args, health=True):
        waits = ["--probation", "0", "--health-timeout", "10"] if health else ["--no-health"]
        return self.ctl("rollout", self.URL, "--type", "hvac", "--macs", self.macs_file(macs), "--timeout", "3",
                        *waits, *args, timeout=120)

    def test_offline_devices_are_counted_apart_from_failures(self):
        # The offline devices fill the first wave; with --max-failures 0 the rollout goes on all the same,
        # and stops only after the real failure.
        later = "0B:00:00:00:00:07"
        r = self.rollout([self.GONE, self.NOBODY, self.VANISHING, self.CURRENT, self.OLD, self.FAILING, later],
                         "--batch", "3", "--version", "2.10.3")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        events = [line.split(" ", 2)[1:] for line in lines(r.stdout) if line[:2].isdigit()]
        said = {mac: [text for m, text in events if m == mac] for mac in [*self.devices, self.GONE, self.NOBODY]}
        self.assertEqual(said[self.GONE], ["offline: its status says offline, not sent"])
        self.assertEqual(said[self.NOBODY], ["upgrade hvac sent", "offline: no answer within 3 s"])
        self.assertEqual(said[self.VANISHING], ["upgrade hvac sent", "offline: went offline before it answered"])
        self.assertEqual(said[self.CURRENT], ["skipped (already on 2.10.3)"])
        self.assertRegex(said[self.OLD][-2], r"^healthy \d+ s after the switch \(softwareType hvac\)$")
        self.assertEqual(said[self.OLD][-1], "upgraded")
        self.assertEqual(said[self.FAILING][-1], 'FAILED at reset: retCode=-9 retMsg="exit status 3"')
        self.assertEqual(lines(r.stdout)[-6:], [
            f"rollout hvac {self.URL}: 7 device(s): 1 upgraded, 1 skipped, 1 failed, 3 offline, 1 not started",
            f"  {self.GONE} offline (its status says offline)",
            f"  {self.NOBODY} offline (no answer within 3 s)",
            f"  {self.VANISHING} offline (went offline before it answered)",
            f'  {self.FAILING} FAILED at reset: retCode=-9 retMsg="exit status 3"',
            f"  {later} not started"])
        self.assertEqual(self.devices[self.CURRENT].commands, [])
        self.assertEqual(len(self.devices[self.OLD].commands), 1)

    def test_the_manifest_names_the_version_and_offline_alone_exits_4(self):
        signed = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        manifest = {"sha256": "0" * 64, "size": 1, "softwareType": "hvac", "version": "2.10.3"}
        json.dump({"manifest": json.dumps(manifest, sort_keys=True, separators=(",", ":")), "signature": "AAAA"},
                  signed)
        signed.close()
        self.files.append(signed.name)
        r = self.rollout([self.CURRENT, self.GONE, self.OLD], "--manifest", signed.name, "--json")
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        summary = json.loads(lines(r.stdout)[-1])
        self.assertEqual({k: summary[k] for k in ("upgraded", "skipped", "offline", "failed", "noAnswer")},
                         {"upgraded": [self.OLD], "skipped": [self.CURRENT], "offline": [self.GONE], "failed": [],
                          "noAnswer": []})
        self.assertEqual(self.devices[self.CURRENT].commands, [])
        self.assertEqual(self.devices[self.OLD].commands[0]["manifest"], json.dumps(manifest, sort_keys=True,
                                                                                    separators=(",", ":")))

        # Without a version every device is asked; one that disagrees with the manifest is refused.
        r = self.rollout([self.CURRENT], health=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(len(self.devices[self.CURRENT].commands), 1)
        r = self.rollout([self.CURRENT], "--manifest", signed.name, "--version", "2.10.4")
        self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
        self.assertIn("--version 2.10.4 is not the manifest's version 2.10.3", r.stderr)


if __name__ == "__main__":
    unittest.main()
