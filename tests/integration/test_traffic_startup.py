"""The daemon builds its traffic control at start-up and removes it at shutdown: firewall table,
walled garden and site blocks from the database, the saved DMZ, the shaping trees."""

import json
import os
import sqlite3
import subprocess
import time

from harness import GatewayTest, Lab, LabTest

CONFIG = {
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": "10.0.0.1"}},
    "bandwidth": {"globalDownKbps": 50000, "defaultUpKbps": 5000},
}


def seed_database(path, walled=(), blocked=(), settings=()):
    """An existing database holding only the tables the test needs; start-up migrates the rest."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    con = sqlite3.connect(path)
    for table in ("walled_gardens", "site_blocks"):
        con.execute(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT NOT NULL,"
                    " ip TEXT, is_active NUMERIC DEFAULT 1)")
    con.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, category TEXT)")
    con.executemany("INSERT INTO walled_gardens (domain, ip, is_active) VALUES (?, ?, ?)", walled)
    con.executemany("INSERT INTO site_blocks (domain, ip, is_active) VALUES (?, ?, ?)", blocked)
    con.executemany("INSERT INTO settings (key, value, category) VALUES (?, ?, 'firewall')", settings)
    con.commit()
    con.close()


def nft_json(ns, *what):
    out = ns.run("nft", "-j", "list", *what, check=False)
    return json.loads(out.stdout)["nftables"] if out.returncode == 0 else None


def set_elements(ns, name):
    for item in nft_json(ns, "set", "inet", "zovadido", name):
        if "set" in item:
            return [e if isinstance(e, str) else e.get("prefix", e.get("range", e))
                    for e in item["set"].get("elem", [])]
    return []


class StartupAndShutdown(LabTest):
    def test_rows_and_dmz_reach_the_firewall_and_everything_goes_at_shutdown(self):
        lab = self.lab(CONFIG)
        lab.serve_http(body="portal-free page\n")
        seed_database(lab.gateway.db_path,
                      walled=[("wan.example", Lab.WAN_PEER, 1), ("no-address.example", "", 1),
                              ("inactive.example", "198.51.100.77", 0)],
                      blocked=[("bad.example", "203.0.113.0/24", 1)],
                      settings=[("dmzEnabled", "true"), ("dmzHostIP", Lab.CLIENT_IP)])
        gw = lab.gateway.start(no_cake=True)
        gw.wait_for("DMZ restored")
        self.assertEqual(gw.find("walled garden loaded")[0]["count"], 2)  # the empty address is counted
        self.assertEqual(gw.find("site blocks loaded")[0]["count"], 1)
        self.assertEqual(gw.find("DMZ restored")[0]["host"], Lab.CLIENT_IP)
        self.assertEqual(gw.find("firewall init") + gw.find("bandwidth init"), [], gw.log_text())

        self.assertEqual(set_elements(lab.gw, "walled_garden"), [Lab.WAN_PEER])
        self.assertEqual(set_elements(lab.gw, "blocked_sites"), [{"addr": "203.0.113.0", "len": 24}])

        # The walled garden is open to a client that is not admitted.
        got = lab.client.run("curl", "-s", "--max-time", "5", f"http://{Lab.WAN_PEER}/", check=False)
        self.assertEqual(got.stdout, "portal-free page\n")

        # The DMZ sends a new connection from the WAN to the client.
        srv = subprocess.Popen(["ip", "netns", "exec", lab.client.name, "/usr/bin/python3", "-c",
                                "import socket; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1);"
                                "s.bind(('0.0.0.0', 8080)); s.listen(); c,a=s.accept(); c.sendall(b'dmz host here'); c.close()"])
        self.addCleanup(srv.kill)
        connect = ("import socket, time\n"
                   "for _ in range(50):\n"
                   "    try:\n"
                   f"        s = socket.create_connection(('{Lab.WAN_GW}', 8080), timeout=5); break\n"
                   "    except OSError:\n"
                   "        time.sleep(0.1)\n"
                   "print(s.recv(100).decode())\n")
        reply = lab.wan.run("/usr/bin/python3", "-c", connect, check=False)
        self.assertEqual(reply.stdout.strip(), "dmz host here", reply.stderr)

        # Shaping trees: HTB on the LAN, the upload tree on ifb0.
        qdiscs = json.loads(lab.gw.run("tc", "-j", "qdisc", "show").stdout)
        kinds = {(q["dev"], q["kind"]) for q in qdiscs}
        self.assertIn(("eth1", "htb"), kinds)
        self.assertIn(("ifb0", "htb"), kinds)
        self.assertIn(("eth1", "ingress"), kinds)

        self.assertEqual(gw.stop(), 0, gw.log_text())
        self.assertIsNone(nft_json(lab.gw, "table", "inet", "zovadido"), "the table must be gone")
        qdiscs = json.loads(lab.gw.run("tc", "-j", "qdisc", "show").stdout)
        self.assertFalse({q["kind"] for q in qdiscs if q["dev"] == "eth1"} & {"htb", "ingress"}, qdiscs)
        self.assertNotEqual(lab.gw.run("ip", "link", "show", "ifb0", check=False).returncode, 0)
        order = [r["msg"] for r in gw.records()]
        self.assertLess(order.index("shutting down"), order.index("ZazozoZURO server stopped"))


class StartupChoices(GatewayTest):
    """Without a LAN the shaper fails, which only warns; the firewall follows its switches."""

    def test_dmz_needs_exactly_true_and_anti_tethering_follows_the_configuration(self):
        gw = self.gateway({"network": {"antiHotspot": False}})
        seed_database(gw.db_path, settings=[("dmzEnabled", "TRUE"), ("dmzHostIP", "10.0.0.10")])
        gw.start()
        gw.wait_for("database migrated")
        gw.wait_for("bandwidth init")  # no eth1 in this namespace
        forward = gw.ns.run("nft", "list", "chain", "inet", "zovadido", "forward").stdout
        self.assertNotIn("anti-hotspot", forward)
        self.assertIn("allowed_macs", forward)
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(gw.find("DMZ restored") + gw.find("DMZ restore failed"), [])
        self.assertEqual(gw.find("walled garden loaded"), [])
        self.assertEqual(gw.find("firewall init"), [], gw.log_text())
