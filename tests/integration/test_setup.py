"""The first-boot wizard on the real daemon: the page, one submission, and what it leaves behind."""

import json
import os
import shutil
import sqlite3
import time

from harness import SOURCE_DIR, LabTest

DIST_WEB = os.path.join(SOURCE_DIR, "dist", "web")
POST_SETUP_LINE = "post-setup: reinitializing firewall and bandwidth with new config"

CONFIG = {
    "machine": {"name": "Fresh Gateway", "timezone": "Asia/Manila"},
    "network": {
        "mode": "bridge",
        "wan": {"interface": "eth0", "type": "dhcp"},
        "lan": {"interface": "eth1", "ip": "10.0.0.1", "netmask": "255.255.255.0"},
        "hotspot": {"ssid": "Old SSID"},
    },
}

SUBMISSION = {
    "adminPassword": "first boot pass",
    "networkMode": "router",
    "wanInterface": "eth0",
    "wanType": "static",
    "wanIp": "198.51.100.2",
    "wanGateway": "198.51.100.1",
    "wanDns": "1.1.1.1",
    "lanInterface": "eth1",
    "lanIp": "10.0.0.1",
    "lanNetmask": "255.255.255.0",
    "dhcpStart": "10.0.0.20",
    "dhcpEnd": "10.0.0.200",
    "ssid": "Piso WiFi",
    "hotspotPassword": "hunter22",
    "channel": 6,
    "defaultRates": [{"amountPesos": 5, "durationMins": 60}, {"amountPesos": 10, "durationMins": 130}],
    "machineName": "Sari-sari Store",
    "location": "Cebu",
    "timezone": "Asia/Manila",
}


class SetupWizard(LabTest):
    def setUp(self):
        self.lab_ = self.lab(CONFIG)
        self.gw = self.lab_.gateway
        shutil.copytree(DIST_WEB, self.gw.opt("web"))
        # stand-in for the installation's network script: records how it was called
        os.makedirs(self.gw.opt("scripts"))
        script = self.gw.opt("scripts", "network-setup.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\necho "args=$#" >> /opt/zovadido/scripts/ran.log\n')
        os.chmod(script, 0o755)
        self.gw.start()
        self.gw.wait_http(timeout=30)

    def from_client(self, path):
        """GET from the LAN client, as the operator's phone would."""
        url = f"http://{self.lab_.LAN_GW}:3000{path}"
        out = self.lab_.client.run("curl", "-sS", "--max-time", "10", "-o", "-", "-D", "/dev/stderr", url,
                                   check=False)
        status, headers = 0, {}
        for line in out.stderr.splitlines():
            if line.startswith("HTTP/"):
                status = int(line.split()[1])
            elif ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return status, headers, out.stdout

    def local(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else None
        status, headers, payload = self.gw.request(method, path, headers=headers, body=body)
        return status, headers, payload.decode()

    def wait_for_text(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.gw.log_text():
                return
            time.sleep(0.2)
        self.fail(f"no {text!r} in the log:\n" + self.gw.log_text())

    def settings(self):
        db = sqlite3.connect(self.gw.db_path)
        try:
            return dict(db.execute("SELECT key, value FROM settings"))
        finally:
            db.close()

    def test_wizard_completes_once(self):
        # A LAN client reaches the wizard of a fresh gateway.
        status, headers, page = self.from_client("/setup")
        self.assertEqual(status, 200, page)
        self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
        self.assertIn('<form id="setup"', page)
        self.assertIn("<title>ZovadiDo Setup</title>", page)
        self.assertIn('value="Fresh Gateway"', page)

        status, headers, body = self.local("POST", "/setup", json.dumps(SUBMISSION))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertEqual(json.loads(body), {"success": True, "redirect": "/admin"})

        with open(self.gw.config_path) as f:
            saved = json.load(f)
        self.assertEqual(saved["machine"]["name"], "Sari-sari Store")
        self.assertEqual(saved["machine"]["location"], "Cebu")
        self.assertEqual(saved["network"]["mode"], "router")
        self.assertEqual(saved["network"]["wan"]["type"], "static")
        self.assertEqual(saved["network"]["wan"]["ip"], "198.51.100.2")
        self.assertEqual(saved["network"]["wan"]["gateway"], "198.51.100.1")
        self.assertEqual(saved["network"]["lan"]["dhcpStart"], "10.0.0.20")
        self.assertEqual(saved["network"]["hotspot"]["ssid"], "Piso WiFi")
        self.assertEqual(saved["network"]["hotspot"]["channel"], 6)

        with open(self.gw.opt("scripts", "ran.log")) as f:
            self.assertEqual(f.read(), "args=0\n")

        settings = self.settings()
        self.assertEqual(settings["first_boot_complete"], "true")
        self.assertTrue(settings["admin_password_hash"].startswith("$2"))
        self.assertNotIn("first boot pass", self.gw.log_text())
        self.assertNotIn("hunter22", self.gw.log_text())

        # The completion callback re-initialises the firewall with the new settings.
        self.wait_for_text("setup: initial configuration complete")
        self.wait_for_text(POST_SETUP_LINE)

        status, headers, _ = self.local("GET", "/setup")
        self.assertEqual(status, 302)
        self.assertEqual(headers.get("location"), "/admin/login")

        status, _, body = self.local("POST", "/setup", json.dumps({"adminPassword": "takeover"}))
        self.assertEqual(status, 403)
        self.assertEqual(json.loads(body), {"error": "setup already completed"})
        self.assertEqual(self.settings()["admin_password_hash"], settings["admin_password_hash"])

    def test_refused_submission_leaves_the_wizard_open(self):
        bad = dict(SUBMISSION, lanInterface="eth1.10")
        status, _, body = self.local("POST", "/setup", json.dumps(bad))
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body), {
            "error": 'LAN interface: invalid interface name "eth1.10" '
                     "(must be alphanumeric/dash/underscore, max 15 chars)"})
        self.assertNotIn("first_boot_complete", self.settings())
        self.assertFalse(os.path.exists(self.gw.opt("scripts", "ran.log")))
        status, _, _ = self.local("GET", "/setup")
        self.assertEqual(status, 200)

    def test_every_field_is_checked_and_nothing_is_written(self):
        with open(self.gw.config_path, "rb") as f:
            before = f.read()
        choice = lambda label, value, allowed: f'{label}: invalid value "{value}" (must be {allowed})'
        cases = [
            ({"timezone": "Mars/Olympus_Mons"}, 'timezone: unknown time zone "Mars/Olympus_Mons"'),
            ({"lanNetmask": "255.0.255.0"},
             'LAN netmask: invalid netmask "255.0.255.0" (must be contiguous, such as 255.255.255.0)'),
            ({"dhcpStart": "10.0.0.200", "dhcpEnd": "10.0.0.20"}, "DHCP range: start 10.0.0.200 is after end 10.0.0.20"),
            ({"dhcpStart": "192.168.9.10"}, "DHCP start: 192.168.9.10 is outside the LAN 10.0.0.0/24"),
            ({"wanDns": "not-an-ip"}, 'WAN DNS: invalid DNS server "not-an-ip"'),
            ({"networkMode": "banana"}, choice("network mode", "banana", '"bridge" or "router"')),
            ({"wanType": "carrier-pigeon"}, choice("WAN type", "carrier-pigeon", '"dhcp", "static" or "pppoe"')),
            ({"hotspotPassword": "abc"}, "Wi-Fi password: must be 8 to 63 printable ASCII characters"),
            # everything at once: the first field in the page's order is named
            ({"timezone": "Mars/Olympus_Mons", "lanNetmask": "255.0.255.0", "dhcpStart": "10.0.0.250",
              "dhcpEnd": "192.168.9.9", "wanDns": "not-an-ip", "networkMode": "banana",
              "wanType": "carrier-pigeon", "hotspotPassword": "abc"},
             choice("network mode", "banana", '"bridge" or "router"')),
        ]
        for patch, error in cases:
            with self.subTest(patch=patch):
                status, _, body = self.local("POST", "/setup", json.dumps(dict(SUBMISSION, **patch)))
                self.assertEqual((status, json.loads(body)), (400, {"error": error}))
        with open(self.gw.config_path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(self.settings().get("admin_password_hash", ""), "")
        self.assertNotIn("first_boot_complete", self.settings())
        self.assertFalse(os.path.exists(self.gw.opt("scripts", "ran.log")))
        status, _, _ = self.local("GET", "/setup")
        self.assertEqual(status, 200)

    def test_theme_value_that_is_not_a_colour_never_reaches_the_page(self):
        # The wizard page places theme colours raw in its <style> block.
        hostile = "red;} body{display:none"
        self.assertEqual(self.gw.stop(), 0)
        self.gw.write_config(dict(CONFIG, portal={"theme": {"accent": hostile, "border": "rgb(1 2 3)"}}))
        self.gw.start()
        self.gw.wait_http(timeout=30)

        status, _, page = self.from_client("/setup")
        self.assertEqual(status, 200, page)
        self.assertIn("--accent: #6366f1;", page)
        self.assertIn("--border: rgb(1 2 3);", page)
        self.assertNotIn("display:none", page)
        warnings = self.gw.find("config: theme colour is not a CSS colour, using the default")
        self.assertEqual([(r["level"], r["key"], r["value"]) for r in warnings],
                         [("WARN", "portal.theme.accent", hostile)])


if __name__ == "__main__":
    import unittest
    unittest.main()
