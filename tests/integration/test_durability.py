"""What the gateway acknowledged survives a kill -9 while sessions tick, and a database that
another process holds locked neither stops the session clock nor loses an acknowledged change."""

import datetime
import json
import sqlite3
import subprocess
import sys
import threading
import time

from harness import Lab, LabTest, db_time, seed_sessions, sign_token

SECRET = "durability-secret"
CONFIG = {
    "admin": {"secret": SECRET},
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": "10.0.0.1"}},
}
RUNNING, PAUSED, KICKED, SHORT = ("02:00:00:00:0D:0%d" % i for i in range(1, 5))

# Holds the database's write lock for a while, as a backup tool or a hand-run sqlite3 would.
LOCKER = """
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
con.execute("ROLLBACK")
print("released", flush=True)
"""


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def parse_db_time(text):
    return datetime.datetime.fromisoformat(text)


def wait_stderr(gw, *parts, timeout=30):
    """The first line of the default log that contains every part."""
    deadline = time.monotonic() + timeout
    with gw._cond:
        while True:
            for line in gw.stderr_lines:
                if all(p in line for p in parts):
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no log line with {parts!r} within {timeout}s:\n" + gw.log_text())
            gw._cond.wait(min(left, 0.5))


def rows(db_path):
    con = sqlite3.connect(db_path)
    con.row_factory = sqlite3.Row
    out = {r["mac"]: dict(r) for r in con.execute("SELECT * FROM sessions ORDER BY id")}
    con.close()
    return out


def wait_row(db_path, mac, check, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        row = rows(db_path).get(mac)
        if row is not None and check(row):
            return row
        if time.monotonic() > deadline:
            raise AssertionError(f"row of {mac} is {row}")
        time.sleep(0.2)


class DurabilityTest(LabTest):
    def setUp(self):
        self.l = self.lab(CONFIG)
        self.gw = self.l.gateway
        self.gw.start(no_cake=True)
        self.gw.wait_for("database migrated")
        self.assertEqual(self.gw.stop(), 0)

    def seed(self, sessions):
        """Running sessions {mac: seconds}; returns their stored ends."""
        for i, (mac, secs) in enumerate(sessions.items()):
            seed_sessions(self.gw.db_path, [(mac, f"10.0.0.{20 + i}")], secs)
        return {mac: parse_db_time(r["expires_at"]) for mac, r in rows(self.gw.db_path).items()}

    def call(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + sign_token(SECRET), "Content-Type": "application/json"}
        status, _, payload = self.gw.request(method, path, headers=headers,
                                             body=None if body is None else json.dumps(body))
        return status, json.loads(payload) if payload.strip() else None

    def start(self):
        self.gw.start(no_cake=True)
        wait_stderr(self.gw, "session_manager: loaded sessions")
        self.gw.wait_http()

    def restored(self, mac):
        """Remaining seconds the restarted daemon gave the session (from its log line)."""
        line = wait_stderr(self.gw, "session_manager: restored", f"mac={mac}")
        return int(line.split("remaining=")[1].split()[0])

    def test_kill_nine_loses_no_acknowledged_change_and_leaves_the_database_sound(self):
        ends = self.seed({RUNNING: 600, PAUSED: 600, KICKED: 600, SHORT: 4})
        self.start()
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{RUNNING}/extend", {"minutes": 5}),
                         (200, {"success": "true"}))
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{PAUSED}/pause"), (200, {"success": "true"}))
        paused_left = (ends[PAUSED] - utc_now()).total_seconds()
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{KICKED}/kick"), (200, {"success": "true"}))
        # The session the clock ended is written by the writer thread, soon after.
        wait_stderr(self.gw, "session_manager: session expired", f"mac={SHORT}", timeout=10)
        wait_row(self.gw.db_path, SHORT, lambda r: r["is_active"] == 0, timeout=5)

        self.gw.proc.kill()
        self.gw.wait()
        killed_at = utc_now()
        con = sqlite3.connect(self.gw.db_path)
        self.assertEqual(con.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        con.close()
        after = rows(self.gw.db_path)
        self.assertEqual(parse_db_time(after[RUNNING]["expires_at"]), ends[RUNNING] + datetime.timedelta(minutes=5))
        self.assertEqual((after[PAUSED]["is_active"], after[PAUSED]["is_paused"]), (1, 1))
        self.assertLessEqual(abs(after[PAUSED]["remaining_secs"] - paused_left), 2)
        self.assertEqual(after[KICKED]["is_active"], 0)
        self.assertEqual(after[SHORT]["is_active"], 0)

        # At most the minute the issue allows; the stored end makes it far less.
        self.start()
        expected = (ends[RUNNING] + datetime.timedelta(minutes=5) - killed_at).total_seconds()
        self.assertLessEqual(abs(self.restored(RUNNING) - expected), 3)
        self.assertLessEqual(abs(self.restored(PAUSED) - after[PAUSED]["remaining_secs"]), 0)
        self.assertEqual(sorted(rows(self.gw.db_path)[m]["is_active"] for m in (RUNNING, PAUSED, KICKED, SHORT)),
                         [0, 0, 1, 1])

    def test_a_locked_database_neither_stops_the_clock_nor_loses_an_acknowledged_change(self):
        ends = self.seed({RUNNING: 600, SHORT: 6})  # ends while the database is locked
        self.start()
        loaded = time.monotonic()
        locker = subprocess.Popen([sys.executable, "-c", LOCKER, self.gw.db_path, "10"], stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(locker.stdout.close)
        self.addCleanup(locker.wait)
        self.addCleanup(locker.kill)
        self.assertEqual(locker.stdout.readline().strip(), "locked")

        # An extension while the database is locked: answered (either way) without stopping the clock.
        during = {}
        admin = threading.Thread(target=lambda: during.setdefault(
            "answer", self.call("POST", f"/api/admin/sessions/{RUNNING}/extend", {"minutes": 5})))
        admin.start()
        wait_stderr(self.gw, "session_manager: session expired", f"mac={SHORT}", timeout=20)
        self.assertLess(time.monotonic() - loaded, 6 + 2.5, "the short session ended late")
        admin.join(30)
        status, body = during["answer"]
        self.assertIn(status, (200, 500), body)
        if status == 500:
            self.assertEqual(body, {"error": "failed to extend session"})

        self.assertEqual(locker.stdout.readline().strip(), "released")
        # The session that ended during the lock is stored as ended once the lock is gone.
        wait_row(self.gw.db_path, SHORT, lambda r: r["is_active"] == 0, timeout=8)
        added = 5 if status == 200 else 0
        self.assertEqual(parse_db_time(rows(self.gw.db_path)[RUNNING]["expires_at"]),
                         ends[RUNNING] + datetime.timedelta(minutes=added))
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{RUNNING}/extend", {"minutes": 1}),
                         (200, {"success": "true"}))
        added += 1

        # The clock went on all the while: at the stop, what is left is what the wall clock says.
        self.assertEqual(self.gw.stop(), 0)
        stopped = utc_now()
        with open(self.gw.opt("data", "persisted_sessions.json")) as f:
            left = {p["mac"]: p["remainingSecs"] for p in json.load(f)}
        expected = (ends[RUNNING] + datetime.timedelta(minutes=added) - stopped).total_seconds()
        self.assertLessEqual(abs(left[RUNNING] - expected), 3, (left, expected))
        self.assertNotIn(SHORT, left)


if __name__ == "__main__":
    import unittest

    unittest.main()
