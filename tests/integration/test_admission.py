"""Ending admissions on a firewall that fails: sessions ended while nft fails every few changes
leave nothing admitted, and the reconciliation takes out whatever no session or subscriber
holds, checked with real packets from devices on the ended sessions' addresses."""

import os
import tempfile
import time

import harness
from harness import Lab, seed_sessions
from test_sessions import (PORTAL_BODY, WAN_BODY, LabWithPortal, captured, create_schema, fetch, set_elements,
                           wait_stderr)

ADMISSION_SETS = ("allowed_macs", "allowed_clients", "allowed_macs_noip", "allowed_ips")


def admitted(lab):
    """Everything the admission sets hold, as (set, element) pairs."""
    return {(name, e) for name in ADMISSION_SETS for e in set_elements(lab, name)}


FLAKY_NFT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubs-flaky-nft")


class EndsWhileTheFirewallFails(LabWithPortal):
    """nft failing every third change, as it did under a descriptor flood: no ended session may
    keep anything admitted, and the reconciliation takes out what nothing holds."""

    def start_flaky(self, every):
        state = tempfile.mkdtemp(prefix="zz-flaky-nft-", dir=self.lab_.gateway.root)
        with open(os.path.join(state, "every"), "w") as f:
            f.write(str(every))
        path = ":".join([FLAKY_NFT, harness.NO_CAKE_STUBS, os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")])
        gw = self.lab_.gateway.start(env={"PATH": path, "ZZ_FLAKY_NFT": state})
        return gw, state

    def wait_admitted(self, want, timeout):
        deadline = time.monotonic() + timeout
        while admitted(self.lab_) != want and time.monotonic() < deadline:
            time.sleep(0.2)
        return admitted(self.lab_)

    def test_ended_sessions_leave_nothing_admitted_and_reconciliation_clears_strays(self):
        lab = self.lab_
        a, b = lab.client, lab.add_client("10.0.0.11")
        others = [(f"02:00:00:00:01:{i:02X}", f"10.0.0.{100 + i}") for i in range(10)]
        create_schema(lab.gateway)
        seed_sessions(lab.gateway.db_path, [(a.mac.upper(), a.ip), (b.mac.upper(), b.ip)] + others, 8)
        gw, state = self.start_flaky(every=3)
        wait_stderr(gw, "session_manager: loaded sessions", "count=12")
        self.assertEqual(fetch(a), WAN_BODY)
        open(os.path.join(state, "on"), "w").close()

        for mac, _ in [(a.mac.upper(), a.ip), (b.mac.upper(), b.ip)] + others:
            wait_stderr(gw, "session_manager: session expired", f"mac={mac}", "reason=expire", timeout=20)
        # Some blocks failed where the sessions ended; the retries finish the job.
        wait_stderr(gw, "session_manager: BlockClient attempt failed, retrying", timeout=10)
        self.assertTrue(os.path.exists(os.path.join(state, "failed")))
        self.assertEqual(self.wait_admitted(set(), timeout=20), set())
        self.assertTrue(captured(a))
        self.assertTrue(captured(b))
        # Another device on any of the ended sessions' addresses gets the portal.
        thief = lab.add_client(others[0][1])
        for _, ip in others:
            thief.run("ip", "addr", "flush", "dev", "eth0")
            thief.run("ip", "addr", "add", f"{ip}/24", "dev", "eth0")
            thief.run("ip", "route", "replace", "default", "via", Lab.LAN_GW)
            lab.gw.run("ip", "neigh", "flush", "dev", "eth1")
            self.assertEqual(fetch(thief, timeout=3), PORTAL_BODY, ip)

        # Strays put in by hand (nothing runs for them) let the thief out until the
        # reconciliation of the 60th second takes them away, still through the failing nft.
        ip = others[-1][1]
        for name, element in (("allowed_macs", thief.mac), ("allowed_clients", f"{thief.mac} . {ip}"),
                              ("allowed_macs_noip", "de:ad:be:ef:00:01"), ("allowed_ips", "10.0.1.9")):
            lab.gw.run("nft", "add", "element", "inet", "zovadido", name, f"{{ {element} }}")
        self.assertEqual(fetch(thief), WAN_BODY)
        wait_stderr(gw, "session_manager: reconciliation — removing stale client from nftables", f"mac={thief.mac}",
                    timeout=75)
        self.assertEqual(self.wait_admitted(set(), timeout=20), set())
        self.assertTrue(captured(thief))
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    import unittest

    unittest.main()
