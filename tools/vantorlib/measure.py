"""What a fleet run is reported in, shared by bench/fleet and scripts/fleet-lab: connection
rates, per-device rates, percentiles, and what platform-sim's log and the sniffer saw."""

import os
import re
import statistics
import time


def rate(times):
    """Connections per second over the window from the first to the last of them, in
    1-second bins from the first: peak, mean and their ratio."""
    if not times:
        return "none"
    first, last = min(times), max(times)
    bins = {}
    for t in times:
        bins[int(t - first)] = bins.get(int(t - first), 0) + 1
    peak, mean = max(bins.values()), len(times) / (int(last - first) + 1)
    return (f"{len(times)} in {last - first:.1f} s: peak {peak}/s, mean {mean:.1f}/s, "
            f"peak/mean {peak / mean:.2f}")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered) + 0.5) - 1))]


def per_device_rate(counts, macs, window):
    """'mean X (min X, max X) per device per 5 min' for per-MAC counts over `window` s."""
    values = [counts.get(m, 0) * 300 / window for m in macs]
    return f"mean {statistics.mean(values):.2f} (min {min(values):.2f}, max {max(values):.2f}) per device per 5 min"


def config_requests(fleet, since, until):
    """MAC -> configuration requests in platform-sim's log between the two times (its
    stamps are whole seconds)."""
    by_address = {d.address: d.mac for d in fleet.devices}
    counts = {}
    try:
        with open(os.path.join(fleet.dir, "platform.log"), errors="replace") as f:
            for line in f:
                m = re.match(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (\S+) config for ", line)
                if m and m.group(2) in by_address:
                    t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
                    if since <= t < until:
                        counts[by_address[m.group(2)]] = counts.get(by_address[m.group(2)], 0) + 1
    except OSError:
        pass
    return counts


def protocol_counts(events):
    """'N at MQTT 3.1.1, M at MQTT 3.1 (MQIsdp)' for sniffed CONNECTs."""
    v311 = sum(1 for e in events if e[2] == "MQTT" and e[3] == 4)
    v31 = sum(1 for e in events if e[2] == "MQIsdp")
    other = len(events) - v311 - v31
    return f"{v311} at MQTT 3.1.1, {v31} at MQTT 3.1 (MQIsdp)" + (f", {other} other" if other else "")
