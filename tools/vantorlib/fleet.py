"""N real daemons on one machine, each a device of its own, against one broker and one
tools/platform-sim: the set-up that bench/fleet measures, that scripts/fleet-lab puts
behind a clustered broker, and that the tool tests and scripts/demo run rollouts over.

Every device gets a network namespace of its own whose eth0 (one end of a veth
pair) carries the device's own MAC and a 198.18.x.y address; the other ends
meet in a bridge in a hub namespace where broker and platform simulator listen
on 198.18.0.1. Each daemon also runs in a PID namespace of its own (so its `ps`
sees only its own application), in a working directory of its own with a stub
HVAC application beside it, and with PATH starting at stub reboot/date/hwclock:
nothing reaches this machine's clock or reboots it. Needs root.
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from .logins import derive_credentials, dynsec_client, dynsec_document, dynsec_plugin
from .mqtt import BrokerError, Mqtt
from .protocol import SOFTWARE_REPLY, decode_reply, device_topic, is_announcement, split_topic

TOOLS = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
VANTORCTL = os.path.join(TOOLS, "vantorctl")
PLATFORM_SIM = os.path.join(TOOLS, "platform-sim")

HUB_ADDRESS = "198.18.0.1"
BROKER_PORT = 1883  # for the devices, on the bridge
OPERATOR_PORT = 1884  # for operator and watcher, on the hub's loopback only (Fleet.operator_port)
PLATFORM_PORT = 8080
OPERATOR_USER = "operator"
MAX_DEVICES = 1000  # a bridge takes at most 1024 ports


def sh(argv, timeout=120, check=True, input=None):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, input=input,
                       stdin=None if input is not None else subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def wait_for(predicate, timeout, interval=0.1):
    """True as soon as predicate() is; False once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def end_process(proc, grace):
    """Ends a child we started: SIGTERM, then SIGKILL after `grace` seconds; reaped either way."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


STUB = """#!/bin/sh
# Stand-in: records its arguments and does nothing.
{{ printf '%s' "{name}"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\\n'; }} >>"{calls}"
"""

APP_START = """#!/bin/sh
# Stub HVAC application: a harmless process whose command line holds the keyword the keeper looks for.
here=$(dirname "$0")
sh -c 'while :; do sleep 5; done' Brevane </dev/null >/dev/null 2>&1 &
echo $! >"$here/app.pid"
echo started >>"$here/app.log"
"""

APP_STOP = """#!/bin/sh
here=$(dirname "$0")
pid=$(cat "$here/app.pid" 2>/dev/null) || exit 1
kill "$pid" 2>/dev/null
rm -f "$here/app.pid"
echo stopped >>"$here/app.log"
"""


class Device:
    def __init__(self, fleet, index):
        self.index = index
        number = index + 1
        self.mac = f"02:00:00:00:{number >> 8:02X}:{number & 0xFF:02X}"
        host = index + 2
        self.address = f"198.18.{host >> 8}.{host & 0xFF}"
        self.netns = f"{fleet.prefix}d{index}"
        self.port = f"p{index}"  # its veth end in the hub
        self.dir = os.path.join(fleet.dir, f"d{index}")
        self.work = os.path.join(self.dir, "vantor")
        self.proc = None
        self.started = None

    def log_text(self):
        try:
            with open(os.path.join(self.work, "logs", "vantor.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Fleet:
    """Hub namespace (bridge, broker, platform simulator) and N devices. stop() removes
    all of it and may be called at any point, also half-way through a start."""

    def __init__(self, count, binary, software_type="hvac", package_rate=0, log=None, config=None):
        if not 1 <= count <= MAX_DEVICES:
            raise ValueError(f"between 1 and {MAX_DEVICES} devices")
        self.prefix = f"vfl{os.getpid()}"
        self.hub = self.prefix + "h"
        self.binary = binary
        self.software_type = software_type
        self.package_rate = package_rate
        self.log = log or (lambda text: None)
        # Where operator and watcher reach the broker; a broker of another kind may put them elsewhere.
        self.operator_port = OPERATOR_PORT
        # More keys for every device's baseconfig.json, e.g. {"probationSeconds": 20}.
        self.config = dict(config or {})
        self.dir = tempfile.mkdtemp(prefix="vantor-fleet.")
        os.chmod(self.dir, 0o755)
        self.packages = os.path.join(self.dir, "packages")
        self.broker_dir = os.path.join(self.dir, "broker")
        self.broker_log = os.path.join(self.broker_dir, "mosquitto.log")
        self.operator_password = os.urandom(8).hex()
        self.secret, self.ts, self.salt = os.urandom(8).hex(), str(int(time.time())), os.urandom(4).hex()
        self.devices = [Device(self, i) for i in range(count)]
        self.namespaces = []
        self.broker = None
        self.broker_lines = []  # (arrival time, line) of every broker started, in order
        self.broker_lock = threading.Lock()
        self.platform = None
        self.hub_procs = []

    # -- commands inside the hub

    def hub_argv(self, argv):
        return ["ip", "netns", "exec", self.hub] + argv

    def ctl_argv(self, *args):
        return self.hub_argv([VANTORCTL, "--broker", f"127.0.0.1:{self.operator_port}", "--user", OPERATOR_USER,
                              "--password", self.operator_password] + list(args))

    def package_url(self, name):
        return f"http://{HUB_ADDRESS}:{PLATFORM_PORT}/packages/{name}"

    # -- start

    def start_hub(self):
        os.makedirs(self.packages)
        os.makedirs(self.broker_dir)
        sh(["ip", "netns", "add", self.hub])
        self.namespaces.append(self.hub)
        sh(["ip", "-n", self.hub, "link", "set", "lo", "up"])
        sh(["ip", "-n", self.hub, "link", "add", "br0", "type", "bridge"])
        sh(["ip", "-n", self.hub, "addr", "add", f"{HUB_ADDRESS}/16", "dev", "br0"])
        sh(["ip", "-n", self.hub, "link", "set", "br0", "up"])
        self.write_logins()
        self.start_broker()
        out = open(os.path.join(self.dir, "platform.out"), "w")
        self.platform = subprocess.Popen(self.hub_argv(
            [PLATFORM_SIM, "serve", "--host", HUB_ADDRESS, "--port", str(PLATFORM_PORT), "--broker-host",
             HUB_ADDRESS, "--broker-port", str(BROKER_PORT), "--secret", self.secret, "--ts", self.ts,
             "--packages", self.packages, "--package-rate", str(self.package_rate),
             "--log", os.path.join(self.dir, "platform.log")]), stdout=out, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL)
        out.close()
        if not wait_for(lambda: self.hub_port_open(HUB_ADDRESS, PLATFORM_PORT), 15, 0.2):
            raise RuntimeError("the platform simulator did not start listening")

    def write_logins(self, refuse_devices=False):
        """The broker's user file: the operator and every device (all devices share secret, ts and
        salt here, so they share the password; the user names differ). With `refuse_devices` every
        device's password is one it does not know: its logins are refused, the operator's are not."""
        clients = [dynsec_client(OPERATOR_USER, self.operator_password)]
        for d in self.devices:
            login = derive_credentials(d.mac, self.secret, self.ts, self.salt)
            password = os.urandom(8).hex() if refuse_devices else login["password"]
            clients.append(dynsec_client(login["user"], password))
        data = dynsec_document(clients)
        path = os.path.join(self.broker_dir, "users.json")
        with open(path + ".new", "w") as f:
            json.dump(data, f)
        os.chmod(path + ".new", 0o600)
        os.replace(path + ".new", path)

    def start_broker(self, wait=True):
        """Starts mosquitto; with `wait`, returns once it listens. (A loaded machine can take
        many seconds per probe; the benchmark waits for its watcher's subscription instead.)
        Its log comes through a pipe and every line is stamped with the time it arrived
        (mosquitto's own stamps are whole seconds): broker_lines and the file broker_log."""
        plugin = dynsec_plugin()
        conf = os.path.join(self.broker_dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"per_listener_settings false\nlistener {BROKER_PORT} {HUB_ADDRESS}\n"
                    f"listener {self.operator_port} 127.0.0.1\nallow_anonymous false\n"
                    f"plugin {plugin}\nplugin_opt_config_file {self.broker_dir}/users.json\n"
                    f"persistence false\nuser root\nlog_dest stdout\n"
                    f"connection_messages true\nlog_timestamp true\nmax_connections -1\n")
        # Line-buffered, or a pipe holds the lines back until 4 KiB have gathered.
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.broker = subprocess.Popen(self.hub_argv(["stdbuf", "-oL", mosquitto, "-c", conf]),
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       text=True, errors="replace")
        threading.Thread(target=self._read_broker, args=(self.broker,), daemon=True).start()
        if wait and not wait_for(lambda: self.hub_port_open("127.0.0.1", self.operator_port), 15, 0.05):
            raise RuntimeError("mosquitto did not start listening")

    def _read_broker(self, proc):
        # Drained to its end whatever happens: a full pipe would stop the broker.
        with open(self.broker_log, "a") as f:
            for line in proc.stdout:
                t = time.time()
                line = line.rstrip("\n")
                with self.broker_lock:
                    self.broker_lines.append((t, line))
                f.write(f"{t:.3f} {line}\n")
                f.flush()

    def broker_since(self, since):
        """(arrival time, line without mosquitto's own stamp) of the broker's log from `since` on."""
        with self.broker_lock:
            return [(t, re.sub(r"^\d+: ", "", line)) for t, line in self.broker_lines if t >= since]

    def stop_broker(self):
        end_process(self.broker, 10)

    def hub_port_open(self, host, port):
        r = subprocess.run(self.hub_argv(["bash", "-c", f"exec 3<>/dev/tcp/{host}/{port}"]),
                           capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        return r.returncode == 0

    def prepare_device(self, d):
        """The device's own network and files; its port joins the bridge in join_bridge."""
        sh(["ip", "-n", d.netns, "-batch", "-"], input="\n".join([
            "link set lo up",
            f"link add eth0 type veth peer name {d.port} netns {self.hub}",
            f"link set eth0 address {d.mac.lower()}",
            f"addr add {d.address}/16 dev eth0",
            "link set eth0 up"]) + "\n")
        stubs, hvac = os.path.join(d.dir, "stubs"), os.path.join(d.dir, "hvac")
        for folder in (d.work, stubs, hvac):
            os.makedirs(folder)
        calls = os.path.join(stubs, "calls.log")
        for name in ("reboot", "date", "hwclock"):
            with open(os.path.join(stubs, name), "w") as f:
                f.write(STUB.format(name=name, calls=calls))
        with open(os.path.join(hvac, "start.sh"), "w") as f:
            f.write(APP_START)
        with open(os.path.join(hvac, "stop.sh"), "w") as f:
            f.write(APP_STOP)
        for folder in (stubs, hvac):
            for name in os.listdir(folder):
                os.chmod(os.path.join(folder, name), 0o755)
        open(calls, "w").close()
        # One file for all: the daemons share its pages as a real fleet's devices cannot,
        # but the per-daemon memory then shows what each one costs beyond its code.
        os.link(self.shared_binary, os.path.join(d.work, "Vantor"))
        extra = "".join(f",{json.dumps(key)}:{json.dumps(value)}" for key, value in self.config.items())
        with open(os.path.join(d.work, "baseconfig.json"), "w") as f:
            f.write(f'{{"domain":"http://{HUB_ADDRESS}:{PLATFORM_PORT}","softwareType":"{self.software_type}",'
                    f'"mqttSalt":"{self.salt}"{extra}}}\n')

    def prepare_devices(self):
        self.shared_binary = os.path.join(self.dir, "Vantor")
        shutil.copy(self.binary, self.shared_binary)
        os.chmod(self.shared_binary, 0o755)
        # One ip per step for all devices, or a large fleet spends minutes starting processes.
        names = [d.netns for d in self.devices]
        self.namespaces += names
        sh(["ip", "-batch", "-"], input="".join(f"netns add {name}\n" for name in names))
        for d in self.devices:
            self.prepare_device(d)
        sh(["ip", "-n", self.hub, "-batch", "-"],
           input="".join(f"link set {d.port} master br0 up\n" for d in self.devices))

    def start_daemon(self, d, gate=None):
        """Starts the device's daemon; with `gate` (a FIFO) it waits at the gate first, see
        start_together."""
        out = open(os.path.join(d.work, "daemon.out"), "w")
        path = f"{os.path.join(d.dir, 'stubs')}:/usr/local/bin:/usr/bin:/bin"
        run = ["./Vantor"]
        if gate is not None:
            # The mark says the shell is at the gate; opening the FIFO blocks until a writer opens it.
            run = ["sh", "-c", ': >"$1"; : <"$0"; exec ./Vantor', gate, os.path.join(d.dir, "at-gate")]
        d.started = time.time()
        d.proc = subprocess.Popen(
            ["ip", "netns", "exec", d.netns, "unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
             "env", "-i", f"PATH={path}", f"HOME={d.dir}", "LANG=C.UTF-8"] + run,
            cwd=d.work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()

    def start_together(self):
        """Every daemon in one burst, as when power comes back to a whole site: all are
        started up to a gate (a FIFO that each opens before it becomes the daemon), and
        the gate is opened once all wait there. Returns the time it was opened."""
        gate = os.path.join(self.dir, "gate")
        os.mkfifo(gate, 0o600)
        for d in self.devices:
            self.start_daemon(d, gate)
        marks = [os.path.join(d.dir, "at-gate") for d in self.devices]
        if not wait_for(lambda: all(os.path.exists(m) for m in marks), 60 + len(marks) * 0.2, 0.05):
            raise RuntimeError("not every daemon reached the start gate")
        time.sleep(0.2)  # from its mark to its open() are two builtins of the shell
        # Read-write: the open itself does not wait for a reader. Every reader waiting in
        # open() wakes at once; one that arrives late passes while the gate is held open.
        fd = os.open(gate, os.O_RDWR)
        released = time.time()
        try:
            for d in self.devices:
                d.started = released
            wait_for(lambda: all(self.daemon_pids().values()), 30, 0.05)
        finally:
            os.close(fd)
        return released

    # -- stop

    def pids_by_namespace(self):
        """Our namespace name -> PIDs of the processes in it, from one scan of /proc."""
        inodes = {}
        for ns in self.namespaces:
            try:
                inodes[os.stat(f"/run/netns/{ns}").st_ino] = ns
            except OSError:
                pass
        found = {ns: [] for ns in inodes.values()}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    link = os.readlink(f"/proc/{entry}/ns/net")
                except OSError:
                    continue
                m = re.match(r"net:\[(\d+)\]", link)
                if m and int(m.group(1)) in inodes:
                    found[inodes[int(m.group(1))]].append(int(entry))
        return found

    def daemon_pids(self):
        """Device MAC -> host PIDs of the daemon processes in its namespace."""
        by_ns = self.pids_by_namespace()
        found = {}
        for d in self.devices:
            found[d.mac] = []
            for pid in by_ns.get(d.netns, []):
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() == "Vantor":
                            found[d.mac].append(pid)
                except OSError:
                    pass
        return found

    def stop(self):
        # Everything in our namespaces was started by us: switched off, not asked.
        for _ in range(50):
            pids = [pid for pids in self.pids_by_namespace().values() for pid in pids]
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)
        for proc in [d.proc for d in self.devices] + [self.broker, self.platform] + self.hub_procs:
            if proc is not None:
                if proc.poll() is None:
                    proc.kill()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        if self.namespaces:
            sh(["ip", "-force", "-batch", "-"], check=False,
               input="".join(f"netns del {ns}\n" for ns in reversed(self.namespaces)))
        self.namespaces = []
        shutil.rmtree(self.dir, ignore_errors=True)


def watch_announcements(port, password, lifetime):
    """The watcher's own process, inside the hub: prints "ready" once subscribed, then
    "<time> <MAC>" for every announcement, and "lost" when the broker goes away (it
    connects again at once), until `lifetime` seconds have passed."""
    end = time.monotonic() + lifetime
    while time.monotonic() < end:
        client = Mqtt("127.0.0.1", port, user=OPERATOR_USER, password=password)
        try:
            client.connect(5)
            client.subscribe([device_topic("+", SOFTWARE_REPLY)], 5)
            print("ready", flush=True)
            while time.monotonic() < end:
                item = client.next_message(end)
                if item is None:
                    break
                topic, payload, retained = item
                mac, _ = split_topic(topic)
                msg, _ = decode_reply(payload)
                if msg is not None and is_announcement(msg) and not retained:
                    print(f"{time.time():.3f} {mac}", flush=True)
        except BrokerError:
            print("lost", flush=True)
            time.sleep(0.01)
        finally:
            client.close()


# A process of its own, so that the watcher's connections are the hub's (its loopback).
WATCHER = "import sys; sys.path.insert(0, sys.argv[1]); from vantorlib.fleet import watch_announcements; " \
          "watch_announcements(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))"


class _HubReader:
    """A process of the hub's whose stdout is one event a line: "ready" once it is in
    place, then events that parse() turns into tuples (None for any other line)."""

    def __init__(self, fleet, code, *args):
        self.events = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(fleet.hub_argv([sys.executable, "-c", code, TOOLS, *args]),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     stdin=subprocess.DEVNULL)
        fleet.hub_procs.append(self.proc)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            with self.lock:
                if words == ["ready"]:
                    self.on_ready()
                else:
                    event = self.parse(words)
                    if event is not None:
                        self.events.append(event)

    def on_ready(self):
        pass

    def parse(self, words):
        return None


class Watcher(_HubReader):
    """Announcements as the broker hands them out, with the time each arrived; it
    reconnects by itself when the broker goes away."""

    def __init__(self, fleet, lifetime):
        self.ready = 0
        self.ready_at = []  # when each subscription was in place
        super().__init__(fleet, WATCHER, str(fleet.operator_port), fleet.operator_password, str(lifetime))

    def on_ready(self):
        self.ready += 1
        self.ready_at.append(time.time())

    def parse(self, words):
        return (float(words[0]), words[1]) if len(words) == 2 else None

    def first_since(self, since):
        """MAC -> time of its first announcement at or after `since`."""
        first = {}
        with self.lock:
            for t, mac in self.events:
                if t >= since and mac not in first:
                    first[mac] = t
        return first


def sniff_connects(interface, port):
    """The sniffer's own process, inside the hub: prints "ready" once it reads `interface`,
    then "<time> <source address> <protocol name> <level>" for every MQTT CONNECT packet
    to `port` it sees there, until it is stopped."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    s.bind((interface, 0))
    print("ready", flush=True)
    while True:
        ip = s.recv(65600)[14:]
        if len(ip) < 20 or ip[9] != 6:
            continue
        total = struct.unpack("!H", ip[2:4])[0]
        if total:
            ip = ip[:total]
        tcp = ip[(ip[0] & 15) * 4:]
        if len(tcp) < 20 or struct.unpack("!H", tcp[2:4])[0] != port:
            continue
        data = tcp[(tcp[12] >> 4) * 4:]
        if not data or data[0] != 0x10:
            continue
        i = 1
        while i < min(5, len(data)) and data[i] & 0x80:
            i += 1
        i += 1
        if len(data) < i + 2:
            continue
        n = struct.unpack("!H", data[i:i + 2])[0]
        name = data[i + 2:i + 2 + n].decode("ascii", "replace")
        level = data[i + 2 + n] if len(data) > i + 2 + n else -1
        print(f"{time.time():.3f} {socket.inet_ntoa(ip[12:16])} {name} {level}", flush=True)


SNIFFER = "import sys; sys.path.insert(0, sys.argv[1]); from vantorlib.fleet import sniff_connects; " \
          "sniff_connects(sys.argv[2], int(sys.argv[3]))"


class Sniffer(_HubReader):
    """The MQTT CONNECT packets the devices send to the hub, read off the bridge: the
    protocol each asks for, refused or not (the broker's log names it only for the
    connections it accepts). Events: (time, source address, protocol name, level)."""

    def __init__(self, fleet, port=BROKER_PORT):
        self.ready = False
        super().__init__(fleet, SNIFFER, "br0", str(port))

    def on_ready(self):
        self.ready = True

    def parse(self, words):
        return (float(words[0]), words[1], words[2], int(words[3])) if len(words) == 4 else None

    def between(self, since, until):
        with self.lock:
            return [e for e in self.events if since <= e[0] <= until]
