"""Network status on real interfaces, and the network set-up script on a real gateway namespace.

The status side runs tools/net_driver (one NetworkManager fed commands on stdin) inside the
lab's gateway namespace. The set-up script runs inside the sandbox, so /etc and /opt/zovadido
are private to the test: on the iproute2 path it changes the namespace's real eth0/eth1, on the
OpenWrt path a uci stand-in records what it is asked to do.
"""

import copy
import json
import os
import shutil
import subprocess
import unittest

import harness
from harness import SANDBOX, TOOLS_DIR, LabTest

SCRIPT = os.path.join(harness.SOURCE_DIR, "dist", "scripts", "network-setup.sh")
DRIVER = os.path.join(TOOLS_DIR, "net_driver")
# PATH without the sandbox's stand-ins, so a plain Debian host is what the script sees.
PLAIN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
CONFIG_IN_SANDBOX = "/opt/zovadido/config/zovadido.json"

NETWORK = {
    "mode": "bridge",
    "wan": {"interface": "eth0", "type": "static", "ip": "198.51.100.2", "netmask": "255.255.255.0",
            "gateway": "198.51.100.1", "dns": "9.9.9.9, 1.1.1.1", "pppoeUser": "", "pppoePass": "", "vlan": 0},
    "lan": {"interface": "eth1", "ip": "10.0.0.1", "netmask": "255.255.255.0",
            "dhcpStart": "10.0.0.10", "dhcpEnd": "10.0.0.250"},
    "hotspot": {"ssid": "Cafe Net", "password": "", "channel": 0, "hidden": False},
}


def network(**changes):
    """NETWORK with changes given as section__key=value (value None removes the key)."""
    net = copy.deepcopy(NETWORK)
    for key, value in changes.items():
        section, _, field = key.partition("__")
        target = net[section] if field else net
        name = field or section
        if value is None:
            target.pop(name, None)
        else:
            target[name] = value
    return net


class Driver:
    """net_driver in the gateway namespace and sandbox, with the plain PATH."""

    def __init__(self, lab):
        cmd = ["ip", "netns", "exec", lab.gw.name, SANDBOX, lab.gateway.root, "--",
               "/usr/bin/env", f"PATH={PLAIN_PATH}", DRIVER, CONFIG_IN_SANDBOX]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        if not answer:
            raise AssertionError("net_driver ended: " + self.proc.stderr.read())
        return answer

    def status(self):
        answer = self.cmd("status")
        assert answer.startswith("ok "), answer
        return json.loads(answer[3:])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class NetworkTest(LabTest):
    def make_lab(self, net=None):
        return self.lab({"network": net or NETWORK})

    def driver(self, lab):
        d = Driver(lab)
        self.addCleanup(d.close)
        return d

    def addrs(self, lab, ifname):
        out = lab.gw.run("ip", "-j", "-4", "addr", "show", "dev", ifname).stdout
        return [f"{a['local']}/{a['prefixlen']}" for a in json.loads(out)[0]["addr_info"]]

    def install_script(self, lab):
        scripts = lab.gateway.opt("scripts")
        os.makedirs(scripts, exist_ok=True)
        shutil.copy2(SCRIPT, os.path.join(scripts, "network-setup.sh"))

    def run_script(self, lab, path=PLAIN_PATH, prelude=""):
        """Runs the script in the sandbox; returns (status, combined output)."""
        res = lab.gw.run(SANDBOX, lab.gateway.root, "--", "/bin/sh", "-c",
                         prelude + 'export PATH="$1"; exec /bin/sh "$2" 2>&1', "sh", path, SCRIPT,
                         check=False)
        return res.returncode, res.stdout + res.stderr

    # ---- status ---------------------------------------------------------------------------

    def test_status_reads_the_real_interfaces(self):
        lab = self.make_lab(network(wan__type="dhcp"))
        # The client answers from two addresses: two neighbour entries, one MAC.
        lab.client.run("ip", "addr", "add", "10.0.0.20/24", "dev", "eth0")
        lab.gw.run("ping", "-c1", "-W2", "10.0.0.10")
        lab.gw.run("ping", "-c1", "-W2", "10.0.0.20")
        d = self.driver(lab)

        st = d.status()
        self.assertEqual(st["lan"], {"interface": "eth1", "ip": "10.0.0.1",
                                     "mac": lab.mac_of(lab.gw, "eth1"), "status": "up"})
        self.assertEqual(st["wan"], {"interface": "eth0", "ip": "198.51.100.2", "gateway": "198.51.100.1",
                                     "dns": "9.9.9.9, 1.1.1.1", "type": "dhcp", "pppoeUp": False, "vlan": 0})
        self.assertEqual(list(st), ["mode", "lan", "wan", "clientCount", "uniqueMacCount", "ssid"])
        self.assertEqual(st["uniqueMacCount"], 1)
        self.assertEqual(st["ssid"], "Cafe Net")

        lab.gw.run("ip", "link", "set", "eth1", "down")
        self.assertEqual(d.status()["lan"]["status"], "down")

    def test_pppoe_upstream_is_found_when_up(self):
        lab = self.make_lab(network(wan__type="pppoe", wan__pppoeUser="u", wan__pppoePass="p"))
        d = self.driver(lab)
        st = d.status()
        self.assertFalse(st["wan"]["pppoeUp"])
        self.assertEqual((st["wan"]["interface"], st["wan"]["ip"]), ("eth0", "198.51.100.2"))

        # A veth named like the PPP client's link stands in for it.
        lab.gw.run("ip", "link", "add", "ppp0", "type", "veth", "peer", "name", "ppp0peer")
        lab.gw.run("ip", "addr", "add", "100.64.7.9/32", "dev", "ppp0")
        self.assertFalse(d.status()["wan"]["pppoeUp"], "ppp0 exists but is down")

        lab.gw.run("ip", "link", "set", "ppp0", "up")
        wan = d.status()["wan"]
        self.assertEqual((wan["pppoeUp"], wan["interface"], wan["ip"]), (True, "ppp0", "100.64.7.9"))

    # ---- set-up script, iproute2 path -----------------------------------------------------

    def test_setup_applies_static_addresses(self):
        lab = self.make_lab(network(lan__ip="10.0.5.1", lan__netmask="255.255.255.128",
                                    wan__ip="198.51.100.7"))
        self.install_script(lab)
        d = self.driver(lab)
        # Through the manager: the installed script, the default configuration path.
        self.assertEqual(d.cmd("apply"), "ok")

        self.assertEqual(self.addrs(lab, "eth1"), ["10.0.5.1/25"])
        self.assertEqual(self.addrs(lab, "eth0"), ["198.51.100.7/24"])
        routes = json.loads(lab.gw.run("ip", "-j", "route", "show", "default").stdout)
        self.assertEqual([(r["gateway"], r["dev"]) for r in routes], [("198.51.100.1", "eth0")])
        with open(os.path.join(lab.gateway.root, ".overlay", "etc", "up", "resolv.conf")) as f:
            self.assertEqual([l for l in f.read().splitlines() if l.startswith("nameserver")],
                             ["nameserver 9.9.9.9", "nameserver 1.1.1.1"])
        # Running it again changes nothing.
        self.assertEqual(d.cmd("apply"), "ok")
        self.assertEqual(self.addrs(lab, "eth1"), ["10.0.5.1/25"])

    def test_setup_refuses_bad_values_without_touching_the_host(self):
        lab = self.make_lab()
        self.install_script(lab)
        no_dhcp_client = not (shutil.which("dhclient", path=PLAIN_PATH) or shutil.which("udhcpc", path=PLAIN_PATH))
        cases = [
            (network(lan__ip="10.0.0.300"), 'invalid network.lan.ip "10.0.0.300"'),
            (network(lan__ip=None), "missing network.lan.ip"),
            (network(lan__netmask="255.0.255.0"), 'invalid network.lan.netmask "255.0.255.0"'),
            (network(lan__interface="eth1;reboot"), 'invalid network.lan.interface "eth1;reboot"'),
            (network(lan__interface="eth7"), "LAN interface eth7 not found"),
            (network(wan__dns="8.8.8.8 $(reboot)"), "invalid network.wan.dns"),
            (network(wan__type="static", wan__gateway=""), "missing network.wan.gateway"),
            (network(wan__type="bogus"), 'invalid network.wan.type "bogus"'),
            (network(wan__type="pppoe", wan__pppoeUser="u", wan__pppoePass="p"), "pppoe is not supported here"),
        ]
        if no_dhcp_client:
            cases.append((network(wan__type="dhcp"), "neither dhclient nor udhcpc is installed"))
        for net, message in cases:
            with self.subTest(message=message):
                lab.gateway.write_config({"network": net})
                rc, out = self.run_script(lab)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(message, out)
                self.assertEqual(self.addrs(lab, "eth1"), ["10.0.0.1/24"])
                self.assertEqual(self.addrs(lab, "eth0"), ["198.51.100.2/24"])
        self.assertEqual(lab.gateway.calls(), [])

        lab.gateway.write_config("{not json")
        rc, out = self.run_script(lab)
        self.assertNotEqual(rc, 0)
        self.assertIn("is not a valid JSON object", out)

        # Through the manager, the failure carries the exit status and the script's words.
        lab.gateway.write_config({"network": network(lan__ip="10.0.0.300")})
        self.assertEqual(self.driver(lab).cmd("apply"),
                         'err network setup failed: exit status 1 (output: network-setup: '
                         'invalid network.lan.ip "10.0.0.300" (expected a dotted IPv4 address)\\n)')

    # ---- set-up script, OpenWrt path ------------------------------------------------------

    def test_setup_on_openwrt_goes_through_uci(self):
        lab = self.make_lab()
        root = lab.gateway.root
        calls_log = os.path.join(root, "calls.log")
        stubs = os.path.join(root, "openwrt-stubs")
        os.makedirs(stubs)
        # uci that records its calls like the sandbox's stand-ins and knows one radio and a
        # WAN section still using the older "ifname" option.
        with open(os.path.join(stubs, "uci"), "w") as f:
            f.write(f"""#!/bin/sh
{{ printf uci; for a in "$@"; do printf '\\t%s' "$a"; done; printf '\\n'; }} >> '{calls_log}'
[ "$1" = -q ] && shift
[ "$1" = get ] || exit 0
case $2 in
'wireless.@wifi-iface[0]') echo wifi-iface ;;
'wireless.@wifi-iface[0].device') echo radio0 ;;
network.wan.ifname) echo eth0 ;;
*) exit 1 ;;
esac
""")
        os.makedirs(os.path.join(root, "init.d"), exist_ok=True)
        with open(os.path.join(root, "init.d", "network"), "w") as f:
            f.write(f"#!/bin/sh\nprintf 'network\\t%s\\n' \"$1\" >> '{calls_log}'\n")
        for stub in (os.path.join(stubs, "uci"), os.path.join(root, "init.d", "network")):
            os.chmod(stub, 0o755)
        # Only one JSON reader on PATH, so each is exercised.
        readers = {}
        for reader in ("jq", "python3"):
            d = os.path.join(root, "bin-" + reader)
            os.makedirs(d)
            os.symlink(shutil.which(reader, path=PLAIN_PATH), os.path.join(d, reader))
            os.symlink(shutil.which("tr", path=PLAIN_PATH), os.path.join(d, "tr"))
            readers[reader] = f"{stubs}:{d}"
        openwrt = 'echo "DISTRIB_ID=OpenWrt" > /etc/openwrt_release || exit 9; '

        common = [
            "set network.lan.device=eth1", "set network.lan.proto=static", "set network.lan.ipaddr=10.0.0.1",
            "set network.lan.netmask=255.255.255.0", "set network.wan=interface",
        ]
        static_wifi = network(
            wan__vlan=100,
            hotspot={"ssid": "Cafe $(reboot) `x`", "password": "s3cret pass", "channel": 6, "hidden": True})
        pppoe_open = network(
            wan__type="pppoe", wan__pppoeUser="user@isp", wan__pppoePass="p@ss w'rd;$HOME",
            hotspot={"ssid": "Open Net", "password": "", "channel": 0, "hidden": False})
        cases = [
            ("static, jq", static_wifi, readers["jq"], openwrt, common + [
                "set network.wan.ifname=eth0.100", "set network.wan.proto=static",
                "set network.wan.ipaddr=198.51.100.2", "set network.wan.netmask=255.255.255.0",
                "set network.wan.gateway=198.51.100.1", "delete network.wan.dns",
                "add_list network.wan.dns=9.9.9.9", "add_list network.wan.dns=1.1.1.1",
                "delete network.wan.username", "delete network.wan.password",
                "set dhcp.lan.start=10", "set dhcp.lan.limit=241",
                "set wireless.@wifi-iface[0].ssid=Cafe $(reboot) `x`",
                "set wireless.@wifi-iface[0].encryption=psk2", "set wireless.@wifi-iface[0].key=s3cret pass",
                "set wireless.@wifi-iface[0].hidden=1", "set wireless.radio0.channel=6", "commit"]),
            ("pppoe, python3", pppoe_open, readers["python3"], openwrt, common + [
                "set network.wan.ifname=eth0", "set network.wan.proto=pppoe",
                "delete network.wan.ipaddr", "delete network.wan.netmask", "delete network.wan.gateway",
                "delete network.wan.dns", "set network.wan.username=user@isp",
                "set network.wan.password=p@ss w'rd;$HOME",
                "set dhcp.lan.start=10", "set dhcp.lan.limit=241",
                "set wireless.@wifi-iface[0].ssid=Open Net", "set wireless.@wifi-iface[0].encryption=none",
                "delete wireless.@wifi-iface[0].key", "set wireless.@wifi-iface[0].hidden=0",
                "set wireless.radio0.channel=auto", "commit"]),
            # uci alone on PATH is enough to tell OpenWrt; the sandbox's uci knows no radio.
            ("dhcp, sandbox uci", network(wan__type="dhcp"), None, "", [
                "set network.lan.device=eth1", "set network.lan.proto=static", "set network.lan.ipaddr=10.0.0.1",
                "set network.lan.netmask=255.255.255.0", "set network.wan=interface",
                "set network.wan.device=eth0", "set network.wan.proto=dhcp",
                "delete network.wan.ipaddr", "delete network.wan.netmask", "delete network.wan.gateway",
                "delete network.wan.dns", "delete network.wan.username", "delete network.wan.password",
                "set dhcp.lan.start=10", "set dhcp.lan.limit=241", "commit"]),
        ]
        for name, net, path, prelude, want in cases:
            with self.subTest(name):
                open(calls_log, "w").close()
                lab.gateway.write_config({"network": net})
                if path is None:
                    res = lab.gw.run(SANDBOX, root, "--", "/bin/sh", SCRIPT, check=False)
                    rc, out = res.returncode, res.stdout + res.stderr
                else:
                    rc, out = self.run_script(lab, path=path, prelude=prelude)
                self.assertEqual(rc, 0, out)
                calls = lab.gateway.calls()
                changes = [" ".join(c[1:]).removeprefix("-q ") for c in calls
                           if c[0] == "uci" and "get" not in c]
                self.assertEqual(changes, want)
                self.assertEqual(calls[-1], ["network", "reload"])
                for secret in ("s3cret", "p@ss"):
                    self.assertNotIn(secret, out)
        # Nothing leaked out of the sandbox, and the real interfaces were left alone.
        self.assertFalse(os.path.exists("/etc/openwrt_release"))
        self.assertEqual(self.addrs(lab, "eth1"), ["10.0.0.1/24"])


if __name__ == "__main__":
    unittest.main()
