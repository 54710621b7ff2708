"""The dashboard's firewall-side operations on the running daemon in the lab: the overview
figures, walled-garden and blocked-site entries in the real ruleset, game-port priority marking
real forwarded packets, and the DMZ switch."""

import json
import os
import sqlite3
import subprocess
import tempfile
import time

from harness import LabTest, sign_token

SECRET = "fw-ops-secret"


class FirewallOpsTest(LabTest):
    def setUp(self):
        self.l = self.lab({"admin": {"secret": SECRET}})
        # The daemon's /etc is an overlay in its sandbox: a hosts file of our own there resolves
        # the test's domain whatever this machine's resolver knows.
        hosts = os.path.join(self.l.gateway.root, ".overlay", "etc", "up")
        os.makedirs(hosts, exist_ok=True)
        with open(os.path.join(hosts, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n198.51.100.7 garden.test\n")
        self.gw = self.l.gateway.start()
        self.gw.wait_http()

    def call(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + sign_token(SECRET), "Content-Type": "application/json"}
        status, _, payload = self.gw.request(method, path, headers=headers,
                                             body=None if body is None else json.dumps(body))
        return status, json.loads(payload) if payload.strip() else None

    def nft(self, *args):
        return self.l.gw.run("nft", *args, check=False).stdout

    def test_dashboard_and_address_lists(self):
        status, dash = self.call("GET", "/api/admin/dashboard")
        self.assertEqual(status, 200)
        self.assertEqual(list(dash), ["activeSessions", "todayRevenue", "totalClients", "revenueChart", "apWarning",
                                      "onHandCash"])
        self.assertEqual((dash["activeSessions"], dash["apWarning"], dash["revenueChart"]), (0, "", []))

        for path, nft_set in (("/api/admin/walled-garden", "walled_garden"), ("/api/admin/site-blocks", "blocked_sites")):
            self.assertEqual(self.call("POST", path, {"domain": ""}), (400, {"error": "domain is required"}))
            self.assertEqual(self.call("POST", path, {"domain": 7}), (400, {"error": "invalid request body"}))
            status, row = self.call("POST", path, {"domain": "garden.test"})
            self.assertEqual(status, 201, row)
            self.assertEqual((row["domain"], row["ip"], row["isActive"]), ("garden.test", "198.51.100.7", True))
            self.assertIn("198.51.100.7", self.nft("list", "set", "inet", "zovadido", nft_set))
            status, _ = self.call("POST", path, {"domain": "garden.test"})
            self.assertEqual(status, 500)  # the domain is stored once
            self.assertEqual(self.call("GET", path)[1], [row])
            self.assertEqual(self.call("DELETE", f"{path}/x"), (400, {"error": "invalid ID"}))
            self.assertEqual(self.call("DELETE", f"{path}/999"), (404, {"error": "entry not found"}))
            self.assertEqual(self.call("DELETE", f"{path}/{row['id']}"), (200, {"success": "true"}))
            self.assertNotIn("198.51.100.7", self.nft("list", "set", "inet", "zovadido", nft_set))

    def test_game_port_priority_marks_forwarded_packets(self):
        status, body = self.call("POST", "/api/admin/port-priority", {"enabled": True, "gamePorts": ["5001:5004/udp"]})
        self.assertEqual(status, 400)
        self.assertEqual(body["error"], 'invalid port spec "5001:5004/udp" — use format like 5001-5004/udp')
        self.assertEqual(self.call("POST", "/api/admin/port-priority", {"gamePorts": "5001/udp"}),
                         (400, {"error": "invalid JSON"}))
        self.assertNotIn("chain game_priority", self.nft("list", "table", "inet", "zovadido"))

        status, body = self.call("POST", "/api/admin/port-priority",
                                 {"enabled": True, "gamePorts": ["5001-5004/udp", "27015/tcp"]})
        self.assertEqual((status, body), (200, {"enabled": True, "gamePorts": ["5001-5004/udp", "27015/tcp"]}))
        chain = self.nft("list", "chain", "inet", "zovadido", "game_priority")
        self.assertIn("udp dport 5001-5004 ip dscp set ef counter", chain)
        self.assertIn("tcp dport 27015 ip dscp set ef counter", chain)

        # A packet from a client to a game port leaves towards the WAN marked EF.
        self.l.wan.run("nft", "-f", "-", input="table inet probe {\n chain in {\n type filter hook input priority 0;\n"
                                                " udp dport 5002 ip dscp ef counter\n }\n}\n")
        # Admitted as a paying client would be (the forward chain drops the others).
        self.l.gw.run("nft", "add", "element", "inet", "zovadido", "allowed_clients",
                      "{ " + self.l.client.mac + " . " + self.l.client.ip + " }")
        for _ in range(20):
            self.l.client.run("bash", "-c", f"echo hi > /dev/udp/{self.l.WAN_PEER}/5002", check=False)
            if "packets 0 " not in self.l.wan.run("nft", "list", "chain", "inet", "probe", "in").stdout:
                break
            time.sleep(0.2)
        self.assertNotIn("packets 0 ", self.l.wan.run("nft", "list", "chain", "inet", "probe", "in").stdout)

        # Off keeps the list and drops the chain; the setting survives a restart.
        self.assertEqual(self.call("POST", "/api/admin/port-priority", {"enabled": False}),
                         (200, {"enabled": False, "gamePorts": ["5001-5004/udp", "27015/tcp"]}))
        self.assertNotIn("chain game_priority", self.nft("list", "table", "inet", "zovadido"))
        self.call("POST", "/api/admin/port-priority", {"enabled": True})
        self.assertEqual(self.gw.stop(), 0)
        self.gw.start()
        self.gw.wait_http()
        self.assertIn("udp dport 5001-5004", self.nft("list", "chain", "inet", "zovadido", "game_priority"))

    def test_dmz_switch(self):
        self.assertEqual(self.call("POST", "/api/admin/dmz", {"enabled": True, "hostIP": ""}),
                         (400, {"error": "hostIP is required when enabling DMZ"}))
        self.assertEqual(self.call("POST", "/api/admin/dmz", {"enabled": True, "hostIP": "host.lan"}),
                         (400, {"error": "invalid hostIP"}))
        self.assertEqual(self.call("POST", "/api/admin/dmz", {"enabled": True, "hostIP": self.l.CLIENT_IP}),
                         (200, {"enabled": True, "hostIP": self.l.CLIENT_IP}))
        self.assertEqual(self.call("GET", "/api/admin/dmz"), (200, {"enabled": True, "hostIP": self.l.CLIENT_IP}))
        self.assertEqual(self.call("POST", "/api/admin/dmz", {"enabled": False, "hostIP": "whatever"}),
                         (200, {"enabled": False, "hostIP": "whatever"}))
        self.assertEqual(self.call("GET", "/api/admin/dmz"), (200, {"enabled": False, "hostIP": ""}))

        # Only a device of the LAN (10.0.0.0/24 here) or of a VLAN gets the WAN's connections.
        outside = "hostIP must lie inside the LAN or a VLAN subnet"
        edge = "hostIP must be a device on its subnet, not the gateway or the subnet's network or broadcast address"
        for host, error in (("8.8.8.8", outside), ("10.0.1.5", outside), ("fd00::5", outside), ("192.168.20.9", outside),
                            (self.l.LAN_GW, edge), ("10.0.0.0", edge), ("10.0.0.255", edge)):
            with self.subTest(host=host):
                self.assertEqual(self.call("POST", "/api/admin/dmz", {"enabled": True, "hostIP": host}),
                                 (400, {"error": error}))
        self.assertNotIn('comment "dmz"', self.nft("list", "ruleset"))
        self.assertEqual(self.call("GET", "/api/admin/dmz"), (200, {"enabled": False, "hostIP": ""}))
        con = sqlite3.connect(self.gw.db_path)
        con.execute("INSERT INTO vlans (vlan_id, name, subnet, gateway_ip, dhcp_start, dhcp_end, enabled) "
                    "VALUES (20, 'shop', '192.168.20.0/24', '192.168.20.1', '192.168.20.100', '192.168.20.200', 1)")
        con.commit()
        con.close()
        self.assertEqual(self.call("POST", "/api/admin/dmz", {"enabled": True, "hostIP": "192.168.20.9"})[0], 200)

        # One saved before hosts were checked is not put back at the next start.
        con = sqlite3.connect(self.gw.db_path)
        con.execute("UPDATE settings SET value = '8.8.8.8' WHERE key = 'dmzHostIP'")
        con.commit()
        con.close()
        self.assertEqual(self.gw.stop(), 0)
        self.gw.start()
        self.gw.wait_http()
        self.assertEqual(self.gw.wait_for("DMZ restore failed")["error"], outside)
        self.assertNotIn('comment "dmz"', self.nft("list", "ruleset"))

    def serve_on_client(self, client):
        d = tempfile.mkdtemp(prefix="zz-www-", dir=self.l.gateway.root)
        with open(os.path.join(d, "index.html"), "w") as f:
            f.write(f"served by {client.ip}\n")
        p = subprocess.Popen(["ip", "netns", "exec", client.name, "/usr/bin/python3", "-m", "http.server", "8000",
                              "--bind", client.ip, "--directory", d],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.l._procs.append(p)
        deadline = time.monotonic() + 10
        while client.run("bash", "-c", f"exec 3<>/dev/tcp/{client.ip}/8000", check=False).returncode:
            self.assertLess(time.monotonic(), deadline, "client web server did not start")
            time.sleep(0.1)

    def from_wan(self, ip):
        """The page a new connection from the upstream side gets at ip:8000, or None."""
        r = self.l.wan.run("curl", "-s", "--max-time", "2", f"http://{ip}:8000/", check=False)
        return r.stdout.strip() if r.returncode == 0 else None

    def test_wan_side_reaches_only_the_dmz_host(self):
        # A host upstream that routes the LAN prefix through the gateway.
        self.l.wan.run("ip", "route", "add", "10.0.0.0/24", "via", self.l.WAN_GW)
        other = self.l.add_client("10.0.0.11")
        for c in (self.l.client, other):
            self.serve_on_client(c)
        # Even an admitted (paying) device is not reachable from outside.
        self.l.gw.run("nft", "add", "element", "inet", "zovadido", "allowed_clients", "{ " + other.mac + " . " + other.ip + " }")
        self.assertEqual([self.from_wan(ip) for ip in (self.l.CLIENT_IP, other.ip, self.l.WAN_GW)],
                         [None, None, None])

        self.assertEqual(self.call("POST", "/api/admin/dmz", {"enabled": True, "hostIP": self.l.CLIENT_IP})[0], 200)
        self.assertEqual(self.from_wan(self.l.WAN_GW), f"served by {self.l.CLIENT_IP}")
        self.assertEqual(self.from_wan(self.l.CLIENT_IP), f"served by {self.l.CLIENT_IP}")
        # Whatever arrives from outside goes to the DMZ host, never to another device.
        self.assertEqual(self.from_wan(other.ip), f"served by {self.l.CLIENT_IP}")
        # The devices themselves still reach the internet through the gateway's answers path.
        self.l.serve_http(port=80)
        self.assertEqual(other.run("curl", "-s", "--max-time", "3", f"http://{self.l.WAN_PEER}/", check=False).stdout,
                         "hello from the WAN\n")

        self.assertEqual(self.call("POST", "/api/admin/dmz", {"enabled": False, "hostIP": ""})[0], 200)
        self.assertEqual([self.from_wan(ip) for ip in (self.l.CLIENT_IP, self.l.WAN_GW)], [None, None])


if __name__ == "__main__":
    import unittest
    unittest.main()
