#!/usr/bin/python3
"""PPPoE costs against the real kernel, with the daemon in the namespace lab:

- link-up to admitted-and-shaped: the time of the ip-up hook call (the daemon answers after the
  address is in the firewall and both tc directions are set), over 50 links (veth links
  named pppN). Where the kernel has no CAKE, matchall or police, tc is bench/tc_standin.c: the
  real tc with tbf for CAKE and a filter listing for the police filter, one process each, as
  on a gateway. Pass --test-stubs to go through the test suite's shell stand-ins instead;
- one speed-test poll with 1,000 watched subscribers: the one counter listing a poll runs, next
  to the one-listing-per-subscriber way (sampled over 50 and scaled to 1,000).
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from harness import HERE, SOURCE_DIR, Lab, sign_token  # noqa: E402

SECRET = "bench-secret"
LINKS = 50
COUNTERS = 1000


def kernel_has_cake(lab):
    """Whether the real tc commands of a link-up work here (a scratch veth pair in the gateway)."""
    lab.gw.run("ip", "link", "add", "zzcake0", "type", "veth", "peer", "name", "zzcake1")
    try:
        ok = lab.gw.run("tc", "qdisc", "add", "dev", "zzcake0", "root", "cake", "bandwidth", "1mbit",
                        check=False).returncode == 0
        ok = ok and lab.gw.run("tc", "qdisc", "add", "dev", "zzcake0", "handle", "ffff:", "ingress",
                               check=False).returncode == 0
        return ok and lab.gw.run("tc", "filter", "add", "dev", "zzcake0", "parent", "ffff:", "matchall", "action",
                                 "police", "rate", "1mbit", "burst", "64k", check=False).returncode == 0
    finally:
        lab.gw.run("ip", "link", "del", "zzcake0", check=False)


def main():
    lab = Lab({"admin": {"secret": SECRET}, "pppoe": {"enabled": True, "marketSpeed": {"enabled": True}}})
    try:
        gw = lab.gateway
        shutil.copytree(os.path.join(SOURCE_DIR, "dist", "scripts"), gw.opt("scripts"))
        path = os.path.join(HERE, "stubs-pppoe") + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin")
        if "--test-stubs" not in sys.argv and not kernel_has_cake(lab):
            tools = tempfile.mkdtemp(prefix="zz-pppoe-bench-")
            os.chmod(tools, 0o755)
            subprocess.run(["gcc", "-O2", "-o", os.path.join(tools, "tc"),
                            os.path.join(SOURCE_DIR, "bench", "tc_standin.c")], check=True)
            os.symlink(os.path.join(HERE, "stubs-pppoe", "pppoe-server"), os.path.join(tools, "pppoe-server"))
            path = tools + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin")
            print("tc: bench/tc_standin.c (this kernel lacks CAKE, matchall or police)")
        gw.start(env={"PATH": path, "ZZ_CALLS": "/dev/null"})
        gw.wait_http()
        auth = {"Authorization": "Bearer " + sign_token(SECRET), "Content-Type": "application/json"}
        for i in range(LINKS):
            body = json.dumps({"username": f"u{i}", "password": f"p{i}", "speedDownKbps": 10000,
                               "speedUpKbps": 2000, "expiresAt": "2099-01-01T00:00:00Z"})
            status, _, out = gw.request("POST", "/api/admin/subscribers", headers=auth, body=body)
            assert status == 201, out
            lab.gw.run("ip", "link", "add", f"ppp{i}", "type", "veth", "peer", "name", f"peer{i}")
            lab.gw.run("ip", "link", "set", f"ppp{i}", "up")
        times = []
        for i in range(LINKS):
            t = time.perf_counter()
            status, _, _ = gw.request("POST", f"/api/internal/pppoe/ip-up?username=u{i}&ip=10.0.1.{10 + i}"
                                      f"&interface=ppp{i}", headers={"X-Internal-Token": SECRET})
            times.append(time.perf_counter() - t)
            assert status == 200
        # curl's own start-up is part of each figure; take it out.
        base = []
        for _ in range(20):
            t = time.perf_counter()
            gw.request("GET", "/health")
            base.append(time.perf_counter() - t)
        b = statistics.median(base)
        print(f"link-up to admitted and shaped: median {1000 * (statistics.median(times) - b):.1f} ms, "
              f"p90 {1000 * (sorted(times)[int(0.9 * LINKS)] - b):.1f} ms (curl start-up {1000 * b:.1f} ms removed)")

        script = "".join(f"add counter inet zovadido speedtest_c{i}\n" for i in range(COUNTERS))
        lab.gw.run("nft", "-f", "-", input=script)
        one = []
        for _ in range(10):
            t = time.perf_counter()
            lab.gw.run("nft", "list", "counters", "table", "inet", "zovadido")
            one.append(time.perf_counter() - t)
        each = []
        for i in range(50):
            t = time.perf_counter()
            lab.gw.run("nft", "list", "counter", "inet", "zovadido", f"speedtest_c{i}")
            each.append(time.perf_counter() - t)
        print(f"speed-test poll, {COUNTERS} subscribers: one listing {1000 * statistics.median(one):.1f} ms; "
              f"one listing per subscriber would take {COUNTERS * statistics.median(each):.2f} s")
    finally:
        lab.close()


if __name__ == "__main__":
    main()
