"""The fleet as its devices describe themselves: each device keeps one retained
status on ostrellaiot/edge/<MAC>/status (versions, upgrade state, "online"), and
its session's will replaces it with {"mac":…,"online":false} when it goes away.
A subscription to every device's status topic is handed all of them at once."""

import datetime
import json
import time

from .protocol import MAC_RE, STATUS, device_topic, split_topic

STATUS_FILTER = device_topic("+", STATUS)

# The broker hands over the retained statuses right after confirming the
# subscription and then nothing until one changes; this long without one, the
# set is complete.
QUIET = 1.0

# The keys in the order a person reads them; any other key follows these.
KEYS = ("mac", "online", "softwareType", "installedVersion", "daemonVersion", "upgradeState", "lastVerdict",
        "upgradeMessageId", "probationLeft", "ip", "uptime", "diskFree", "timestamp")

ONLINE, OFFLINE, UNKNOWN = "yes", "no", "unknown"


def decode_status(payload):
    """(status dict, None), or (None, why it is not one)."""
    try:
        status = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        return None, f"not JSON ({e})"
    if not isinstance(status, dict):
        return None, "JSON but not an object"
    if not isinstance(status.get("online"), bool):
        return None, "no true or false \"online\""
    return status, None


class StatusBook:
    """The latest status of each device, by the MAC of its topic (upper case)."""

    def __init__(self):
        self.statuses = {}
        self.invalid = {}  # MAC -> why its status could not be read

    def take(self, topic, payload):
        """Files a message if it is a device's status: gives its MAC, or None for any other message.
        An empty payload is the retained status being cleared."""
        mac, suffix = split_topic(topic)
        if suffix != STATUS or mac is None or not MAC_RE.match(mac):
            return None
        mac = mac.upper()
        self.statuses.pop(mac, None)
        self.invalid.pop(mac, None)
        if not payload:
            return mac
        status, why = decode_status(payload)
        if status is None:
            self.invalid[mac] = why
        else:
            self.statuses[mac] = status
        return mac

    def get(self, mac):
        return self.statuses.get(mac.upper())

    def macs(self):
        return sorted(set(self.statuses) | set(self.invalid))


def collect(client, book, wait, quiet=QUIET, done=None):
    """Files the status messages `client` receives into `book` for at most `wait`
    seconds; sooner once `quiet` seconds pass without one, or once done(mac) is
    true of one just filed. Other messages are dropped."""
    end = time.monotonic() + wait
    last = time.monotonic()
    while True:
        deadline = min(end, last + quiet) if quiet is not None else end
        if time.monotonic() >= deadline:
            return
        item = client.next_message(deadline)
        if item is None:
            return
        topic, payload, _retained = item
        mac = book.take(topic, payload)
        if mac is None:
            continue
        last = time.monotonic()
        if done is not None and done(mac):
            return


def online_text(status):
    if status is None:
        return UNKNOWN
    return ONLINE if status.get("online") is True else OFFLINE


def state_text(status):
    """The upgrade's state, with the probation's time left and, when another upgrade
    has begun since, the verdict on the one before."""
    if status is None:
        return "-"
    state = str(status.get("upgradeState") or "")
    verdict = str(status.get("lastVerdict") or "")
    left = status.get("probationLeft")
    text = state or verdict or "-"
    if state == "probation" and isinstance(left, int) and not isinstance(left, bool) and left > 0:
        text = f"probation {left} s left"
    if verdict and state and verdict != state:
        text += f" (last: {verdict})"
    return text


def time_text(stamp):
    """The status's timestamp (Unix seconds as text) as local time, or "-"."""
    try:
        return datetime.datetime.fromtimestamp(int(str(stamp))).strftime("%Y-%m-%d %H:%M:%S")
    except (TypeError, ValueError, OverflowError, OSError):
        return "-"


def field(status, key):
    if status is None:
        return "-"
    value = status.get(key)
    return "-" if value is None or value == "" else str(value)


COLUMNS = ("MAC", "ONLINE", "TYPE", "VERSION", "DAEMON", "STATE", "LAST CHANGE")


def row(mac, status, invalid=None):
    """One line of the fleet table. `invalid` is why the device's status could not be read."""
    if invalid is not None:
        return (mac, "?", "-", "-", "-", f"unreadable status: {invalid}", "-")
    return (mac, online_text(status), field(status, "softwareType"), field(status, "installedVersion"),
            field(status, "daemonVersion"), state_text(status),
            time_text(status.get("timestamp")) if status is not None else "-")


def table(rows):
    """The rows under COLUMNS, each column as wide as its widest cell."""
    rows = [COLUMNS] + [tuple(r) for r in rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(COLUMNS))]
    return ["  ".join(cell.ljust(widths[i]) for i, cell in enumerate(r)).rstrip() for r in rows]


def detail_lines(mac, status):
    """One device's status, one key a line, for `vantorctl status`."""
    keys = [k for k in KEYS if k in status] + sorted(k for k in status if k not in KEYS)
    if "mac" not in status:
        keys.insert(0, "mac")
    width = max(len(k) for k in keys)
    out = []
    for key in keys:
        value = mac if key == "mac" and "mac" not in status else status.get(key)
        text = json.dumps(value, ensure_ascii=False) if not isinstance(value, str) else value
        if key == "online":
            text = online_text(status)
        elif key == "timestamp":
            text = f"{value} ({time_text(value)})"
        out.append(f"{key.ljust(width)}  {text}")
    return out
