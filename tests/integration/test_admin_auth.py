"""Operator login, password recovery and dashboard accounts against the running daemon."""

import crypt
import datetime
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import time
import unittest
import warnings

from harness import GatewayTest, db_time

warnings.filterwarnings("ignore", category=DeprecationWarning)

BOOTSTRAP = "bootstrap-Pw-9"
SECRET = "it-signing-secret"
RESET_TOKEN = "mailed-token-4711"
NEW_PASSWORD = "after-reset-Pw"
ACCOUNT_PASSWORD = "alice-pw-1"
CLOUD_PORT = 18080

# A stand-in for the cloud's password-recovery function: records each request as one JSON line
# and answers with a fixed body. A plain TCPServer, because HTTPServer looks up the host name at
# bind time, which stalls in a namespace without DNS.
FAKE_CLOUD = textwrap.dedent("""
    import json, socketserver, sys
    from http.server import BaseHTTPRequestHandler

    port, record, answer = int(sys.argv[1]), sys.argv[2], sys.argv[3]

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with open(record, "a") as f:
                f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()),
                                    "body": body.decode()}) + "\\n")
            with open(answer, "rb") as f:
                payload = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    socketserver.TCPServer.allow_reuse_address = True
    with socketserver.TCPServer(("127.0.0.1", port), Handler) as server:
        print("ready", flush=True)
        server.serve_forever()
""")


def config(**cloud):
    return {
        "machine": {"name": "Lobby Gateway"},
        "network": {"lan": {"ip": "10.0.0.1"}},
        "admin": {"password": BOOTSTRAP, "secret": SECRET},
        "cloud": cloud,
    }


class AdminAuth(GatewayTest):
    def start(self, cfg):
        gw = self.gateway(cfg)
        gw.start()
        gw.wait_http()
        self.addCleanup(self.assert_no_secret_logged, gw)
        return gw

    def assert_no_secret_logged(self, gw):
        text = gw.log_text()
        for secret in (BOOTSTRAP, RESET_TOKEN, NEW_PASSWORD, ACCOUNT_PASSWORD, "acct-key-1", "anon-key-1"):
            self.assertNotIn(secret, text)

    def call(self, gw, method, path, body=None, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
        status, _, payload = gw.request(method, path, headers=headers, body=data)
        return status, (json.loads(payload) if payload.strip() else None)

    def login(self, gw, password):
        return self.call(gw, "POST", "/api/admin/login", {"password": password})

    def settings(self, gw):
        with sqlite3.connect(gw.db_path) as db:
            return {k: (v, c) for k, v, c in db.execute("SELECT key, value, category FROM settings")}

    def test_bootstrap_login_converts_the_password_and_opens_the_api(self):
        gw = self.start(config())
        self.assertEqual(self.login(gw, "wrong"), (401, {"error": "invalid password"}))
        self.assertNotIn("admin_password_hash", self.settings(gw))

        status, answer = self.login(gw, BOOTSTRAP)
        self.assertEqual(status, 200, answer)
        token = answer["token"]
        value, category = self.settings(gw)["admin_password_hash"]
        self.assertEqual(category, "system")
        self.assertTrue(value.startswith("$2b$10$"))
        self.assertEqual(crypt.crypt(BOOTSTRAP, value), value)
        self.assertIn("admin: auto-hashed plaintext config password to bcrypt", gw.log_text())

        self.assertEqual(self.call(gw, "GET", "/api/admin/accounts"),
                         (401, {"error": "missing authorization header"}))
        self.assertEqual(self.call(gw, "GET", "/api/admin/accounts", token=token), (200, []))

        status, alice = self.call(gw, "POST", "/api/admin/accounts",
                                  {"username": "  alice ", "password": ACCOUNT_PASSWORD, "role": "editor"}, token)
        self.assertEqual(status, 201, alice)
        self.assertEqual((alice["username"], alice["role"], alice["isActive"]), ("alice", "editor", True))
        self.assertNotIn("password", alice)
        self.assertEqual(self.call(gw, "POST", "/api/admin/accounts",
                                   {"username": "alice", "password": ACCOUNT_PASSWORD}, token),
                         (409, {"error": "username already exists"}))

        path = f"/api/admin/accounts/{alice['id']}"
        status, updated = self.call(gw, "PUT", path, {"isActive": False, "role": "viewer"}, token)
        self.assertEqual(status, 200, updated)
        self.assertEqual((updated["isActive"], updated["role"]), (False, "viewer"))
        self.assertEqual(self.call(gw, "PUT", path, {}, token), (400, {"error": "no fields to update"}))
        self.assertEqual(self.call(gw, "PUT", "/api/admin/accounts/1a", {"role": "admin"}, token),
                         (400, {"error": "invalid ID"}))
        status, listed = self.call(gw, "GET", "/api/admin/accounts", token=token)
        self.assertEqual([a["username"] for a in listed], ["alice"])
        self.assertNotIn("password", listed[0])

        for _ in range(2):
            self.assertEqual(self.call(gw, "DELETE", path, token=token), (200, {"success": "true"}))
        self.assertEqual(self.call(gw, "GET", "/api/admin/accounts", token=token), (200, []))
        # The list is kept in memory between the daemon's writes; a row another program writes
        # shows within a second or so.
        with sqlite3.connect(gw.db_path) as db:
            db.execute("INSERT INTO admin_accounts (username, password, role, is_active, created_at) "
                       "VALUES ('bob', 'x', 'viewer', 1, ?)", (db_time(datetime.datetime.now()),))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            listed = self.call(gw, "GET", "/api/admin/accounts", token=token)[1]
            if listed:
                break
            time.sleep(0.2)
        self.assertEqual([a["username"] for a in listed], ["bob"])

        # Once hashed, the configured password is no longer consulted; changing it works with a token.
        self.assertEqual(self.call(gw, "POST", "/api/admin/change-password",
                                   {"current": BOOTSTRAP, "new": NEW_PASSWORD}, token), (200, {"success": "true"}))
        self.assertEqual(self.login(gw, BOOTSTRAP)[0], 401)
        self.assertEqual(self.login(gw, NEW_PASSWORD)[0], 200)

    def test_tokens_carry_the_configured_key_and_an_ephemeral_key_dies_with_the_process(self):
        from harness import sign_token
        gw = self.start(config())
        status, answer = self.login(gw, BOOTSTRAP)
        self.assertEqual(status, 200, answer)
        # A token the daemon issued verifies under the configured key, and one made outside
        # with that key is accepted.
        self.assertEqual(self.call(gw, "GET", "/api/admin/accounts", token=sign_token(SECRET))[0], 200)
        gw.stop()

        # Without a configured key each run signs with a key of its own: yesterday's tokens fail.
        cfg = config()
        cfg["admin"]["secret"] = ""
        gw.write_config(cfg)
        gw.start()
        gw.wait_http()
        self.assertIn("no JWT secret configured — generated ephemeral secret (tokens will not survive restart)",
                      gw.log_text())
        self.assertEqual(self.call(gw, "GET", "/api/admin/accounts", token=answer["token"]),
                         (401, {"error": "invalid or expired token"}))
        status, fresh = self.login(gw, BOOTSTRAP)
        self.assertEqual(status, 200, fresh)
        self.assertEqual(self.call(gw, "GET", "/api/admin/accounts", token=fresh["token"])[0], 200)
        gw.stop()
        gw.start()
        gw.wait_http()
        self.assertEqual(self.call(gw, "GET", "/api/admin/accounts", token=fresh["token"])[0], 401)
        # The generated key was never written to the configuration file.
        with open(gw.config_path) as f:
            self.assertEqual(json.load(f)["admin"]["secret"], "")

    def test_five_failures_lock_out_even_the_right_password(self):
        gw = self.start(config())
        for _ in range(5):
            self.assertEqual(self.login(gw, "wrong")[0], 401)
        self.assertEqual(self.login(gw, BOOTSTRAP),
                         (429, {"error": "too many login attempts, please try again later"}))

    def test_forgot_password_through_the_cloud_then_reset(self):
        cloud = dict(supabaseUrl=f"http://127.0.0.1:{CLOUD_PORT}", supabaseAnonKey="anon-key-1",
                     machineUuid="uuid-1", accountKey="acct-key-1")
        gw = self.start(config(**cloud))
        record, answer = os.path.join(gw.root, "cloud-requests"), os.path.join(gw.root, "cloud-answer")
        token_hash = crypt.crypt(RESET_TOKEN, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
        with open(answer, "w") as f:
            json.dump({"ok": True, "email_hint": "o***@example.com", "token_hash": token_hash,
                       "expires_at": "2099-01-01T00:00:00Z"}, f)
        server = subprocess.Popen(["ip", "netns", "exec", gw.ns.name, sys.executable, "-c", FAKE_CLOUD,
                                   str(CLOUD_PORT), record, answer], stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        self.assertEqual(server.stdout.readline().strip(), "ready")

        self.assertEqual(self.call(gw, "POST", "/api/admin/forgot-password"),
                         (200, {"message": "A password reset link has been sent to your email.",
                                "email_hint": "o***@example.com"}))
        with open(record) as f:
            sent = [json.loads(line) for line in f]
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["path"], "/functions/v1/forgot-password")
        self.assertEqual(sent[0]["headers"]["Authorization"], "Bearer anon-key-1")
        self.assertEqual(sent[0]["headers"]["Content-Type"], "application/json")
        self.assertEqual(json.loads(sent[0]["body"]),
                         {"machine_uuid": "uuid-1", "account_key": "acct-key-1",
                          "reset_base_url": "http://10.0.0.1/admin/reset-password", "machine_name": "Lobby Gateway"})
        self.assertEqual(self.settings(gw)["password_reset_token"], (token_hash, "auth"))

        self.assertEqual(self.call(gw, "POST", "/api/admin/reset-password",
                                   {"token": RESET_TOKEN, "newPassword": NEW_PASSWORD}), (200, {"success": "true"}))
        self.assertNotIn("password_reset_token", self.settings(gw))
        self.assertEqual(self.login(gw, NEW_PASSWORD)[0], 200)
        self.assertEqual(self.login(gw, BOOTSTRAP)[0], 401)

        # Two more requests pass, the fourth from this host is refused before reaching the cloud.
        for _ in range(2):
            self.assertEqual(self.call(gw, "POST", "/api/admin/forgot-password")[0], 200)
        self.assertEqual(self.call(gw, "POST", "/api/admin/forgot-password"),
                         (429, {"error": "Too many reset requests. Please try again later."}))
        with open(record) as f:
            self.assertEqual(len(f.readlines()), 3)


if __name__ == "__main__":
    unittest.main()
