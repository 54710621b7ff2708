#!/usr/bin/python3
"""Firewall manager costs on the real kernel, in a throw-away network namespace: median time of
AllowClient and BlockClient, and of ListAllowedMACs and GetDataUsage with 100, 1000 and 5000
admitted clients (two data-counter rules each). Times are taken inside fw_driver around the
library call, so they include spawning nft but not the pipe to this script."""

import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import harness  # noqa: E402
from harness import Netns  # noqa: E402

SIZES = (100, 1000, 5000)
ADMISSIONS = 200
READS = 30


def mac(i):
    return "02:00:00:%02x:%02x:%02x" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)


def ip(i):
    return "10.%d.%d.%d" % (64 + (i >> 16), (i >> 8) & 255, i & 255)


class Driver:
    def __init__(self, ns):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns.name, os.path.join(harness.TOOLS_DIR, "fw_driver")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, bufsize=1)

    def ok(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        if answer != "ok" and not answer.startswith("ok "):
            raise SystemExit(f"{line!r} -> {answer!r}")
        return answer[3:]

    def micros(self, line):
        return int(self.ok("time " + line))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()


def populate(ns, start, end):
    """Admits clients start..end-1 with a data counter pair each, in one nft -f batch."""
    lines = []
    for i in range(start, end, 500):
        chunk = range(i, min(i + 500, end))
        lines.append("add element inet zovadido allowed_macs { %s }" % ", ".join(mac(j) for j in chunk))
        lines.append("add element inet zovadido allowed_clients { %s }" % ", ".join(f"{mac(j)} . {ip(j)}" for j in chunk))
    for j in range(start, end):
        lines.append(f"add rule inet zovadido data_count ip saddr {ip(j)} counter")
        lines.append(f"add rule inet zovadido data_count ip daddr {ip(j)} counter")
    with tempfile.NamedTemporaryFile("w", suffix=".nft") as f:
        f.write("\n".join(lines) + "\n")
        f.flush()
        ns.run("nft", "-f", f.name)


def ms(us):
    return f"{us / 1000:.2f} ms"


def main():
    ns = Netns("bench")
    fw = Driver(ns)
    try:
        fw.ok("init")
        allow = [fw.micros(f"allow {mac(900000 + k)} {ip(900000 + k)}") for k in range(ADMISSIONS)]
        block = [fw.micros(f"block {mac(900000 + k)} {ip(900000 + k)}") for k in range(ADMISSIONS)]
        print(f"AllowClient (MAC and pair, 2 nft runs): median {ms(statistics.median(allow))}, "
              f"p90 {ms(statistics.quantiles(allow, n=10)[-1])} over {ADMISSIONS}")
        print(f"BlockClient (pair and MAC, 2 nft runs): median {ms(statistics.median(block))}, "
              f"p90 {ms(statistics.quantiles(block, n=10)[-1])} over {ADMISSIONS}")

        have = 0
        print(f"{'clients':>8}  {'ListAllowedMACs':>16}  {'GetDataUsage':>13}  {'AllowClient':>12}  {'BlockClient':>12}")
        for n in SIZES:
            populate(ns, have, n)
            have = n
            listed = fw.ok("list").split()
            if len(listed) != n:
                raise SystemExit(f"listed {len(listed)} MACs, expected {n}")
            lst = statistics.median(fw.micros("list") for _ in range(READS))
            use = statistics.median(fw.micros(f"usage {ip(n - 1)}") for _ in range(READS))
            adm = statistics.median(fw.micros(f"allow {mac(950000 + k)} {ip(950000 + k)}") for k in range(READS))
            blk = statistics.median(fw.micros(f"block {mac(950000 + k)} {ip(950000 + k)}") for k in range(READS))
            print(f"{n:>8}  {ms(lst):>16}  {ms(use):>13}  {ms(adm):>12}  {ms(blk):>12}")
    finally:
        fw.close()
        ns.close()


if __name__ == "__main__":
    main()
