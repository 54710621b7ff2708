"""Runs the real gateway binary in throw-away namespaces.

Each Gateway gets its own network namespace and, through scripts/sandbox, a private mount
namespace where a temporary directory tree stands in for /opt/zovadido, /etc/ppp,
/etc/wireguard, /etc/zovadido and /etc/init.d, and where reboot, poweroff, systemctl, uci and
logread only record their arguments. Tests can therefore run in parallel and never touch the
machine they run on.
"""

import datetime
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("ZZ_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BINARY = os.environ.get("ZZ_BINARY") or os.path.join(SOURCE_DIR, "build", "zazozozuro")
SANDBOX = os.path.join(SOURCE_DIR, "scripts", "sandbox")
TOOLS_DIR = os.environ.get("ZZ_TOOLS_DIR") or os.path.join(SOURCE_DIR, "build", "tools")
# tc stand-in for kernels without CAKE and fq_codel (leaves become pfifo)
NO_CAKE_STUBS = os.path.join(HERE, "stubs")


def sh(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


class Netns:
    """A named network namespace with its loopback up; deleted by close()."""

    def __init__(self, role):
        self.name = f"zz{role}-{uuid.uuid4().hex[:8]}"
        sh("ip", "netns", "add", self.name)
        sh("ip", "-n", self.name, "link", "set", "lo", "up")

    def run(self, *cmd, check=True, **kw):
        return sh("ip", "netns", "exec", self.name, *cmd, check=check, **kw)

    def close(self):
        pids = sh("ip", "netns", "pids", self.name, check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        sh("ip", "netns", "del", self.name, check=False)


class Gateway:
    """The daemon under test. `root` is the directory tree behind its fixed paths:
    root/opt is /opt/zovadido, so root/opt/config/zovadido.json is the default configuration
    file and root/opt/data the default data directory."""

    def __init__(self, config=None):
        self.root = tempfile.mkdtemp(prefix="zz-it-")
        self.ns = Netns("gw")
        self.proc = None
        self.stdout_lines = []
        self.stderr_lines = []
        self._cond = threading.Condition()
        self._closed_streams = 0
        os.makedirs(self.opt("config"))
        if config is not None:
            self.write_config(config)

    # paths inside the sandbox tree
    def opt(self, *parts):
        return os.path.join(self.root, "opt", *parts)

    @property
    def config_path(self):
        return self.opt("config", "zovadido.json")

    @property
    def db_path(self):
        return self.opt("data", "zovadido.db")

    def write_config(self, config):
        text = config if isinstance(config, str) else json.dumps(config, indent=2)
        with open(self.config_path, "w") as f:
            f.write(text)

    def start(self, env=None, args=(), no_cake=False, wrap=()):
        """Starts the daemon. no_cake puts the tc stand-in first on PATH, for trees that need
        CAKE or fq_codel leaves on a kernel that has neither. wrap: a command the binary runs
        under (prlimit, say)."""
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("ZOVADIDO_")}
        if no_cake:
            full_env["PATH"] = NO_CAKE_STUBS + ":" + full_env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        full_env.update(env or {})
        with self._cond:  # a restart begins a fresh log
            self.stdout_lines.clear()
            self.stderr_lines.clear()
            self._closed_streams = 0
        cmd = ["ip", "netns", "exec", self.ns.name, SANDBOX, self.root, "--", *wrap, BINARY, *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=full_env, text=True)
        for stream, sink in ((self.proc.stdout, self.stdout_lines), (self.proc.stderr, self.stderr_lines)):
            threading.Thread(target=self._pump, args=(stream, sink), daemon=True).start()
        return self

    def _pump(self, stream, sink):
        for line in stream:
            with self._cond:
                sink.append(line.rstrip("\n"))
                self._cond.notify_all()
        stream.close()
        with self._cond:
            self._closed_streams += 1
            self._cond.notify_all()

    def records(self):
        """The application log (stdout) as parsed JSON records; other lines are skipped."""
        with self._cond:
            return self._records_locked()

    def _records_locked(self):
        out = []
        for line in self.stdout_lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def find(self, msg):
        return [r for r in self.records() if r.get("msg") == msg]

    def wait_for(self, msg, timeout=20):
        """Waits until the application log has a record with this message; returns it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self._records_locked() if r.get("msg") == msg]
                if found:
                    return found[0]
                if self._closed_streams == 2:
                    raise AssertionError(f"daemon ended before logging {msg!r}:\n" + self.log_text())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {msg!r} in the log within {timeout}s:\n" + self.log_text())
                self._cond.wait(min(left, 0.5))

    def log_text(self):
        return "stdout:\n" + "\n".join(self.stdout_lines) + "\nstderr:\n" + "\n".join(self.stderr_lines)

    def wait(self, timeout=30):
        """Waits for the daemon to end and its output to be read; returns the exit status."""
        rc = self.proc.wait(timeout)
        with self._cond:
            self._cond.wait_for(lambda: self._closed_streams == 2, timeout=5)
        return rc

    def request(self, method, path, headers=None, body=None, port=3000, timeout=20, extra=()):
        """One HTTP request with curl from inside the gateway's namespace.
        Returns (status, headers as a dict with lower-case names, body bytes)."""
        with tempfile.TemporaryDirectory() as tmp:
            out, hdr = os.path.join(tmp, "body"), os.path.join(tmp, "headers")
            cmd = ["ip", "netns", "exec", self.ns.name, "curl", "-sS", "-o", out, "-D", hdr,
                   "-X", method, "--max-time", str(timeout), "-w", "%{http_code}", *extra]
            for k, v in (headers or {}).items():
                cmd += ["-H", f"{k}: {v}"]
            if body is not None:
                data = os.path.join(tmp, "data")
                with open(data, "wb") as f:
                    f.write(body if isinstance(body, bytes) else body.encode())
                cmd += ["--data-binary", "@" + data]
            cmd.append(f"http://127.0.0.1:{port}{path}")
            res = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)
            if res.returncode != 0:
                raise AssertionError(f"curl {method} {path}: {res.stderr}")
            headers_out = {}
            with open(hdr) as f:
                for line in f:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers_out[k.strip().lower()] = v.strip()
            payload = b""
            if os.path.exists(out):
                with open(out, "rb") as f:
                    payload = f.read()
            return int(res.stdout), headers_out, payload

    def wait_http(self, timeout=20):
        """Waits until the HTTP server answers /health."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                status, _, _ = self.request("GET", "/health", timeout=2)
                if status == 200:
                    return
            except (AssertionError, subprocess.TimeoutExpired):
                pass
            if time.monotonic() > deadline or (self.proc and self.proc.poll() is not None):
                raise AssertionError("HTTP server not answering:\n" + self.log_text())
            time.sleep(0.1)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.proc.send_signal(sig)
        return self.wait(timeout)

    def calls(self):
        """Recorded invocations of the stand-in tools, each as [tool, arg, ...]."""
        path = os.path.join(self.root, "calls.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.rstrip("\n").split("\t") for line in f if line.strip()]

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.ns.close()
        shutil.rmtree(self.root, ignore_errors=True)


def db_time(t):
    """A UTC datetime as the daemon stores times."""
    return t.strftime("%Y-%m-%d %H:%M:%S+00:00")


def seed_sessions(db_path, clients, secs, data_limit=0):
    """Running coin sessions of `secs` seconds for (mac, ip) pairs, each with its client row, in one
    transaction."""
    now = datetime.datetime.now(datetime.timezone.utc)
    con = sqlite3.connect(db_path)
    for mac, ip in clients:
        cur = con.execute("INSERT INTO clients (mac, ip_address) VALUES (?, ?)", (mac, ip))
        con.execute("INSERT INTO sessions (client_id, mac, ip_address, type, started_at, expires_at, remaining_secs,"
                    " data_limit_bytes, is_active, is_paused) VALUES (?, ?, ?, 'coin', ?, ?, ?, ?, 1, 0)",
                    (cur.lastrowid, mac, ip, db_time(now), db_time(now + datetime.timedelta(seconds=secs)), secs,
                     data_limit))
    con.commit()
    con.close()


def seed_session(db_path, mac, ip, secs, data_limit=0):
    seed_sessions(db_path, [(mac, ip)], secs, data_limit)


def sign_token(secret, subject="admin", lifetime=86400, now=None):
    """An HS256 token as the daemon makes them."""
    import base64, hashlib, hmac
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    iat = int(now if now is not None else time.time())
    header = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    claims = b64(json.dumps({"sub": subject, "iat": iat, "exp": iat + lifetime}, separators=(",", ":")).encode())
    sig = hmac.new(secret.encode(), f"{header}.{claims}".encode(), hashlib.sha256).digest()
    return f"{header}.{claims}.{b64(sig)}"


class GatewayTest(unittest.TestCase):
    """Base class: self.gateway(config) makes a Gateway that is cleaned up after the test."""

    def gateway(self, config=None):
        gw = Gateway(config)
        self.addCleanup(gw.close)
        return gw


class Lab:
    """A gateway namespace wired like a real box: eth0 (WAN) to a WAN namespace standing in for
    the internet, eth1 (LAN) to a LAN switch (a bridge in a namespace of its own) where client
    namespaces stand in for subscribers' devices.

        wan ns   eth0 198.51.100.1/24  <->  gw eth0 198.51.100.2/24 (default route via .1)
        switch   br0 joins the peer of gw eth1 (10.0.0.1/24) and every client's peer
        client   eth0 10.0.0.10/24, default route via 10.0.0.1 (add_client for more)

    `gateway` is a Gateway that runs in the gw namespace, so the daemon sees real eth0/eth1."""

    WAN_PEER = "198.51.100.1"
    WAN_GW = "198.51.100.2"
    LAN_GW = "10.0.0.1"
    CLIENT_IP = "10.0.0.10"

    def __init__(self, config=None):
        self.gateway = Gateway(config)
        self.gw = self.gateway.ns
        self.wan = Netns("wan")
        self.switch = Netns("sw")
        self.clients = []
        self._procs = []
        g, w, s = self.gw.name, self.wan.name, self.switch.name
        sh("ip", "-n", g, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", w)
        sh("ip", "-n", g, "addr", "add", f"{self.WAN_GW}/24", "dev", "eth0")
        sh("ip", "-n", g, "link", "set", "eth0", "up")
        sh("ip", "-n", w, "addr", "add", f"{self.WAN_PEER}/24", "dev", "eth0")
        sh("ip", "-n", w, "link", "set", "eth0", "up")
        sh("ip", "-n", g, "route", "add", "default", "via", self.WAN_PEER)
        self.gw.run("sysctl", "-qw", "net.ipv4.ip_forward=1")

        sh("ip", "-n", s, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", s, "link", "set", "br0", "up")
        sh("ip", "-n", g, "link", "add", "eth1", "type", "veth", "peer", "name", "gw", "netns", s)
        sh("ip", "-n", g, "addr", "add", f"{self.LAN_GW}/24", "dev", "eth1")
        sh("ip", "-n", g, "link", "set", "eth1", "up")
        sh("ip", "-n", s, "link", "set", "gw", "master", "br0", "up")
        self.client = self.add_client(self.CLIENT_IP)

    def add_client(self, ip, mac=None):
        """A client namespace with eth0 on the LAN switch; returns it with .ip and .mac set."""
        ns = Netns("cl")
        port = f"p{len(self.clients)}"
        sh("ip", "-n", self.switch.name, "link", "add", port, "type", "veth", "peer", "name", "eth0",
           "netns", ns.name)
        sh("ip", "-n", self.switch.name, "link", "set", port, "master", "br0", "up")
        if mac:
            sh("ip", "-n", ns.name, "link", "set", "eth0", "address", mac)
        sh("ip", "-n", ns.name, "addr", "add", f"{ip}/24", "dev", "eth0")
        sh("ip", "-n", ns.name, "link", "set", "eth0", "up")
        sh("ip", "-n", ns.name, "route", "add", "default", "via", self.LAN_GW)
        ns.ip = ip
        ns.mac = self.mac_of(ns, "eth0")
        self.clients.append(ns)
        return ns

    @staticmethod
    def mac_of(ns, ifname):
        out = sh("ip", "-n", ns.name, "-j", "link", "show", ifname).stdout
        return json.loads(out)[0]["address"]

    def serve_http(self, port=80, body="hello from the WAN\n"):
        """A small web server on the WAN side, answering every path with `body`."""
        d = tempfile.mkdtemp(prefix="zz-www-", dir=self.gateway.root)
        with open(os.path.join(d, "index.html"), "w") as f:
            f.write(body)
        p = subprocess.Popen(["ip", "netns", "exec", self.wan.name, "/usr/bin/python3", "-m", "http.server",
                              str(port), "--bind", self.WAN_PEER, "--directory", d],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._procs.append(p)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.wan.run("bash", "-c", f"exec 3<>/dev/tcp/{self.WAN_PEER}/{port}", check=False).returncode == 0:
                return p
            time.sleep(0.1)
        raise AssertionError("WAN web server did not start")

    def close(self):
        for p in self._procs:
            p.kill()
            p.wait()
        for ns in self.clients:
            ns.close()
        self.switch.close()
        self.wan.close()
        self.gateway.close()


class LabTest(unittest.TestCase):
    """Base class: self.lab(config) makes a Lab that is torn down after the test."""

    def lab(self, config=None):
        lab = Lab(config)
        self.addCleanup(lab.close)
        return lab
