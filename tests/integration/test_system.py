"""Maintenance endpoints against the real daemon: machine facts, logs, backup download,
restore (raw and as a form upload, with hostile entries), factory reset, and the platform
owner's SSH switch driving an init script stand-in."""

import glob
import io
import json
import os
import re
import subprocess
import tarfile
import tempfile
import time
import uuid

from harness import GatewayTest, Gateway, sign_token

SECRET = "system-test-signing-key"
PLATFORM_KEY = "platform-owner-key-42"

# Records its calls like the sandbox's other stand-ins.
DROPBEAR_STANDIN = """#!/bin/sh
{ printf '%s' "$(basename "$0")"; for a in "$@"; do printf '\\t%s' "$a"; done; printf '\\n'; } >> "ROOT/calls.log"
"""


def targz(entries):
    """entries: (name, bytes or None for a directory, mode)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def add_dropbear_standin(gw):
    os.makedirs(os.path.join(gw.root, "init.d"), exist_ok=True)
    path = os.path.join(gw.root, "init.d", "dropbear")
    with open(path, "w") as f:
        f.write(DROPBEAR_STANDIN.replace("ROOT", gw.root))
    os.chmod(path, 0o755)


class SystemEndpoints(GatewayTest):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway({"admin": {"secret": SECRET},
                          "machine": {"platformKey": PLATFORM_KEY, "sshEnabled": False}})
        add_dropbear_standin(cls.gw)
        os.makedirs(cls.gw.opt("scripts"))
        with open(cls.gw.opt("scripts", "hook.sh"), "w") as f:
            f.write("#!/bin/sh\necho hook\n")
        os.chmod(cls.gw.opt("scripts", "hook.sh"), 0o750)
        with open(cls.gw.opt("zovadido"), "w") as f:
            f.write("server executable")
        os.chmod(cls.gw.opt("zovadido"), 0o755)
        cls.gw.start()
        cls.gw.wait_http()
        cls.auth = {"Authorization": "Bearer " + sign_token(SECRET)}

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def req(self, method, path, headers=None, **kw):
        return self.gw.request(method, path, headers={**self.auth, **(headers or {})}, **kw)

    def wait_calls(self, call, count, timeout=15):
        deadline = time.monotonic() + timeout
        while self.gw.calls().count(call) < count:
            if time.monotonic() > deadline:
                self.fail(f"{call} not called {count} times: {self.gw.calls()}")
            time.sleep(0.1)

    def test_info_and_logs(self):
        status, _, _ = self.gw.request("GET", "/api/system/info")
        self.assertEqual(status, 401)

        status, headers, body = self.req("GET", "/api/system/info")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        info = json.loads(body)
        self.assertEqual(list(info), ["version", "uptime", "uptimeSecs", "memTotal", "memFree", "memUsed",
                                      "diskInfo", "cpuTemp", "goVersion", "goos", "goarch", "remoteAccess"])
        self.assertRegex(info["uptime"], r"^\d+d \d+h \d+m$")
        self.assertGreater(info["uptimeSecs"], 0)
        self.assertTrue(info["memTotal"].endswith(" kB"))
        self.assertRegex(info["memUsed"], r"^-?\d+ kB$")
        self.assertRegex(info["diskInfo"], r"\d+%")
        self.assertEqual(info["goos"], "linux")
        self.assertEqual(info["remoteAccess"], {"enabled": True, "connected": False})

        status, _, body = self.req("GET", "/api/system/logs?lines=20")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"logs": "", "lines": "20"})
        self.assertIn(["logread", "-l", "20"], self.gw.calls())
        status, _, body = self.req("GET", "/api/system/logs?lines=--vacuum-time%3D1s")
        self.assertEqual(status, 400, body)

    def test_backup_download(self):
        before = set(glob.glob("/tmp/zovadido-backup-*"))
        status, headers, body = self.req("POST", "/api/system/backup")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/gzip")
        self.assertEqual(headers["content-disposition"], "attachment; filename=zovadido-backup.tar.gz")
        with tarfile.open(fileobj=io.BytesIO(body), mode="r:gz") as tar:
            members = tar.getmembers()
            names = [m.name.rstrip("/") for m in members]
            self.assertEqual(names[0], "zovadido-backup")
            self.assertTrue(all(n.startswith("zovadido-backup/") for n in names[1:]), names)
            self.assertIn("zovadido-backup/config/zovadido.json", names)
            self.assertIn("zovadido-backup/data/zovadido.db", names)
            self.assertNotIn("zovadido-backup/zovadido", names)
            hook = tar.getmember("zovadido-backup/scripts/hook.sh")
            self.assertEqual(hook.mode & 0o777, 0o750)
            self.assertEqual(tar.extractfile(hook).read(), b"#!/bin/sh\necho hook\n")
            with open(self.gw.config_path, "rb") as f:
                self.assertEqual(tar.extractfile("zovadido-backup/config/zovadido.json").read(), f.read())
        # The temporary archive goes once it has been sent.
        deadline = time.monotonic() + 5
        while set(glob.glob("/tmp/zovadido-backup-*")) - before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(set(glob.glob("/tmp/zovadido-backup-*")) - before, set())

    def test_restore_raw_with_hostile_entries(self):
        reboots = self.gw.calls().count(["reboot"])
        tag = uuid.uuid4().hex[:8]
        archive = targz([
            ("zovadido-backup", None, 0o755),
            ("zovadido-backup/web/static/restored.json", b'{"restored": true}', 0o600),
            ("zovadido-backup/zovadido", b"not the server", 0o755),
            (f"x/../../etc/zz-escape-{tag}", b"escape", 0o644),
            (f"x/../zovadido-other-{tag}/f", b"escape", 0o644),
        ])
        status, _, body = self.req("POST", "/api/system/restore", headers={"Content-Type": "application/gzip"},
                                   body=archive)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"success": True, "filesRestored": 1,
                                            "message": "restore complete; rebooting..."})
        path = self.gw.opt("web", "static", "restored.json")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b'{"restored": true}')
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(self.gw.opt("zovadido")) as f:
            self.assertEqual(f.read(), "server executable")
        # /etc and /opt are overlays in the sandbox: anything written there lands in their upper dirs.
        self.assertFalse(os.path.exists(os.path.join(self.gw.root, ".overlay", "etc", "up", f"zz-escape-{tag}")))
        self.assertFalse(os.path.exists(os.path.join(self.gw.root, ".overlay", "opt", "up", f"zovadido-other-{tag}")))
        self.wait_calls(["reboot"], reboots + 1)
        warnings = [l for l in self.gw.stderr_lines if "system: restore skipping path traversal attempt" in l]
        self.assertEqual(len([l for l in warnings if tag in l]), 2, warnings)

    def test_restore_form_upload_larger_than_a_mebibyte(self):
        reboots = self.gw.calls().count(["reboot"])
        payload = os.urandom(3 << 20)
        archive = targz([("zovadido-backup/web/static/blob.bin", payload, 0o644)])
        self.assertGreater(len(archive), 3 << 20)
        with tempfile.NamedTemporaryFile(suffix=".tar.gz") as f:
            f.write(archive)
            f.flush()
            status, _, body = self.req("POST", "/api/system/restore",
                                       extra=("-F", f"backup=@{f.name};filename=zovadido-backup.tar.gz",
                                              "-F", "note=hello"))
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["filesRestored"], 1)
        with open(self.gw.opt("web", "static", "blob.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        self.wait_calls(["reboot"], reboots + 1)

    def test_restore_refusals(self):
        status, _, body = self.req("POST", "/api/system/restore", headers={"Content-Type": "application/gzip"},
                                   body=b"this is not gzip")
        self.assertEqual((status, json.loads(body)), (400, {"error": "invalid gzip archive"}))
        status, _, body = self.req("POST", "/api/system/restore", extra=("-F", "other=@/etc/hostname"))
        self.assertEqual((status, json.loads(body)), (400, {"error": "missing backup file"}))

    def test_reboot(self):
        reboots = self.gw.calls().count(["reboot"])
        status, _, body = self.req("POST", "/api/system/reboot")
        self.assertEqual((status, json.loads(body)), (200, {"success": "true", "message": "rebooting..."}))
        self.wait_calls(["reboot"], reboots + 1)

    def test_platform_ssh_switch(self):
        # Switched off in the configuration: stopped at boot.
        self.assertIn(["dropbear", "disable"], self.gw.calls())
        self.assertIn(["dropbear", "stop"], self.gw.calls())

        for headers in ({}, {"X-Platform-Key": PLATFORM_KEY[:-1]}, {"X-Platform-Key": PLATFORM_KEY[:-1] + "x"},
                        {"Authorization": self.auth["Authorization"]}):
            for method in ("GET", "POST"):
                status, _, body = self.gw.request(method, "/api/platform/ssh", headers=headers,
                                                  body='{"enabled": true}' if method == "POST" else None)
                self.assertEqual((status, body), (401, b'{"error":"unauthorized"}\n'), headers)

        key = {"X-Platform-Key": PLATFORM_KEY}
        status, _, body = self.gw.request("GET", "/api/platform/ssh", headers=key)
        self.assertEqual(status, 200)
        self.assertFalse(json.loads(body)["sshEnabled"])

        status, _, body = self.gw.request("POST", "/api/platform/ssh", headers={**key, "Content-Type": "application/json"},
                                          body='{"enabled": true}')
        self.assertEqual((status, json.loads(body)), (200, {"success": True, "sshEnabled": True,
                                                              "message": "SSH enabled"}))
        calls = self.gw.calls()
        self.assertLess(calls.index(["dropbear", "enable"]), calls.index(["dropbear", "start"]))
        with open(self.gw.config_path) as f:
            self.assertIs(json.load(f)["machine"]["sshEnabled"], True)

        # A process named dropbear counts as running.
        with tempfile.TemporaryDirectory() as d:
            fake = os.path.join(d, "dropbear")
            subprocess.run(["cp", "/bin/sleep", fake], check=True)
            proc = subprocess.Popen([fake, "30"])
            try:
                status, _, body = self.gw.request("GET", "/api/platform/ssh", headers=key)
                self.assertEqual(json.loads(body), {"sshEnabled": True, "sshRunning": True})
            finally:
                proc.kill()
                proc.wait()


class WithoutPlatformKey(GatewayTest):
    def test_platform_refused_and_factory_reset(self):
        gw = self.gateway({"admin": {"secret": SECRET}})
        add_dropbear_standin(gw)
        gw.start()
        gw.wait_http()
        for method in ("GET", "POST"):
            status, _, _ = gw.request(method, "/api/platform/ssh", headers={"X-Platform-Key": ""},
                                      body='{"enabled": false}' if method == "POST" else None)
            self.assertEqual(status, 401)
        self.assertNotIn(["dropbear", "stop"], gw.calls())

        auth = {"Authorization": "Bearer " + sign_token(SECRET)}
        self.assertTrue(os.path.exists(gw.db_path))
        status, _, body = gw.request("POST", "/api/system/factory-reset", headers=auth, body="{}")
        self.assertEqual((status, json.loads(body)),
                         (400, {"error": 'confirmation required; send {"confirm": true}'}))
        self.assertTrue(os.path.exists(gw.db_path))

        status, _, body = gw.request("POST", "/api/system/factory-reset", headers=auth, body='{"confirm": true}')
        self.assertEqual((status, json.loads(body)),
                         (200, {"success": "true", "message": "factory reset complete; rebooting..."}))
        for suffix in ("", "-wal", "-shm"):
            self.assertFalse(os.path.exists(gw.db_path + suffix), suffix)
        self.assertTrue(os.path.exists(gw.config_path))
        deadline = time.monotonic() + 15
        while ["reboot"] not in gw.calls():
            self.assertLess(time.monotonic(), deadline, gw.calls())
            time.sleep(0.1)
