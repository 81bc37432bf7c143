#!/usr/bin/python3
"""The figures of one scenario of bench_followers.sh, as a row of its table.

    followers_summary.py header
    followers_summary.py row WORK SCENARIO BODY_NAME SIZE [BASELINE_P99_MS]

WORK holds origin.jsonl (paced_origin.py's events), followers.json
(follow_load's summary; none for the prober alone), probe.json
(hit_prober's) and daemon.txt ("cpu_seconds RSS_PEAK_KIB"). The row gives:
clients whole/cut, bodies with the origin's digest, the origin's last byte
after its release against its pace, the full-speed followers' median and
largest completion (their last byte after the origin's release) against
the same pace, the first client's, the hits' p50/p99 (and p99 against the
baseline of the prober alone), the p99 of the hits due while the followers
follow (from the origin's release to its last byte; probe-samples.txt,
hit_prober -o), the daemon's CPU time and peak RSS, and the
load generator's busiest thread's share of its wall time (near 1: it may
have held the clients back).
"""
import hashlib
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "tools"))
from paced_origin import body  # noqa: E402

COLUMNS = ["scenario", "clients", "whole/cut", "origin's digest", "origin last byte s (pace, x)",
           "followers median s (x)", "followers max s (x)", "first client s",
           "hits p50/p99 ms", "p99 x alone", "hits served p99 ms",
           "hits p99 following ms (x alone)", "daemon CPU s", "peak RSS MiB",
           "generator busiest"]


def header():
    print("| " + " | ".join(COLUMNS) + " |")
    print("|" + "---|" * len(COLUMNS))


def events(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def row(work, scenario, name, size, baseline_p99=None):
    origin = events(os.path.join(work, "origin.jsonl"))
    with open(os.path.join(work, "probe.json")) as f:
        probe = json.load(f)
    with open(os.path.join(work, "daemon.txt")) as f:
        cpu, rss_kib = f.read().split()
    cells = {"scenario": scenario, "daemon CPU s": "%.1f" % float(cpu),
             "peak RSS MiB": "%d" % (int(rss_kib) // 1024),
             "hits p50/p99 ms": "%.2f / %.2f" % (probe["p50_ms"], probe["p99_ms"])}
    cells["hits served p99 ms"] = "%.2f" % probe["service_p99_ms"]
    if probe["answered"] != probe["due"] or probe.get("statuses") != {"200": probe["due"]}:
        cells["hits p50/p99 ms"] += " (%d of %d answered, statuses %s)" % (
            probe["answered"], probe["due"], probe["statuses"])
    if baseline_p99:
        cells["p99 x alone"] = "%.2f" % (probe["p99_ms"] / float(baseline_p99))
    followers_path = os.path.join(work, "followers.json")
    if os.path.exists(followers_path):
        with open(followers_path) as f:
            load = json.load(f)
        clients = load["clients"]
        expected = hashlib.sha256(body(name, size)).hexdigest()
        whole = sum(c["whole"] for c in clients)
        cells["clients"] = str(len(clients))
        cells["whole/cut"] = "%d / %d" % (whole, len(clients) - whole)
        cells["origin's digest"] = "%d" % sum(c["sha256"] == expected and c["whole"]
                                              for c in clients)
        released = next(e["at"] for e in origin if e["event"] == "released")
        last = [e for e in origin if e["event"] == "last_byte" and e["number"] == 1]
        pace = last[0]["pace_seconds"] if last else 0
        if last:
            took = last[0]["at"] - released
            cells["origin last byte s (pace, x)"] = "%.1f (%.1f, %.2f)" % (took, pace, took / pace)
        else:
            cells["origin last byte s (pace, x)"] = "never"
        # The followers that read at full speed (follow_load -f: client 0 is
        # the first client).
        fast = [c["last_byte"] - released for c in clients[1:]
                if c["rate"] == 0 and c["stop"] == 0 and c["last_byte"]]
        if fast and pace:
            median, most = statistics.median(fast), max(fast)
            cells["followers median s (x)"] = "%.1f (%.2f)" % (median, median / pace)
            cells["followers max s (x)"] = "%.1f (%.2f)" % (most, most / pace)
        if clients[0]["last_byte"]:
            cells["first client s"] = "%.1f" % (clients[0]["last_byte"] - released)
        cells["generator busiest"] = "%.2f" % load["busiest_thread_share"]
        # The hits due while the followers follow: from the origin's release
        # (every follower has its first bytes) to its last byte.
        samples = os.path.join(work, "probe-samples.txt")
        if last and os.path.exists(samples):
            with open(samples) as f:
                during = sorted(float(line.split()[1]) for line in f
                                if released <= float(line.split()[0]) <= last[0]["at"])
            if during:
                p99 = during[max(0, -(-len(during) * 99 // 100) - 1)]
                cells["hits p99 following ms (x alone)"] = "%.2f" % p99 + (
                    " (%.2f)" % (p99 / float(baseline_p99)) if baseline_p99 else "")
        others = {c["ended"] for c in clients} - {"whole"}
        if others:
            cells["whole/cut"] += " (" + ", ".join(sorted(others)) + ")"
    print("| " + " | ".join(cells.get(column, "-") for column in COLUMNS) + " |")


if __name__ == "__main__":
    if sys.argv[1] == "header":
        header()
    else:
        work, scenario, name, size = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
        row(work, scenario, name, size, sys.argv[6] if len(sys.argv) > 6 else None)
