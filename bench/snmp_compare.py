#!/usr/bin/python3
"""The SNMP agent side by side with net-snmp's snmpd, both serving the same N veth links named
ppp* (plus eth0 and eth1) in one network namespace, measured in one run with the same clients:

  - GetBulk answers/s: max-repetitions 25 on ifDescr, 16 requests in flight (bench/snmp_load.c);
  - a walk of the ifTable columns this agent serves (1,2,3,5,7,8,10,14,16,20): once as ten
    snmpbulkwalk -Cr25 one after another (each a process that loads the MIBs first), once with the
    same GetBulk requests from bench/snmp_load.c (the agent's own time): wall time and agent CPU;
  - agent CPU per GetBulk answer, resident memory idle and at peak;
  - for our daemon: the CPU of one table rebuild (the "snmp-rebuild" thread) and what the agent
    adds to the daemon's resident memory (SNMP on against SNMP off).

    bench/snmp_compare.py [--n 2000] [--runs 3] [--seconds 5]
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
from harness import Gateway, Netns, sh  # noqa: E402

COLUMNS = [1, 2, 3, 5, 7, 8, 10, 14, 16, 20]
IFTABLE = "1.3.6.1.2.1.2.2.1"
COMMUNITY = "public"
LOAD = "/tmp/zz-snmp-bench/snmp_load"


def cpu_ns(pid, name=None):
    """CPU of the process's threads (those named `name` only), from schedstat, in ns."""
    total = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            if name and open(f"{task}/comm").read().strip() != name:
                continue
            total += int(open(f"{task}/schedstat").read().split()[0])
        except OSError:
            pass
    return total


def status_kib(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def make_links(gw_ns, peer_ns, n):
    lines = []
    for name in ["eth0", "eth1"] + [f"ppp{k}" for k in range(n)]:
        lines.append(f"link add {name} type veth peer name p-{name} netns {peer_ns}")
        lines.append(f"link set {name} up")
    subprocess.run(["ip", "-n", gw_ns, "-batch", "-"], input="\n".join(lines) + "\n", text=True, check=True)
    peers = [f"link set p-{name} up" for name in ["eth0", "eth1"] + [f"ppp{k}" for k in range(n)]]
    subprocess.run(["ip", "-n", peer_ns, "-batch", "-"], input="\n".join(peers) + "\n", text=True, check=True)


class Agent:
    def __init__(self, ns, pid):
        self.ns, self.pid = ns, pid

    def run(self, *cmd, **kw):
        return sh("ip", "netns", "exec", self.ns, *cmd, **kw)

    def answers(self):
        res = self.run("snmpget", "-v2c", "-c", COMMUNITY, "-t", "1", "-r", "0", "127.0.0.1", "1.3.6.1.2.1.1.5.0",
                       check=False)
        return res.returncode == 0

    def wait(self, timeout=60):
        deadline = time.monotonic() + timeout
        while not self.answers():
            if time.monotonic() > deadline:
                raise SystemExit("agent not answering")
            time.sleep(0.2)

    def walk(self):
        """The served ifTable columns: (seconds, agent CPU ms, varbinds)."""
        cpu0, t0, count = cpu_ns(self.pid), time.monotonic(), 0
        for col in COLUMNS:
            out = self.run("snmpbulkwalk", "-v2c", "-c", COMMUNITY, "-Cr25", "-On", "127.0.0.1",
                           f"{IFTABLE}.{col}").stdout
            count += sum(1 for line in out.splitlines() if " = " in line)
        return time.monotonic() - t0, (cpu_ns(self.pid) - cpu0) / 1e6, count

    def fast_walk(self):
        """The same walk, one GetBulk r25 at a time from one client process: (seconds, agent CPU ms, varbinds)."""
        cpu0 = cpu_ns(self.pid)
        out = self.run(LOAD, "127.0.0.1", "161", COMMUNITY, "walk", "25",
                       *[f"{IFTABLE}.{col}" for col in COLUMNS]).stdout
        fields = dict(kv.split("=") for kv in out.split())
        return float(fields["seconds"]), (cpu_ns(self.pid) - cpu0) / 1e6, int(fields["varbinds"])

    def load(self, seconds):
        """GetBulk answers/s and agent CPU µs per answer."""
        cpu0 = cpu_ns(self.pid)
        out = self.run(LOAD, "127.0.0.1", "161", COMMUNITY, f"{IFTABLE}.2", "25", "16", str(seconds)).stdout
        fields = dict(kv.split("=") for kv in out.split())
        rate = float(fields["rate"])
        answers = int(fields["answers"])
        return rate, (cpu_ns(self.pid) - cpu0) / 1e3 / max(answers, 1)


def measure(agent, runs, seconds):
    agent.wait()
    agent.walk()  # warm-up
    walks = [agent.walk() for _ in range(runs)]
    fast = [agent.fast_walk() for _ in range(runs)]
    idle_rss = status_kib(agent.pid, "VmRSS")
    loads = [agent.load(seconds) for _ in range(runs)]
    return {
        "walk_s": statistics.median(w[0] for w in walks),
        "walk_cpu_ms": statistics.median(w[1] for w in walks),
        "varbinds": walks[0][2],
        "fast_walk_s": statistics.median(w[0] for w in fast),
        "fast_walk_cpu_ms": statistics.median(w[1] for w in fast),
        "fast_varbinds": fast[0][2],
        "getbulk_rps": statistics.median(l[0] for l in loads),
        "cpu_us_per_getbulk": statistics.median(l[1] for l in loads),
        "idle_rss_kib": idle_rss,
        "peak_rss_kib": status_kib(agent.pid, "VmHWM"),
    }


def run_zz(gw, snmp_on):
    gw.write_config({"snmp": {"enabled": snmp_on, "community": COMMUNITY, "port": 161}})
    gw.start()
    gw.wait_http(60)
    return gw.proc.pid


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    binary = os.environ.get("ZZ_BINARY") or os.path.join(HERE, "..", "build", "zazozozuro")
    os.environ["ZZ_BINARY"] = binary
    os.makedirs(os.path.dirname(LOAD), exist_ok=True)
    subprocess.run(["gcc", "-O2", "-Wall", "-o", LOAD, os.path.join(HERE, "snmp_load.c")], check=True)

    gw = Gateway()
    peer = Netns("snmppeer")
    results = {}
    try:
        make_links(gw.ns.name, peer.name, args.n)

        # In-process costs among the same links, when the benchmarks are built.
        table_bench = os.path.join(os.path.dirname(binary), "bench", "snmp_table_bench")
        if os.path.exists(table_bench):
            results["table_bench"] = sh("ip", "netns", "exec", gw.ns.name, table_bench,
                                        "--benchmark_min_time=1").stdout

        # Our daemon: first with SNMP off, for the memory the agent adds.
        pid = run_zz(gw, False)
        time.sleep(12)
        rss_off = status_kib(pid, "VmRSS")
        gw.stop()

        pid = run_zz(gw, True)
        agent = Agent(gw.ns.name, pid)
        agent.wait()
        time.sleep(12)  # at least one scheduled rebuild, caches warm
        rss_on = status_kib(pid, "VmRSS")
        # Rebuilds every 10 s: the rebuild thread's CPU sampled every 100 ms for 41 s. A rebuild is
        # a run of samples in which it grows; the figure is the median of the (about four) runs.
        samples = []
        for _ in range(410):
            time.sleep(0.1)
            samples.append(cpu_ns(pid, "snmp-rebuild"))
        steps, run = [], 0
        for before, after in zip(samples, samples[1:]):
            if after > before:
                run += after - before
            elif run:
                steps.append(run)
                run = 0
        rebuild_ms = statistics.median(steps) / 1e6 if steps else float("nan")
        results["zz"] = measure(agent, args.runs, args.seconds)
        results["zz"].update(rebuild_cpu_ms=rebuild_ms, agent_rss_kib=rss_on - rss_off)
        gw.stop()

        # net-snmp's snmpd on the same links.
        tmp = tempfile.mkdtemp(prefix="zz-snmpd-")
        conf = os.path.join(tmp, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(f"agentaddress udp:127.0.0.1:161\nrocommunity {COMMUNITY} default\n")
        proc = subprocess.Popen(["ip", "netns", "exec", gw.ns.name, "snmpd", "-f", "-C", "-c", conf, "-Lf",
                                 "/dev/null"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)
            results["snmpd"] = measure(Agent(gw.ns.name, proc.pid), args.runs, args.seconds)
            version = sh("snmpd", "-v", check=False).stdout
            results["snmpd"]["version"] = next((l.split(":")[1].strip() for l in version.splitlines()
                                                 if "NET-SNMP version" in l), "?")
        finally:
            proc.terminate()
            proc.wait(10)
            shutil.rmtree(tmp, ignore_errors=True)
    finally:
        gw.close()
        peer.close()

    z, p = results["zz"], results["snmpd"]
    print(f"SNMP agent vs snmpd {p['version']}, {args.n} ppp links, median of {args.runs}")
    rows = [
        ("GetBulk answers/s (r25, 16 in flight)", "getbulk_rps", "{:.0f}", True),
        ("agent CPU µs per GetBulk answer", "cpu_us_per_getbulk", "{:.1f}", False),
        ("ifTable walk, snmpbulkwalk processes, s", "walk_s", "{:.3f}", False),
        ("agent CPU during that walk, ms", "walk_cpu_ms", "{:.1f}", False),
        ("varbinds in that walk", "varbinds", "{}", None),
        ("ifTable walk, one client (snmp_load), s", "fast_walk_s", "{:.4f}", False),
        ("agent CPU during that walk, ms", "fast_walk_cpu_ms", "{:.1f}", False),
        ("varbinds in that walk", "fast_varbinds", "{}", None),
        ("idle RSS, KiB", "idle_rss_kib", "{}", False),
        ("peak RSS, KiB", "peak_rss_kib", "{}", False),
    ]
    print(f"{'':42} {'zz':>12} {'snmpd':>12} {'zz/snmpd':>9}")
    for label, key, fmt, _ in rows:
        ratio = z[key] / p[key] if p[key] else float("nan")
        print(f"{label:42} {fmt.format(z[key]):>12} {fmt.format(p[key]):>12} {ratio:>9.2f}")
    print(f"{'zz: CPU of one table rebuild, ms':42} {z['rebuild_cpu_ms']:>12.1f}")
    print(f"{'zz: RSS added by the agent, KiB':42} {z['agent_rss_kib']:>12}")
    if "table_bench" in results:
        print("\nIn process, among the same links (bench/snmp_table_bench.cpp):")
        print(results["table_bench"])


if __name__ == "__main__":
    main()
