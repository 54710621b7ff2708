#!/usr/bin/python3
"""Forwarding cost of the IPv6 rules on the real kernel: the gateway's ruleset (built by
fw_driver) in a namespace between a client and a WAN namespace, an admitted client sending
small UDP datagrams to the WAN with iperf3 as fast as one sender can, once with the full
ruleset and once with the two IPv6 rules (the hop-limit check and the refusal) taken out;
rounds alternate. Reported per round kind: packets forwarded per second and the CPU time
(sender and receiver processes, user + system, which on veth includes the forwarding done in
their softirqs) per forwarded packet. A last line gives what an IPv6 packet costs now that it
is refused, against one forwarded before."""

import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import harness  # noqa: E402
from harness import Netns, sh  # noqa: E402

ROUNDS = 5
SECONDS = 3
LENGTH = 64  # UDP payload bytes


def wire():
    gw, cl, wan = Netns("bgw"), Netns("bcl"), Netns("bwan")
    for peer, dev, net in ((cl, "eth1", "10.0.0"), (wan, "eth0", "198.51.100")):
        sh("ip", "-n", gw.name, "link", "add", dev, "type", "veth", "peer", "name", "eth0", "netns", peer.name)
        sh("ip", "-n", gw.name, "addr", "add", f"{net}.1/24", "dev", dev)
        sh("ip", "-n", peer.name, "addr", "add", f"{net}.10/24", "dev", "eth0")
        for ns, d in ((gw, dev), (peer, "eth0")):
            sh("ip", "-n", ns.name, "link", "set", d, "up")
    sh("ip", "-n", gw.name, "-6", "addr", "add", "2001:db8:10::1/64", "dev", "eth1", "nodad")
    sh("ip", "-n", gw.name, "-6", "addr", "add", "2001:db8:ff::1/64", "dev", "eth0", "nodad")
    sh("ip", "-n", cl.name, "-6", "addr", "add", "2001:db8:10::10/64", "dev", "eth0", "nodad")
    sh("ip", "-n", wan.name, "-6", "addr", "add", "2001:db8:ff::10/64", "dev", "eth0", "nodad")
    sh("ip", "-n", cl.name, "route", "add", "default", "via", "10.0.0.1")
    sh("ip", "-n", cl.name, "-6", "route", "add", "default", "via", "2001:db8:10::1")
    sh("ip", "-n", wan.name, "-6", "route", "add", "2001:db8:10::/64", "via", "2001:db8:ff::1")
    gw.run("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
    return gw, cl, wan


def driver(gw, *lines):
    p = subprocess.run(["ip", "netns", "exec", gw.name, os.path.join(harness.TOOLS_DIR, "fw_driver")],
                       input="".join(l + "\n" for l in lines), capture_output=True, text=True, check=True)
    if any(not a.startswith("ok") for a in p.stdout.splitlines()):
        raise SystemExit(f"fw_driver: {p.stdout}")


def handles(gw, needles):
    out = gw.run("nft", "-a", "list", "chain", "inet", "zovadido", "forward").stdout
    return [l.rsplit("# handle ", 1)[1].strip() for l in out.splitlines() if any(n in l for n in needles)]


def ipv6_rules(gw, on):
    """Puts the two IPv6 rules back (before the admitted-client accept rule) or takes them out."""
    for h in handles(gw, ("ip6 hoplimit", "admin-prohibited")):
        gw.run("nft", "delete", "rule", "inet", "zovadido", "forward", "handle", h)
    if on:
        at = handles(gw, ("@allowed_clients",))[0]
        gw.run("nft", "insert", "rule", "inet", "zovadido", "forward", "position", at, "ether", "saddr",
               "@allowed_macs", "oifname", "@wan_interfaces", "ip6", "hoplimit", "!=", "{ 63, 127 }", "counter", "drop",
               "comment", '"anti-hotspot: block tethered devices"')
        gw.run("nft", "insert", "rule", "inet", "zovadido", "forward", "position", at, "meta", "nfproto", "ipv6",
               "reject", "with", "icmpv6", "type", "admin-prohibited")


def blast(cl, target):
    """iperf3 UDP at full speed: (packets/s received, CPU µs per packet, packets/s sent), or
    (0, nan, iperf3's error) when it cannot get through."""
    r = cl.run("iperf3", "-c", target, "-u", "-b", "0", "-l", str(LENGTH), "-t", str(SECONDS), "-J", check=False)
    j = json.loads(r.stdout)
    if "error" in j:
        return 0.0, float("nan"), j["error"]
    end = j["end"]
    secs = end["sum"]["seconds"]
    sent = end["sum"]["packets"]
    lost = end["sum"].get("lost_packets", 0)
    got = max(sent - lost, 0)
    cpu = end["cpu_utilization_percent"]
    cpu_s = (cpu["host_total"] + cpu["remote_total"]) / 100 * secs
    return got / secs, (cpu_s / got * 1e6) if got else float("nan"), sent / secs


def main():
    gw, cl, wan = wire()
    server = subprocess.Popen(["ip", "netns", "exec", wan.name, "iperf3", "-s"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        mac = harness.Lab.mac_of(cl, "eth0")
        driver(gw, "init", f"allow {mac} 10.0.0.10")
        subprocess.run(["sleep", "0.5"])
        runs = {True: [], False: []}
        for _ in range(ROUNDS):
            for on in (False, True):
                ipv6_rules(gw, on)
                runs[on].append(blast(cl, "198.51.100.10"))
        print(f"IPv4 UDP {LENGTH} B from an admitted client, {ROUNDS} rounds of {SECONDS} s, medians:")
        print(f"{'ruleset':>26}  {'forwarded pkt/s':>16}  {'CPU µs/packet':>14}")
        for on, name in ((False, "without the IPv6 rules"), (True, "with the IPv6 rules")):
            pps = statistics.median(r[0] for r in runs[on])
            cpu = statistics.median(r[1] for r in runs[on])
            print(f"{name:>26}  {pps:>16,.0f}  {cpu:>14.3f}")
        base = statistics.median(r[1] for r in runs[False])
        with_ = statistics.median(r[1] for r in runs[True])
        spread = [r[1] for r in runs[False]] + [r[1] for r in runs[True]]
        print(f"difference {with_ - base:+.3f} µs/packet ({(with_ / base - 1) * 100:+.1f} %); "
              f"all rounds ranged {min(spread):.3f}..{max(spread):.3f} µs/packet")

        # IPv6 itself: forwarded when nothing refuses it, refused by the ruleset now.
        sh("ip", "netns", "exec", gw.name, "nft", "delete", "table", "inet", "zovadido")
        fwd = blast(cl, "2001:db8:ff::10")
        driver(gw, "init", f"allow {mac} 10.0.0.10")
        refused = blast(cl, "2001:db8:ff::10")
        print(f"IPv6 UDP {LENGTH} B without a ruleset: {fwd[0]:,.0f} pkt/s forwarded, {fwd[1]:.3f} µs/packet; "
              f"with it: {refused[0]:,.0f} pkt/s ({refused[2]})")
    finally:
        server.kill()
        server.wait()
        for ns in (cl, wan, gw):
            ns.close()


if __name__ == "__main__":
    main()
