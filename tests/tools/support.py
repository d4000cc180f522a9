"""Shared fixtures of the tool tests: paths, bounded waits, a real mosquitto on
loopback, and a whole device world (broker, platform simulator, daemon in a
network namespace) set up by scripts/demo itself. tests/tools/run puts tools/ on
sys.path, so vantorlib imports as it does in the tools."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from vantorlib.fleet import end_process, wait_for
from vantorlib.logins import dynsec_plugin

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
VANTORCTL = os.path.join(REPO, "tools", "vantorctl")
PLATFORM_SIM = os.path.join(REPO, "tools", "platform-sim")
DEMO = os.path.join(REPO, "scripts", "demo")
SKIPPED = 77
# Spelled out here rather than taken from vantorlib.protocol: the tests hold the
# tools to the topics the daemon really uses.
PREFIX = "ostrellaiot/edge/"


def daemon_binary():
    return os.environ.get("VANTOR_BINARY") or os.path.join(REPO, "build", "Vantor")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def clean_env():
    """The environment without settings that would steer vantorctl behind a test's back."""
    return {k: v for k, v in os.environ.items() if not k.startswith("VANTORCTL_")}


def run(argv, timeout=60, env=None, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env or clean_env(), **kwargs)


def lines(text):
    return [line for line in text.splitlines() if line.strip()]


class Mosquitto:
    """A real broker on a free loopback port, with password logins."""

    def __init__(self, users):
        self.dir = tempfile.mkdtemp(prefix="vantor-tools-broker.")
        self.port = free_port()
        self.users_file = os.path.join(self.dir, "users.json")
        self.users = users
        self.proc = None

    def add_login(self, user, password):
        run([PLATFORM_SIM, "add-login", "--dynsec-file", self.users_file, "--user", user, "--password", password],
            timeout=30).check_returncode()

    def start(self):
        for user, password in self.users.items():
            self.add_login(user, password)
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\n")
            f.write(f"plugin {dynsec_plugin()}\nplugin_opt_config_file {self.users_file}\n")
            f.write(f"persistence false\nlog_dest file {self.dir}/mosquitto.log\n")
            if os.geteuid() == 0:
                f.write("user root\n")
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.proc = subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.port), 10):
            self.stop()
            raise RuntimeError("mosquitto did not start listening")

    def publish(self, topic, payload, user, password):
        r = run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-u", user, "-P", password,
                 "-t", topic, "-m", payload], timeout=15)
        return r.returncode == 0

    def stop(self):
        end_process(self.proc, 5)
        shutil.rmtree(self.dir, ignore_errors=True)


class DemoWorld:
    """Broker, platform simulator and the real daemon as scripts/demo sets them up,
    left running (--keep --no-tour) in a network namespace of its own."""

    def __init__(self, netns, software_type="vantor"):
        self.netns = netns
        self.software_type = software_type
        self.state = {}

    def start(self):
        """Returns None when it runs, or the reason to skip."""
        if os.geteuid() != 0:
            return "needs root (network namespace)"
        binary = daemon_binary()
        if not os.access(binary, os.X_OK):
            raise RuntimeError(f"no daemon binary at {binary} (build it, or set VANTOR_BINARY)")
        # A run that died half-way may have left the namespace behind.
        run([DEMO, "--stop", "--netns", self.netns], timeout=60)
        r = run([DEMO, "--keep", "--no-tour", "--no-build", "-y", "--binary", binary, "--netns", self.netns,
                 "--software-type", self.software_type], timeout=180, stdin=subprocess.DEVNULL)
        if r.returncode == SKIPPED:
            return r.stderr.strip() or "scripts/demo skipped"
        if r.returncode != 0:
            raise RuntimeError(f"scripts/demo failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
        with open(f"/run/vantor-demo/{self.netns}.env") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                self.state[key] = value
        return None

    def stop(self):
        run([DEMO, "--stop", "--netns", self.netns], timeout=60)

    def __getitem__(self, key):
        return self.state[key]

    def nsx(self, argv, timeout=60):
        return run(["ip", "netns", "exec", self.netns] + argv, timeout=timeout, stdin=subprocess.DEVNULL)

    def ctl(self, *args, timeout=60, login=True, mac=None):
        argv = [VANTORCTL, "--broker", self["BROKER"]]
        if login:
            argv += ["--user", self["OPERATOR_USER"], "--password", self["OPERATOR_PASSWORD"]]
        argv += ["--mac", mac or self["DEVICE_MAC"]]
        return self.nsx(argv + list(args), timeout=timeout)

    def ctl_background(self, *args, mac=None):
        argv = ["ip", "netns", "exec", self.netns, VANTORCTL, "--broker", self["BROKER"],
                "--user", self["OPERATOR_USER"], "--password", self["OPERATOR_PASSWORD"]]
        if mac:
            argv += ["--mac", mac]
        return subprocess.Popen(argv + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL, env=clean_env())

    def publish(self, suffix, payload, mac=None):
        host, _, port = self["BROKER"].rpartition(":")
        topic = f"{PREFIX}{mac or self['DEVICE_MAC']}{suffix}"
        r = self.nsx(["mosquitto_pub", "-h", host, "-p", port, "-u", self["OPERATOR_USER"],
                      "-P", self["OPERATOR_PASSWORD"], "-t", topic, "-m", payload], timeout=15)
        return r.returncode == 0

    def app_starts(self):
        with open(self["APP_LOG"]) as f:
            return sum(1 for line in f if line.startswith("started"))

    def stub_calls(self):
        with open(self["STUB_CALLS"]) as f:
            return f.read().splitlines()

    def daemon_log_tail(self, n=40):
        try:
            with open(os.path.join(self["WORK_DIR"], "logs", "vantor.log"), errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError as e:
            return f"(no log: {e})"


def stop_process(proc, timeout=5):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)


def skip_unless_root(test):
    return unittest.skipUnless(os.geteuid() == 0, "needs root (network namespace)")(test)


def make_test_ca(directory, name="ca"):
    """A CA made with the openssl command line in `directory` (never the system store):
    <name>.crt/.key, and issue(stem, cn, san, usage) for leaf certificates it signs."""

    def openssl(*args):
        r = run(["openssl"] + list(args), timeout=60, cwd=directory)
        if r.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args[:2])} failed: {r.stderr}")

    with open(os.path.join(directory, f"{name}.cnf"), "w") as f:
        f.write("[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n"
                f"[dn]\nCN = Vantor Test {name}\n"
                "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                "subjectKeyIdentifier = hash\n")
    openssl("req", "-x509", "-config", f"{name}.cnf", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "3")

    def issue(stem, cn, san=None, usage="serverAuth"):
        with open(os.path.join(directory, f"{stem}.cnf"), "w") as f:
            f.write(f"[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = {cn}\n")
        with open(os.path.join(directory, f"{stem}.ext"), "w") as f:
            if san:
                f.write(f"subjectAltName = {san}\n")
            f.write(f"basicConstraints = CA:FALSE\nextendedKeyUsage = {usage}\n")
        openssl("req", "-new", "-config", f"{stem}.cnf", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", f"{stem}.key", "-out", f"{stem}.csr")
        openssl("x509", "-req", "-in", f"{stem}.csr", "-CA", f"{name}.crt", "-CAkey", f"{name}.key",
                "-CAcreateserial", "-days", "3", "-extfile", f"{stem}.ext", "-out", f"{stem}.crt")
        return os.path.join(directory, f"{stem}.crt"), os.path.join(directory, f"{stem}.key")

    return os.path.join(directory, f"{name}.crt"), issue


class SecureMosquitto:
    """A real broker on free loopback ports for the transports: plain MQTT, MQTT over TLS
    that requires a client certificate of the test CA, plain WebSocket, and WebSocket over
    TLS that requires one too. Anyone with a valid certificate may connect."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vantor-tools-tls.")
        self.port, self.tls_port, self.ws_port, self.wss_port = (free_port() for _ in range(4))
        self.cafile, issue = make_test_ca(self.dir)
        self.server_cert, self.server_key = issue("server", "localhost", "DNS:localhost,IP:127.0.0.1")
        self.client_cert, self.client_key = issue("client", "operator", usage="clientAuth")
        # A client certificate the broker must turn away: signed by a CA it does not know.
        _, other_issue = make_test_ca(self.dir, "other-ca")
        self.stranger_cert, self.stranger_key = other_issue("stranger", "operator", usage="clientAuth")
        self.proc = None

    def start(self):
        if len({self.port, self.tls_port, self.ws_port, self.wss_port}) != 4:
            raise RuntimeError("free ports clashed")
        conf = os.path.join(self.dir, "mosquitto.conf")
        tls = (f"cafile {self.cafile}\ncertfile {self.server_cert}\nkeyfile {self.server_key}\n"
               "require_certificate true\n")
        with open(conf, "w") as f:
            f.write("per_listener_settings false\nallow_anonymous true\npersistence false\n")
            f.write(f"log_dest file {self.dir}/mosquitto.log\nlog_type all\n")
            if os.geteuid() == 0:
                f.write("user root\n")
            f.write(f"listener {self.port} 127.0.0.1\n")
            f.write(f"listener {self.tls_port} 127.0.0.1\n{tls}")
            f.write(f"listener {self.ws_port} 127.0.0.1\nprotocol websockets\n")
            f.write(f"listener {self.wss_port} 127.0.0.1\nprotocol websockets\n{tls}")
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.proc = subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ports = (self.port, self.tls_port, self.ws_port, self.wss_port)
        if not wait_for(lambda: all(port_open(p) for p in ports), 10):
            self.stop()
            raise RuntimeError("mosquitto did not start listening: " + self.log())

    def log(self):
        try:
            with open(os.path.join(self.dir, "mosquitto.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def publish(self, topic, payload, user=None, password=None):
        r = run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic, "-m", payload], timeout=15)
        return r.returncode == 0

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)
