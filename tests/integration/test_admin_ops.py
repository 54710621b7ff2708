"""The dashboard's session and client operations on the running daemon in the lab: a session
the daemon restored from its database is paused, resumed, extended, transferred and kicked
through the admin API (MACs in any usual spelling), clients are listed a page at a time, and a
blocked client loses its session (that it gets no new one is unit-tested)."""

import datetime
import json
import sqlite3

from harness import LabTest, db_time, sign_token

SECRET = "ops-test-secret"
CONFIG = {"admin": {"secret": SECRET}}
MAC = "02:00:00:00:00:0A"


class AdminOpsTest(LabTest):
    def setUp(self):
        self.l = self.lab(CONFIG)
        self.gw = self.l.gateway
        now = datetime.datetime.now(datetime.timezone.utc)
        self.gw.start()
        self.gw.wait_http()
        self.assertEqual(self.gw.stop(), 0)  # the database now exists with its tables
        con = sqlite3.connect(self.gw.db_path)
        cur = con.execute("INSERT INTO clients (mac, ip_address, last_seen) VALUES (?, ?, ?)",
                          (MAC, self.l.CLIENT_IP, db_time(now)))
        con.execute("INSERT INTO sessions (client_id, mac, ip_address, type, started_at, expires_at, remaining_secs,"
                    " data_limit_bytes, is_active, is_paused) VALUES (?, ?, ?, 'coin', ?, ?, 3600, 0, 1, 0)",
                    (cur.lastrowid, MAC, self.l.CLIENT_IP, db_time(now), db_time(now + datetime.timedelta(hours=1))))
        for i in range(5):
            con.execute("INSERT INTO clients (mac, last_seen) VALUES (?, ?)",
                        (f"02:00:00:00:01:{i:02X}", db_time(now - datetime.timedelta(minutes=i + 1))))
        con.commit()
        con.close()
        self.gw.start()
        self.gw.wait_http()

    def call(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + sign_token(SECRET), "Content-Type": "application/json"}
        status, _, payload = self.gw.request(method, path, headers=headers,
                                             body=None if body is None else json.dumps(body))
        return status, json.loads(payload) if payload.strip() else None

    def admitted(self):
        out = self.l.gw.run("nft", "list", "set", "inet", "zovadido", "allowed_macs").stdout
        return MAC.lower() in out

    def test_session_actions(self):
        status, sessions = self.call("GET", "/api/admin/sessions")
        self.assertEqual(status, 200)
        self.assertEqual([(s["mac"], s["client"]["mac"]) for s in sessions], [(MAC, MAC)])
        self.assertTrue(self.admitted())

        lower = MAC.lower().replace(":", "-")
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{lower}/pause"), (200, {"success": "true"}))
        self.assertFalse(self.admitted())
        status, body = self.call("POST", f"/api/admin/sessions/{lower}/pause")
        self.assertEqual(status, 422, body)
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{MAC}/resume"), (200, {"success": "true"}))
        self.assertTrue(self.admitted())

        for body, error in [({"minutes": 0}, "minutes must be positive"), ({"minutes": "5"}, "invalid request body")]:
            self.assertEqual(self.call("POST", f"/api/admin/sessions/{MAC}/extend", body), (400, {"error": error}))
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{MAC}/extend", {"minutes": 30}),
                         (200, {"success": "true"}))
        self.assertEqual(self.call("POST", "/api/admin/sessions/not-a-mac/kick"), (400, {"error": "invalid MAC address"}))
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{MAC}/transfer", {"newMac": "zz"}),
                         (400, {"error": "invalid target MAC address"}))

        other = "02:00:00:00:00:0b"
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{MAC}/transfer", {"newMac": other, "newIp": ""}),
                         (200, {"success": "true"}))
        status, sessions = self.call("GET", "/api/admin/sessions")
        self.assertEqual([s["mac"] for s in sessions], [other.upper()])
        self.assertGreater(sessions[0]["remainingSecs"], 3600)  # the extension went with it
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{other}/kick"), (200, {"success": "true"}))
        status, body = self.call("POST", f"/api/admin/sessions/{other}/kick")
        self.assertEqual(status, 422, body)

    def test_clients_pages_and_blocking(self):
        status, page = self.call("GET", "/api/admin/clients?page=2&limit=2")
        self.assertEqual(status, 200)
        self.assertEqual((page["total"], page["page"], page["limit"]), (6, 2, 2))
        self.assertEqual([c["mac"] for c in page["clients"]], ["02:00:00:00:01:01", "02:00:00:00:01:02"])

        self.assertEqual(self.call("POST", "/api/admin/clients/02:00:00:00:09:09/block"),
                         (404, {"error": "client not found"}))
        self.assertEqual(self.call("POST", f"/api/admin/clients/{MAC.lower()}/block"), (200, {"success": "true"}))
        self.assertFalse(self.admitted())
        self.assertEqual(self.call("GET", "/api/admin/sessions"), (200, []))
        status, page = self.call("GET", "/api/admin/clients?limit=50")
        self.assertTrue(next(c for c in page["clients"] if c["mac"] == MAC)["isBlocked"])
        self.assertEqual(self.call("POST", f"/api/admin/clients/{MAC}/unblock"), (200, {"success": "true"}))


if __name__ == "__main__":
    import unittest
    unittest.main()
