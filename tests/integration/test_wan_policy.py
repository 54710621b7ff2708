"""The gateway as the upstream side sees it: real packets from the WAN namespace to the daemon's
ports (admin API 3000, portal 80, SNMP 161, SSH 22) before and after the first-boot wizard,
to the gateway's WAN address and, routed through it, to its LAN address. Nothing answers but
the sources the operator listed; the LAN keeps everything."""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

from harness import SOURCE_DIR, Lab, LabTest, Netns, sh

DIST_WEB = os.path.join(SOURCE_DIR, "dist", "web")
WAN_GW, LAN_GW = Lab.WAN_GW, Lab.LAN_GW
WAN_PEER = Lab.WAN_PEER      # 198.51.100.1
WAN_OTHER = "198.51.100.9"   # another host on the upstream side
SIDE_GW, SIDE_PEER = "192.0.2.1", "192.0.2.2"  # a link that is neither the WAN nor the LAN

CONFIG = {
    "machine": {"name": "Edge", "timezone": "Asia/Manila"},
    "network": {"mode": "router", "wan": {"interface": "eth0", "type": "dhcp"},
                "lan": {"interface": "eth1", "ip": LAN_GW, "netmask": "255.255.255.0"}},
    "snmp": {"enabled": True, "community": "public", "port": 161},
}

# An SNMPv2c GetRequest for sysName.0 with the community "public".
SNMP_GET = bytes.fromhex("302602010104067075626c6963a019020101020100020100300e300c06082b060102010105000500")

# Reaches every target at once from where it runs; prints {target: "open" | "refused" | "silent"}
# ("answered" / "silent" for SNMP). Silent means no SYN-ACK, no reset, no ICMP error.
PROBE = r'''
import json, socket, sys, threading
targets, src, snmp = json.loads(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
out = {}
def probe(t):
    kind, host, port = t.split(":")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "snmp" else socket.SOCK_STREAM)
    s.settimeout(1.5)
    if src:
        s.bind((src, 0))
    try:
        if kind == "snmp":
            s.sendto(snmp, (host, int(port)))
            s.recvfrom(4096)
            out[t] = "answered"
        else:
            s.connect((host, int(port)))
            out[t] = "open"
    except socket.timeout:
        out[t] = "silent"
    except ConnectionRefusedError:
        out[t] = "refused"
    except OSError as e:
        out[t] = "error " + str(e)
    finally:
        s.close()
threads = [threading.Thread(target=probe, args=(t,)) for t in targets]
for th in threads: th.start()
for th in threads: th.join()
print(json.dumps(out))
'''

# A stand-in for the SSH daemon: accepts on port 22 and says hello.
SSHD = r'''
import socket, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 22))
s.listen(16)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    try:
        c.sendall(b"SSH-2.0-standin\r\n")
    finally:
        c.close()
'''


def targets(host, tcp=(3000, 80, 22), snmp=True):
    out = [f"tcp:{host}:{p}" for p in tcp]
    if snmp:
        out.append(f"snmp:{host}:161")
    return out


class WANPolicyTest(LabTest):
    def start(self, config):
        self.lab_ = self.lab(config)
        self.gw = self.lab_.gateway
        shutil.copytree(DIST_WEB, self.gw.opt("web"))
        # The upstream side knows the way to the LAN through the gateway, as a neighbour on a
        # shared upstream segment would.
        sh("ip", "-n", self.lab_.wan.name, "route", "add", "10.0.0.0/24", "via", WAN_GW)
        sh("ip", "-n", self.lab_.wan.name, "addr", "add", f"{WAN_OTHER}/24", "dev", "eth0")
        sshd = subprocess.Popen(["ip", "netns", "exec", self.lab_.gw.name, sys.executable, "-c", SSHD],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (sshd.kill(), sshd.wait(), sshd.stdout.close()))
        self.assertEqual(sshd.stdout.readline().strip(), "ready")
        self.gw.start()
        self.gw.wait_http(timeout=30)
        self.wait_text("firewall: initialization complete")
        self.wait_text("snmp: agent started")

    def wait_text(self, text, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while self.gw.log_text().count(text) < count:
            if time.monotonic() > deadline:
                self.fail(f"no {count} x {text!r} in the log:\n" + self.gw.log_text())
            time.sleep(0.1)

    def probe(self, ns, wanted, src=""):
        res = ns.run(sys.executable, "-c", PROBE, json.dumps(wanted), src, SNMP_GET.hex(), timeout=30)
        return json.loads(res.stdout)

    def assertSilent(self, ns, wanted, src=""):
        got = self.probe(ns, wanted, src)
        self.assertEqual(got, {t: "silent" for t in wanted}, f"from {src or ns.name}")

    def curl(self, ns, method, url, body=None, src=None):
        cmd = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "--max-time", "3", "-X", method, url]
        if src:
            cmd += ["--interface", src]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        res = ns.run(*cmd, check=False)
        if res.returncode != 0:
            return None, res.stderr
        text, _, status = res.stdout.rpartition("\n")
        return int(status), text

    def setup_from_lan(self):
        status, body = self.curl(self.lab_.client, "POST", f"http://{LAN_GW}:3000/setup",
                                 {"adminPassword": "lan side only", "lanIp": LAN_GW, "timezone": "Asia/Manila"})
        self.assertEqual(status, 200, body)
        self.wait_text("post-setup: reinitializing firewall and bandwidth with new config")
        self.wait_text("firewall: initialization complete", count=2)

    def lan_still_works(self):
        client = self.lab_.client
        status, body = self.curl(client, "GET", f"http://{LAN_GW}:3000/health")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.probe(client, [f"tcp:{LAN_GW}:22", f"tcp:{LAN_GW}:80", f"snmp:{LAN_GW}:161"]),
                         {f"tcp:{LAN_GW}:22": "open", f"tcp:{LAN_GW}:80": "open", f"snmp:{LAN_GW}:161": "answered"})

    def test_nothing_answers_the_wan_before_or_after_setup(self):
        self.start(CONFIG)
        wan = self.lab_.wan
        everything = targets(WAN_GW) + targets(LAN_GW)
        self.assertSilent(wan, everything)
        # The wizard itself: no answer at all, and nothing stored.
        status, err = self.curl(wan, "POST", f"http://{WAN_GW}:3000/setup", {"adminPassword": "takeover"})
        self.assertIsNone(status, err)
        status, err = self.curl(wan, "POST", f"http://{LAN_GW}/setup", {"adminPassword": "takeover"})
        self.assertIsNone(status, err)
        self.lan_still_works()

        self.setup_from_lan()
        self.assertSilent(wan, everything)
        self.assertSilent(wan, everything, src=WAN_OTHER)
        self.lan_still_works()
        # Answers to the gateway's own connections still come back from the WAN.
        self.lab_.serve_http(port=8080)
        out = self.lab_.gw.run("curl", "-sS", "--max-time", "5", f"http://{WAN_PEER}:8080/")
        self.assertEqual(out.stdout, "hello from the WAN\n")

    def test_listed_sources_reach_what_they_were_opened(self):
        config = dict(CONFIG, admin={"allowFrom": [WAN_PEER, "2001:db8::/32"]},
                      snmp=dict(CONFIG["snmp"], allowFrom=[f"{WAN_PEER}/32"]))
        self.start(config)
        wan = self.lab_.wan
        got = self.probe(wan, targets(WAN_GW), src=WAN_PEER)
        self.assertEqual(got, {f"tcp:{WAN_GW}:3000": "open", f"tcp:{WAN_GW}:22": "open",
                               f"tcp:{WAN_GW}:80": "silent", f"snmp:{WAN_GW}:161": "answered"})
        status, body = self.curl(wan, "GET", f"http://{WAN_GW}:3000/health", src=WAN_PEER)
        self.assertEqual(status, 200, body)
        # The wizard still answers only the gateway's own side.
        status, body = self.curl(wan, "POST", f"http://{WAN_GW}:3000/setup", {"adminPassword": "takeover"},
                                 src=WAN_PEER)
        self.assertEqual((status, json.loads(body)), (403, {"error": "setup is only available from the local network"}))
        status, _ = self.curl(wan, "GET", f"http://{WAN_GW}:3000/setup", src=WAN_PEER)
        self.assertEqual(status, 403)
        # Anyone else on the upstream side still gets nothing.
        self.assertSilent(wan, targets(WAN_GW), src=WAN_OTHER)

        self.setup_from_lan()
        got = self.probe(wan, targets(WAN_GW), src=WAN_PEER)
        self.assertEqual(got[f"tcp:{WAN_GW}:3000"], "open")
        self.assertEqual(got[f"snmp:{WAN_GW}:161"], "answered")
        self.assertSilent(wan, targets(WAN_GW), src=WAN_OTHER)
        self.lan_still_works()
        rules = self.lab_.gw.run("nft", "list", "chain", "inet", "zovadido", "input").stdout
        self.assertIn("policy accept", rules)
        self.assertIn("ip6 saddr 2001:db8::/32 tcp dport { 22, 3000 } accept", rules)

    def test_the_daemon_refuses_peers_the_firewall_does_not_see_as_wan(self):
        # An uplink the firewall was not told about: only the daemon's own checks stand.
        self.start(CONFIG)
        side = Netns("side")
        self.addCleanup(side.close)
        sh("ip", "-n", self.lab_.gw.name, "link", "add", "eth2", "type", "veth", "peer", "name", "eth0",
           "netns", side.name)
        sh("ip", "-n", self.lab_.gw.name, "addr", "add", f"{SIDE_GW}/24", "dev", "eth2")
        sh("ip", "-n", self.lab_.gw.name, "link", "set", "eth2", "up")
        sh("ip", "-n", side.name, "addr", "add", f"{SIDE_PEER}/24", "dev", "eth0")
        sh("ip", "-n", side.name, "link", "set", "eth0", "up")

        status, body = self.curl(side, "POST", f"http://{SIDE_GW}:3000/setup", {"adminPassword": "takeover"})
        self.assertEqual((status, json.loads(body)), (403, {"error": "setup is only available from the local network"}))
        self.assertEqual(self.probe(side, [f"snmp:{SIDE_GW}:161"]), {f"snmp:{SIDE_GW}:161": "silent"})
        self.lan_still_works()
        db = sqlite3.connect(self.gw.db_path)
        try:
            stored = dict(db.execute("SELECT key, value FROM settings"))
        finally:
            db.close()
        self.assertEqual(stored.get("admin_password_hash", ""), "")
        self.assertNotIn("first_boot_complete", stored)


if __name__ == "__main__":
    import unittest
    unittest.main()
