"""General settings and the network configuration through the admin API on the running
daemon: what is stored where, what is refused, and that the login's secrets never leave."""

import json
import sqlite3
import unittest

from harness import GatewayTest, sign_token

SECRET = "settings-test-secret"


class SettingsTest(GatewayTest):
    def setUp(self):
        self.gw = self.gateway({"admin": {"secret": SECRET}, "network": {"antiHotspot": False}}).start()
        self.gw.wait_http()

    def call(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + sign_token(SECRET), "Content-Type": "application/json"}
        status, _, payload = self.gw.request(method, path, headers=headers,
                                             body=None if body is None else (body if isinstance(body, str) else json.dumps(body)))
        return status, json.loads(payload) if payload.strip() else None

    def config(self):
        with open(self.gw.config_path) as f:
            return json.load(f)

    def rows(self):
        con = sqlite3.connect(self.gw.db_path)
        try:
            return dict(con.execute("SELECT key, value FROM settings"))
        finally:
            con.close()

    def test_settings_round_trip(self):
        self.assertEqual(self.call("PUT", "/api/admin/settings", {"anti_hotspot": True}),
                         (400, {"error": "invalid request body"}))
        self.assertEqual(self.call("PUT", "/api/admin/settings", {"admin_password_hash": "x"}), (200, {"success": "true"}))
        self.assertNotIn("admin_password_hash", self.rows())

        body = {"anti_hotspot": "1", "favourite_colour": "teal", "billing_mode": "coins", "global_down_kbps": "20000",
                "ssid": "x" * 33}
        self.assertEqual(self.call("PUT", "/api/admin/settings", body), (200, {"success": "true"}))
        cfg = self.config()
        self.assertTrue(cfg["network"]["antiHotspot"])
        self.assertEqual(cfg["bandwidth"]["globalDownKbps"], 20000)
        self.assertNotEqual(cfg["portal"]["billingMode"], "coins")  # not a mode: only stored as a row
        self.assertEqual(cfg["network"]["hotspot"]["ssid"], "x" * 33)  # no SSID check on this path
        self.assertIn("anti-hotspot", self.gw.ns.run("nft", "list", "chain", "inet", "zovadido", "forward").stdout)
        status, settings = self.call("GET", "/api/admin/settings")
        self.assertEqual(status, 200)
        self.assertEqual((settings["favourite_colour"], settings["billing_mode"], settings["anti_hotspot"]),
                         ("teal", "coins", "1"))

        # The login's hash is a settings row, but it never leaves the gateway.
        con = sqlite3.connect(self.gw.db_path)
        con.execute("INSERT OR REPLACE INTO settings (key, value, category) VALUES ('admin_password_hash', 'h', 'system')")
        con.commit()
        con.close()
        self.assertNotIn("admin_password_hash", self.call("GET", "/api/admin/settings")[1])

    def test_network_checks(self):
        status, body = self.call("GET", "/api/admin/network")
        self.assertEqual(status, 200)
        self.assertEqual(body["config"]["lan"]["ip"], "10.0.0.1")
        before = self.config()["network"]
        for req, error in [
            ("[1]", "invalid request body"),
            ({"wan": {"vlan": "1"}}, "invalid request body"),
            ({"wan": {"interface": "eth0;reboot"}},
             'WAN interface: invalid interface name "eth0;reboot" (must be alphanumeric/dash/underscore, max 15 chars)'),
            ({"lan": {"ip": "10.0.0.300"}}, 'LAN IP: invalid IP address "10.0.0.300"'),
            ({"wan": {"type": "ppp"}}, "invalid WAN type: must be dhcp, static, or pppoe"),
            ({"wan": {"type": "pppoe", "pppoePass": "p"}}, "PPPoE WAN requires a username"),
            ({"wan": {"type": "static", "ip": "1.2.3.4"}}, "static WAN requires IP and gateway"),
            ({"wan": {"vlan": 4095}}, "VLAN must be 0-4094"),
            ({"hotspot": {"ssid": "x" * 33}}, "SSID must be at most 32 characters"),
        ]:
            self.assertEqual(self.call("POST", "/api/admin/network", req), (400, {"error": error}), req)
        self.assertEqual(self.config()["network"], before)


if __name__ == "__main__":
    unittest.main()
