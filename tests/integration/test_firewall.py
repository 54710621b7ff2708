"""The firewall manager on the real kernel: one FirewallManager (fw_driver) builds the ruleset in
the lab's gateway namespace, and real packets from the client, WAN and PPP namespaces show what
it admits, captures, blocks, counts and forwards."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import Lab, LabTest, Netns, sh

WAN = Lab.WAN_PEER          # 198.51.100.1, the "internet"
WAN_GW = Lab.WAN_GW         # 198.51.100.2, the gateway's WAN address
WAN_OTHER = "198.51.100.3"  # a second WAN host address

# Listens on TCP and UDP ports, records every connection or datagram in a file as
# "tcp|udp PORT PEER FIRST-BYTE-HEX" and answers "<tag> <peer address>" (over HTTP for TCP).
LISTENER = r'''
import socket, sys, threading
tag, addr, tcp_ports, udp_ports, log = sys.argv[1:6]
lock = threading.Lock()

def record(*parts):
    with lock, open(log, "a") as f:
        f.write(" ".join(str(p) for p in parts) + "\n")

def serve(conn, peer, port):
    conn.settimeout(2)
    try:
        data = conn.recv(4096)
    except OSError:
        data = b""
    record("tcp", port, peer[0], data[:1].hex())
    body = ("%s %s\n" % (tag, peer[0])).encode()
    try:
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    except OSError:
        pass
    conn.close()

def accept_loop(s, port):
    while True:
        conn, peer = s.accept()
        threading.Thread(target=serve, args=(conn, peer, port), daemon=True).start()

def udp_loop(s, port):
    while True:
        data, peer = s.recvfrom(4096)
        record("udp", port, peer[0], data[:1].hex())
        s.sendto(("%s %s\n" % (tag, peer[0])).encode(), peer)

for p in filter(None, tcp_ports.split(",")):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, int(p)))
    s.listen(64)
    threading.Thread(target=accept_loop, args=(s, p), daemon=True).start()
for p in filter(None, udp_ports.split(",")):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, int(p)))
    threading.Thread(target=udp_loop, args=(s, p), daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
'''

# Sends one datagram (udp) or opens one connection and sends a line (tcp); prints the answer.
PROBE = r'''
import socket, sys
kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
s.settimeout(2)
if kind == "udp":
    s.sendto(b"\x12\x34 probe", (host, port))
    print(s.recvfrom(4096)[0].decode().strip())
else:
    s.connect((host, port))
    s.sendall(b"probe\n")
    print(s.recv(4096).decode().split("\r\n\r\n", 1)[-1].strip())
'''


class Driver:
    """fw_driver inside the gateway namespace: one FirewallManager for eth1/eth0/10.0.0.1."""

    def __init__(self, lab):
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.gw.name, os.path.join(harness.TOOLS_DIR, "fw_driver")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True, bufsize=1)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        if not answer:
            raise AssertionError(f"fw_driver ended at {line!r}:\n{self.log()}")
        return answer

    def ok(self, line):
        answer = self.cmd(line)
        if answer != "ok" and not answer.startswith("ok "):
            raise AssertionError(f"{line!r} -> {answer}")
        return answer[3:]

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.stderr.close()


class FirewallLabTest(LabTest):
    def setUp(self):
        self.lab_ = self.lab()
        self.fw = Driver(self.lab_)
        self.addCleanup(self.fw.close)
        self.fw.ok("init")

    # helpers
    def listen(self, ns, tag, addr, tcp=(), udp=()):
        log = tempfile.NamedTemporaryFile(prefix=f"zz-{tag}-", delete=False).name
        self.addCleanup(os.unlink, log)
        p = subprocess.Popen(["ip", "netns", "exec", ns.name, sys.executable, "-c", LISTENER, tag, addr,
                              ",".join(map(str, tcp)), ",".join(map(str, udp)), log],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdout.close()))
        self.assertEqual(p.stdout.readline().strip(), "ready")
        return log

    @staticmethod
    def events(log):
        with open(log) as f:
            return [line.split() for line in f if line.strip()]

    def curl(self, ns, url, timeout=3):
        r = ns.run("curl", "-s", "-k", "-m", str(timeout), url, check=False)
        return r.stdout.strip() if r.returncode == 0 else None

    def probe(self, ns, kind, host, port):
        r = ns.run(sys.executable, "-c", PROBE, kind, host, str(port), check=False)
        return r.stdout.strip() if r.returncode == 0 else None

    def ping(self, ns, host, ttl):
        # Two tries, so one packet lost to a busy machine does not decide; a dropped flow loses both.
        return ns.run("ping", "-c", "2", "-i", "0.2", "-W", "1", "-t", str(ttl), host, check=False).returncode == 0

    def nft(self, *args):
        return self.lab_.gw.run("nft", *args).stdout

    def client_admitted(self):
        c = self.lab_.client
        self.fw.ok(f"allow {c.mac.upper()} {c.ip}")

    def wan_listener(self):
        self.lab_.wan.run("ip", "addr", "add", f"{WAN_OTHER}/24", "dev", "eth0")
        return self.listen(self.lab_.wan, "wan", "0.0.0.0", tcp=(53, 80, 443, 8080), udp=(53,))


class CaptureAndAdmissionTest(FirewallLabTest):
    def test_unadmitted_client_is_captured_until_admitted(self):
        c = self.lab_.client
        wan_log = self.wan_listener()
        portal_log = self.listen(self.lab_.gw, "portal", Lab.LAN_GW, tcp=(80, 53), udp=(53,))

        # HTTP, DNS over UDP and TCP land on the gateway, whatever WAN address was asked.
        self.assertEqual(self.curl(c, f"http://{WAN}/"), f"portal {c.ip}")
        self.assertEqual(self.curl(c, f"http://{WAN_OTHER}/"), f"portal {c.ip}")
        self.assertEqual(self.probe(c, "udp", WAN, 53), f"portal {c.ip}")
        self.assertEqual(self.probe(c, "tcp", WAN, 53), f"portal {c.ip}")
        # HTTPS goes to the portal's port 80 too: the TLS hello (0x16) arrives there.
        self.assertIsNone(self.curl(c, f"https://{WAN}/"))
        self.assertIn(["tcp", "80", c.ip, "16"], self.events(portal_log))
        # Anything else towards the WAN is refused.
        self.assertIsNone(self.curl(c, f"http://{WAN}:8080/"))
        self.assertFalse(self.ping(c, WAN, 64))
        self.assertEqual(self.events(wan_log), [], "nothing of the unadmitted client reached the WAN")

        # Admitted by MAC and IP: everything reaches the WAN, masqueraded to the gateway's address.
        self.client_admitted()
        self.assertEqual(self.curl(c, f"http://{WAN}/"), f"wan {WAN_GW}")
        self.assertEqual(self.curl(c, f"http://{WAN}:8080/"), f"wan {WAN_GW}")
        self.assertEqual(self.probe(c, "udp", WAN, 53), f"wan {WAN_GW}")
        self.assertTrue(self.ping(c, WAN, 64))
        self.assertEqual({e[2] for e in self.events(wan_log)}, {WAN_GW})

        # Blocked again: captured again (new connections).
        self.fw.ok(f"block {c.mac} {c.ip}")
        self.assertEqual(self.curl(c, f"http://{WAN}/"), f"portal {c.ip}")
        self.assertIsNone(self.curl(c, f"http://{WAN}:8080/"))

    def test_admitted_set_round_trip(self):
        macs = ["AA:BB:CC:DD:EE:01", "02:00:00:00:00:0A", "FE:FF:FF:FF:FF:FF"]
        self.assertEqual(self.fw.ok("list"), "")
        self.fw.ok(f"allow {macs[0]} 10.0.0.50")
        self.assertEqual(self.fw.ok("list"), macs[0].lower())
        for m in macs[1:]:
            self.fw.ok(f"allow {m} -")
        self.assertEqual(set(self.fw.ok("list").split()), {m.lower() for m in macs})
        self.assertEqual(self.fw.ok(f"isallowed {macs[1]}"), "true")
        # Blocking what is not there is fine; blocking removes it.
        self.fw.ok("block 02:00:00:00:00:99 10.0.0.99")
        self.fw.ok(f"block {macs[1]} -")
        self.assertEqual(self.fw.ok(f"isallowed {macs[1]}"), "false")
        self.assertIn("aa:bb:cc:dd:ee:01 . 10.0.0.50", self.nft("list", "set", "inet", "zovadido", "allowed_clients"))
        self.assertNotIn("10.0.0.50", self.nft("list", "set", "inet", "zovadido", "allowed_ips"))
        # Outside text never reaches nft's parser.
        self.assertTrue(self.fw.cmd("allow aa:bb:cc:dd:ee:ff 10.0.0.5,10.0.0.6").startswith("err allow client ip"))
        self.assertTrue(self.fw.cmd("wg-add 1.1.1.1}").startswith("err add walled garden ip"))

    def test_walled_garden_and_blocked_sites(self):
        c = self.lab_.client
        self.wan_listener()
        self.listen(self.lab_.gw, "portal", Lab.LAN_GW, tcp=(80,))

        self.fw.ok(f"wg-add {WAN_OTHER}")
        self.assertEqual(self.curl(c, f"http://{WAN_OTHER}/"), f"wan {WAN_GW}", "walled garden is not captured")
        self.assertEqual(self.curl(c, f"http://{WAN_OTHER}:8080/"), f"wan {WAN_GW}")
        self.assertIsNone(self.curl(c, f"http://{WAN}:8080/"))
        self.fw.ok(f"wg-del {WAN_OTHER}")
        self.assertEqual(self.curl(c, f"http://{WAN_OTHER}/"), f"portal {c.ip}")
        self.assertTrue(self.fw.cmd(f"wg-del {WAN_OTHER}").startswith(f"err remove walled garden ip {WAN_OTHER}: nft "))

        self.client_admitted()
        self.fw.ok(f"block-add {WAN_OTHER}/32")
        self.assertIsNone(self.curl(c, f"http://{WAN_OTHER}:8080/", timeout=2), "blocked even when admitted")
        self.assertEqual(self.curl(c, f"http://{WAN}:8080/"), f"wan {WAN_GW}")
        self.fw.ok(f"block-del {WAN_OTHER}/32")
        self.assertEqual(self.curl(c, f"http://{WAN_OTHER}:8080/"), f"wan {WAN_GW}")

    def test_anti_tethering_ttl(self):
        c = self.lab_.client
        self.client_admitted()
        self.assertTrue(self.ping(c, WAN, 64), "a directly attached device")
        self.assertFalse(self.ping(c, WAN, 63), "a device behind a tethering phone")
        self.assertTrue(self.ping(c, WAN, 128))

        self.fw.ok("antihotspot off")
        self.assertTrue(self.ping(c, WAN, 63))
        self.fw.ok("antihotspot on")
        self.fw.ok("antihotspot on")
        self.assertFalse(self.ping(c, WAN, 63))
        rules = [l.strip() for l in self.nft("list", "chain", "inet", "zovadido", "forward").splitlines()]
        tagged = [i for i, l in enumerate(rules) if "anti-hotspot" in l]
        self.assertEqual(len(tagged), 2)
        self.assertIn("ip ttl", rules[tagged[0]])
        self.assertIn("ip6 hoplimit", rules[tagged[1]])
        self.assertEqual(rules[tagged[1] + 1], "reject with icmpv6 admin-prohibited")

    def test_an_address_taken_by_another_device_is_captured(self):
        c = self.lab_.client
        wan_log = self.wan_listener()
        self.listen(self.lab_.gw, "portal", Lab.LAN_GW, tcp=(80,))
        self.client_admitted()
        self.assertEqual(self.curl(c, f"http://{WAN}:8080/"), f"wan {WAN_GW}")

        # The paying device steps away and another one, with a MAC of its own, takes its address.
        c.run("ip", "link", "set", "eth0", "down")
        thief = self.lab_.add_client(c.ip)
        self.lab_.gw.run("ip", "neigh", "flush", "dev", "eth1")
        reached = len(self.events(wan_log))
        self.assertEqual(self.curl(thief, f"http://{WAN}/"), f"portal {c.ip}")
        self.assertIsNone(self.curl(thief, f"http://{WAN}:8080/", timeout=2))
        self.assertIsNone(self.probe(thief, "udp", WAN, 53))
        self.assertFalse(self.ping(thief, WAN, 64))
        # A subscriber's address counts on its PPP link only, never from the LAN.
        self.fw.ok("pppoe-allow 10.0.0.66")
        squatter = self.lab_.add_client("10.0.0.66")
        self.assertIsNone(self.curl(squatter, f"http://{WAN}:8080/", timeout=2))
        self.assertEqual(self.curl(squatter, f"http://{WAN}/"), "portal 10.0.0.66")
        self.assertEqual(len(self.events(wan_log)), reached, "nothing of theirs reached the WAN")

        # The paying device itself, back with its own MAC and address, goes on as before.
        thief.run("ip", "link", "set", "eth0", "down")
        c.run("ip", "link", "set", "eth0", "up")
        c.run("ip", "route", "replace", "default", "via", Lab.LAN_GW)
        self.lab_.gw.run("ip", "neigh", "flush", "dev", "eth1")
        self.assertEqual(self.curl(c, f"http://{WAN}:8080/"), f"wan {WAN_GW}")


class FeatureTest(FirewallLabTest):
    def test_dmz_forwards_new_wan_connections_to_the_host(self):
        c = self.lab_.client
        self.listen(c, "dmz", "0.0.0.0", tcp=(9000,))
        self.assertIsNone(self.probe(self.lab_.wan, "tcp", WAN_GW, 9000))
        self.fw.ok("dmz 10.0.0.99")
        self.fw.ok(f"dmz {c.ip}")  # replaces the first
        self.assertEqual(self.probe(self.lab_.wan, "tcp", WAN_GW, 9000), f"dmz {WAN}")
        self.assertEqual(self.nft("list", "ruleset").count('comment "dmz"'), 2)
        self.fw.ok("cleardmz")
        self.assertIsNone(self.probe(self.lab_.wan, "tcp", WAN_GW, 9000))
        self.fw.ok("cleardmz")

    def test_ppp_link_is_forwarded_and_masqueraded(self):
        wan_log = self.wan_listener()
        ppp = Netns("pp")
        self.addCleanup(ppp.close)
        g = self.lab_.gw.name
        sh("ip", "-n", g, "link", "add", "ppp0", "type", "veth", "peer", "name", "eth0", "netns", ppp.name)
        sh("ip", "-n", g, "addr", "add", "10.0.1.1/24", "dev", "ppp0")
        sh("ip", "-n", g, "link", "set", "ppp0", "up")
        ppp.run("ip", "addr", "add", "10.0.1.5/24", "dev", "eth0")
        ppp.run("ip", "link", "set", "eth0", "up")
        ppp.run("ip", "route", "add", "default", "via", "10.0.1.1")

        # Not in any admitted set, never captured: PPP links pass as they are.
        self.assertEqual(self.curl(ppp, f"http://{WAN}/"), f"wan {WAN_GW}")
        self.assertEqual(self.curl(ppp, f"http://{WAN}:8080/"), f"wan {WAN_GW}")
        self.fw.ok("pppoe-allow 10.0.1.5")
        self.fw.ok("pppoe-allow 10.0.1.5")
        self.fw.ok("pppoe-block 10.0.1.5")
        self.assertEqual({e[2] for e in self.events(wan_log)}, {WAN_GW})

        # Pool masquerade rules: removing 10.0.1.0/24 takes the start-up rule too, not 110.0.1.0/24.
        self.fw.ok("subnet-add 10.0.1.0/24")
        self.fw.ok("subnet-add 110.0.1.0/24")
        self.fw.ok("subnet-del 10.0.1.0/24")
        post = self.nft("list", "chain", "inet", "zovadido", "postrouting")
        self.assertNotIn("saddr 10.0.1.0/24", post)
        self.assertIn('comment "zovadido: pppoe NAT 110.0.1.0/24"', post)
        self.assertEqual(self.curl(ppp, f"http://{WAN}/"), f"wan {WAN_GW}", "the general masquerade remains")

    def test_data_counters_count_real_bytes(self):
        c = self.lab_.client
        size = 1_000_000
        self.lab_.serve_http(port=8000, body="x" * size)
        self.client_admitted()
        for ip in (c.ip, "10.0.0.100", "10.0.0.1"):
            self.fw.ok(f"addcounter {ip}")
        self.assertEqual(self.fw.ok(f"usage {c.ip}"), "0")

        r = c.run("curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "-m", "10", f"http://{WAN}:8000/")
        self.assertEqual(int(r.stdout), size)
        used = int(self.fw.ok(f"usage {c.ip}"))
        # Payload plus IP/TCP headers of both directions (a few per cent).
        self.assertGreaterEqual(used, size)
        self.assertLess(used, size * 1.10)
        self.assertEqual(self.fw.ok("usage 10.0.0.100"), "0")
        self.assertEqual(self.fw.ok("usage 10.0.0.1"), "0")
        self.assertEqual(self.fw.ok("usage 10.0.0.77"), "0")

        self.fw.ok(f"delcounter {c.ip}")
        self.assertEqual(self.fw.ok(f"usage {c.ip}"), "0")
        chain = self.nft("list", "chain", "inet", "zovadido", "data_count")
        self.assertEqual(chain.count("10.0.0.100 counter"), 2)
        self.assertEqual(chain.count("10.0.0.1 counter"), 2)

    def test_vlan_portal_rules(self):
        self.fw.ok("vlan-add eth0.1 10.1.0.1")
        self.fw.ok("vlan-add eth0.10 10.10.0.1")
        self.fw.ok("vlan-del eth0.1")
        pre = self.nft("list", "chain", "inet", "zovadido", "prerouting")
        self.assertEqual(pre.count('comment "vlan:eth0.10"'), 8)
        self.assertEqual(pre.count('comment "vlan:eth0.1"'), 0)
        self.assertIn('iifname "eth0.10" tcp dport 443 dnat ip to 10.10.0.1:80', pre)
        self.fw.ok("wan-add pppoe-wan")
        self.assertIn('"pppoe-wan"', self.nft("list", "set", "inet", "zovadido", "wan_interfaces"))
        self.fw.ok("wan-del pppoe-wan")
        self.assertNotIn('"pppoe-wan"', self.nft("list", "set", "inet", "zovadido", "wan_interfaces"))

    def test_speed_test_counters(self):
        c = self.lab_.client
        self.lab_.serve_http(port=8000, body="y" * 200_000)
        self.client_admitted()
        self.fw.ok(f"st-init {WAN_OTHER},{WAN}/32")
        for user, ip in (("ann", c.ip), ("anne", c.ip), ("o'brien.x", "10.0.0.200")):
            self.fw.ok(f"st-add {user} {ip}")
        c.run("curl", "-s", "-o", "/dev/null", "-m", "10", f"http://{WAN}:8000/")
        self.assertGreater(int(self.fw.ok("st-read ann")), 200_000)
        self.assertEqual(self.fw.ok("st-read o'brien.x"), "0")
        self.fw.ok("st-reset ann")
        self.assertEqual(self.fw.ok("st-read ann"), "0")

        self.fw.ok("st-del ann")
        self.assertTrue(self.fw.cmd("st-read ann").startswith("err nft [list counter inet zovadido speedtest_ann]"))
        monitor = self.nft("list", "chain", "inet", "zovadido", "speedtest_monitor")
        self.assertEqual(monitor.count('comment "st:anne"'), 2)
        self.assertNotIn('"st:ann"', monitor)
        self.fw.ok("st-cleanup")
        self.assertNotIn("speedtest_monitor", self.nft("list", "table", "inet", "zovadido"))
        self.assertGreater(int(self.fw.ok("st-read anne")), 200_000, "counters stay until the table goes")


class LifecycleTest(FirewallLabTest):
    def test_init_twice_and_cleanup(self):
        first = self.nft("list", "table", "inet", "zovadido")
        self.fw.ok("allow aa:bb:cc:dd:ee:01 10.0.0.50")
        self.fw.ok("wg-add 203.0.113.0/24")
        self.fw.ok("dmz 10.0.0.10")
        self.fw.ok("init")
        self.assertEqual(self.nft("list", "table", "inet", "zovadido"), first)

        self.fw.ok("cleanup")
        self.assertNotIn("zovadido", self.nft("list", "tables"))
        # Without its set, admission must fail rather than claim the client is in.
        self.assertTrue(self.fw.cmd("allow aa:bb:cc:dd:ee:01 10.0.0.50").startswith("err allow client mac"))
        self.fw.ok("cleanup")  # nothing left to remove


if __name__ == "__main__":
    unittest.main()
