"""The PPPoE access server in the namespace lab.

This kernel has no PPP, so a veth pair named ppp0 stands in for a subscriber's link: the
gateway's end carries the local address with the subscriber's as its peer, exactly as pppd
configures a link, and a namespace behind it is the subscriber's router. pppoe-server and tc
are stand-ins that record their arguments (tc then runs for real, without CAKE). The link
events are delivered by the installation's real hook script, run the way pppd runs it.
"""

import json
import os
import shutil
import subprocess
import time
import unittest

from harness import SOURCE_DIR, HERE, Lab, LabTest, Netns, sh, sign_token

SECRET = "hook-secret-for-tests"
STUBS = os.path.join(HERE, "stubs-pppoe")
HOOKS = os.path.join(SOURCE_DIR, "dist", "scripts")
LOCAL, SUB_IP = "10.0.1.1", "10.0.1.10"


def config(**market):
    return {
        "admin": {"secret": SECRET},
        "pppoe": {"enabled": True, "interface": "eth1",
                  "marketSpeed": {"enabled": True, "pollIntervalSecs": 1, "timeoutSeconds": 3,
                                  "speedTestServers": [Lab.WAN_PEER], **market}},
    }


class PPPoETest(LabTest):
    def setUp(self):
        self.l = self.lab(config())
        self.gw = self.l.gateway
        shutil.copytree(HOOKS, self.gw.opt("scripts"))
        self.calls = os.path.join(self.gw.root, "calls.log")
        self.start()
        # The subscriber's side of the link.
        self.sub = Netns("sub")
        self.addCleanup(self.sub.close)
        g = self.l.gw.name
        sh("ip", "-n", g, "link", "add", "ppp0", "type", "veth", "peer", "name", "eth0", "netns", self.sub.name)
        sh("ip", "-n", g, "addr", "add", LOCAL, "peer", f"{SUB_IP}/32", "dev", "ppp0")
        sh("ip", "-n", g, "link", "set", "ppp0", "up")
        sh("ip", "-n", self.sub.name, "addr", "add", SUB_IP, "peer", f"{LOCAL}/32", "dev", "eth0")
        sh("ip", "-n", self.sub.name, "link", "set", "eth0", "up")
        sh("ip", "-n", self.sub.name, "route", "add", "default", "via", LOCAL)
        self.l.serve_http()

    def start(self):
        self.tc_fail, self.nft_fail = (os.path.join(self.gw.root, f) for f in ("tc-fail", "nft-fail"))
        env = {"PATH": STUBS + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "ZZ_CALLS": self.calls,
               "ZZ_TC_FAIL": self.tc_fail, "ZZ_NFT_FAIL": self.nft_fail}
        self.gw.start(env=env)
        self.gw.wait_http()

    def api(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + sign_token(SECRET), "Content-Type": "application/json"}
        status, _, payload = self.gw.request(method, path, headers=headers,
                                             body=None if body is None else json.dumps(body))
        return status, json.loads(payload) if payload.strip() else None

    def add_subscriber(self, name="ann", expires_in=86400, market=50000):
        expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + expires_in))
        status, body = self.api("POST", "/api/admin/subscribers", {
            "username": name, "password": "pw-" + name, "speedDownKbps": 10000, "speedUpKbps": 2000,
            "marketSpeedDownKbps": market, "marketSpeedUpKbps": 0, "expiresAt": expires})
        self.assertEqual(status, 201, body)
        return body

    def hook(self, event, name="ann", token=None, iface="ppp0", ip=SUB_IP):
        """The installation's hook script, run as pppd runs it (environment and arguments)."""
        # What the hook logs goes to its standard output here rather than to syslog.
        bindir = os.path.join(self.gw.root, "hookbin")
        if not os.path.exists(bindir):
            os.makedirs(bindir)
            with open(os.path.join(bindir, "logger"), "w") as f:
                f.write('#!/bin/sh\nshift 2\necho "logger: $*"\n')
            os.chmod(os.path.join(bindir, "logger"), 0o755)
        env = {"PATH": bindir + ":" + os.environ.get("PATH", ""), "PEERNAME": name, "PPP_IFACE": iface, "PPP_REMOTE": ip,
               "PPP_LOCAL": LOCAL, "ZOVADIDO_CONFIG": self.gw.config_path}
        if token is not None:  # a configuration with another secret
            cfg = os.path.join(self.gw.root, "other.json")
            with open(cfg, "w") as f:
                json.dump({"admin": {"secret": token}}, f)
            env["ZOVADIDO_CONFIG"] = cfg
        res = self.l.gw.run("env", "-i", *[f"{k}={v}" for k, v in env.items()],
                            "sh", os.path.join(HOOKS, f"pppoe-ip-{event}.sh"), iface, "/dev/ttyS0", "0", LOCAL, ip)
        self.assertEqual(res.returncode, 0, res.stderr)
        return res

    def row(self, name="ann"):
        _, subs = self.api("GET", "/api/admin/subscribers")
        return next(s for s in subs if s["username"] == name)

    def allowed(self):
        out = self.l.gw.run("nft", "list", "set", "inet", "zovadido", "allowed_ips").stdout
        return SUB_IP in out

    def tc_calls(self, text):
        return [c for c in self.gw.calls() if c[0] == "tc" and text in " ".join(c)]

    def reaches_wan(self):
        res = self.sub.run("curl", "-s", "--max-time", "3", f"http://{self.l.WAN_PEER}/", check=False)
        return res.returncode == 0 and "hello" in res.stdout

    def logged(self, msg):
        return any(msg in line for line in list(self.gw.stderr_lines))

    def wait(self, cond, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return
            time.sleep(0.2)
        self.fail(f"timed out waiting for {what}\n" + self.gw.log_text())

    def test_link_up_admits_and_shapes_boost_and_link_down(self):
        server = [c for c in self.gw.calls() if c[0] == "pppoe-server"]
        self.assertEqual(server[0][1:], ["-I", "eth1", "-L", LOCAL, "-R", "10.0.1.10", "-N", "241", "-S", "internet",
                                         "-C", "ZovadiDo", "-O", "/etc/ppp/pppoe-server-options"])
        self.assertEqual(os.readlink(os.path.join(self.gw.root, "ppp", "ip-up.d", "zovadido")),
                         "/opt/zovadido/scripts/pppoe-ip-up.sh")
        self.add_subscriber()
        with open(os.path.join(self.gw.root, "ppp", "chap-secrets")) as f:
            self.assertIn(f'"ann" * "pw-ann" {SUB_IP}\n', f.read())

        # A call with another secret is refused and changes nothing.
        self.hook("up", token="not-the-secret")
        self.assertEqual(self.row()["pppInterface"], "")
        self.assertFalse(self.allowed())

        self.hook("up")
        row = self.row()
        self.assertEqual((row["assignedIP"], row["pppInterface"]), (SUB_IP, "ppp0"))
        self.assertTrue(self.allowed())
        self.assertTrue(self.tc_calls("qdisc add dev ppp0 root cake bandwidth 10000kbit"))
        self.assertTrue(self.tc_calls("matchall action police rate 2000kbit burst 64k"))
        self.assertTrue(self.reaches_wan())

        # Pings to a speed-test address (the detector polls every second here) are no test.
        self.sub.run("ping", "-q", "-c", "8", "-i", "0.5", self.l.WAN_PEER)
        time.sleep(1.5)
        self.assertFalse(self.tc_calls("cake bandwidth 50000kbit"))
        self.assertFalse(self.logged("speedtest: BOOST activated"))
        # A download from it is: the link gets its market speed, and the plan speed comes back
        # once the traffic has stopped for the timeout.
        self.l.serve_http(port=8080, body="x" * (3 << 20))
        self.sub.run("curl", "-s", "-o", "/dev/null", "--limit-rate", "600k", "--max-time", "10",
                     f"http://{self.l.WAN_PEER}:8080/")
        self.wait(lambda: self.tc_calls("cake bandwidth 50000kbit"), 5, "the boost")
        self.wait(lambda: self.logged("speedtest: BOOST activated"), 5, "the boost's log line")
        self.wait(lambda: len(self.tc_calls("cake bandwidth 10000kbit")) >= 2, 15, "the revert")
        self.wait(lambda: self.logged("speedtest: BOOST reverted"), 5, "the revert's log line")

        self.hook("down")
        row = self.row()
        self.assertEqual((row["assignedIP"], row["pppInterface"], row["connectedAt"]), ("", "", None))
        self.assertFalse(self.allowed())
        self.assertTrue(self.tc_calls("qdisc del dev ppp0 handle ffff: ingress"))

    def test_link_up_that_could_not_be_admitted_or_shaped_is_reported(self):
        self.add_subscriber(market=0)
        cases = [
            (self.nft_fail, "allowed_ips", "ip-up for ann: allow PPPoE client 10.0.1.10: nft [add element inet "
                                           "zovadido allowed_ips { 10.0.1.10 }]: exit status 1 (stderr: Error: Could "
                                           "not process rule: Cannot allocate memory"),
            (self.tc_fail, "police", "ip-up for ann: shape ppp0 upload: tc [filter add dev ppp0 parent ffff: matchall "
                                     "action police rate 2000kbit burst 64k]: exit status 2"),
        ]
        for path, what, error in cases:
            with self.subTest(what=what):
                with open(path, "w") as f:
                    f.write(what)
                res = self.hook("up")
                self.assertIn("logger: ip-up for ann failed: HTTP 500: {\"error\":\"" + error, res.stdout)
                self.assertTrue(self.logged("pppoe: ip-up failed"))
                os.unlink(path)
        # The link is recorded either way, so its link-down undoes it; a clean ip-up is silent.
        self.assertEqual(self.row()["pppInterface"], "ppp0")
        self.assertEqual(self.hook("up").stdout, "")
        self.assertTrue(self.allowed())

    def secrets(self):
        with open(os.path.join(self.gw.root, "ppp", "chap-secrets")) as f:
            return [line.rstrip("\n") for line in f if not line.startswith("#")]

    def test_addresses_stay_with_their_subscribers(self):
        ann, _, cat = (self.add_subscriber(name, market=0) for name in ("ann", "ben", "cat"))
        self.assertEqual(self.secrets(), ['"ann" * "pw-ann" 10.0.1.10', '"ben" * "pw-ben" 10.0.1.11',
                                          '"cat" * "pw-cat" 10.0.1.12'])
        # ben dials in on a second link and gets .11.
        g = self.l.gw.name
        sh("ip", "-n", g, "link", "add", "ppp1", "type", "veth", "peer", "name", "eth1", "netns", self.sub.name)
        sh("ip", "-n", g, "addr", "add", LOCAL, "peer", "10.0.1.11/32", "dev", "ppp1")
        sh("ip", "-n", g, "link", "set", "ppp1", "up")
        self.hook("up", name="ben", iface="ppp1", ip="10.0.1.11")
        self.assertEqual(self.row("ben")["pppInterface"], "ppp1")

        status, _ = self.api("DELETE", f"/api/admin/subscribers/{ann['id']}")
        self.assertEqual(status, 200)
        kept = ['"ben" * "pw-ben" 10.0.1.11', '"cat" * "pw-cat" 10.0.1.12']
        self.assertEqual(self.secrets(), kept)

        # A restart renumbers nothing, and ben's link is carried on.
        self.assertEqual(self.gw.stop(), 0)
        self.start()
        self.assertEqual(self.secrets(), kept)
        self.assertEqual(self.row("ben")["pppInterface"], "ppp1")
        self.assertEqual(self.row("cat")["fixedIP"], "10.0.1.12")

        # ann's address is free again.
        self.add_subscriber("dan", market=0)
        self.assertEqual(self.secrets(), kept + ['"dan" * "pw-dan" 10.0.1.10'])

    def test_lapsed_subscriber_is_cut_off_within_the_expiry_period(self):
        self.add_subscriber(expires_in=3, market=0)
        self.hook("up")
        self.assertTrue(self.reaches_wan())
        # The expiry loop runs once a minute.
        self.wait(lambda: not self.reaches_wan(), 75, "the link to be cut off")
        self.assertFalse(self.row()["isActive"])
        self.assertEqual(self.row()["pppInterface"], "")
        with open(os.path.join(self.gw.root, "ppp", "chap-secrets")) as f:
            self.assertNotIn('"ann"', f.read())

    def test_restart_carries_live_links_on_and_the_server_is_kept_up(self):
        self.add_subscriber(market=0)
        self.hook("up")
        self.assertEqual(self.gw.stop(), 0)
        before = len(self.tc_calls("cake bandwidth 10000kbit"))
        self.start()
        # The link stayed up while the daemon was away: admitted and shaped again.
        self.wait(self.allowed, 10, "the link to be admitted again")
        self.assertEqual(self.row()["pppInterface"], "ppp0")
        self.assertEqual(len(self.tc_calls("cake bandwidth 10000kbit")), before + 1)
        self.assertTrue(self.reaches_wan())

        # A server that dies is started again.
        starts = len([c for c in self.gw.calls() if c[0] == "pppoe-server"])
        self.l.gw.run("pkill", "-f", "sleep infinity")
        self.wait(lambda: self.logged("pppoe: server process exited"), 10, "the exit to be noticed")
        self.wait(lambda: len([c for c in self.gw.calls() if c[0] == "pppoe-server"]) > starts, 10, "a restart")
        status, body = self.api("GET", "/api/admin/pppoe/status")
        self.assertEqual(status, 200)
        self.assertTrue(body["running"])
        self.assertEqual(body["connectedSubs"], 1)


if __name__ == "__main__":
    unittest.main()
