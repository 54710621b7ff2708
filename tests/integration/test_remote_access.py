"""Remote access against the real daemon: the heartbeat to a cloud stand-in on the WAN side,
its every outcome, the machine identity, the WireGuard key pair and wg0 brought up from a cloud
assignment (through wg and ip stand-ins, since this kernel has no WireGuard), assignments that
are refused, and the tunnel taken down at shutdown."""

import base64
import json
import os
import re
import stat
import subprocess
import time

from harness import LabTest, sign_token, HERE

SECRET = "remote-access-test-key"
ANON_KEY = "anon-test-key"
STUBS = os.path.join(HERE, "stubs-wireguard")
CLOUD_PORT = 8080
SERVER_KEY = "eM9nrNl3TuTd7iBPs17Dm6ebapu4Bp89/mRcIRfuYmM="
UUID_RE = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


def public_of(private_b64):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    key = X25519PrivateKey.from_private_bytes(base64.b64decode(private_b64))
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


class RemoteAccess(LabTest):
    def setUp(self):
        self.l = self.lab()
        self.gw = self.l.gateway
        self.cloud_dir = os.path.join(self.gw.root, "cloud")
        os.makedirs(self.cloud_dir)
        self.reply({"status": 200, "body": json.dumps({"ok": True})})
        self.start_cloud()
        self.configure()
        self.auth = {"Authorization": "Bearer " + sign_token(SECRET)}
        self.calls_log = os.path.join(self.gw.root, "calls.log")
        open(self.calls_log, "a").close()

    # the cloud stand-in
    def start_cloud(self):
        p = subprocess.Popen(["ip", "netns", "exec", self.l.wan.name, "/usr/bin/python3",
                              os.path.join(HERE, "cloud_standin.py"), self.l.WAN_PEER, str(CLOUD_PORT),
                              self.cloud_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.l._procs.append(p)
        deadline = time.monotonic() + 10
        while self.l.wan.run("bash", "-c", f"exec 3<>/dev/tcp/{self.l.WAN_PEER}/{CLOUD_PORT}",
                             check=False).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "cloud stand-in did not start")
            time.sleep(0.1)

    def reply(self, reply):
        with open(os.path.join(self.cloud_dir, "reply.json"), "w") as f:
            json.dump(reply, f)

    def assign(self, ip="10.8.0.7", endpoint="vpn.example.net:51820", key=SERVER_KEY, status=200):
        self.reply({"status": status, "body": json.dumps({"ok": True, "wg_ip": ip, "server_endpoint": endpoint,
                                                          "server_public_key": key})})

    def requests(self):
        path = os.path.join(self.cloud_dir, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    # the daemon
    def configure(self, cloud_url=None, remote_access=None):
        config = {"admin": {"secret": SECRET},
                  "cloud": {"supabaseUrl": cloud_url if cloud_url is not None else
                            f"http://{self.l.WAN_PEER}:{CLOUD_PORT}", "supabaseAnonKey": ANON_KEY}}
        if remote_access is not None:
            config["remoteAccess"] = remote_access
        self.gw.write_config(config)

    def start(self, fail_wg_set_once=False):
        env = {"PATH": STUBS + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
               "ZZ_CALLS": self.calls_log}
        if fail_wg_set_once:
            flag = os.path.join(self.gw.root, "fail-wg-set")
            open(flag, "w").close()
            env["ZZ_WG_FAIL_ONCE"] = flag
        self.gw.start(env=env)
        self.gw.wait_http()

    def restart(self, **kw):
        self.assertEqual(self.gw.stop(), 0)
        self.start(**kw)

    def info(self):
        status, _, body = self.gw.request("GET", "/api/system/info", headers=self.auth)
        self.assertEqual(status, 200, body)
        return json.loads(body)["remoteAccess"]

    def wait_heartbeat(self, count=1, timeout=25):
        """The system page's heartbeat diagnosis once `count` heartbeats are done."""
        deadline = time.monotonic() + timeout
        while True:
            hb = self.info().get("heartbeat")
            # the diagnosis carries an outcome once the heartbeat is over
            if hb and hb["count"] >= count and hb["message"]:
                return hb
            self.assertLess(time.monotonic(), deadline, f"no heartbeat {count}:\n{self.gw.log_text()}")
            time.sleep(0.2)

    def stderr_has(self, text):
        with self.gw._cond:
            return [l for l in self.gw.stderr_lines if text in l]

    def wg_calls(self):
        return [c for c in self.gw.calls() if c[0] == "wg" and c[1] == "set" or (c[0] == "ip" and "wg0" in c)]

    def key_file(self, name):
        with open(os.path.join(self.gw.root, "wireguard", name)) as f:
            return f.read()

    def wg0(self):
        out = self.gw.ns.run("ip", "-j", "addr", "show", "dev", "wg0", check=False)
        return json.loads(out.stdout)[0] if out.returncode == 0 else None

    def assert_private_key_never_shown(self, private):
        self.assertNotIn(private, self.gw.log_text())
        with open(self.calls_log) as f:
            self.assertNotIn(private, f.read())

    # tests
    def test_heartbeat_assignment_identity_and_shutdown(self):
        # No identity anywhere: the host's /etc/machine-id reads empty in the sandbox.
        os.makedirs(os.path.join(self.gw.root, ".overlay", "etc", "up"))
        open(os.path.join(self.gw.root, ".overlay", "etc", "up", "machine-id"), "w").close()
        self.assign()
        self.start()
        hb = self.wait_heartbeat()
        self.assertEqual(hb, {"count": 1, "ok": True, "message": "ok, tunnel up, ip=10.8.0.7"})

        # The request and its body.
        (req,) = self.requests()
        self.assertEqual(req["path"], "/functions/v1/heartbeat")
        self.assertEqual(req["headers"]["Content-Type"], "application/json")
        self.assertEqual(req["headers"]["Authorization"], "Bearer " + ANON_KEY)
        body = json.loads(req["body"])
        self.assertEqual(list(body), ["machine_uuid", "app_version", "hardware", "wg_public_key", "ip_address",
                                      "health"])
        self.assertRegex(body["machine_uuid"], UUID_RE)
        self.assertEqual(body["app_version"], "2.1.0")
        self.assertEqual(body["hardware"], "Unknown")
        self.assertEqual(body["ip_address"], self.l.WAN_GW)
        health = body["health"]
        self.assertEqual(list(health), ["cpu_temp", "mem_used_percent", "disk_used_percent", "uptime_secs",
                                        "connected_clients", "ssh_enabled"])
        self.assertEqual(health["connected_clients"], 0)
        self.assertIs(health["ssh_enabled"], True)
        self.assertGreater(health["uptime_secs"], 0)
        self.assertTrue(0 < health["mem_used_percent"] < 100)

        # The identity is kept for later heartbeats.
        with open(os.path.join(self.gw.root, "etc-zovadido", "machine-id")) as f:
            self.assertEqual(f.read(), body["machine_uuid"] + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.gw.root, "etc-zovadido", "machine-id")).st_mode), 0o644)

        # The key pair: real files and modes, the public key the cloud got matches the private one.
        private = self.key_file("private.key").strip()
        self.assertEqual(self.key_file("public.key"), public_of(private) + "\n")
        self.assertEqual(body["wg_public_key"], public_of(private))
        wgdir = os.path.join(self.gw.root, "wireguard")
        self.assertEqual(stat.S_IMODE(os.stat(wgdir).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(wgdir, "private.key")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(wgdir, "public.key")).st_mode), 0o644)

        # The assignment was saved and brought up; wg read the key from its own file.
        with open(self.gw.config_path) as f:
            saved = json.load(f)["remoteAccess"]
        self.assertEqual(saved, {"enabled": True, "serverEndpoint": "vpn.example.net:51820",
                                 "serverPublicKey": SERVER_KEY, "assignedIp": "10.8.0.7"})
        self.assertEqual(self.wg_calls(), [
            ["ip", "link", "delete", "wg0"],
            ["ip", "link", "add", "wg0", "type", "wireguard"],
            ["ip", "addr", "add", "10.8.0.7/24", "dev", "wg0"],
            ["wg", "set", "wg0", "private-key", "/etc/wireguard/private.key", "peer", SERVER_KEY, "endpoint",
             "vpn.example.net:51820", "allowed-ips", "10.8.0.0/24", "persistent-keepalive", "25"],
            ["ip", "link", "set", "wg0", "up"]])
        link = self.wg0()
        self.assertIn("UP", link["flags"])
        self.assertEqual([(a["local"], a["prefixlen"]) for a in link["addr_info"] if a["family"] == "inet"],
                         [("10.8.0.7", 24)])
        self.assertEqual(self.info(), {"enabled": True, "connected": True, "publicKey": public_of(private),
                                       "ip": "10.8.0.7", "endpoint": "vpn.example.net:51820", "heartbeat": hb})

        # Shutdown takes wg0 down and away; the keys stay.
        self.assertEqual(self.gw.stop(), 0)
        self.assertEqual(self.wg_calls()[-2:], [["ip", "link", "set", "wg0", "down"], ["ip", "link", "delete", "wg0"]])
        self.assertIsNone(self.wg0())
        self.assertTrue(self.stderr_has("wireguard: tunnel stopped"))
        self.assert_private_key_never_shown(private)

        # The next run: same keys, same identity, the tunnel up from the saved assignment, and the
        # same answer changes nothing.
        calls_before = len(self.wg_calls())
        self.start()
        self.wait_heartbeat()
        self.assertEqual(json.loads(self.requests()[1]["body"])["machine_uuid"], body["machine_uuid"])
        self.assertEqual(self.key_file("private.key").strip(), private)
        self.assertTrue(self.stderr_has("wireguard: tunnel active"))
        self.assertFalse(self.stderr_has("heartbeat: applying WireGuard config"))
        self.assertEqual(len(self.wg_calls()) - calls_before, 5)  # the one bring-up at start
        self.assertEqual(self.info()["heartbeat"]["message"], "ok, wg_ip=10.8.0.7")

        # A new endpoint is applied; an answer without one keeps the stored one.
        self.assign(endpoint="vpn2.example.net:51821")
        self.restart()
        self.assertEqual(self.wait_heartbeat()["message"], "ok, tunnel up, ip=10.8.0.7")
        self.assertTrue(self.stderr_has("heartbeat: applying WireGuard config"))
        self.assertIn("vpn2.example.net:51821", self.wg_calls()[-2])
        self.reply({"status": 200, "body": json.dumps({"ok": True, "wg_ip": "10.8.0.7"})})
        self.restart()
        self.assertEqual(self.wait_heartbeat()["message"], "ok, wg_ip=10.8.0.7")
        self.assertFalse(self.stderr_has("heartbeat: applying WireGuard config"))
        self.assertEqual(self.info()["endpoint"], "vpn2.example.net:51821")

        # A tunnel that could not come up at start is asked for again by the next heartbeat.
        self.restart(fail_wg_set_once=True)
        hb = self.wait_heartbeat()
        self.assertEqual(self.gw.wait_for("wireguard start")["level"], "WARN")
        self.assertTrue(self.stderr_has("tunnelDown=true"))
        self.assertEqual(hb["message"], "ok, tunnel up, ip=10.8.0.7")
        self.assertTrue(self.info()["connected"])
        self.assertIn("UP", self.wg0()["flags"])
        self.assert_private_key_never_shown(private)

    def test_outcomes(self):
        cases = [
            # (reply, ok, message pattern)
            ({"status": 403, "body": json.dumps({"ok": False, "error": "unknown machine"})}, False,
             re.escape("cloud error: unknown machine (status 403)")),
            ({"status": 200, "body": json.dumps({"ok": True})}, True, re.escape("ok, wg_ip=")),
            ({"status": 502, "body": "<html>" + "x" * 300 + "</html>"}, False,
             r"json decode failed: .+ \(body: " + re.escape("<html>" + "x" * 94) + r"\)"),
        ]
        for i, (reply, ok, pattern) in enumerate(cases):
            with self.subTest(reply=reply["body"][:40]):
                self.reply(reply)
                if i:
                    self.restart()
                else:
                    self.start()
                hb = self.wait_heartbeat()
                self.assertEqual(hb["ok"], ok)
                self.assertRegex(hb["message"], "^" + pattern + "$")
                if not ok:
                    self.assertTrue(self.stderr_has("heartbeat: " + hb["message"][:30]))

        # Nobody listening: a transport failure.
        self.assertEqual(self.gw.stop(), 0)
        self.configure(cloud_url=f"http://{self.l.WAN_PEER}:9")
        self.start()
        hb = self.wait_heartbeat()
        self.assertFalse(hb["ok"])
        self.assertTrue(hb["message"].startswith(f'http failed: Post "http://{self.l.WAN_PEER}:9/functions/v1/heartbeat": '),
                        hb["message"])

        # No cloud address: no heartbeat, and nothing about one on the system page.
        self.assertEqual(self.gw.stop(), 0)
        sent = len(self.requests())
        self.configure(cloud_url="")
        self.start()
        time.sleep(2)
        self.assertEqual(len(self.requests()), sent)
        self.assertNotIn("heartbeat", self.info())

    def test_cloud_that_never_answers(self):
        self.reply({"hang": True})
        self.start()
        # While the heartbeat waits, the gateway keeps serving.
        deadline = time.monotonic() + 5
        while not self.requests():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        began = time.monotonic()
        status, _, _ = self.gw.request("GET", "/health", timeout=3)
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - began, 2)
        hb = self.wait_heartbeat(timeout=20)
        waited = time.monotonic() - began
        self.assertFalse(hb["ok"])
        self.assertRegex(hb["message"], r"^http failed: Post \"http://198\.51\.100\.1:8080/functions/v1/heartbeat\": "
                                        r".*[Tt]imed? ?out")
        self.assertTrue(8 < waited < 15, waited)

        # Shutdown does not wait out a heartbeat in flight: it is given up at once.
        self.restart()
        deadline = time.monotonic() + 5
        while len(self.requests()) < 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        self.assertEqual(self.gw.stop(), 0)
        self.assertTrue(self.stderr_has("request stopped"), self.gw.log_text())

    def test_malformed_assignments_are_refused(self):
        with open(self.gw.config_path) as f:
            before = f.read()
        cases = [
            ({"wg_ip": "10.8.0.7/24 dev lo"}, 'wg setup failed: invalid tunnel address "10.8.0.7/24 dev lo" (tunnel down)'),
            ({"server_endpoint": "vpn:51820 allowed-ips 0.0.0.0/0"},
             'wg setup failed: invalid server endpoint "vpn:51820 allowed-ips 0.0.0.0/0" (tunnel down)'),
            ({"server_public_key": "abc"}, 'wg setup failed: invalid server public key "abc" (tunnel down)'),
            # Blocks that would route the internet, or a LAN client, into the tunnel.
            ({"wg_ip": "8.8.8.9/8"}, 'wg setup failed: invalid tunnel address "8.8.8.9/8" (tunnel down)'),
            ({"wg_ip": "10.0.0.22/30"}, 'wg setup failed: invalid tunnel address "10.0.0.22/30" (tunnel down)'),
        ]
        for i, (bad, message) in enumerate(cases):
            with self.subTest(bad=bad):
                answer = {"ok": True, "wg_ip": "10.8.0.7", "server_endpoint": "vpn:51820", "server_public_key": SERVER_KEY}
                answer.update(bad)
                self.reply({"status": 200, "body": json.dumps(answer)})
                if i:
                    self.restart()
                else:
                    self.start()
                hb = self.wait_heartbeat()
                self.assertEqual(hb, {"count": 1, "ok": True, "message": message})
        # Nothing was run for wg0 and nothing was saved.
        self.assertEqual(self.wg_calls(), [])
        self.assertIsNone(self.wg0())
        with open(self.gw.config_path) as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(self.info(), {"enabled": True, "connected": False,
                                       "publicKey": self.key_file("public.key").strip(),
                                       "heartbeat": hb})

    def test_assignments_onto_the_gateways_own_networks_are_refused(self):
        # The PPPoE pool lies on the tunnel's network: an assignment there is refused.
        config = {"admin": {"secret": SECRET},
                  "cloud": {"supabaseUrl": f"http://{self.l.WAN_PEER}:{CLOUD_PORT}", "supabaseAnonKey": ANON_KEY},
                  "pppoe": {"ipPoolStart": "10.8.0.10", "ipPoolEnd": "10.8.0.250"}}
        self.gw.write_config(config)
        with open(self.gw.config_path) as f:
            before = f.read()
        self.assign(ip="10.8.0.7")
        self.start()
        self.assertEqual(self.wait_heartbeat()["message"],
                         'wg setup failed: invalid tunnel address "10.8.0.7": 10.8.0.0/24 overlaps the PPPoE pool '
                         '(10.8.0.10-10.8.0.250) (tunnel down)')
        self.assertTrue(self.stderr_has("wireguard: assignment refused"))
        self.assertEqual(self.wg_calls(), [])
        with open(self.gw.config_path) as f:
            self.assertEqual(f.read(), before)

        # One saved before addresses were checked is not brought up at the next start either.
        self.assertEqual(self.gw.stop(), 0)
        config.pop("pppoe")
        config["remoteAccess"] = {"enabled": True, "serverEndpoint": "vpn:51820", "serverPublicKey": SERVER_KEY,
                                  "assignedIp": "8.8.8.9/8"}
        self.gw.write_config(config)
        self.reply({"status": 200, "body": json.dumps({"ok": True})})
        self.start()
        self.wait_heartbeat()
        self.assertEqual(self.gw.wait_for("wireguard start")["error"],
                         'wireguard: bring up failed: invalid tunnel address "8.8.8.9/8"')
        self.assertEqual(self.wg_calls(), [])
        self.assertIsNone(self.wg0())
        route = self.gw.ns.run("ip", "route", "get", "8.8.8.9").stdout
        self.assertNotIn("wg0", route)
