"""The HTTP server as clients see it: routing rules, the admin token layer, cross-origin
handling, body limits, static files and the dashboard, keep-alive, and the server's part in
the process's life (listen failure, graceful shutdown)."""

import json
import os
import signal
import subprocess
import threading
import time

from harness import GatewayTest, LabTest, sign_token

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

# Accepts connections and never answers.
SILENT_CLOUD = """
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9998)); s.listen(64)
print("ready", flush=True)
held = []
while True:
    held.append(s.accept()[0])
"""

# Opens N connections that each send only the header of a 50 MiB restore without a token,
# prints what each got within 3 s, then keeps them open until its stdin closes.
HEADERS_ONLY = """
import json, socket, sys, time
socks, answers = [], []
for _ in range(int(sys.argv[1])):
    c = socket.create_connection(("127.0.0.1", 3000))
    c.sendall(b"POST /api/system/restore HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/octet-stream\\r\\n"
              b"Content-Length: 52428800\\r\\n\\r\\n" + b"x" * 65536)
    socks.append(c)
for c in socks:
    c.settimeout(3)
    try:
        answers.append(c.recv(4096).decode(errors="replace"))
    except OSError as e:
        answers.append("no answer: %s" % e)
print(json.dumps(answers), flush=True)
sys.stdin.read()
"""


def daemon_pid(ns):
    name = os.path.basename(os.environ.get("ZZ_BINARY", "zazozozuro"))[:15]
    for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split():
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == name:
                    return int(pid)
        except FileNotFoundError:
            pass
    raise AssertionError("daemon not found")


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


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

    def test_token_is_refused_before_a_large_body_is_read(self):
        pid = daemon_pid(self.gw.ns.name)
        before = vm_kib(pid, "VmSize"), vm_kib(pid, "VmRSS")
        p = subprocess.Popen(["ip", "netns", "exec", self.gw.ns.name, "python3", "-c", HEADERS_ONLY, "20"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            answers = json.loads(p.stdout.readline())
            after = vm_kib(pid, "VmSize"), vm_kib(pid, "VmRSS")
        finally:
            p.stdin.close()
            p.wait(10)
        for a in answers:
            self.assertTrue(a.startswith("HTTP/1.1 401 "), a)
            self.assertTrue(a.endswith('\r\n\r\n{"error":"missing authorization header"}'), a)
        # 20 such headers once claimed 20 x 50 MiB of address space.
        self.assertLess(after[0] - before[0], 64 << 10, (before, after))
        self.assertLess(after[1] - before[1], 32 << 10, (before, after))
        self.assertEqual(self.req("GET", "/health")[0], 200)

    def test_encoded_path_segments_reach_their_handler_decoded(self):
        auth = {"Authorization": "Bearer " + self.token}
        status, _, body = self.req("GET", "/api/admin/chat/AA%3ABB%3ACC%3ADD%3AEE%3AFF", headers=auth)
        self.assertEqual(status, 200, body)
        self.assertIsInstance(json.loads(body), list)
        status, _, body = self.req("POST", "/api/admin/chat/AA%3ABB%3ACC%3ADD%3AEE%3AFF/read", headers=auth)
        self.assertEqual(status, 200, body)
        # An encoded "/" stays inside the one segment it was sent in.
        status, _, body = self.req("POST", "/api/admin/chat/AA%2Fread", headers=auth)
        self.assertEqual((status, json.loads(body)), (400, {"error": "invalid MAC address"}))

    def test_port_3000_answers_on_ipv6_loopback(self):
        out = subprocess.run(["ip", "netns", "exec", self.gw.ns.name, "curl", "-sS", "-g", "--max-time", "10",
                              "http://[::1]:3000/health"], capture_output=True, text=True)
        self.assertEqual(out.stdout, '{"status":"ok","product":"zazozozuro"}', out.stderr)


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


class SlowWork(GatewayTest):
    def test_a_silent_cloud_holds_up_neither_the_portal_nor_the_admin_api(self):
        config = dict(CONFIG, cloud={"supabaseUrl": "http://127.0.0.1:9998", "accountKey": "acct"})
        gw = self.gateway(config)
        cloud = subprocess.Popen(["ip", "netns", "exec", gw.ns.name, "python3", "-c", SILENT_CLOUD],
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(cloud.kill)
        self.assertEqual(cloud.stdout.readline().strip(), "ready")
        gw.start()
        gw.wait_http()
        # Four devices (each address has its own reset allowance).
        waiting = [threading.Thread(target=gw.request, args=("POST", "/api/admin/forgot-password"),
                                    kwargs={"timeout": 30, "extra": ("--interface", f"127.0.0.{n}")})
                   for n in range(2, 6)]
        for t in waiting:
            t.start()
        time.sleep(1)  # all four are waiting on the cloud now
        auth = {"Authorization": "Bearer " + sign_token(SECRET)}
        for method, path, headers, want in (("GET", "/api/portal/session", None, 200),
                                            ("GET", "/api/admin/accounts", auth, 200),
                                            ("GET", "/api/admin/accounts", {"Authorization": "Bearer wrong"}, 401)):
            t0 = time.monotonic()
            status, _, body = gw.request(method, path, headers, timeout=10)
            took = time.monotonic() - t0
            self.assertEqual(status, want, (path, body))
            self.assertLess(took, 2.0, path)  # not the cloud's 15 s
        for t in waiting:
            t.join(40)


class Listeners(LabTest):
    def test_the_portal_port_listens_on_the_lan_side_only(self):
        lab = self.lab(CONFIG)
        gw = lab.gateway
        gw.start()
        gw.wait_http()
        listening = gw.ns.run("ss", "-Hltn", "sport", "= :80").stdout.split()
        self.assertIn(f"{lab.LAN_GW}:80", listening)
        self.assertNotIn("0.0.0.0:80", listening)
        self.assertNotIn("*:80", listening)
        from_lan = lab.client.run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                  f"http://{lab.LAN_GW}/setup", check=False)
        self.assertNotEqual(from_lan.stdout, "000")  # an HTTP answer, whatever the wizard says
        from_wan = lab.wan.run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                               f"http://{lab.WAN_GW}/setup", check=False)
        self.assertNotEqual(from_wan.returncode, 0)
        self.assertEqual(from_wan.stdout, "000")
