"""VLANs on the real daemon: the admin endpoints, the interface, UCI sections and dnsmasq restart
they cause, and a client inside a VLAN captured by the portal and shaped by the VLAN's own shaper.

This kernel has no 802.1Q, so a stand-in `ip` first on PATH turns `ip link add ... type vlan`
into a veth pair named like the VLAN interface (its peer "vp<tag>" stands for the tagged
switch port) and passes every other call to the real ip. `uci` is the sandbox's recording
stand-in; /etc/init.d/dnsmasq is one written here."""

import json
import os
import time

from harness import NO_CAKE_STUBS, Lab, LabTest, Netns, seed_session, sh, sign_token

SECRET = "vlan-it-secret"
CONFIG = {
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": "10.0.0.1"}},
    "bandwidth": {"globalDownKbps": 50000, "defaultUpKbps": 5000},
    "admin": {"secret": SECRET},
}
VLAN = {"vlanId": 10, "name": "shop", "subnet": "192.168.10.0/24", "gatewayIp": "192.168.10.1",
        "dhcpStart": "192.168.10.100", "dhcpEnd": "192.168.10.250", "speedDownKbps": 2000, "speedUpKbps": 1000}
CLIENT_IP = "192.168.10.50"
CLIENT_MAC = "02:00:00:0a:00:32"
WAN_BODY = "hello from the WAN\n" + "x" * 750_000  # 3 s at the VLAN's 2 Mbit/s

IP_STUB = r"""#!/bin/bash
# stand-in: "ip link add link L name I type vlan id N" makes a veth I with peer vpN; the rest
# goes to the real ip. Every call is recorded.
{ printf 'ip'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> "CALLS"
real=
for p in /usr/sbin/ip /sbin/ip /usr/bin/ip /bin/ip; do [[ -x $p ]] && { real=$p; break; }; done
if [[ "$1 $2 $3" == "link add link" && "$5" == name && "$7 $8 $9" == "type vlan id" ]]; then
  exec "$real" link add "$6" type veth peer name "vp${10}"
fi
exec "$real" "$@"
"""

DNSMASQ_STUB = """#!/bin/sh
{ printf 'dnsmasq'; for a in "$@"; do printf '\\t%s' "$a"; done; printf '\\n'; } >> "CALLS"
"""


class VLANsInTheLab(LabTest):
    def setUp(self):
        self.lab_ = self.lab(CONFIG)
        gw = self.lab_.gateway
        stubs = os.path.join(gw.root, "vlan-stubs")
        os.makedirs(stubs)
        os.makedirs(os.path.join(gw.root, "init.d"), exist_ok=True)
        calls = os.path.join(gw.root, "calls.log")
        for path, text in ((os.path.join(stubs, "ip"), IP_STUB), (os.path.join(gw.root, "init.d", "dnsmasq"),
                                                                   DNSMASQ_STUB)):
            with open(path, "w") as f:
                f.write(text.replace("CALLS", calls))
            os.chmod(path, 0o755)
        self.path = stubs + ":" + NO_CAKE_STUBS + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        self.auth = {"Authorization": "Bearer " + sign_token(SECRET)}

    def start(self):
        gw = self.lab_.gateway.start(env={"PATH": self.path})
        gw.wait_http()
        return gw

    def api(self, method, path, body=None):
        headers = dict(self.auth)
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        return self.lab_.gateway.request(method, path, headers=headers, body=body)

    def ip_json(self, *args):
        return json.loads(self.lab_.gw.run("ip", "-j", *args).stdout or "[]")

    def link(self, name):
        links = [l for l in self.ip_json("link", "show") if l["ifname"] == name]
        return links[0] if links else None

    def calls(self, tool):
        return [c[1:] for c in self.lab_.gateway.calls() if c[0] == tool]

    def vlan_rules(self, iface):
        out = self.lab_.gw.run("nft", "list", "chain", "inet", "zovadido", "prerouting").stdout
        return [l for l in out.splitlines() if f'"vlan:{iface}"' in l]

    def test_endpoints_apply_and_remove_a_vlan_on_the_host(self):
        gw = self.start()
        status, headers, body = self.api("POST", "/api/admin/vlans", VLAN)
        self.assertEqual(status, 201, body)
        self.assertNotIn("content-type", headers)
        created = json.loads(body)
        self.assertEqual(created["vlanId"], 10)
        self.assertTrue(created["enabled"])
        self.assertTrue(created["captivePortal"])
        vid = created["id"]

        # The interface, its address, the UCI sections (one argument each), the portal rules.
        link = self.link("eth1.10")
        self.assertIsNotNone(link, "no eth1.10")
        self.assertIn("UP", link["flags"])
        addrs = [a["local"] + "/" + str(a["prefixlen"]) for l in self.ip_json("addr", "show", "dev", "eth1.10")
                 for a in l["addr_info"] if a["family"] == "inet"]
        self.assertEqual(addrs, ["192.168.10.1/24"])
        self.assertIn(["link", "add", "link", "eth1", "name", "eth1.10", "type", "vlan", "id", "10"], self.calls("ip"))
        uci = self.calls("uci")
        for expected in (["set", "network.zovadido_vlan10.device=eth1.10"], ["set", "dhcp.vlan10.start=100"],
                         ["set", "dhcp.vlan10.limit=240"], ["set", "firewall.vlan10_zone.forward=REJECT"],
                         ["set", "firewall.vlan10_fwd.dest=wan"], ["commit", "firewall"]):
            self.assertIn(expected, uci)
        self.assertEqual(self.calls("dnsmasq"), [["restart"]])
        self.assertEqual(len(self.vlan_rules("eth1.10")), 8)
        self.assertIsNotNone(self.link("ifb_v10"))

        status, headers, body = self.api("GET", "/api/admin/vlans")
        self.assertEqual(status, 200)
        self.assertEqual([v["vlanId"] for v in json.loads(body)], [10])

        # Bad input: the VLAN endpoints' own failure form.
        status, headers, body = self.api("POST", "/api/admin/vlans", dict(VLAN, vlanId=4095))
        self.assertEqual((status, body), (400, b'{"error":"VLAN ID must be between 2 and 4094"}\n'))
        self.assertTrue(headers["content-type"].startswith("text/plain"))
        status, _, body = self.api("POST", "/api/admin/vlans", dict(VLAN, vlanId=11, gatewayIp="192.168.10.1 dev lo"))
        self.assertEqual((status, body), (400, b'{"error":"invalid gateway IP: 192.168.10.1 dev lo"}\n'))
        status, _, body = self.api("PUT", "/api/admin/vlans/abc", VLAN)
        self.assertEqual((status, body), (400, b'{"error":"invalid VLAN ID"}\n'))
        status, _, _ = self.lab_.gateway.request("GET", "/api/admin/vlans")
        self.assertEqual(status, 401)
        self.assertIsNone(self.link("eth1.11"))

        status, _, body = self.api("DELETE", f"/api/admin/vlans/{vid}")
        self.assertEqual((status, body), (204, b""))
        self.assertIsNone(self.link("eth1.10"))
        self.assertIsNone(self.link("ifb_v10"))
        self.assertEqual(self.vlan_rules("eth1.10"), [])
        for expected in (["delete", "network.zovadido_vlan10"], ["delete", "dhcp.vlan10"],
                         ["delete", "firewall.vlan10_zone"], ["delete", "firewall.vlan10_fwd"]):
            self.assertIn(expected, self.calls("uci"))
        self.assertEqual(self.calls("dnsmasq"), [["restart"], ["restart"]])
        status, _, body = self.api("GET", "/api/admin/vlans")
        self.assertEqual((status, body), (200, b"[]\n"))
        self.assertEqual(gw.stop(), 0, gw.log_text())

    def attach_client(self, ns):
        """Moves the VLAN's switch port into the client's namespace as its eth0."""
        self.lab_.gw.run("ip", "link", "set", "vp10", "netns", ns.name)
        ns.run("ip", "link", "set", "vp10", "name", "eth0")
        ns.run("ip", "link", "set", "eth0", "address", CLIENT_MAC)
        ns.run("ip", "addr", "add", CLIENT_IP + "/24", "dev", "eth0")
        ns.run("ip", "link", "set", "eth0", "up")
        ns.run("ip", "route", "add", "default", "via", "192.168.10.1")

    def test_client_in_a_vlan_is_captured_then_admitted_and_shaped_by_the_vlans_shaper(self):
        lab = self.lab_
        lab.serve_http(body=WAN_BODY)
        gw = self.start()
        status, _, body = self.api("POST", "/api/admin/vlans", VLAN)
        self.assertEqual(status, 201, body)
        # Applied VLANs are picked up at start, their gateway addresses with the portal listener.
        self.assertEqual(gw.stop(), 0, gw.log_text())
        self.assertIsNone(self.link("eth1.10"))
        gw = self.start()
        self.assertIsNotNone(self.link("eth1.10"))

        client = Netns("cl")
        self.addCleanup(client.close)
        self.attach_client(client)
        url = f"http://{Lab.WAN_PEER}/"
        # The gateway answers in place of the WAN server (a portal page or a redirect to it).
        out = client.run("curl", "-s", "-D", "-", "--max-time", "5", url, check=False)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotIn("hello from the WAN", out.stdout)
        self.assertRegex(out.stdout, r"^HTTP/1\.1 (200|302) ")  # the WAN's server speaks HTTP/1.0
        self.assertEqual(gw.stop(), 0, gw.log_text())

        # A session for the client: restored at start, on the VLAN's shaper at the VLAN's speed.
        seed_session(lab.gateway.db_path, CLIENT_MAC.upper(), CLIENT_IP, 600)
        gw = self.start()
        self.attach_client(client)
        classes = lab.gw.run("tc", "class", "show", "dev", "eth1.10").stdout
        self.assertIn("class htb 1:10 ", classes)
        self.assertRegex(classes, r"class htb 1:10 .*rate 2Mbit")
        self.assertIn("c0a80a32", lab.gw.run("tc", "filter", "show", "dev", "eth1.10").stdout)
        self.assertNotIn("1:10 ", lab.gw.run("tc", "class", "show", "dev", "eth1").stdout)

        began = time.monotonic()
        got = client.run("curl", "-s", "--max-time", "20", url, check=False).stdout
        took = time.monotonic() - began
        self.assertEqual(got, WAN_BODY)
        # 750 kB at 2 Mbit/s is 3 s; unshaped it takes milliseconds.
        self.assertGreater(took, 2.0)
        self.assertEqual(gw.stop(), 0, gw.log_text())


    def test_a_vlan_with_pppoe_gets_a_server_and_masquerade_of_its_own(self):
        stubs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubs-pppoe")
        gw = self.lab_.gateway.start(env={"PATH": stubs + ":" + self.path,
                                          "ZZ_CALLS": os.path.join(self.lab_.gateway.root, "calls.log")})
        gw.wait_http()
        vlan = dict(VLAN, vlanId=20, subnet="192.168.20.0/24", gatewayIp="192.168.20.1", dhcpStart="192.168.20.100",
                    pppoeEnabled=True, pppoePoolStart="10.20.1.10", pppoePoolEnd="10.20.1.50",
                    pppoeLocalIp="10.20.1.1")
        status, _, body = self.api("POST", "/api/admin/vlans", vlan)
        self.assertEqual(status, 201, body)
        for _ in range(50):  # the server records its start once it runs
            servers = self.calls("pppoe-server")
            if servers:
                break
            time.sleep(0.1)
        self.assertIn(["-I", "eth1.20", "-L", "10.20.1.1", "-R", "10.20.1.10", "-N", "41", "-S", "internet", "-C",
                       "ZovadiDo", "-O", "/etc/ppp/pppoe-server-options-vlan20"], servers)
        nat = lambda: self.lab_.gw.run("nft", "list", "chain", "inet", "zovadido", "postrouting").stdout
        self.assertIn("ip saddr 10.20.1.0/24 masquerade", nat())
        self.assertTrue(os.path.exists(os.path.join(self.lab_.gateway.root, "ppp", "pppoe-server-options-vlan20")))
        # The PPPoE interface list offers the VLAN's interface.
        status, _, body = self.api("GET", "/api/admin/pppoe/interfaces")
        self.assertEqual(json.loads(body), ["eth1", "eth1.20"])

        status, _, _ = self.api("DELETE", f"/api/admin/vlans/{json.loads(self.api('GET', '/api/admin/vlans')[2])[0]['id']}")
        self.assertEqual(status, 204)
        self.assertNotIn("10.20.1.0/24", nat())
        self.assertFalse(os.path.exists(os.path.join(self.lab_.gateway.root, "ppp", "pppoe-server-options-vlan20")))


if __name__ == "__main__":
    import unittest

    unittest.main()
