"""Hotspot sessions on the real kernel: admission for the session's time, the data budget, the
sessions surviving a restart through the persisted file, and reconciliation of the admitted set."""

import json
import os
import sqlite3
import subprocess
import tempfile
import time

from harness import Lab, LabTest, seed_session

CONFIG = {
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": "10.0.0.1"}},
    "bandwidth": {"globalDownKbps": 50000, "defaultUpKbps": 5000},
}
WAN_BODY = "hello from the WAN\n" + "x" * 300_000  # one fetch is well past a 100 kB budget
PORTAL_BODY = "captive portal\n"


# http.server looks up its own name before it listens, which hangs on a namespace whose default
# route leads nowhere; this one skips that.
PORTAL_SERVER = f"""
import http.server, os, socketserver, sys
os.chdir(sys.argv[1])
class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "portal", 80
Server(("{Lab.LAN_GW}", 80), http.server.SimpleHTTPRequestHandler).serve_forever()
"""


def create_schema(gw):
    """Starts the daemon once so it creates its tables, then stops it."""
    gw.start(no_cake=True)
    gw.wait_for("database migrated")
    assert gw.stop() == 0, gw.log_text()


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


def fetch(client, timeout=5):
    """What the client gets for http://<WAN server>/ ("" when it gets nothing)."""
    out = client.run("curl", "-s", "--max-time", str(timeout), f"http://{Lab.WAN_PEER}/", check=False)
    return out.stdout if out.returncode == 0 else ""


def captured(client, timeout=5):
    """Whether the client sees the portal instead of the WAN within `timeout` seconds: the log
    line of a session's end comes just before the clean-up that blocks the client."""
    deadline = time.monotonic() + timeout
    while True:
        got = fetch(client, timeout=2)
        if got == PORTAL_BODY:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)


def set_elements(lab, name):
    """The elements of one of the gateway's sets; a pair reads as "mac . ip"."""
    out = lab.gw.run("nft", "-j", "list", "set", "inet", "zovadido", name)
    for item in json.loads(out.stdout)["nftables"]:
        if "set" in item:
            return {" . ".join(e["concat"]) if isinstance(e, dict) else e for e in item["set"].get("elem", [])}
    return set()


def allowed_macs(lab):
    return set_elements(lab, "allowed_macs")


class LabWithPortal(LabTest):
    """A lab with a WAN web server and something answering on the gateway's port 80."""

    def setUp(self):
        self.lab_ = self.lab(CONFIG)
        self.lab_.serve_http(body=WAN_BODY)
        self.serve_portal()

    def serve_portal(self):
        """Something on the gateway's port 80, so a captured client sees the portal."""
        d = tempfile.mkdtemp(prefix="zz-portal-", dir=self.lab_.gateway.root)
        with open(os.path.join(d, "index.html"), "w") as f:
            f.write(PORTAL_BODY)
        p = subprocess.Popen(["ip", "netns", "exec", self.lab_.gw.name, "/usr/bin/python3", "-c", PORTAL_SERVER, d],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.lab_._procs.append(p)
        deadline = time.monotonic() + 10
        while self.lab_.gw.run("bash", "-c", f"exec 3<>/dev/tcp/{Lab.LAN_GW}/80", check=False).returncode:
            self.assertLess(time.monotonic(), deadline, "portal server did not start")
            time.sleep(0.1)


class SessionsInTheLab(LabWithPortal):
    def test_time_and_data_budgets_open_and_close_the_way_out(self):
        lab = self.lab_
        timed = lab.client
        metered = lab.add_client("10.0.0.11")
        stranger = lab.add_client("10.0.0.12")
        create_schema(lab.gateway)
        seed_session(lab.gateway.db_path, timed.mac.upper(), timed.ip, 20)
        seed_session(lab.gateway.db_path, metered.mac.upper(), metered.ip, 600, data_limit=100_000)

        gw = lab.gateway.start(no_cake=True)
        wait_stderr(gw, "session_manager: loaded sessions", "count=2")
        self.assertEqual(fetch(stranger), PORTAL_BODY)
        self.assertEqual(fetch(timed), WAN_BODY)

        # More than the budget in one download: the next poll (at most 5 s) ends the session.
        self.assertEqual(fetch(metered), WAN_BODY)
        reached = wait_stderr(gw, "session_manager: data limit reached", timeout=10)
        self.assertIn(f"mac={metered.mac.upper()}", reached)
        wait_stderr(gw, "session_manager: session expired", f"mac={metered.mac.upper()}", timeout=5)
        self.assertTrue(captured(metered))

        wait_stderr(gw, "session_manager: session expired", f"mac={timed.mac.upper()}", "reason=expire", timeout=25)
        self.assertTrue(captured(timed))
        deadline = time.monotonic() + 5  # the MAC goes right after the pair that let it out
        while allowed_macs(lab) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(allowed_macs(lab), set())
        self.assertEqual(gw.stop(), 0)

        con = sqlite3.connect(lab.gateway.db_path)
        rows = con.execute("SELECT mac, is_active, data_used_bytes FROM sessions ORDER BY id").fetchall()
        totals = dict(con.execute("SELECT mac, total_time_secs FROM clients").fetchall())
        con.close()
        self.assertEqual([r[1] for r in rows], [0, 0])
        self.assertGreater(rows[1][2], 100_000)
        self.assertGreaterEqual(totals[timed.mac.upper()], 19)

    def test_sessions_survive_a_restart_and_reconciliation_repairs_the_firewall(self):
        lab = self.lab_
        client = lab.client
        mac = client.mac.upper()
        create_schema(lab.gateway)
        seed_session(lab.gateway.db_path, mac, client.ip, 600)

        gw = lab.gateway.start(no_cake=True)
        wait_stderr(gw, "session_manager: restored active session", f"mac={mac}")
        self.assertEqual(fetch(client), WAN_BODY)
        self.assertEqual(gw.stop(), 0)
        persisted = lab.gateway.opt("data", "persisted_sessions.json")
        with open(persisted) as f:
            saved = json.load(f)
        self.assertEqual(len(saved), 1)
        self.assertEqual(saved[0]["mac"], mac)
        self.assertEqual(saved[0]["ip"], client.ip)
        self.assertTrue(590 <= saved[0]["remainingSecs"] < 600, saved)
        self.assertFalse(saved[0]["paused"])

        # The database is lost with the power; the file alone brings the session back.
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(lab.gateway.db_path + suffix):
                os.remove(lab.gateway.db_path + suffix)
        gw = lab.gateway.start(no_cake=True)
        restored = gw.wait_for("brownout protection: restored sessions")
        self.assertEqual(restored["count"], 1)
        self.assertFalse(os.path.exists(persisted))
        con = sqlite3.connect(lab.gateway.db_path)
        self.assertEqual(con.execute("SELECT mac, type, is_active FROM sessions").fetchall(),
                         [(mac, "brownout_restore", 1)])
        con.close()
        self.assertEqual(fetch(client), WAN_BODY)

        # Hand edits: the client's MAC removed, a stranger's added. The 60th tick puts it right.
        lab.gw.run("nft", "delete", "element", "inet", "zovadido", "allowed_macs", f"{{ {client.mac} }}")
        lab.gw.run("nft", "add", "element", "inet", "zovadido", "allowed_macs", "{ de:ad:be:ef:00:01 }")
        self.assertEqual(allowed_macs(lab), {"de:ad:be:ef:00:01"})
        wait_stderr(gw, "session_manager: reconciliation — re-allowing missing MAC", f"mac={client.mac}", timeout=75)
        wait_stderr(gw, "session_manager: reconciliation — removing stale MAC from nftables", "mac=de:ad:be:ef:00:01",
                    timeout=10)
        deadline = time.monotonic() + 5
        while allowed_macs(lab) != {client.mac} and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(allowed_macs(lab), {client.mac})
        self.assertEqual(fetch(client), WAN_BODY)
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    import unittest

    unittest.main()
