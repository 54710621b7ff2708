"""The dashboard in headless Chromium against the real daemon in the namespace lab: the built
application is installed where the daemon serves /admin, a session and a client device are
seeded, and dashboard/e2e/run.mjs drives the browser (log in, a session ticking and kicked, a
subscriber, a VLAN refused at its field then created, chat both ways, a backup download, every
screen at phone width). Screenshots and timings go to build/e2e-artifacts."""

import datetime
import json
import os
import shutil
import sqlite3
import subprocess
import unittest

from harness import BINARY, SOURCE_DIR, Lab, LabTest, seed_session, sign_token

CHROMIUM = "/usr/bin/chromium"
SECRET = "dashboard-it-secret"
PASSWORD = "operator-pass"
CONFIG = {
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": Lab.LAN_GW}},
    "bandwidth": {"globalDownKbps": 50000, "defaultUpKbps": 5000},
    "admin": {"secret": SECRET, "password": PASSWORD},
}
SESSION_MAC = "02:00:00:00:E2:01"
SESSION_IP = "10.0.0.77"
BUILD_DIR = os.path.dirname(BINARY)
DIST = os.path.join(BUILD_DIR, "admin-wisp", "dist")
ARTIFACTS = os.path.join(BUILD_DIR, "e2e-artifacts")
E2E = os.path.join(SOURCE_DIR, "dashboard", "e2e", "run.mjs")


def seed_session_and_takings(db_path, mac, ip, secs):
    seed_session(db_path, mac, ip, secs)
    con = sqlite3.connect(db_path)
    con.execute("INSERT INTO sales_dailies (date, total_income, total_sessions) VALUES (?, 120, 3)",
                (datetime.date.today().isoformat(),))
    con.commit()
    con.close()


@unittest.skipUnless(os.path.exists(CHROMIUM), "chromium is not installed (scripts/setup installs it): "
                     "the dashboard's browser tests cannot run")
class DashboardInTheBrowser(LabTest):
    def test_operator_screens_in_headless_chromium(self):
        self.assertTrue(os.path.exists(os.path.join(DIST, "index.html")),
                        f"no built dashboard in {DIST}: build the 'dashboard' target")
        self.assertTrue(shutil.which("node"), "node is missing")
        lab = self.lab(CONFIG)
        gw = lab.gateway
        shutil.copytree(DIST, gw.opt("admin-wisp", "dist"))
        gw.start(no_cake=True)
        gw.wait_for("database migrated")
        self.assertEqual(gw.stop(), 0, gw.log_text())
        seed_session_and_takings(gw.db_path, SESSION_MAC, SESSION_IP, 3600)
        gw.start(no_cake=True)
        gw.wait_http(timeout=60)

        shutil.rmtree(ARTIFACTS, ignore_errors=True)
        env = dict(os.environ,
                   ZZ_E2E_BASE="http://127.0.0.1:3000",
                   ZZ_E2E_PASSWORD=PASSWORD,
                   ZZ_E2E_TOKEN=sign_token(SECRET),
                   ZZ_E2E_SESSION_MAC=SESSION_MAC,
                   ZZ_E2E_CLIENT_NS=lab.client.name,
                   ZZ_E2E_CLIENT_MAC=lab.client.mac.upper(),
                   ZZ_E2E_PORTAL=f"http://{Lab.LAN_GW}:3000",
                   ZZ_E2E_ARTIFACTS=ARTIFACTS,
                   HOME=os.environ.get("HOME", "/root"))
        # The browser runs in the gateway's namespace, where the daemon listens on 127.0.0.1.
        run = subprocess.run(["ip", "netns", "exec", lab.gw.name, "node", E2E], env=env,
                             cwd=os.path.dirname(E2E), capture_output=True, text=True, timeout=420)
        print(run.stdout)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr + "\n" + gw.log_text()[-4000:])

        # What the browser did, seen from the gateway and from the client device.
        status, _, body = gw.request("GET", "/api/admin/sessions",
                                     headers={"Authorization": "Bearer " + sign_token(SECRET)})
        self.assertEqual(status, 200)
        self.assertNotIn(SESSION_MAC, [s["mac"] for s in json.loads(body)])
        chat = lab.client.run("curl", "-sS", "--max-time", "10", f"http://{Lab.LAN_GW}:3000/api/portal/chat").stdout
        self.assertIn("hello from the operator", [m["message"] for m in json.loads(chat) if m["sender"] == "operator"])
        for name in ("overview", "sessions", "vlan-error", "chat", "phone-overview"):
            self.assertTrue(os.path.exists(os.path.join(ARTIFACTS, name + ".png")), name)
        self.assertEqual(gw.stop(), 0, gw.log_text())


if __name__ == "__main__":
    unittest.main()
