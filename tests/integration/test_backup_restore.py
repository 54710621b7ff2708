"""Backups and restores of a running gateway: the database goes through SQLite both ways, writes
acknowledged after a restore survive the reboot, a restore writes only the operator's state, and a
SIGTERM in the middle of a download or an upload leaves nothing half done."""

import glob
import io
import json
import os
import sqlite3
import subprocess
import tarfile
import tempfile
import threading
import time

from harness import GatewayTest, Gateway, sign_token

SECRET = "backup-restore-signing-key"
EXPIRES = "2099-01-01T00:00:00Z"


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


def integrity(path):
    con = sqlite3.connect(path)
    try:
        return con.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        con.close()


class Base(GatewayTest):
    def start(self, extra=None):
        gw = self.gateway({"admin": {"secret": SECRET}, **(extra or {})})
        # The daemon's temporary files land here, so the test sees exactly its own.
        self.tmp = os.path.join(gw.root, "tmp")
        os.makedirs(self.tmp)
        gw.start(env={"TMPDIR": self.tmp})
        gw.wait_http()
        self.gw = gw
        return gw

    def restart(self):
        self.assertEqual(self.gw.stop(), 0, self.gw.log_text())
        self.gw.start(env={"TMPDIR": self.tmp})
        self.gw.wait_http()

    def req(self, method, path, body=None, headers=None, **kw):
        h = {"Authorization": "Bearer " + sign_token(SECRET)}
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            h["Content-Type"] = "application/json"
        return self.gw.request(method, path, headers={**h, **(headers or {})}, body=body, **kw)

    def add_subscriber(self, name):
        status, _, body = self.req("POST", "/api/admin/subscribers",
                                   {"username": name, "password": "pw-" + name, "expiresAt": EXPIRES})
        self.assertEqual(status, 201, body)

    def subscribers(self):
        status, _, body = self.req("GET", "/api/admin/subscribers")
        self.assertEqual(status, 200, body)
        return sorted(s["username"] for s in json.loads(body))

    def backup(self):
        status, _, body = self.req("POST", "/api/system/backup")
        self.assertEqual(status, 200, body[:200])
        return body

    def restore(self, archive):
        return self.req("POST", "/api/system/restore", archive, headers={"Content-Type": "application/gzip"})

    def archive_db(self, archive, into):
        """The archive's database written to `into`; fails unless it is one self-contained file."""
        with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
            names = [m.name for m in tar.getmembers()]
            self.assertEqual([n for n in names if "zovadido.db" in n], ["zovadido-backup/data/zovadido.db"])
            with open(into, "wb") as f:
                f.write(tar.extractfile("zovadido-backup/data/zovadido.db").read())
        return into


class BackupRestore(Base):
    def test_writes_acknowledged_after_a_restore_survive_the_reboot(self):
        self.start()
        self.add_subscriber("kept")
        archive = self.backup()
        self.add_subscriber("dropped-by-restore")

        status, _, body = self.restore(archive)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["message"], "restore complete; rebooting...")
        # The restored database is the live one at once, for readers and writers alike.
        self.assertEqual(self.subscribers(), ["kept"])
        after = [f"after-{i:02d}" for i in range(25)]
        for name in after:
            self.add_subscriber(name)
        self.assertEqual(self.subscribers(), sorted(["kept", *after]))

        self.restart()
        self.assertEqual(self.subscribers(), sorted(["kept", *after]))
        self.assertEqual(integrity(self.gw.db_path), "ok")

    def test_backup_under_writes_holds_a_valid_current_database(self):
        self.start()
        # Enough data that the copy takes a while and checkpoints happen meanwhile.
        con = sqlite3.connect(self.gw.db_path)
        con.execute("CREATE TABLE filler (b BLOB)")
        con.executemany("INSERT INTO filler VALUES (randomblob(4000))", [()] * 4000)
        con.commit()
        con.close()

        stop = threading.Event()
        acked = []
        errors = []

        def writer():
            i = 0
            while not stop.is_set():
                name = f"w{i:04d}"
                status, _, body = self.req("POST", "/api/admin/subscribers",
                                           {"username": name, "password": "pw", "expiresAt": EXPIRES})
                if status == 201:
                    acked.append(name)
                else:
                    errors.append((status, body))
                i += 1

        t = threading.Thread(target=writer)
        t.start()
        try:
            for round_ in range(4):
                before = list(acked)
                archive = self.backup()
                path = self.archive_db(archive, os.path.join(self.gw.root, f"copy{round_}.db"))
                self.assertEqual(integrity(path), "ok")
                con = sqlite3.connect(path)
                names = {r[0] for r in con.execute("SELECT username FROM subscribers")}
                filler = con.execute("SELECT count(*) FROM filler").fetchone()[0]
                con.close()
                self.assertEqual(filler, 4000)
                self.assertLessEqual(set(before), names)
        finally:
            stop.set()
            t.join()
        self.assertEqual(errors, [])
        self.assertGreater(len(acked), 0)

    def test_an_outside_sqlite_process_after_a_backup_leaves_the_daemon_working(self):
        self.start()
        self.add_subscriber("before")
        self.backup()
        # Another process opens the database, checkpoints and closes it (the last one out).
        res = subprocess.run(["sqlite3", self.gw.db_path, "PRAGMA wal_checkpoint(TRUNCATE);",
                              "SELECT count(*) FROM subscribers;"], capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        for i in range(5):
            self.add_subscriber(f"later-{i}")
        self.assertEqual(self.subscribers(), ["before"] + [f"later-{i}" for i in range(5)])
        self.assertNotIn("disk I/O error", self.gw.log_text())

    def test_a_crafted_archive_never_replaces_programs_or_scripts(self):
        gw = self.start()
        programs = {"zovadido": (b"RUNNING-PROGRAM", 0o755),
                    "scripts/pppoe-ip-up.sh": (b"#!/bin/sh\necho real hook\n", 0o755),
                    "admin-wisp/dist/index.html": (b"<p>dashboard</p>", 0o644)}
        for rel, (data, mode) in programs.items():
            os.makedirs(os.path.dirname(gw.opt(rel)), exist_ok=True)
            with open(gw.opt(rel), "wb") as f:
                f.write(data)
            os.chmod(gw.opt(rel), mode)
        with open(gw.config_path) as f:
            config = json.load(f)
        config["portal"] = {"title": "Restored Portal"}
        evil = b"#!/bin/sh\ntouch /tmp/owned\n"
        archive = targz([
            ("zovadido-backup", None, 0o755),
            ("zovadido-backup/zovadido", b"text, not a program", 0o644),
            ("zovadido-backup/zovadido.prev", evil, 0o755),
            ("zovadido-backup/scripts/pppoe-ip-up.sh", evil, 0o755),
            ("zovadido-backup/scripts/new-hook.sh", evil, 0o755),
            ("zovadido-backup/admin-wisp/dist/index.html", b"<script>evil()</script>", 0o644),
            ("zovadido-backup/config/zovadido.json", json.dumps(config).encode(), 0o600),
            ("zovadido-backup/web/templates/portal-wisp/base.html", b"<p>restored template</p>", 0o644),
            ("zovadido-backup/data/theme/bg.png", b"PNG", 0o644),
            ("zovadido-backup/web/static/app.js", b"// restored", 0o4755),
        ])
        status, _, body = self.restore(archive)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["filesRestored"], 4)

        for rel, (data, mode) in programs.items():
            with open(gw.opt(rel), "rb") as f:
                self.assertEqual(f.read(), data, rel)
            self.assertEqual(os.stat(gw.opt(rel)).st_mode & 0o7777, mode, rel)
        for rel in ("zovadido.prev", "scripts/new-hook.sh"):
            self.assertFalse(os.path.exists(gw.opt(rel)), rel)
        with open(gw.config_path) as f:
            self.assertEqual(json.load(f)["portal"]["title"], "Restored Portal")
        self.assertEqual(os.stat(gw.config_path).st_mode & 0o777, 0o600)
        with open(gw.opt("web/templates/portal-wisp/base.html"), "rb") as f:
            self.assertEqual(f.read(), b"<p>restored template</p>")
        with open(gw.opt("data/theme/bg.png"), "rb") as f:
            self.assertEqual(f.read(), b"PNG")
        self.assertEqual(os.stat(gw.opt("web/static/app.js")).st_mode & 0o7777, 0o755)

        # Nothing for a rollback to install: the running program stays.
        status, _, body = self.req("POST", "/api/admin/updates/rollback")
        self.assertEqual((status, json.loads(body)), (500, {"error": "no previous version to rollback to"}))
        with open(gw.opt("zovadido"), "rb") as f:
            self.assertEqual(f.read(), b"RUNNING-PROGRAM")
        self.assertFalse(os.path.exists("/tmp/owned"))

    def test_a_restore_with_a_bad_database_or_configuration_changes_nothing(self):
        gw = self.start()
        self.add_subscriber("kept")
        with open(gw.config_path, "rb") as f:
            config = f.read()
        for what, entries, error in (
            ("database", [("b/data/zovadido.db", b"SQLite format 3\0" + b"\xff" * 5000, 0o644)],
             "invalid database in archive"),
            ("configuration", [("b/config/zovadido.json", b'{"network": 5}', 0o600)],
             "invalid configuration file in archive"),
        ):
            archive = targz([("b/web/static/new.js", b"x", 0o644), *entries])
            status, _, body = self.restore(archive)
            self.assertEqual((status, json.loads(body)), (400, {"error": error}), what)
            self.assertFalse(os.path.exists(gw.opt("web/static/new.js")), what)
        with open(gw.config_path, "rb") as f:
            self.assertEqual(f.read(), config)
        self.assertEqual(self.subscribers(), ["kept"])
        self.assertEqual(glob.glob(gw.opt(".restore-*")), [])
        self.assertEqual(gw.calls().count(["reboot"]), 0)


class SigtermMidTransfer(Base):
    """A SIGTERM while a large archive is on its way, in either direction."""

    def big_installation(self, gw):
        os.makedirs(gw.opt("web", "static"), exist_ok=True)
        with open(gw.opt("web", "static", "big.bin"), "wb") as f:
            f.write(os.urandom(24 << 20))

    def curl(self, *args):
        return subprocess.Popen(["ip", "netns", "exec", self.gw.ns.name, "curl", "-sS", "--limit-rate", "2M",
                                 "-H", "Authorization: Bearer " + sign_token(SECRET), *args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_size(self, path, size, timeout=20):
        deadline = time.monotonic() + timeout
        while not (os.path.exists(path) and os.path.getsize(path) >= size):
            self.assertLess(time.monotonic(), deadline, f"{path} never reached {size} bytes")
            time.sleep(0.05)

    def assert_nothing_left(self, gw):
        self.assertEqual(os.listdir(self.tmp), [])
        leftovers = [p for p in glob.glob(gw.opt("**"), recursive=True)
                     if os.path.basename(p).startswith(".restore-") or p.endswith(".tmp")]
        self.assertEqual(leftovers, [])
        self.assertEqual(integrity(gw.db_path), "ok")

    def test_sigterm_during_a_backup_download(self):
        gw = self.start()
        self.add_subscriber("kept")
        self.big_installation(gw)
        # While the archive is being made, then while it is being sent.
        for moment in ("making", "sending"):
            out = os.path.join(gw.root, f"download-{moment}.tar.gz")
            proc = self.curl("-X", "POST", "-o", out, "http://127.0.0.1:3000/api/system/backup")
            try:
                if moment == "making":
                    time.sleep(0.2)
                else:
                    self.wait_size(out, 1 << 20)
                started = time.monotonic()
                self.assertEqual(gw.stop(timeout=40), 0, gw.log_text())
                self.assertLess(time.monotonic() - started, 30)
            finally:
                proc.kill()
                proc.wait()
            self.assert_nothing_left(gw)
            gw.start(env={"TMPDIR": self.tmp})
            gw.wait_http()
            self.assertEqual(self.subscribers(), ["kept"], moment)
        self.add_subscriber("after")
        self.assertEqual(self.subscribers(), ["after", "kept"])

    def test_sigterm_during_a_restore_upload(self):
        gw = self.start()
        self.add_subscriber("kept")
        with open(gw.config_path, "rb") as f:
            config = f.read()
        upload = os.path.join(gw.root, "upload.tar.gz")
        with open(upload, "wb") as f:
            f.write(targz([("b/config/zovadido.json", b'{"portal": {"title": "never"}}', 0o600),
                           ("b/web/static/big.bin", os.urandom(24 << 20), 0o644)]))
        proc = self.curl("-X", "POST", "-H", "Content-Type: application/gzip", "--data-binary", "@" + upload,
                         "http://127.0.0.1:3000/api/system/restore")
        try:
            time.sleep(1.5)  # part of the upload is in
            self.assertIsNone(proc.poll())
            started = time.monotonic()
            self.assertEqual(gw.stop(timeout=40), 0, gw.log_text())
            self.assertLess(time.monotonic() - started, 30)
        finally:
            proc.kill()
            proc.wait()
        self.assert_nothing_left(gw)
        with open(gw.config_path, "rb") as f:
            self.assertEqual(f.read(), config)
        self.assertFalse(os.path.exists(gw.opt("web", "static", "big.bin")))
        self.assertEqual(gw.calls().count(["reboot"]), 0)
        gw.start(env={"TMPDIR": self.tmp})
        gw.wait_http()
        self.assertEqual(self.subscribers(), ["kept"])

