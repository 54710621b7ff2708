"""Over-the-air updates on the running daemon: an update server in the lab's WAN namespace
publishes a manifest and bundles; the admin checks, installs (progress polled as the dashboard
does), meets a bad digest and a cut-off download, and rolls back. The service restart goes to the
sandbox's systemctl stand-in."""

import hashlib
import io
import json
import os
import subprocess
import tarfile
import textwrap
import time

from harness import Lab, LabTest, sign_token

SECRET = "updater-secret"
PORT = 8080

# Serves ROOT; /cut/* answers with a Content-Length far beyond what it sends, then hangs up.
SERVER = textwrap.dedent("""
    import http.server, sys, os
    root = sys.argv[1]
    class H(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)
        def do_GET(self):
            if "/cut/" in self.path:
                self.send_response(200)
                self.send_header("Content-Length", "1000000")
                self.end_headers()
                self.wfile.write(b"\\x1f\\x8b" + b"x" * 1000)
                self.wfile.flush()
                self.connection.close()
                return
            super().do_GET()
        def log_message(self, *a):
            pass
    http.server.ThreadingHTTPServer((sys.argv[2], int(sys.argv[3])), H).serve_forever()
""")


def bundle(files):
    """A .tar.gz whose top folder holds the given {relative path: (bytes, mode)}."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        top = tarfile.TarInfo("zovadido-2.2.0")
        top.type = tarfile.DIRTYPE
        top.mode = 0o755
        tar.addfile(top)
        for name, (data, mode) in files.items():
            info = tarfile.TarInfo(name if name.startswith("zovadido-2.2.0/") else "zovadido-2.2.0/" + name)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class UpdaterTest(LabTest):
    def setUp(self):
        self.l = self.lab({"admin": {"secret": SECRET},
                           "update": {"serverUrl": f"http://{Lab.WAN_PEER}:{PORT}/"}})
        self.www = os.path.join(self.l.gateway.root, "www")
        self.store = os.path.join(self.www, "updates", "zazozozuro")
        os.makedirs(self.store)
        script = os.path.join(self.l.gateway.root, "update_server.py")
        with open(script, "w") as f:
            f.write(SERVER)
        p = subprocess.Popen(["ip", "netns", "exec", self.l.wan.name, "/usr/bin/python3", script, self.www,
                              self.l.WAN_PEER, str(PORT)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.l._procs.append(p)
        # The installation as the package leaves it, with the running program in place.
        with open(self.l.gateway.opt("zovadido"), "wb") as f:
            f.write(b"OLD-PROGRAM")
        os.chmod(self.l.gateway.opt("zovadido"), 0o755)
        self.gw = self.l.gateway.start()
        self.gw.wait_http()
        deadline = time.monotonic() + 10
        while self.l.wan.run("bash", "-c", f"exec 3<>/dev/tcp/{self.l.WAN_PEER}/{PORT}", check=False).returncode:
            self.assertLess(time.monotonic(), deadline, "update server did not start")
            time.sleep(0.1)

    def call(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + sign_token(SECRET), "Content-Type": "application/json"}
        status, _, payload = self.gw.request(method, path, headers=headers,
                                             body=None if body is None else json.dumps(body))
        return status, json.loads(payload) if payload.strip() else None

    def publish(self, releases, latest="2.2.0"):
        with open(os.path.join(self.store, "manifest.json"), "w") as f:
            json.dump({"latest": latest, "releases": releases}, f)

    def release(self, data, url="2.2.0/unknown.tar.gz", digest=None, board="unknown"):
        path = os.path.join(self.store, url)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return {"date": "2026-12-01", "changelog": "Portal fixes",
                "bundles": {board: {"update": {"url": url, "sha256": digest or hashlib.sha256(data).hexdigest(),
                                               "size": len(data)}}}}

    def install(self, version):
        status, body = self.call("POST", "/api/admin/updates/install", {"version": version})
        self.assertEqual((status, body), (200, {"status": "started", "version": version}))
        seen = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            _, p = self.call("GET", "/api/admin/updates/progress")
            if not seen or seen[-1] != p["stage"]:
                seen.append(p["stage"])
            if p["stage"] in ("done", "error"):
                return p, seen
            time.sleep(0.05)
        self.fail("installation did not end")

    def restarts(self):
        return [c for c in self.gw.calls() if c[0] == "systemctl"]

    def test_check_install_and_rollback(self):
        # The board of this machine is "unknown"; a release for it is published.
        self.assertEqual(self.call("GET", "/api/admin/updates/progress"),
                         (200, {"status": "", "stage": "", "percent": 0, "message": ""}))
        self.assertEqual(self.call("POST", "/api/admin/updates/rollback"),
                         (500, {"error": "no previous version to rollback to"}))
        status, info = self.call("GET", "/api/admin/updates/check")
        self.assertEqual(status, 200)
        self.assertTrue(info["error"].startswith("manifest returned 404"), info)

        data = bundle({"manifest.json": (b'{"x":1}', 0o644),
                       "zovadido": (b"NEW-PROGRAM", 0o755),
                       "web/templates/extra.html": (b"<p>new</p>", 0o644),
                       "../opt-escape/evil": (b"no", 0o644),
                       "scripts/suid.sh": (b"#!/bin/sh\n", 0o4755)})
        self.publish({"2.2.0": self.release(data)})
        self.assertEqual(self.call("GET", "/api/admin/updates/check"),
                         (200, {"available": True, "currentVersion": "2.1.0", "latestVersion": "2.2.0",
                                "version": "2.2.0", "changelog": "Portal fixes", "bundleSize": len(data),
                                "size": len(data)}))

        progress, seen = self.install("2.2.0")
        self.assertEqual(progress, {"status": "done", "stage": "done", "percent": 100, "message": "Updated to v2.2.0"})
        stages = ["checking", "downloading", "verifying", "installing", "restarting", "done"]
        self.assertEqual([s for s in seen if s in stages], [s for s in stages if s in seen])
        opt = self.l.gateway.opt
        with open(opt("zovadido"), "rb") as f:
            self.assertEqual(f.read(), b"NEW-PROGRAM")
        with open(opt("zovadido.prev"), "rb") as f:
            self.assertEqual(f.read(), b"OLD-PROGRAM")
        self.assertEqual(os.stat(opt("zovadido.prev")).st_mode & 0o7777, 0o755)
        self.assertEqual(os.stat(opt("scripts/suid.sh")).st_mode & 0o7777, 0o755)
        with open(opt("web/templates/extra.html")) as f:
            self.assertEqual(f.read(), "<p>new</p>")
        self.assertFalse(os.path.exists(opt("manifest.json")))
        self.assertFalse(os.path.exists(os.path.join(self.l.gateway.root, "opt-escape")))
        self.assertIn("updater: skipping path traversal", self.gw.log_text())
        self.assertEqual(self.restarts(), [["systemctl", "restart", "zovadido"]])

        self.assertEqual(self.call("POST", "/api/admin/updates/rollback"),
                         (200, {"success": "true", "message": "rolled back to previous version; restarting..."}))
        with open(opt("zovadido"), "rb") as f:
            self.assertEqual(f.read(), b"OLD-PROGRAM")
        self.assertEqual(len(self.restarts()), 2)

    def test_bad_bundles_and_requests(self):
        self.assertEqual(self.call("POST", "/api/admin/updates/install", {}), (400, {"error": "version is required"}))
        self.assertEqual(self.call("POST", "/api/admin/updates/install", {"version": 2}),
                         (400, {"error": "version is required"}))

        good = bundle({"zovadido": (b"NEW-PROGRAM", 0o755)})
        self.publish({"2.2.0": self.release(good, digest=hashlib.sha256(good).hexdigest().upper()),
                      "2.3.0": self.release(b"not a tarball at all", url="2.3.0/unknown.tar.gz"),
                      "2.4.0": self.release(good, url="cut/2.4.0.tar.gz",
                                            digest=hashlib.sha256(good).hexdigest()),
                      "2.5.0": self.release(good, board="rpi")})
        progress, _ = self.install("2.2.0")
        self.assertEqual(progress["stage"], "error")
        self.assertTrue(progress["error"].startswith("checksum mismatch: expected " +
                                                     hashlib.sha256(good).hexdigest().upper()), progress)
        progress, _ = self.install("2.3.0")
        self.assertEqual(progress["error"], "extract failed: gzip open: not a gzip stream")
        progress, _ = self.install("2.4.0")
        self.assertTrue(progress["error"].startswith("download failed: "), progress)
        progress, _ = self.install("2.5.0")
        self.assertEqual(progress["error"], "no update bundle for board unknown")
        progress, _ = self.install("7.0.0")
        self.assertEqual(progress["error"], "version 7.0.0 not found in manifest")

        with open(os.path.join(self.store, "manifest.json"), "w") as f:
            f.write("<html>maintenance</html>")
        status, info = self.call("GET", "/api/admin/updates/check")
        self.assertEqual(info, {"available": False, "currentVersion": "2.1.0", "error": "invalid manifest: not JSON"})

        # Nothing was installed, nothing restarted, and no download is left behind.
        with open(self.l.gateway.opt("zovadido"), "rb") as f:
            self.assertEqual(f.read(), b"OLD-PROGRAM")
        self.assertEqual(self.restarts(), [])
        self.assertEqual(len(self.gw.find("updater: update complete")), 0)
        self.assertIn("update: install failed", self.gw.log_text())


if __name__ == "__main__":
    import unittest
    unittest.main()
