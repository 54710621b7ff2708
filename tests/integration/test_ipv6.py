"""IPv6 is no way around a session's budget, speed or the anti-tethering rule: with IPv6
forwarding on in the gateway (as on OpenWrt with an IPv6 upstream), an admitted client's IPv6
reaches nothing on the WAN, and it is told so at once."""

import os
import subprocess
import sys
import tempfile
import time

from harness import Lab, LabTest, seed_session
from test_sessions import create_schema, wait_stderr

CONFIG = {
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": "10.0.0.1"}},
    "bandwidth": {"globalDownKbps": 50000, "defaultDownKbps": 2000, "defaultUpKbps": 2000},
}
WAN6, GW_WAN6 = "2001:db8:ff::1", "2001:db8:ff::2"
GW_LAN6, CLIENT6 = "2001:db8:10::1", "2001:db8:10::10"
BIG = 5_000_000
BUDGET = 1_000_000

# Sends `count` datagrams of 1000 bytes to host:port as fast as it can.
BLAST = r'''
import socket, sys
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
payload = b"x" * 1000
for _ in range(count):
    try:
        s.sendto(payload, (host, port))
    except OSError:
        pass
'''


class IPv6FromAdmittedClients(LabTest):
    def setUp(self):
        self.lab_ = lab = self.lab(CONFIG)
        lab.gw.run("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
        for ns, dev, addr in ((lab.wan, "eth0", WAN6), (lab.gw, "eth0", GW_WAN6), (lab.gw, "eth1", GW_LAN6),
                              (lab.client, "eth0", CLIENT6)):
            ns.run("ip", "-6", "addr", "add", f"{addr}/64", "dev", dev, "nodad")
        lab.wan.run("ip", "-6", "route", "add", "2001:db8:10::/64", "via", GW_WAN6)
        lab.client.run("ip", "-6", "route", "add", "default", "via", GW_LAN6)
        # A 5 MB file on the WAN, over both families.
        d = tempfile.mkdtemp(prefix="zz-www6-", dir=lab.gateway.root)
        with open(os.path.join(d, "big"), "wb") as f:
            f.write(b"x" * BIG)
        with open(os.path.join(d, "index.html"), "w") as f:
            f.write("hello from the WAN\n")
        for bind in (WAN6, Lab.WAN_PEER):
            p = subprocess.Popen(["ip", "netns", "exec", lab.wan.name, sys.executable, "-m", "http.server", "8080",
                                  "--bind", bind, "--directory", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lab._procs.append(p)
        deadline = time.monotonic() + 10
        while lab.wan.run("bash", "-c", f"exec 3<>/dev/tcp/{WAN6}/8080", check=False).returncode:
            self.assertLess(time.monotonic(), deadline, "WAN web server did not start")
            time.sleep(0.1)
        # What reaches the WAN from the client over IPv6, counted on arrival.
        lab.wan.run("nft", "-f", "-", input="table ip6 probe {\n chain in {\n type filter hook input priority 0;\n"
                                            f" ip6 saddr {CLIENT6} counter\n }}\n}}\n")

    def wan_bytes(self):
        out = self.lab_.wan.run("nft", "list", "chain", "ip6", "probe", "in").stdout
        return int(out.split(" bytes ")[1].split()[0])

    def download6(self):
        """(curl's exit status, bytes received) for the 5 MB file over IPv6."""
        r = self.lab_.client.run("curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "20",
                                 f"http://[{WAN6}]:8080/big", check=False)
        return r.returncode, int(r.stdout or 0)

    def ping6(self, hops):
        return self.lab_.client.run("ping", "-6", "-c", "2", "-i", "0.2", "-W", "1", "-t", str(hops), WAN6,
                                    check=False)

    def test_an_admitted_client_moves_nothing_over_ipv6(self):
        lab, client = self.lab_, self.lab_.client
        # The lab forwards IPv6 when nothing stands in the way.
        self.assertEqual(self.download6(), (0, BIG))

        create_schema(lab.gateway)
        seed_session(lab.gateway.db_path, client.mac.upper(), Lab.CLIENT_IP, 600, data_limit=BUDGET)
        gw = lab.gateway.start(no_cake=True)
        wait_stderr(gw, "session_manager: loaded sessions", "count=1")
        ok = client.run("curl", "-s", "--max-time", "5", f"http://{Lab.WAN_PEER}:8080/", check=False)
        self.assertEqual(ok.stdout, "hello from the WAN\n", "admitted over IPv4")

        # A 1 MB budget cannot move 5 MB over IPv6: refused at once (curl: could not connect,
        # not a time-out), so the device falls back to IPv4.
        before = self.wan_bytes()
        status, received = self.download6()
        self.assertEqual((status, received), (7, 0))
        # Nor upload: a 5 MB burst, far past 2,000 kbit, leaves nothing at the WAN.
        client.run(sys.executable, "-c", BLAST, WAN6, "9999", str(BIG // 1000))
        self.assertEqual(self.wan_bytes(), before)

        # Hop limit 64 (a device on the LAN) is told it is not allowed; 63 (one more router in
        # between) is dropped by the anti-tethering rule, silently.
        direct = self.ping6(64)
        self.assertNotEqual(direct.returncode, 0)
        self.assertIn("Administratively prohibited", direct.stdout)
        tethered = self.ping6(63)
        self.assertNotEqual(tethered.returncode, 0)
        self.assertNotIn("Administratively prohibited", tethered.stdout)
        forward = lab.gw.run("nft", "list", "chain", "inet", "zovadido", "forward").stdout
        hop_rule = next(l for l in forward.splitlines() if "ip6 hoplimit" in l)
        self.assertNotIn("packets 0 ", hop_rule)
        self.assertEqual(self.wan_bytes(), before)
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    import unittest

    unittest.main()
