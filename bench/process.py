#!/usr/bin/python3
"""Whole-process figures of the daemon: time from process start to "database migrated" on a fresh
data directory, and resident memory of the idle process. Runs the real binary in the same
namespace sandbox as the integration tests."""

import datetime
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from harness import Gateway  # noqa: E402
from proc_stats import rss_kib  # noqa: E402

RUNS = 10




def stamp(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def daemon_pid(gw):
    # ip netns exec and the sandbox exec into the daemon, so the child is the daemon itself.
    return gw.proc.pid


def main():
    startup_ms, inproc_ms, rss = [], [], []
    for _ in range(RUNS):
        gw = Gateway({})
        try:
            t0 = time.monotonic()
            gw.start()
            migrated = gw.wait_for("database migrated")
            startup_ms.append((time.monotonic() - t0) * 1000)
            first = gw.records()[0]
            inproc_ms.append((stamp(migrated["time"]) - stamp(first["time"])) * 1000)
            time.sleep(1.0)
            rss.append(rss_kib(daemon_pid(gw)))
            gw.stop()
        finally:
            gw.close()
    print(f"start to 'database migrated' (fresh dir, incl. netns+sandbox set-up): "
          f"median {statistics.median(startup_ms):.1f} ms, min {min(startup_ms):.1f} ms over {RUNS} runs")
    print(f"first log line to 'database migrated' (log timestamps, ms resolution): "
          f"median {statistics.median(inproc_ms):.1f} ms")
    print(f"idle resident memory: median {statistics.median(rss) / 1024:.2f} MiB, max {max(rss) / 1024:.2f} MiB")


if __name__ == "__main__":
    main()
