"""Scheduled maintenance through the admin API: the schedule endpoints' answers (the
scheduler's runs are unit-tested with a controllable clock)."""

import json
import unittest

from harness import GatewayTest, sign_token

SECRET = "schedule-test-secret"


class ScheduleTest(GatewayTest):
    def call(self, gw, method, path, body=None):
        headers = {"Authorization": "Bearer " + sign_token(SECRET), "Content-Type": "application/json"}
        status, _, payload = gw.request(method, path, headers=headers, body=None if body is None else json.dumps(body))
        return status, json.loads(payload) if payload.strip() else None

    def test_endpoints(self):
        gw = self.gateway({"admin": {"secret": SECRET}}).start()
        gw.wait_http()
        for body, error in [
            ({"action": "Reboot", "cronExpr": "0 3 * * *"}, "action must be 'reboot' or 'backup'"),
            ({"action": "backup"}, "cronExpr is required"),
            ({"action": "backup", "cronExpr": "*/5 * * * *"}, "cronExpr minute must be * or a number from 0 to 59"),
            ({"action": "backup", "cronExpr": "0 3 * *"},
             "cronExpr must have five fields (minute hour day-of-month month day-of-week)"),
            ({"action": 5, "cronExpr": "0 3 * * *"}, "invalid request body"),
        ]:
            self.assertEqual(self.call(gw, "POST", "/api/admin/schedules", body), (400, {"error": error}), body)

        status, row = self.call(gw, "POST", "/api/admin/schedules", {"action": "backup", "cronExpr": "0 3 * * 0"})
        self.assertEqual(status, 201, row)
        self.assertEqual((row["action"], row["cronExpr"], row["isActive"], row["lastRunAt"]),
                         ("backup", "0 3 * * 0", True, None))
        status, rows = self.call(gw, "GET", "/api/admin/schedules")
        self.assertEqual((status, [r["id"] for r in rows]), (200, [row["id"]]))
        path = f"/api/admin/schedules/{row['id']}"
        self.assertEqual(self.call(gw, "DELETE", path), (200, {"success": "true"}))
        self.assertEqual(self.call(gw, "DELETE", path), (404, {"error": "schedule not found"}))
        self.assertEqual(self.call(gw, "DELETE", "/api/admin/schedules/x1"), (400, {"error": "invalid schedule ID"}))


if __name__ == "__main__":
    unittest.main()
