"""The SNMP agent in a gateway namespace, asked by net-snmp's own managers (snmpget, snmpwalk,
snmpbulkget, snmpbulkwalk): the standard groups over real interfaces (eth0, eth1 and veth
links named ppp*), the enterprise subtree over rows seeded in the database, v1 and v2c, GetBulk
limits, wrong communities and broken datagrams, the run-time switch, and /metrics read with
the Prometheus client's own parser against the agent's answers."""

import datetime
import json
import socket
import sqlite3
import subprocess
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from harness import Gateway, sign_token

SECRET = "snmp-test-signing-key"
COMMUNITY = "zz-test-community"
TOKEN = "scrape-token-1"
ENT = ".1.3.6.1.4.1.99999"
IFTABLE = ".1.3.6.1.2.1.2.2.1"
PPP_LINKS = ["ppp0", "ppp1", "ppp10"]

CONFIG = {
    "admin": {"secret": SECRET},
    "machine": {"name": "Ops Team", "location": "Cebu Branch"},
    "network": {"wan": {"interface": "eth0"}, "lan": {"interface": "eth1", "ip": "10.0.0.1"}},
    "bandwidth": {"globalDownKbps": 50000},
    "snmp": {"enabled": True, "community": COMMUNITY, "port": 161},
    "metrics": {"token": TOKEN},
}


def parse_lines(text):
    """snmp tool output with -On -Oe -Ot to {oid: (type, value)}; strings unquoted."""
    out = {}
    for line in text.splitlines():
        if " = " not in line:
            continue
        oid, rest = line.split(" = ", 1)
        if rest.startswith(("No more variables", "No Such")):
            continue  # an exception value, not a row
        kind, _, value = rest.partition(": ")
        value = value.strip()
        if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
            value = value[1:-1]
        out[oid] = (kind, value)
    return out


def seed(db_path):
    """Rows for the enterprise groups: subscribers (newest last inserted), VLANs, sessions and
    takings of today."""
    now = datetime.datetime.now(datetime.timezone.utc)
    today = datetime.datetime.now().strftime("%Y-%m-%d")
    stamp = lambda dt: dt.strftime("%Y-%m-%d %H:%M:%S+00:00")
    con = sqlite3.connect(db_path)
    for k, (name, iface) in enumerate([("alice", "ppp0"), ("bob", ""), ("carol", "ppp1")]):
        con.execute(
            "INSERT INTO subscribers (username, password, plan_name, speed_up_kbps, speed_down_kbps, expires_at,"
            " is_active, assigned_ip, ppp_interface, connected_at, created_at, updated_at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (name, "pw-" + name, "Plan " + name.upper(), 2000 + k, 8000 + k, "2030-01-02 03:04:05+00:00",
             0 if name == "bob" else 1, "10.0.1.%d" % (10 + k) if iface else "", iface,
             stamp(now) if iface else None, stamp(now + datetime.timedelta(seconds=k)), stamp(now)))
    for tag, name, enabled in [(20, "guests", 0), (10, "staff", 1)]:
        con.execute("INSERT INTO vlans (vlan_id, name, subnet, gateway_ip, dhcp_start, dhcp_end, enabled,"
                    " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (tag, name, "10.%d.0.0/24" % tag, "10.%d.0.1" % tag, "10.%d.0.10" % tag, "10.%d.0.99" % tag,
                     enabled, stamp(now), stamp(now)))
    con.execute("INSERT INTO clients (mac, first_seen, last_seen) VALUES (?, ?, ?)",
                ("AA:BB:CC:00:00:01", stamp(now), stamp(now)))
    client = con.execute("SELECT id FROM clients").fetchone()[0]
    for paused in (1, 1, 0):
        con.execute("INSERT INTO sessions (client_id, mac, type, started_at, expires_at, remaining_secs, is_active,"
                    " is_paused, created_at, updated_at) VALUES (?, ?, 'coin', ?, ?, 86400, 1, ?, ?, ?)",
                    (client, "AA:BB:CC:00:00:01", stamp(now), "2030-01-01 00:00:00+00:00", paused, stamp(now),
                     stamp(now)))
    con.execute("INSERT INTO sales_dailies (date, total_income, total_sessions) VALUES (?, ?, ?)",
                (today, 123.45, 7))
    con.execute("INSERT INTO sales_dailies (date, total_income, total_sessions) VALUES (?, ?, ?)",
                ("2001-01-01", 10, 1))
    for kind in ("coin", "coin", "voucher"):
        con.execute("INSERT INTO transactions (type, amount_pesos, duration_mins, status, created_at, updated_at)"
                    " VALUES (?, 5, 30, 'completed', ?, ?)", (kind, stamp(now), stamp(now)))
    con.commit()
    con.close()


def tlv(tag, content):
    n = len(content)
    length = bytes([n]) if n < 128 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + content


SYSNAME = tlv(0x06, bytes.fromhex("2b06010201010500"))


def message(community, pdu_tag, oid_tlv, version=1):
    """A request for one OID (its TLV), built by hand so it can be bent."""
    binding = tlv(0x30, oid_tlv + b"\x05\x00")
    pdu = tlv(0x02, b"\x01") + tlv(0x02, b"\x00") + tlv(0x02, b"\x00") + tlv(0x30, binding)
    return tlv(0x30, tlv(0x02, bytes([version])) + tlv(0x04, community.encode()) + tlv(pdu_tag, pdu))


class SNMPAgainstNetSNMP(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(CONFIG)
        ns = cls.gw.ns
        for name in ["eth0", "eth1"] + PPP_LINKS:
            ns.run("ip", "link", "add", name, "type", "veth", "peer", "name", "p-" + name)
            ns.run("ip", "link", "set", name, "up")
            ns.run("ip", "link", "set", "p-" + name, "up")
        ns.run("ip", "link", "set", "ppp1", "down")
        # A first run creates and migrates the database; rows go in while it is stopped.
        cls.gw.start()
        cls.gw.wait_http()
        assert cls.gw.stop() == 0
        seed(cls.gw.db_path)
        cls.gw.start()
        cls.gw.wait_http()

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    # ---- helpers ------------------------------------------------------------------------

    def tool(self, name, *args, version="2c", community=COMMUNITY, check=True, timeout=1, retries=1):
        """Options first, then the agent's address, then the OIDs."""
        opts = [a for a in args if a.startswith("-")]
        oids = [a for a in args if not a.startswith("-")]
        res = self.gw.ns.run(name, "-v" + version, "-c", community, "-On", "-Oe", "-Ot", "-t", str(timeout),
                             "-r", str(retries), *opts, "127.0.0.1", *oids, check=False)
        if check and res.returncode != 0:
            raise AssertionError(f"{name} {args}: {res.returncode}\n{res.stdout}\n{res.stderr}")
        return res

    def get(self, *oids, **kw):
        return parse_lines(self.tool("snmpget", *oids, **kw).stdout)

    def walk(self, oid, bulk=True, **kw):
        return parse_lines(self.tool("snmpbulkwalk" if bulk else "snmpwalk", oid, **kw).stdout)

    def admin(self, method, path, body=None):
        status, _, payload = self.gw.request(method, path, body=body,
                                            headers={"Authorization": "Bearer " + sign_token(SECRET),
                                                     "Content-Type": "application/json"})
        return status, json.loads(payload) if payload else None

    # ---- the standard groups ------------------------------------------------------------

    def test_system_group_v1_and_v2c(self):
        for version in ("1", "2c"):
            got = self.get(".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.2.0", ".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.4.0",
                           ".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.6.0", ".1.3.6.1.2.1.1.7.0", version=version)
            self.assertEqual(got[".1.3.6.1.2.1.1.1.0"], ("STRING", "ZovadiDo Piso WiFi Controller v2.1.0"))
            self.assertEqual(got[".1.3.6.1.2.1.1.2.0"], ("OID", ".1.3.6.1.4.1.99999"))
            self.assertTrue(got[".1.3.6.1.2.1.1.3.0"][0].isdigit())  # -Ot: raw ticks
            self.assertEqual(got[".1.3.6.1.2.1.1.4.0"], ("STRING", "Ops Team"))
            self.assertEqual(got[".1.3.6.1.2.1.1.5.0"], ("STRING", socket.gethostname() or "zovadido"))
            self.assertEqual(got[".1.3.6.1.2.1.1.6.0"], ("STRING", "Cebu Branch"))
            self.assertEqual(got[".1.3.6.1.2.1.1.7.0"], ("INTEGER", "72"))
        # A missing object: an exception value for v2c, noSuchName with its index for v1.
        v2 = self.tool("snmpget", ".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.99.0").stdout
        self.assertIn("No Such Object available on this agent at this OID", v2)
        v1 = self.tool("snmpget", ".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.99.0", version="1", check=False)
        self.assertIn("(noSuchName)", v1.stderr + v1.stdout)
        self.assertIn("Failed object: .1.3.6.1.2.1.1.99.0", v1.stderr + v1.stdout)

    def test_interfaces_over_real_links(self):
        rows = self.walk(IFTABLE)
        names = ["eth0", "eth1", "ppp0", "ppp1", "ppp10"]
        self.assertEqual(self.get(".1.3.6.1.2.1.2.1.0")[".1.3.6.1.2.1.2.1.0"], ("INTEGER", str(len(names))))
        self.assertEqual([rows[f"{IFTABLE}.2.{i}"][1] for i in range(1, 6)], names)
        # ethernetCsmacd(6) and ppp(23); -Oe prints enumerations as numbers
        self.assertEqual([rows[f"{IFTABLE}.3.{i}"][1] for i in range(1, 6)], ["6", "6", "23", "23", "23"])
        self.assertEqual(rows[f"{IFTABLE}.5.1"], ("Gauge32", "4294967295"))  # veths say 10 Gbit/s
        self.assertEqual(rows[f"{IFTABLE}.8.1"], ("INTEGER", "1"))  # up
        self.assertEqual(rows[f"{IFTABLE}.8.4"], ("INTEGER", "2"))  # ppp1 was set down
        self.assertEqual(rows[f"{IFTABLE}.7.4"], ("INTEGER", "2"))
        # Served columns only, ten of them.
        self.assertEqual(sorted({int(oid[len(IFTABLE) + 1:].split(".")[0]) for oid in rows}),
                         [1, 2, 3, 5, 7, 8, 10, 14, 16, 20])
        self.assertEqual(rows[f"{IFTABLE}.10.1"][0], "Counter32")
        # The same walk one varbind at a time (GetNext) gives the same rows.
        self.assertEqual(self.walk(IFTABLE, bulk=False), rows)

    # ---- the enterprise subtree -----------------------------------------------------------

    def test_enterprise_subtree_from_seeded_rows(self):
        ent = self.walk(ENT)
        val = lambda suffix: ent[ENT + suffix][1]
        self.assertEqual(val(".1.1.0"), "2.1.0")
        self.assertEqual(val(".1.7.0"), "eth0")
        self.assertEqual(val(".1.8.0"), "eth1")
        self.assertEqual(val(".1.10.0"), "10.0.0.1")
        self.assertEqual(ent[ENT + ".1.11.0"][0], "Counter64")
        self.assertNotIn(ENT + ".1.4.0", ent)
        # clients: two paused of three active sessions, seven sold today, three stored
        self.assertEqual(val(".2.4.0"), "2")
        self.assertEqual(val(".2.5.0"), "7")
        self.assertEqual(val(".2.6.0"), "3")
        # takings in hundredths; two coin payments and one voucher today
        self.assertEqual((val(".3.1.0"), val(".3.2.0"), val(".3.3.0"), val(".3.4.0")), ("12345", "13345", "2", "1"))
        # PPPoE: the service is there but off (2); three subscribers stored, two active and
        # unexpired, two with a link; the table lists them newest first
        self.assertEqual([val(f".4.{k}.0") for k in range(1, 5)], ["2", "3", "2", "2"])
        table = ENT + ".4.5.1"
        self.assertEqual([ent[f"{table}.2.{i}"][1] for i in (1, 2, 3)], ["carol", "bob", "alice"])
        self.assertEqual(ent[f"{table}.3.1"][1], "Plan CAROL")
        self.assertEqual(ent[f"{table}.4.1"][1], "10.0.1.12")
        self.assertEqual(ent[f"{table}.5.3"][1], "ppp0")
        self.assertEqual(ent[f"{table}.6.1"][1], "8002")
        self.assertEqual(ent[f"{table}.8.2"][1], "0")
        self.assertTrue(ent[f"{table}.9.1"][1].startswith("2030-01-02T03:04:05"))
        self.assertEqual(ent[f"{table}.10.2"][1], "")
        self.assertFalse(any("pw-" in v for _, v in ent.values()), "a password left the gateway")
        # VLANs indexed by tag
        self.assertEqual(val(".5.1.0"), "2")
        self.assertEqual(ent[ENT + ".5.2.1.2.10"][1], "staff")
        self.assertEqual(ent[ENT + ".5.2.1.5.20"][1], "0")
        self.assertEqual(ent[ENT + ".5.2.1.4.20"][1], "10.20.0.1")
        # RADIUS is off in this configuration: not running, nothing counted
        self.assertEqual([val(f".6.{k}.0") for k in range(1, 7)], ["2", "0", "0", "0", "0", "0"])
        self.assertEqual(val(".7.1.0"), "50000")
        self.assertEqual(ent[ENT + ".8.5.0"][0], "STRING")
        self.assertGreater(int(val(".8.6.0")), 0)

    def test_v1_walk_skips_counter64(self):
        v1 = self.walk(ENT, bulk=False, version="1")
        v2 = self.walk(ENT)
        self.assertEqual(set(v1), {oid for oid, (kind, _) in v2.items() if kind != "Counter64"})
        self.assertNotIn(ENT + ".1.11.0", v1)

    # ---- GetBulk, communities and bad input ------------------------------------------------

    def test_getbulk_limits(self):
        def count(*args):
            return len(parse_lines(self.tool("snmpbulkget", *args).stdout))
        self.assertEqual(count("-Cr500", ".1.3.6.1.2.1.2"), 100)
        self.assertEqual(count("-Cr2147483647", ".1.3.6.1.2.1.2"), 100)
        self.assertEqual(count("-Cr0", ".1.3.6.1.2.1.2"), 10)
        self.assertEqual(count("-Cn1", "-Cr3", ".1.3.6.1.2.1.1", ".1.3.6.1.2.1.2"), 4)
        # At the end of the view each repetition says so.
        tail = self.tool("snmpbulkget", "-Cr3", ENT + ".8.7.0").stdout
        self.assertIn("No more variables left in this MIB View", tail)

    def test_wrong_community_gets_no_answer(self):
        res = self.tool("snmpget", ".1.3.6.1.2.1.1.5.0", community="public", check=False, retries=0)
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("Timeout", res.stderr)

    def test_broken_datagrams_get_no_answer_and_do_no_harm(self):
        good = message(COMMUNITY, 0xA0, SYSNAME)
        bad = [
            b"\x30",                                  # one byte
            b"\x30\x80\x02\x01\x01\x00\x00",           # indefinite length
            b"\x30\x84\xff\xff\xff\xff\x02\x01\x01",   # a length far past the datagram
            b"\x04\x02hi",                            # not a SEQUENCE
            good[:-3],                                # truncated
            b"\x30" * 5000,                           # nesting without end
            message(COMMUNITY, 0xA3, SYSNAME),        # SetRequest
            message(COMMUNITY, 0xA0, SYSNAME, version=3),
            message(COMMUNITY, 0xA5, SYSNAME, version=0),   # GetBulk is not v1
            message(COMMUNITY, 0xA0, tlv(0x06, bytes.fromhex("2b06") + b"\xff" * 9 + b"\x7f")),  # huge arc
            bytes.fromhex("300e020103300902024a69020300ffe3"),  # v3 header
        ]
        script = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.3)
answered = 0
for d in sys.argv[2:]:
    s.sendto(bytes.fromhex(d), ("127.0.0.1", 161))
    try:
        s.recv(65535); answered += 1
    except socket.timeout:
        pass
s.settimeout(3)
s.sendto(bytes.fromhex(sys.argv[1]), ("127.0.0.1", 161))
print(answered, len(s.recv(65535)) > 0)
"""
        res = self.gw.ns.run("python3", "-c", script, good.hex(), *[b.hex() for b in bad])
        self.assertEqual(res.stdout.split(), ["0", "True"])
        self.assertIsNone(self.gw.proc.poll())

    # ---- run-time switch and status -------------------------------------------------------

    def test_toggle_off_and_on(self):
        status, st = self.admin("GET", "/api/admin/snmp/status")
        self.assertEqual((status, st), (200, {"enabled": True, "running": True, "port": 161, "community": COMMUNITY}))
        self.assertEqual(self.admin("POST", "/api/admin/snmp/toggle", '{"enabled": false}'), (200, {"success": "true"}))
        try:
            self.assertEqual(self.admin("GET", "/api/admin/snmp/status")[1]["running"], False)
            off = self.tool("snmpget", ".1.3.6.1.2.1.1.5.0", check=False, retries=0)
            self.assertIn("Timeout", off.stderr)
            with open(self.gw.config_path) as f:
                self.assertFalse(json.load(f)["snmp"]["enabled"])
        finally:
            self.assertEqual(self.admin("POST", "/api/admin/snmp/toggle", '{"enabled": true}'),
                             (200, {"success": "true"}))
        self.assertEqual(self.get(".1.3.6.1.2.1.1.6.0")[".1.3.6.1.2.1.1.6.0"], ("STRING", "Cebu Branch"))
        self.assertEqual(self.admin("POST", "/api/admin/snmp/toggle", '{"on": 1}')[0], 400)

    # ---- Prometheus ---------------------------------------------------------------------

    def scrape(self, token=TOKEN):
        status, headers, body = self.gw.request("GET", "/metrics", headers={"Authorization": "Bearer " + token})
        return status, headers, body.decode()

    def test_metrics_match_the_snmp_answers(self):
        self.assertEqual(self.scrape("wrong")[0], 401)
        self.assertEqual(self.gw.request("GET", "/metrics")[0], 401)
        # The scrape and the walk read one snapshot unless a rebuild falls between them.
        for attempt in range(3):
            status, headers, text = self.scrape()
            rows = self.walk(IFTABLE)
            ent = self.walk(ENT)
            again = self.scrape()[2]
            stamp = lambda t: [l for l in t.splitlines() if l.startswith("zazozozuro_snmp_snapshot_timestamp")]
            if stamp(text) == stamp(again):
                break
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
        samples = {}
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        by_if = lambda name, iface: samples[(name, (("interface", iface),))]
        names = {i: rows[f"{IFTABLE}.2.{i}"][1] for i in range(1, 6)}
        for i, iface in names.items():
            self.assertEqual(int(by_if("zazozozuro_interface_receive_bytes_total", iface)) % 2**32,
                             int(rows[f"{IFTABLE}.10.{i}"][1]), iface)
            self.assertEqual(int(by_if("zazozozuro_interface_transmit_bytes_total", iface)) % 2**32,
                             int(rows[f"{IFTABLE}.16.{i}"][1]), iface)
            self.assertEqual(by_if("zazozozuro_interface_up", iface), 1.0 if rows[f"{IFTABLE}.8.{i}"][1] == "1" else 0.0)
        val = lambda suffix: int(ent[ENT + suffix][1])
        self.assertEqual(samples[("zazozozuro_sessions_paused", ())], val(".2.4.0"))
        self.assertEqual(samples[("zazozozuro_sessions_total", ())], val(".2.6.0"))
        self.assertAlmostEqual(samples[("zazozozuro_revenue_today", ())] * 100, val(".3.1.0"))
        self.assertEqual(samples[("zazozozuro_transactions_today", (("type", "coin"),))], val(".3.3.0"))
        self.assertEqual(samples[("zazozozuro_vlans", ())], val(".5.1.0"))
        self.assertEqual(samples[("zazozozuro_radius_access_accepts_total", ())], val(".6.2.0"))
        self.assertEqual(samples[("zazozozuro_bandwidth_cap_kbps", (("direction", "down"), ("scope", "global")))],
                         val(".7.1.0"))
        self.assertEqual(samples[("zazozozuro_host_memory_used_percent", ())], val(".8.2.0"))
        self.assertEqual(samples[("zazozozuro_host_scheduling_entities", ())], val(".8.7.0"))
        self.assertGreater(samples[("process_resident_memory_bytes", ())], 0)


class MetricsSwitchedOff(unittest.TestCase):
    def test_no_token_no_endpoint(self):
        gw = Gateway({"admin": {"secret": SECRET}})
        self.addCleanup(gw.close)
        gw.start()
        gw.wait_http()
        self.assertEqual(gw.request("GET", "/metrics", headers={"Authorization": "Bearer x"})[0], 404)
        # SNMP off in the file: the agent says so and does not listen.
        self.assertIn("snmp: disabled in config, not starting", "\n".join(gw.stderr_lines))
        status, _, body = gw.request("GET", "/api/admin/snmp/status",
                                     headers={"Authorization": "Bearer " + sign_token(SECRET)})
        self.assertEqual(json.loads(body), {"enabled": False, "running": False, "port": 161, "community": "public"})


if __name__ == "__main__":
    unittest.main()
