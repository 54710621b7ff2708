"""A full filesystem under the database and the configuration: every change the gateway cannot
write is answered with an error and kept nowhere, the configuration file stays byte for byte
what it was, sessions the clock ends meanwhile are stored as ended once there is room, and
everything works again when space returns.

The filesystem is a small tmpfs mounted in this test process's own mount namespace (the daemon's
sandbox inherits it), so nothing is left mounted on the host whatever happens to the test."""

import ctypes
import datetime
import errno
import json
import os
import sqlite3
import subprocess
import time

from harness import LabTest, seed_sessions, sign_token

SECRET = "full-disk-secret"
CONFIG = {
    "admin": {"secret": SECRET},
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": "10.0.0.1"}},
    "portal": {"title": "Corner Shop"},
}
LONG, SHORT = "02:00:00:00:0E:01", "02:00:00:00:0E:02"


def setUpModule():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        raise OSError(ctypes.get_errno(), "unshare mount namespace")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def parse_db_time(text):
    return datetime.datetime.fromisoformat(text)


def wait_stderr(gw, *parts, timeout=30):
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


class FullDiskTest(LabTest):
    def setUp(self):
        self.l = self.lab()
        self.gw = self.l.gateway
        self.small = os.path.join(self.gw.root, "small")
        os.makedirs(self.small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.small], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.small])
        self.config = os.path.join(self.small, "zovadido.json")
        self.db = os.path.join(self.small, "zovadido.db")
        with open(self.config, "w") as f:
            json.dump(CONFIG, f, indent=2)
        self.env = {"ZOVADIDO_CONFIG": self.config, "ZOVADIDO_DB_DIR": self.small}
        self.gw.start(env=self.env, no_cake=True)
        self.gw.wait_for("database migrated")
        self.assertEqual(self.gw.stop(), 0)

    def call(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + sign_token(SECRET), "Content-Type": "application/json"}
        status, _, payload = self.gw.request(method, path, headers=headers,
                                             body=None if body is None else json.dumps(body))
        return status, json.loads(payload) if payload.strip() else None

    def rows(self):
        con = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True)
        con.row_factory = sqlite3.Row
        out = {r["mac"]: dict(r) for r in con.execute("SELECT * FROM sessions")}
        con.close()
        return out

    def fill(self):
        """Takes every free block of the filesystem."""
        path = os.path.join(self.small, "filler")
        with open(path, "wb", buffering=0) as f:
            chunk = b"\0" * 65536
            while True:
                try:
                    f.write(chunk)
                except OSError as e:
                    self.assertEqual(e.errno, errno.ENOSPC)
                    if len(chunk) == 1:
                        break
                    chunk = chunk[: len(chunk) // 2]
        return path

    def admitted(self):
        return self.l.gw.run("nft", "list", "set", "inet", "zovadido", "allowed_macs").stdout

    def test_full_filesystem_answers_errors_keeps_the_file_and_recovers(self):
        seed_sessions(self.db, [(LONG, "10.0.0.30")], 600)
        seed_sessions(self.db, [(SHORT, "10.0.0.31")], 15)
        end = parse_db_time(self.rows()[LONG]["expires_at"])
        self.gw.start(env=self.env, no_cake=True)
        wait_stderr(self.gw, "session_manager: loaded sessions", "count=2")
        self.gw.wait_http()
        with open(self.config, "rb") as f:
            config_before = f.read()

        filler = self.fill()
        # Every change that needs the disk is refused, and nothing of it stays behind.
        for path, body, answer in [
            (f"/sessions/{LONG}/extend", {"minutes": 5}, "failed to extend session"),
            (f"/sessions/{LONG}/pause", None, "failed to pause session"),
            (f"/sessions/{LONG}/kick", None, "failed to kick session"),
            (f"/sessions/{LONG}/transfer", {"newMac": "02:00:00:00:0E:03", "newIp": "10.0.0.32"},
             "failed to transfer session"),
        ]:
            self.assertEqual(self.call("POST", "/api/admin" + path, body), (500, {"error": answer}), path)
        self.assertEqual(self.call("PUT", "/api/admin/settings", {"portal_name": "Full Disk Shop"}),
                         (500, {"error": "failed to save config"}))
        self.assertEqual(self.call("POST", "/api/admin/port-priority", {"enabled": True, "gamePorts": ["27015/udp"]}),
                         (500, {"error": "failed to save config"}))
        status, settings = self.call("GET", "/api/admin/settings")
        self.assertEqual((status, settings["portal_name"]), (200, "Corner Shop"))
        self.assertEqual(self.call("GET", "/api/admin/port-priority")[1]["enabled"], False)
        with open(self.config, "rb") as f:
            self.assertEqual(f.read(), config_before)
        self.assertFalse(os.path.exists(self.config + ".tmp"))
        self.assertIn(LONG.lower(), self.admitted())
        self.assertNotIn("02:00:00:00:0e:03", self.admitted())

        # The clock ends the short session on time; its row waits for room.
        wait_stderr(self.gw, "session_manager: session expired", f"mac={SHORT}", timeout=20)
        deadline = time.monotonic() + 5
        while SHORT.lower() in self.admitted() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertNotIn(SHORT.lower(), self.admitted())
        self.assertEqual(self.rows()[SHORT]["is_active"], 1)

        os.remove(filler)
        deadline = time.monotonic() + 10
        while self.rows()[SHORT]["is_active"] != 0:
            self.assertLess(time.monotonic(), deadline, "the ended session was not stored once space returned")
            time.sleep(0.2)
        self.assertEqual(self.call("POST", f"/api/admin/sessions/{LONG}/extend", {"minutes": 5}),
                         (200, {"success": "true"}))
        self.assertEqual(parse_db_time(self.rows()[LONG]["expires_at"]), end + datetime.timedelta(minutes=5))
        self.assertEqual(self.call("PUT", "/api/admin/settings", {"portal_name": "Full Disk Shop"}),
                         (200, {"success": "true"}))
        with open(self.config) as f:
            self.assertEqual(json.load(f)["portal"]["title"], "Full Disk Shop")

        # What was acknowledged is what the next start finds.
        self.assertEqual(self.gw.stop(), 0)
        self.gw.start(env=self.env, no_cake=True)
        line = wait_stderr(self.gw, "session_manager: restored active session", f"mac={LONG}")
        remaining = int(line.split("remaining=")[1].split()[0])
        expected = (end + datetime.timedelta(minutes=5) - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
        self.assertLessEqual(abs(remaining - expected), 3)
        self.assertNotIn(SHORT, "".join(l for l in self.gw.stderr_lines if "restored" in l))


if __name__ == "__main__":
    import unittest

    unittest.main()
