"""The HTTP server as clients see it: routing rules, the admin token layer, cross-origin
handling, body limits, static files and the dashboard, keep-alive, and the server's part in
the process's life (listen failure, graceful shutdown)."""

import json
import os
import signal
import subprocess
import threading
import time

from harness import GatewayTest, sign_token

SECRET = "test-signing-key"
CONFIG = {"admin": {"secret": SECRET}}

SLOW_CLOUD = """
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9999)); s.listen(5)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.recv(65536)
    time.sleep(float(sys.argv[1]))
    body = b'{"ok": true, "email_hint": "o***@example.com", "token_hash": "x", "expires_at": "2099-01-01T00:00:00Z"}'
    c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: %d\\r\\nConnection: close\\r\\n\\r\\n" % len(body) + body)
    c.close()
"""


class Http(GatewayTest):
    @classmethod
    def setUpClass(cls):
        from harness import Gateway
        cls.gw = Gateway(CONFIG)
        os.makedirs(cls.gw.opt("data", "theme"))
        with open(cls.gw.opt("data", "theme", "bg.png"), "wb") as f:
            f.write(b"\x89PNG" + bytes(range(256)) * 4)
        os.makedirs(cls.gw.opt("admin", "dist", "assets"))
        with open(cls.gw.opt("admin", "dist", "index.html"), "w") as f:
            f.write("<!doctype html><title>dashboard</title>")
        with open(cls.gw.opt("admin", "dist", "assets", "app.js"), "w") as f:
            f.write("console.log('dashboard')")
        cls.gw.start()
        cls.gw.wait_http()
        cls.token = sign_token(SECRET)

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def req(self, method, path, **kw):
        return self.gw.request(method, path, **kw)

    def test_health_unknown_paths_and_wrong_methods(self):
        status, headers, body = self.req("GET", "/health")
        self.assertEqual((status, body), (200, b'{"status":"ok","product":"zazozozuro"}'))
        self.assertEqual(headers["content-type"], "application/json")
        status, headers, body = self.req("GET", "/no/such/page")
        self.assertEqual((status, body), (404, b"404 page not found"))
        self.assertTrue(headers["content-type"].startswith("text/plain"))
        self.assertEqual(self.req("DELETE", "/health")[:3:2], (405, b""))
        # An unknown admin path is not found before it is unauthorised.
        self.assertEqual(self.req("GET", "/api/admin/nothing-here")[0], 404)

    def test_admin_token_layer(self):
        cases = [
            ({}, b'{"error":"missing authorization header"}'),
            ({"Authorization": "Token " + self.token}, b'{"error":"invalid authorization format"}'),
            ({"Authorization": "Bearer " + sign_token("another-key")}, b'{"error":"invalid or expired token"}'),
            ({"Authorization": "Bearer " + sign_token(SECRET, now=time.time() - 2 * 86400)},
             b'{"error":"invalid or expired token"}'),
        ]
        for headers, body in cases:
            with self.subTest(headers=headers):
                status, _, got = self.req("GET", "/api/admin/accounts", headers=headers)
                self.assertEqual((status, got), (401, body))
        status, _, body = self.req("GET", "/api/admin/accounts", headers={"Authorization": "bearer " + self.token})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), [])
        # Login needs no token: whatever it answers, it is not the token layer's refusal.
        status, _, body = self.req("POST", "/api/admin/login", body="{}")
        self.assertNotIn(b"authorization", body)

    def test_preflight_is_answered_without_the_router(self):
        status, headers, body = self.req("OPTIONS", "/api/admin/accounts", headers={
            "Origin": "http://dashboard.example", "Access-Control-Request-Method": "GET",
            "Access-Control-Request-Headers": "Authorization"})
        self.assertEqual(status, 204)
        self.assertEqual(headers["access-control-allow-origin"], "*")
        self.assertEqual(body, b"")
        _, headers, _ = self.req("GET", "/health", headers={"Origin": "http://dashboard.example"})
        self.assertEqual(headers["access-control-allow-origin"], "*")
        _, headers, _ = self.req("GET", "/health")
        self.assertNotIn("access-control-allow-origin", headers)

    def test_bodies_past_one_mebibyte_are_unreadable(self):
        auth = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}
        big = json.dumps({"username": "x" * (1 << 20), "password": "secret1"})
        self.assertGreater(len(big), 1 << 20)
        status, _, body = self.req("POST", "/api/admin/accounts", headers=auth, body=big)
        self.assertEqual((status, json.loads(body)), (400, {"error": "invalid request body"}))
        # The daemon is still there and the next request on a new connection works.
        self.assertEqual(self.req("GET", "/health")[0], 200)

    def test_static_files_and_the_dashboard(self):
        status, headers, body = self.req("GET", "/theme/bg.png")
        self.assertEqual((status, headers["content-type"], len(body)), (200, "image/png", 1028))
        status, headers, body = self.req("GET", "/theme/bg.png", extra=["-r", "4-7"])
        self.assertEqual((status, body, headers["content-range"]), (206, bytes([0, 1, 2, 3]), "bytes 4-7/1028"))
        status, _, _ = self.req("GET", "/theme/bg.png", headers={"If-Modified-Since": headers["last-modified"]})
        self.assertEqual(status, 304)
        self.assertEqual(self.req("GET", "/theme/../config/zovadido.json", extra=["--path-as-is"])[0], 404)
        self.assertEqual(self.req("GET", "/static/missing.css")[0], 404)
        for path in ("/admin", "/admin/", "/admin/settings/users"):
            with self.subTest(path=path):
                status, headers, body = self.req("GET", path)
                self.assertEqual((status, body), (200, b"<!doctype html><title>dashboard</title>"))
                self.assertTrue(headers["content-type"].startswith("text/html"))
        status, headers, body = self.req("GET", "/admin/assets/app.js")
        self.assertEqual(body, b"console.log('dashboard')")
        self.assertTrue(headers["content-type"].startswith("text/javascript"))

    def test_keep_alive_and_many_clients_at_once(self):
        out = subprocess.run(["ip", "netns", "exec", self.gw.ns.name, "curl", "-sv", "-o", "/dev/null",
                              "-o", "/dev/null", "http://127.0.0.1:3000/health", "http://127.0.0.1:3000/health"],
                             capture_output=True, text=True, timeout=20)
        self.assertIn("Re-using existing connection", out.stderr)
        results = []

        def one():
            results.append(self.req("GET", "/health")[0])
        threads = [threading.Thread(target=one) for _ in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * 40)


RAW_CLIENT = """
import socket, sys
def send(data):
    s = socket.create_connection(("127.0.0.1", 3000), timeout=5)
    s.sendall(data)
    try:
        answer = s.recv(200)
    except socket.timeout:
        answer = b"<timeout>"
    s.close()
    return answer
for data in (b"GARBAGE\\r\\n\\r\\n", b"GET / HTTP/1.1\\r\\nX-Big: " + b"a" * 20000 + b"\\r\\n\\r\\n",
             b"POST /api/admin/login HTTP/1.1\\r\\nContent-Length: -5\\r\\n\\r\\n",
             b"POST /api/admin/login HTTP/1.1\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nzz\\r\\n"):
    print(send(data)[:24].decode())
"""


class ServerLife(GatewayTest):
    def test_malformed_requests_end_their_connection_and_nothing_else(self):
        gw = self.gateway(CONFIG)
        gw.start()
        gw.wait_http()
        out = subprocess.run(["ip", "netns", "exec", gw.ns.name, "python3", "-c", RAW_CLIENT],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        # Each gets a plain refusal; none is left hanging.
        self.assertEqual([line[:12] for line in out.stdout.splitlines()],
                         ["HTTP/1.1 400", "HTTP/1.1 431", "HTTP/1.1 400", "HTTP/1.1 400"])
        self.assertEqual(gw.request("GET", "/health")[0], 200)
        self.assertIsNone(gw.proc.poll())

    def test_a_port_already_taken_shuts_the_process_down(self):
        gw = self.gateway(CONFIG)
        holder = subprocess.Popen(["ip", "netns", "exec", gw.ns.name, "python3", "-c",
                                   "import socket,time; s=socket.socket(); s.bind(('0.0.0.0',3000)); s.listen(); "
                                   "print('ready', flush=True); time.sleep(60)"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "ready")
        gw.start()
        self.assertEqual(gw.wait(), 0, gw.log_text())
        self.assertIn("address already in use", gw.find("server error")[0]["error"].lower())
        gw.wait_for("server failed, initiating shutdown")
        gw.wait_for("ZazozoZURO server stopped")

    def test_a_request_in_flight_is_answered_during_shutdown(self):
        config = dict(CONFIG, cloud={"supabaseUrl": "http://127.0.0.1:9999", "accountKey": "acct"})
        gw = self.gateway(config)
        cloud = subprocess.Popen(["ip", "netns", "exec", gw.ns.name, "python3", "-c", SLOW_CLOUD, "3"],
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(cloud.kill)
        self.assertEqual(cloud.stdout.readline().strip(), "ready")
        gw.start()
        gw.wait_http()
        answer = {}

        def slow():
            answer["r"] = gw.request("POST", "/api/admin/forgot-password")
        t = threading.Thread(target=slow)
        t.start()
        time.sleep(1)
        gw.proc.send_signal(signal.SIGTERM)
        t.join(30)
        status, _, body = answer["r"]
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["email_hint"], "o***@example.com")
        self.assertEqual(gw.wait(), 0)
        self.assertEqual(gw.find("shutdown error"), [])
