"""tools/platform-sim: the two platform calls, package serving, unknown paths, and
the broker login it derives (checked against openssl and a real mosquitto)."""

import hashlib
import http.client
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

from support import PLATFORM_SIM, Mosquitto, lines, make_test_ca, run, stop_process, wait_for

MAC = "AA:BB:CC:DD:EE:01"


def fetch(url, context=None):
    """(status, headers, body) of a GET, also for error statuses."""
    try:
        with urllib.request.urlopen(url, timeout=10, context=context) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def openssl_password(secret, ts, salt):
    def digest(kind, text):
        r = subprocess.run(["openssl", "dgst", f"-{kind}"], input=text.encode(), capture_output=True, timeout=30)
        return r.stdout.decode().split()[-1]

    return digest("md5", digest("sha256", secret) + ts + salt)


class Simulator:
    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="vantor-tools-sim.")
        self.packages = os.path.join(self.dir, "packages")
        os.mkdir(self.packages)
        self.port_file = os.path.join(self.dir, "port")
        self.log = os.path.join(self.dir, "requests.log")
        self.proc = subprocess.Popen(
            [PLATFORM_SIM, "--port", "0", "--port-file", self.port_file, "--packages", self.packages,
             "--log", self.log] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not wait_for(lambda: os.path.exists(self.port_file) or self.proc.poll() is not None, 15):
            raise RuntimeError("platform-sim wrote no port file")
        with open(self.port_file) as f:
            scheme = "https" if "--cert" in args else "http"
            self.url = f"{scheme}://127.0.0.1:{int(f.read())}"

    def requests(self):
        with open(self.log) as f:
            return f.read()

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class HttpsTest(unittest.TestCase):
    """HTTPS with a certificate of a test CA, and client certificates required with --cafile."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vantor-tools-sim-tls.")
        cls.cafile, issue = make_test_ca(cls.dir)
        cls.cert, cls.key = issue("server", "localhost", "DNS:localhost,IP:127.0.0.1")
        cls.client_cert, cls.client_key = issue("device", "device", usage="clientAuth")
        _, other = make_test_ca(cls.dir, "other-ca")
        cls.stranger_cert, cls.stranger_key = other("stranger", "device", usage="clientAuth")
        cls.sim = Simulator("--cert", cls.cert, "--key", cls.key, "--cafile", cls.cafile, "--time", "202612161015309")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def context(self, cert=None, key=None):
        ctx = ssl.create_default_context(cafile=self.cafile)
        if cert:
            ctx.load_cert_chain(cert, key)
        return ctx

    def test_a_client_with_a_certificate_of_the_ca_is_served(self):
        status, _, body = fetch(f"{self.sim.url}/platform/auth/getCurrentTs",
                                self.context(self.client_cert, self.client_key))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["data"], "202612161015309")

    def test_clients_without_an_accepted_certificate_are_turned_away(self):
        for name, cert, key in [("none", None, None), ("unknown CA", self.stranger_cert, self.stranger_key)]:
            with self.subTest(name):
                with self.assertRaises((ssl.SSLError, urllib.error.URLError, ConnectionError)):
                    fetch(f"{self.sim.url}/platform/auth/getCurrentTs", self.context(cert, key))
        # The server goes on after the refusals.
        status, _, _ = fetch(f"{self.sim.url}/platform/auth/getCurrentTs",
                             self.context(self.client_cert, self.client_key))
        self.assertEqual(status, 200)

    def test_tls_settings_are_checked_before_serving(self):
        for args, pattern in [(["--cert", self.cert], "--cert and --key go together"),
                              (["--cafile", self.cafile], "--cafile needs --cert"),
                              (["--cert", self.cert, "--key", "/nonexistent"], "cannot use the TLS files")]:
            with self.subTest(args=args):
                r = run([PLATFORM_SIM, "serve", "--port", "0"] + args, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(r.stderr, pattern)


class PlatformApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--broker-host", "127.0.0.1", "--broker-port", "18830", "--secret", "s3cret",
                            "--ts", "1765000000", "--time", "202612161015309")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_mqtt_config_points_at_the_broker(self):
        status, headers, body = fetch(f"{self.sim.url}/platform/auth/getMqttConfig?edgeNo=vantor_{MAC}")
        self.assertEqual(status, 200)
        self.assertIn("application/json", headers["Content-Type"])
        self.assertEqual(json.loads(body), {
            "code": 0, "msg": "",
            "data": {"ts": "1765000000", "secret": "s3cret", "serverUrl": "127.0.0.1", "port": "18830",
                     "expands": {}}})
        # The port is a JSON string: a device refuses a number there.
        self.assertIn(b'"port":"18830"', body)
        self.assertTrue(wait_for(lambda: f"edgeNo='vantor_{MAC}'" in self.sim.requests(), 5), self.sim.requests())

    def test_current_time_as_given(self):
        status, _, body = fetch(f"{self.sim.url}/platform/auth/getCurrentTs")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"code": 0, "msg": "", "data": "202612161015309"})

    def test_unknown_paths_get_404_and_the_server_goes_on(self):
        for path in ["/", "/platform/auth/nothing", "/packages/", "/packages/missing.zip",
                     "/packages/../port", "/packages/%2e%2e/port", "/platform/auth/getMqttConfigX"]:
            with self.subTest(path=path):
                status, _, _ = fetch(self.sim.url + path)
                self.assertEqual(status, 404)
        status, _, _ = fetch(f"{self.sim.url}/platform/auth/getCurrentTs")
        self.assertEqual(status, 200)
        self.assertIsNone(self.sim.proc.poll())
        self.assertRegex(self.sim.requests(), r"GET /platform/auth/nothing -> 404")

    def test_packages_are_served_whole_with_their_length(self):
        data = os.urandom(200_000)
        with open(os.path.join(self.sim.packages, "hvac.zip"), "wb") as f:
            f.write(data)
        status, headers, body = fetch(f"{self.sim.url}/packages/hvac.zip")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Length"], str(len(data)))
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(data).digest())

    def test_a_signed_manifest_is_served_beside_its_package_as_it_is(self):
        # Bytes as vantorctl sign writes them: their "manifest" text is what is signed.
        data = b'{"manifest": "{\\"sha256\\":\\"ab\\"}", "signature": "AAAA"}\n'
        with open(os.path.join(self.sim.packages, "hvac.zip.manifest.json"), "wb") as f:
            f.write(data)
        status, headers, body = fetch(f"{self.sim.url}/packages/hvac.zip.manifest.json")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(body, data)
        self.assertIsNone(headers["Accept-Ranges"])

    def test_each_request_is_logged(self):
        fetch(f"{self.sim.url}/platform/auth/getCurrentTs?probe=1")
        self.assertTrue(wait_for(lambda: "getCurrentTs?probe=1 -> 200" in self.sim.requests(), 5))


class PlatformVariantsTest(unittest.TestCase):
    def test_current_time_defaults_to_now_in_digits(self):
        sim = Simulator("--time-zone", "UTC")
        try:
            _, _, body = fetch(f"{sim.url}/platform/auth/getCurrentTs")
            data = json.loads(body)["data"]
            self.assertRegex(data, r"^\d{14}$")
        finally:
            sim.stop()

    def test_config_failure_code(self):
        sim = Simulator("--config-code", "403", "--config-msg", "unknown device")
        try:
            _, _, body = fetch(f"{sim.url}/platform/auth/getMqttConfig?edgeNo=vantor_{MAC}")
            self.assertEqual(json.loads(body), {"code": 403, "msg": "unknown device"})
        finally:
            sim.stop()

    def test_random_secret_and_ts_when_not_given(self):
        sim = Simulator()
        try:
            _, _, body = fetch(f"{sim.url}/platform/auth/getMqttConfig?edgeNo=x")
            data = json.loads(body)["data"]
            self.assertRegex(data["secret"], r"^[0-9a-f]{16}$")
            self.assertRegex(data["ts"], r"^\d+$")
        finally:
            sim.stop()

    def test_stops_cleanly_on_sigterm(self):
        sim = Simulator()
        sim.proc.terminate()
        self.assertEqual(sim.proc.wait(timeout=10), 0)
        sim.stop()


def get_partial(url, headers=None):
    """(status, headers, body, complete) of a GET whose connection may close early."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        conn.request("GET", parts.path, headers=headers or {})
        r = conn.getresponse()
        try:
            return r.status, r.headers, r.read(), True
        except http.client.IncompleteRead as e:
            return r.status, r.headers, e.partial, False
    finally:
        conn.close()


class PackageRangesTest(unittest.TestCase):
    def test_drops_at_the_given_offsets_and_resumes_by_range(self):
        sim = Simulator("--drop-at", "50000,120000")
        try:
            data = os.urandom(200_000)
            with open(os.path.join(sim.packages, "flaky.zip"), "wb") as f:
                f.write(data)
            url = f"{sim.url}/packages/flaky.zip"
            status, headers, first, complete = get_partial(url)
            self.assertEqual((status, complete, len(first)), (200, False, 50_000))
            self.assertEqual(headers["Accept-Ranges"], "bytes")
            etag = headers["ETag"]
            self.assertTrue(etag.startswith('"'), etag)
            status, headers, second, complete = get_partial(url, {"Range": "bytes=50000-", "If-Range": etag})
            self.assertEqual((status, complete, len(second)), (206, False, 70_000))
            self.assertEqual(headers["Content-Range"], "bytes 50000-199999/200000")
            status, _, rest, complete = get_partial(url, {"Range": "bytes=120000-", "If-Range": etag})
            self.assertEqual((status, complete), (206, True))
            self.assertEqual(first + second + rest, data)
            # A validator that no longer matches gets the whole package.
            status, _, whole, complete = get_partial(url, {"Range": "bytes=5-", "If-Range": '"other"'})
            self.assertEqual((status, complete, whole), (200, True, data))
        finally:
            sim.stop()

    def test_bad_drop_offsets_are_one_line(self):
        r = subprocess.run([PLATFORM_SIM, "--port", "0", "--drop-at", "10,x"], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--drop-at", r.stderr)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)


class CredentialsTest(unittest.TestCase):
    def test_matches_the_derivation_computed_with_openssl(self):
        cases = [
            ("aa:bb:cc:dd:ee:01", "s3cret", "1765000000", "Vt8salt!"),
            ("02:00:00:00:00:0A", "", "", "12345678"),
            ("AA:BB:CC:DD:EE:FF", "秘密", "ts with space", "abcdefgh"),
        ]
        for mac, secret, ts, salt in cases:
            with self.subTest(mac=mac, secret=secret):
                r = run([PLATFORM_SIM, "credentials", "--mac", mac, "--secret", secret, "--ts", ts, "--salt", salt])
                self.assertEqual(r.returncode, 0, r.stderr)
                got = dict(line.split("=", 1) for line in lines(r.stdout))
                upper = mac.upper()
                self.assertEqual(got, {"user": f"vantor_{upper}", "clientId": f"mqttedge_vantor_{upper}",
                                       "password": openssl_password(secret, ts, salt)})

    def test_single_field(self):
        r = run([PLATFORM_SIM, "credentials", "--mac", "aa:bb:cc:dd:ee:01", "--secret", "s", "--ts", "1",
                 "--salt", "12345678", "--field", "user"])
        self.assertEqual(r.stdout, "vantor_AA:BB:CC:DD:EE:01\n")

    def test_bad_input_is_one_line_and_non_zero(self):
        for mac, salt in [("aa:bb:cc:dd:ee", "12345678"), ("aa-bb-cc-dd-ee-01", "12345678"),
                          ("aa:bb:cc:dd:ee:0g", "12345678"), ("aa:bb:cc:dd:ee:01", "short")]:
            with self.subTest(mac=mac, salt=salt):
                r = run([PLATFORM_SIM, "credentials", "--mac", mac, "--secret", "s", "--ts", "1", "--salt", salt])
                self.assertEqual(r.returncode, 2)
                self.assertEqual(len(lines(r.stderr)), 1, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_broker_user_file_lets_the_device_log_in_to_a_real_broker(self):
        broker = Mosquitto({"operator": "op-pass"})
        user = "vantor_AA:BB:CC:DD:EE:01"
        good = openssl_password("s3cret", "1765000000", "Vt8salt!")
        try:
            r = run([PLATFORM_SIM, "credentials", "--mac", "aa:bb:cc:dd:ee:01", "--secret", "s3cret",
                     "--ts", "1765000000", "--salt", "Vt8salt!", "--dynsec-file", broker.users_file])
            self.assertEqual(r.returncode, 0, r.stderr)
            # Written again: the login is replaced, not doubled.
            r = run([PLATFORM_SIM, "credentials", "--mac", "aa:bb:cc:dd:ee:01", "--secret", "s3cret",
                     "--ts", "1765000000", "--salt", "Vt8salt!", "--dynsec-file", broker.users_file])
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(broker.users_file) as f:
                names = [c["username"] for c in json.load(f)["clients"]]
            self.assertEqual(names.count(user), 1)
            broker.start()
            self.assertTrue(broker.publish("t", "x", user, good))
            self.assertFalse(broker.publish("t", "x", user, "wrong"))
            self.assertTrue(broker.publish("t", "x", "operator", "op-pass"))
            self.assertFalse(broker.publish("t", "x", "operator", good))
        finally:
            broker.stop()

    def test_unreadable_user_file_is_one_line(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            f.write("[not json")
            f.flush()
            r = run([PLATFORM_SIM, "add-login", "--dynsec-file", f.name, "--user", "u", "--password", "p"])
            self.assertEqual(r.returncode, 2)
            self.assertEqual(len(lines(r.stderr)), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
