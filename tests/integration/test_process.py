"""The daemon as a process: version switch, loading failures, database set-up, shutdown."""

import os
import signal
import sqlite3
import subprocess
import time
import unittest

from harness import BINARY, SANDBOX, GatewayTest

TABLES = {
    "clients", "sessions", "transactions", "settings", "sales_dailies", "walled_gardens",
    "site_blocks", "schedules", "subscribers", "cash_collections", "vlans",
    "radius_acct_records", "admin_accounts", "chat_messages",
}


class VersionSwitch(GatewayTest):
    def test_version_flags_print_the_version_before_reading_configuration(self):
        env = {"ZOVADIDO_CONFIG": "/nonexistent/zovadido.json", "PATH": os.environ["PATH"]}
        for args in (["-version"], ["--version"], ["serve", "--version"]):
            with self.subTest(args=args):
                out = subprocess.run([BINARY, *args], capture_output=True, text=True, env=env, timeout=10)
                self.assertEqual(out.returncode, 0)
                self.assertEqual(out.stdout, "2.1.0\n")
                self.assertEqual(out.stderr, "")


class LoadingFailures(GatewayTest):
    """Each of these ends the process with status 1 and says why on the application log."""

    def run_failing(self, gw, env=None):
        gw.start(env=env)
        self.assertEqual(gw.wait(), 1, gw.log_text())
        return gw.records()

    def test_missing_configuration(self):
        gw = self.gateway()
        recs = self.run_failing(gw)
        self.assertEqual(recs[0]["msg"], "loading config")
        self.assertEqual(recs[0]["path"], "/opt/zovadido/config/zovadido.json")
        err = gw.find("failed to load config")[0]
        self.assertEqual(err["level"], "ERROR")
        self.assertIn("read config /opt/zovadido/config/zovadido.json", err["error"])

    def test_unreadable_configuration(self):
        gw = self.gateway()
        os.makedirs(gw.config_path)  # a directory where the file should be
        self.run_failing(gw)
        self.assertIn("read config", gw.find("failed to load config")[0]["error"])

    def test_malformed_configuration(self):
        for text in ('{"machine": ', '{"bandwidth": {"globalDownKbps": "fast"}}', "[1, 2]"):
            with self.subTest(text=text):
                gw = self.gateway(text)
                self.run_failing(gw)
                self.assertTrue(gw.find("failed to load config")[0]["error"].startswith("parse config: "))
                self.assertFalse(os.path.exists(gw.opt("data")), "nothing may be created after a bad config")

    def test_configuration_path_from_environment(self):
        gw = self.gateway({})
        recs = self.run_failing(gw, env={"ZOVADIDO_CONFIG": "/etc/zovadido/other.json"})
        self.assertEqual(recs[0]["path"], "/etc/zovadido/other.json")

    def test_uncreatable_data_directory(self):
        gw = self.gateway({})
        with open(gw.opt("blocker"), "w") as f:
            f.write("a file, not a directory")
        self.run_failing(gw, env={"ZOVADIDO_DB_DIR": "/opt/zovadido/blocker/data"})
        self.assertIn("not a directory", gw.find("failed to create data directory")[0]["error"])

    def test_corrupt_database_is_reported_and_left_alone(self):
        gw = self.gateway({})
        os.makedirs(gw.opt("data"))
        garbage = b"this is not an SQLite database, but a customer's data may be inside" * 100
        with open(gw.db_path, "wb") as f:
            f.write(garbage)
        self.run_failing(gw)
        self.assertTrue(gw.find("failed to open database")[0]["error"].startswith("open database: "))
        with open(gw.db_path, "rb") as f:
            self.assertEqual(f.read(), garbage)

    def test_failed_migration(self):
        gw = self.gateway({})
        os.makedirs(gw.opt("data"))
        con = sqlite3.connect(gw.db_path)
        con.execute("CREATE TABLE things (id INTEGER PRIMARY KEY)")
        con.execute("CREATE VIEW clients AS SELECT id FROM things")  # a name the schema needs for a table
        con.commit()
        con.close()
        self.run_failing(gw)
        self.assertEqual(len(gw.find("migration failed")), 1, gw.log_text())


class Lifecycle(GatewayTest):
    def start_serving(self, config=None, env=None):
        gw = self.gateway({} if config is None else config)
        gw.start(env=env)
        gw.wait_for("database migrated")
        gw.wait_for("no JWT secret configured — generated ephemeral secret (tokens will not survive restart)")
        return gw

    def test_fresh_data_directory_gets_schema_settings_and_clean_shutdown(self):
        gw = self.start_serving({"machine": {"name": "Plaza Hotspot"}})
        self.assertEqual(gw.find("database connected")[0]["path"], "/opt/zovadido/data/zovadido.db")
        self.assertEqual(gw.stop(signal.SIGTERM), 0, gw.log_text())
        self.assertEqual(gw.find("shutting down")[0]["signal"], "terminated")
        self.assertEqual(gw.records()[-1]["msg"], "ZazozoZURO server stopped")

        con = sqlite3.connect(gw.db_path)
        self.assertEqual(con.execute("PRAGMA journal_mode").fetchone()[0], "wal")
        tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        self.assertEqual(tables - {"sqlite_sequence"}, TABLES)
        settings = dict((k, (v, c)) for k, v, c in con.execute("SELECT key, value, category FROM settings"))
        self.assertEqual(settings, {"machineName": ("Plaza Hotspot", "general"),
                                    "timezone": ("Asia/Manila", "general")})
        con.close()
        self.assertEqual(len(gw.find("seeding default settings for ZazozoZURO")), 1)
        with open(gw.config_path) as f:
            self.assertEqual(f.read(), '{\n  "machine": {\n    "name": "Plaza Hotspot"\n  }\n}',
                             "the ephemeral secret must not be saved")

    def test_every_thread_is_named_after_what_it_runs(self):
        gw = self.gateway({"radius": {"enabled": True, "sharedSecret": "s3cret"},
                           "snmp": {"enabled": True, "community": "public", "port": 161}})
        gw.start()
        gw.wait_http()
        exe = os.path.basename(BINARY)[:15]
        pids = subprocess.run(["ip", "netns", "pids", gw.ns.name], capture_output=True, text=True).stdout.split()
        pid = next(p for p in pids if open(f"/proc/{p}/comm").read().strip() == exe)
        expected = {"radius-auth", "radius-acct", "snmp-packets", "snmp-rebuild", "http-io-0", "http-work",
                    "clock"}
        deadline = time.monotonic() + 20
        while True:
            names = {}
            for tid in os.listdir(f"/proc/{pid}/task"):
                try:
                    with open(f"/proc/{pid}/task/{tid}/comm") as f:
                        names[tid] = f.read().strip()
                except FileNotFoundError:
                    pass  # ended meanwhile
            if expected <= set(names.values()) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertLessEqual(expected, set(names.values()))
        self.assertEqual(gw.stop(), 0, gw.log_text())
        return pid, exe, names

    def test_no_thread_keeps_the_executables_name(self):
        pid, exe, names = self.test_every_thread_is_named_after_what_it_runs()
        # The main thread keeps the executable's name; every other one says what it runs.
        unnamed = sorted(tid for tid, name in names.items() if tid != pid and name == exe)
        self.assertEqual(unnamed, [], sorted(names.values()))

    def test_sigint_shuts_down_cleanly_and_restart_keeps_settings(self):
        gw = self.start_serving()
        self.assertEqual(gw.stop(signal.SIGINT), 0, gw.log_text())
        self.assertEqual(gw.find("shutting down")[0]["signal"], "interrupt")

        con = sqlite3.connect(gw.db_path)
        con.execute("UPDATE settings SET value = 'Renamed' WHERE key = 'machineName'")
        con.commit()
        con.close()
        gw.start()
        gw.wait_for("database migrated")
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(gw.find("seeding default settings for ZazozoZURO"), [])
        con = sqlite3.connect(gw.db_path)
        self.assertEqual(con.execute("SELECT value FROM settings WHERE key='machineName'").fetchone()[0], "Renamed")
        con.close()

    def test_older_database_gains_missing_columns_and_keeps_rows(self):
        gw = self.gateway({})
        os.makedirs(gw.opt("data"))
        con = sqlite3.connect(gw.db_path)
        con.execute("CREATE TABLE clients (id INTEGER PRIMARY KEY AUTOINCREMENT, mac TEXT NOT NULL,"
                    " ip_address TEXT, total_spent REAL DEFAULT 0)")
        con.execute("INSERT INTO clients (mac, ip_address, total_spent) VALUES ('AA:BB:CC:DD:EE:01', '10.0.0.20', 35)")
        con.commit()
        con.close()
        gw.start()
        gw.wait_for("database migrated")
        self.assertEqual(gw.stop(), 0)

        con = sqlite3.connect(gw.db_path)
        cols = {r[1] for r in con.execute("PRAGMA table_info(clients)")}
        self.assertTrue({"notes", "device_fingerprint", "is_blocked", "last_seen"} <= cols, cols)
        row = con.execute("SELECT mac, ip_address, total_spent, is_blocked FROM clients").fetchall()
        self.assertEqual(row, [("AA:BB:CC:DD:EE:01", "10.0.0.20", 35.0, 0)])
        indexes = {r[1] for r in con.execute("PRAGMA index_list(clients)")}
        self.assertIn("idx_clients_mac", indexes)
        con.close()

    def test_dev_mode_logs_at_debug_with_a_warning(self):
        gw = self.start_serving({"machine": {"devMode": True}})
        warning = gw.find("DEV MODE ENABLED — X-Test-MAC header override active, disable for production!")
        self.assertEqual(len(warning), 1)
        self.assertEqual(warning[0]["level"], "WARN")
        self.assertEqual(gw.stop(), 0)

    def test_configured_secret_is_used_without_warning(self):
        gw = self.gateway({"admin": {"secret": "s3cret-from-file"}})
        gw.start()
        gw.wait_for("database migrated")
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(gw.find("no JWT secret configured — generated ephemeral secret (tokens will not survive restart)"), [])
        self.assertNotIn("s3cret-from-file", gw.log_text())

    def test_stand_ins_keep_host_tools_away(self):
        gw = self.gateway({})
        gw.ns.run(SANDBOX, gw.root, "--", "sh", "-c", "reboot; /usr/sbin/poweroff -f; uci show")
        self.assertEqual(gw.calls(), [["reboot"], ["poweroff", "-f"], ["uci", "show"]])
