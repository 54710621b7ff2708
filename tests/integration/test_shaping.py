"""The per-client shaper on the real kernel: the HTB trees it builds on the LAN device and on
the IFB device, and the rates a client really gets through the gateway, measured with iperf3.

This kernel has neither CAKE nor fq_codel, so the tc stand-in (leaves become pfifo) is first
on PATH for the driver."""

import json
import os
import re
import subprocess
import tempfile
import time
import unittest

import harness

DRIVER = os.path.join(harness.TOOLS_DIR, "bw_driver")
UNIT_KBIT = {"bit": 0.001, "Kbit": 1, "Mbit": 1000, "Gbit": 1000000}


class Shaper:
    """bw_driver holding one shaper for eth1 in the gateway namespace."""

    def __init__(self, lab, global_down, global_up, default_up, default_down, stubs=True):
        env = dict(os.environ)
        if stubs:
            env["PATH"] = harness.NO_CAKE_STUBS + ":" + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.gw.name, DRIVER, "eth1", str(global_down), str(global_up),
             str(default_up), str(default_down)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, env=env)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        if not answer:
            raise AssertionError(f"bw_driver ended at {line!r}:\n{self.log_text()}")
        return answer

    def ok(self, line):
        answer = self.cmd(line)
        if not answer.startswith("ok"):
            raise AssertionError(f"{line!r} -> {answer!r}\n{self.log_text()}")
        return answer[3:]

    def log_text(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.log.close()


def classes(lab, dev):
    """{classid: {"parent", "rate", "ceil", "leaf"}} from tc's text listing (kbit rates)."""
    out = lab.gw.run("tc", "class", "show", "dev", dev).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"class htb (\S+) (?:parent (\S+)|root)(?: leaf (\S+))? .*rate (\d+)(\w+) ceil (\d+)(\w+)", line)
        if m:
            cid, parent, leaf, rate, ru, ceil, cu = m.groups()
            found[cid] = {"parent": parent or "root", "leaf": leaf,
                          "rate": int(rate) * UNIT_KBIT[ru], "ceil": int(ceil) * UNIT_KBIT[cu]}
    return found


def qdiscs(lab, dev):
    return json.loads(lab.gw.run("tc", "-j", "qdisc", "show", "dev", dev).stdout)


def u32_rules(lab, dev, ingress=False):
    """The u32 rules that match something (not the hash-table entries) on a device."""
    cmd = ["tc", "-j", "filter", "show", "dev", dev] + (["ingress"] if ingress else [])
    return [f for f in json.loads(lab.gw.run(*cmd).stdout) if "match" in f.get("options", {})]


def device_exists(lab, dev):
    return lab.gw.run("ip", "link", "show", dev, check=False).returncode == 0


def shaper(test, lab, *args, **kw):
    bw = Shaper(lab, *args, **kw)
    test.addCleanup(bw.close)
    return bw


class ShapingTreeTest(harness.LabTest):
    def test_trees_clients_defaults_and_cleanup(self):
        l = self.lab()
        bw = shaper(self, l, 20000, 10000, 2000, 5000)
        bw.ok("init")
        self.assertEqual(bw.ok("state"), "20000 10000 5000 2000 1")

        root = [q for q in qdiscs(l, "eth1") if q.get("root")]
        self.assertEqual([(q["kind"], q["handle"], q["options"]["default"]) for q in root], [("htb", "1:", "0x99")])
        ingress = [q for q in qdiscs(l, "eth1") if q["kind"] == "ingress"]
        self.assertEqual(len(ingress), 1)
        redirect = u32_rules(l, "eth1", ingress=True)
        self.assertEqual(len(redirect), 1)
        opts = redirect[0]["options"]
        self.assertEqual((opts["match"]["value"], opts["match"]["mask"]), ("0", "0"))
        self.assertEqual([(a["kind"], a["mirred_action"], a["direction"], a["to_dev"]) for a in opts["actions"]],
                         [("mirred", "redirect", "egress", "ifb0")])
        self.assertTrue(device_exists(l, "ifb0"))
        ifb_root = [q for q in qdiscs(l, "ifb0") if q.get("root")]
        self.assertEqual([(q["kind"], q["handle"], q["options"]["default"]) for q in ifb_root],
                         [("htb", "1:", "0x99")])

        for dev, total, default in (("eth1", 20000, 5000), ("ifb0", 10000, 2000)):
            c = classes(l, dev)
            self.assertEqual(c["1:1"], {"parent": "root", "leaf": None, "rate": total, "ceil": total}, dev)
            self.assertEqual((c["1:99"]["parent"], c["1:99"]["rate"], c["1:99"]["ceil"]), ("1:1", default, default))
            self.assertIsNotNone(c["1:99"]["leaf"], dev)

        a = l.client
        b = l.add_client("10.0.0.11")
        bw.ok(f"add {a.mac} {a.ip} 1000 3000")
        bw.ok(f"add {b.mac} {b.ip} 0 0")
        self.assertEqual(bw.ok(f"client {a.mac}"), "10 10")
        self.assertEqual(bw.ok(f"client {b.mac}"), "11 11")

        # One class, leaf and filter per client on each tree; the filter matches the client's
        # address as destination on eth1 (offset 16) and as source on ifb0 (offset 12).
        for dev, offset, rates in (("eth1", 16, {"1:10": 3000, "1:11": 5000}), ("ifb0", 12, {"1:10": 1000, "1:11": 2000})):
            c = classes(l, dev)
            self.assertEqual(sorted(c), ["1:1", "1:10", "1:11", "1:99"], dev)
            for cid, kbit in rates.items():
                self.assertEqual((c[cid]["parent"], c[cid]["rate"], c[cid]["ceil"]), ("1:1", kbit, kbit), (dev, cid))
                leaves = [q for q in qdiscs(l, dev) if q.get("parent") == cid]
                self.assertEqual(len(leaves), 1, (dev, cid))
            rules = sorted((f["pref"], f["options"]["flowid"], f["options"]["match"]["value"], f["options"]["match"]["off"])
                           for f in u32_rules(l, dev))
            self.assertEqual(rules, [(10, "1:10", "a00000a", offset), (11, "1:11", "a00000b", offset)], dev)

        # Adding a shaped client again replaces its shaping.
        bw.ok(f"add {a.mac} {a.ip} 1500 4000")
        self.assertEqual(bw.ok(f"client {a.mac}"), "10 10")
        self.assertEqual(classes(l, "eth1")["1:10"]["rate"], 4000)
        self.assertEqual(classes(l, "ifb0")["1:10"]["rate"], 1500)
        self.assertEqual(len(u32_rules(l, "eth1")), 2)

        # New defaults: root and default class follow, every client goes to the default speeds.
        bw.ok("defaults 30000 0 0 0")
        self.assertEqual(bw.ok("state"), "30000 10000 30000 2000 1")
        c = classes(l, "eth1")
        self.assertEqual([c[k]["rate"] for k in ("1:1", "1:99", "1:10", "1:11")], [30000, 30000, 30000, 30000])
        c = classes(l, "ifb0")
        self.assertEqual([c[k]["rate"] for k in ("1:1", "1:99", "1:10", "1:11")], [10000, 2000, 2000, 2000])

        bw.ok(f"remove {a.mac}")
        for dev in ("eth1", "ifb0"):
            self.assertNotIn("1:10", classes(l, dev), dev)
            self.assertEqual([q for q in qdiscs(l, dev) if q.get("parent") == "1:10"], [], dev)
            self.assertEqual([f["pref"] for f in u32_rules(l, dev)], [11], dev)

        bw.ok("cleanup")
        bw.ok("cleanup")
        self.assertEqual([q["kind"] for q in qdiscs(l, "eth1") if q.get("root") or q["kind"] == "ingress"],
                         ["noqueue"])
        self.assertFalse(device_exists(l, "ifb0"))
        self.assertEqual(bw.ok("state").split()[-1], "0")

        # After a clean-up the table and the numbering start over.
        bw.ok("init")
        bw.ok(f"add {b.mac} {b.ip} 0 0")
        self.assertEqual(bw.ok(f"client {b.mac}"), "10 10")

    def test_no_upload_shaping_without_default_upload(self):
        l = self.lab()
        bw = shaper(self, l, 0, 0, 0, 0)
        bw.ok("init")
        self.assertEqual(bw.ok("state"), "100000 100000 100000 0 0")
        self.assertFalse(device_exists(l, "ifb0"))
        self.assertEqual([q for q in qdiscs(l, "eth1") if q["kind"] == "ingress"], [])
        bw.ok(f"add {l.client.mac} {l.client.ip} 0 0")
        self.assertEqual(bw.ok(f"client {l.client.mac}"), "10 0")
        self.assertEqual(sorted(classes(l, "eth1")), ["1:1", "1:10", "1:99"])

    def test_init_fails_when_neither_cake_nor_fq_codel_exist(self):
        l = self.lab()
        bw = shaper(self, l, 20000, 10000, 0, 5000, stubs=False)
        answer = bw.cmd("init")
        self.assertTrue(answer.startswith("err add default qdisc: tc [qdisc add dev eth1 parent 1:99 fq_codel]: "
                                          "exit status 2"), answer)
        self.assertIn("bandwidth: CAKE not available, falling back to fq_codel", bw.log_text())


class ShapingRateTest(harness.LabTest):
    """A client capped at 2000 kbit/s in both directions while the default class allows 50000."""

    def setUp(self):
        self.l = self.lab()
        l = self.l
        l.wan.run("ip", "route", "add", "10.0.0.0/24", "via", l.WAN_GW)
        self.server = subprocess.Popen(["ip", "netns", "exec", l.wan.name, "iperf3", "-s", "-B", l.WAN_PEER],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self._stop_server)
        self.bw = shaper(self, l, 100000, 100000, 50000, 50000)
        self.bw.ok("init")

    def _stop_server(self):
        self.server.kill()
        self.server.wait()

    def measure_kbit(self, download):
        """Goodput the receiver saw over 4 s (after a 1 s warm-up that is not counted)."""
        cmd = ["iperf3", "-c", self.l.WAN_PEER, "-t", "4", "-O", "1", "-w", "64K", "-J"] + (["-R"] if download else [])
        deadline = time.monotonic() + 10
        while True:
            r = self.l.client.run(*cmd, check=False, timeout=60)
            if r.returncode == 0:
                kbit = json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1000
                if os.environ.get("ZZ_VERBOSE"):
                    print(f"\n{'download' if download else 'upload'}: {kbit:.0f} kbit/s", end=" ")
                return kbit
            if time.monotonic() > deadline:
                raise AssertionError(f"iperf3 failed: {r.stdout}{r.stderr}")
            time.sleep(0.3)  # server still starting

    def test_client_class_limits_download_and_upload(self):
        c = self.l.client
        self.bw.ok(f"add {c.mac} {c.ip} 2000 2000")
        down = self.measure_kbit(download=True)
        up = self.measure_kbit(download=False)
        self.assertTrue(1500 <= down <= 2300, f"download {down:.0f} kbit/s")
        self.assertTrue(1500 <= up <= 2300, f"upload {up:.0f} kbit/s")

        # Without its class the client falls back to the 50000 kbit/s default class.
        self.bw.ok(f"remove {c.mac}")
        down = self.measure_kbit(download=True)
        up = self.measure_kbit(download=False)
        self.assertGreater(down, 5000)
        self.assertGreater(up, 5000)


if __name__ == "__main__":
    unittest.main()
