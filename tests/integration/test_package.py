"""The installable forms of this build (scripts/package --from): the Debian package installed by
dpkg into a throw-away root (maintainer scripts run against that root), the update bundle with its
manifest entry and installed by the running daemon's updater, the OpenWrt tarball, and
`cmake --install` into a staging directory. Nothing touches this machine."""

import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import time
import unittest

from harness import BINARY, SOURCE_DIR, Lab, LabTest, sign_token
from test_updater import PORT, SERVER

BUILD_DIR = os.path.dirname(BINARY)
with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as _f:
    VERSION = re.search(r"project\(zazozozuro VERSION ([^ )]+)", _f.read()).group(1)
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()

# What the package lays out, with the permission bits each file must have.
MODES = {
    "opt/zovadido/zovadido": 0o755,
    "opt/zovadido/config/zovadido.json.sample": 0o644,
    "opt/zovadido/scripts/network-setup.sh": 0o755,
    "opt/zovadido/scripts/pppoe-hook.sh": 0o755,
    "opt/zovadido/scripts/pppoe-ip-up.sh": 0o755,
    "opt/zovadido/scripts/pppoe-ip-down.sh": 0o755,
    "opt/zovadido/scripts/provision-secret.sh": 0o755,
    "opt/zovadido/web/templates/portal/base.html": 0o644,
    "opt/zovadido/web/templates/portal-wisp/subscriber.html": 0o644,
    "opt/zovadido/web/templates/setup/setup.html": 0o644,
    "opt/zovadido/admin-wisp/dist/index.html": 0o644,
    "opt/zovadido/init.d/zovadido": 0o755,
    "opt/zovadido/systemd/zovadido.service": 0o644,
    "lib/systemd/system/zovadido.service": 0o644,
}
TOOLS = ["nftables", "iproute2", "conntrack", "ppp", "pppoe", "wireguard-tools", "curl"]
SECRET = re.compile(r'"secret"\s*:\s*"([0-9a-f]{64})"')
WANTS = "etc/systemd/system/multi-user.target.wants/zovadido.service"


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def secret_of(path):
    m = SECRET.search(read(path))
    return m.group(1) if m else None


_TMP = tempfile.mkdtemp(prefix="zzpkg-")
_OUT = os.path.join(_TMP, "out")


def packages():
    """Packages this build once for every test of the module."""
    if not os.path.isdir(_OUT):
        run(os.path.join(SOURCE_DIR, "scripts", "package"), "--from", BUILD_DIR, "--out", _OUT)
    return _OUT


def tearDownModule():
    shutil.rmtree(_TMP, ignore_errors=True)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = _TMP
        cls.out = packages()
        cls.deb = os.path.join(cls.out, f"zazozozuro_{VERSION}_{ARCH}.deb")
        cls.bundle = os.path.join(cls.out, f"zazozozuro-update-{VERSION}-{ARCH}.tar.gz")

    def new_root(self):
        root = tempfile.mkdtemp(prefix="root-", dir=self.tmp)
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
            os.makedirs(os.path.join(root, d))
        for f in ("status", "available"):
            open(os.path.join(root, "var/lib/dpkg", f), "w").close()
        return root

    def dpkg(self, root, *args):
        # Without chroot the maintainer scripts see the root in DPKG_ROOT; the throw-away root
        # has none of the dependencies.
        return run("dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends", *args)

    def test_control_and_layout(self):
        fields = run("dpkg-deb", "-f", self.deb, "Package", "Version", "Architecture", "Depends").stdout
        self.assertIn("Package: zazozozuro\n", fields)
        self.assertIn(f"Version: {VERSION}\n", fields)
        self.assertIn(f"Architecture: {ARCH}\n", fields)
        depends = [d.strip().split()[0] for d in re.search(r"Depends: (.*)", fields).group(1).split(",")]
        for tool in TOOLS:
            self.assertIn(tool, depends)

        listing = {}
        for line in run("dpkg-deb", "-c", self.deb).stdout.splitlines():
            perms, owner, _, _, _, path = line.split(None, 5)
            listing[path.split(" -> ")[0].lstrip("./").rstrip("/")] = (perms, owner)
        for path, mode in MODES.items():
            self.assertIn(path, listing)
            perms, owner = listing[path]
            self.assertEqual(owner, "root/root", path)
            self.assertEqual(stat.filemode(stat.S_IFREG | mode), perms, path)
        # The operator's files are never shipped.
        self.assertNotIn("opt/zovadido/config/zovadido.json", listing)
        self.assertFalse([p for p in listing if p.startswith("opt/zovadido/data")])

    def test_install_reinstall_remove_purge(self):
        root = self.new_root()
        opt = lambda p: os.path.join(root, "opt/zovadido", p)
        cfg = opt("config/zovadido.json")

        self.dpkg(root, "-i", self.deb)
        for path, mode in MODES.items():
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, path)).st_mode), mode, path)
        self.assertEqual(stat.S_IMODE(os.stat(cfg).st_mode), 0o600)
        secret = secret_of(cfg)
        self.assertIsNotNone(secret, "no admin.secret provisioned")
        self.assertEqual(os.readlink(os.path.join(root, WANTS)), "/lib/systemd/system/zovadido.service")

        # The operator's changes, a database and a disabled service survive a reinstallation.
        with open(cfg) as f:
            conf = json.load(f)
        conf["network"]["lan"]["ip"] = "10.9.8.1"
        with open(cfg, "w") as f:
            json.dump(conf, f)
        os.makedirs(opt("data"))
        write(opt("data/zovadido.db"), "db")
        os.remove(os.path.join(root, WANTS))
        self.dpkg(root, "-i", self.deb)
        with open(cfg) as f:
            conf = json.load(f)
        self.assertEqual(conf["network"]["lan"]["ip"], "10.9.8.1")
        self.assertEqual(conf["admin"]["secret"], secret)
        self.assertFalse(os.path.lexists(os.path.join(root, WANTS)))
        self.assertTrue(os.path.exists(opt("data/zovadido.db")))

        self.dpkg(root, "--remove", "zazozozuro")
        self.assertFalse(os.path.exists(opt("zovadido")))
        self.assertEqual(secret_of(cfg), secret)
        self.assertTrue(os.path.exists(opt("data/zovadido.db")))

        self.dpkg(root, "--purge", "zazozozuro")
        self.assertFalse(os.path.exists(opt("")))

    def test_fresh_install_over_operator_configuration(self):
        # A configuration already there (from cmake --install or an earlier package) is kept.
        root = self.new_root()
        os.makedirs(os.path.join(root, "opt/zovadido/config"))
        cfg = os.path.join(root, "opt/zovadido/config/zovadido.json")
        with open(cfg, "w") as f:
            json.dump({"admin": {"secret": "kept-" + "a" * 59}}, f)
        self.dpkg(root, "-i", self.deb)
        with open(cfg) as f:
            self.assertEqual(json.load(f), {"admin": {"secret": "kept-" + "a" * 59}})

    def test_update_bundle_and_manifest_entry(self):
        with tarfile.open(self.bundle) as tar:
            members = {m.name: m for m in tar.getmembers()}
        tops = {n.split("/")[0] for n in members}
        self.assertEqual(tops, {f"zazozozuro-{VERSION}"})
        inside = {n.split("/", 1)[1]: m for n, m in members.items() if "/" in n}
        self.assertEqual(inside["zovadido"].mode, 0o755)
        self.assertIn("manifest.json", inside)
        self.assertIn("admin-wisp/dist/index.html", inside)
        self.assertIn("config/zovadido.json.sample", inside)
        self.assertNotIn("config/zovadido.json", inside)
        self.assertFalse([n for n in inside if n == "data" or n.startswith("data/")])
        self.assertTrue(all(m.uid == 0 and m.gid == 0 for m in members.values()))

        data = read(self.bundle, "rb")
        with open(os.path.join(self.out, f"release-{VERSION}.json")) as f:
            release = json.load(f)[VERSION]
        update = release["bundles"]["unknown" if ARCH == "amd64" else ARCH]["update"]
        self.assertEqual(update, {"url": f"{VERSION}/{os.path.basename(self.bundle)}",
                                  "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)})

    def test_openwrt_tarball(self):
        name = f"zazozozuro-{VERSION}-openwrt-{ARCH}"
        with tarfile.open(os.path.join(self.out, name + ".tar.gz")) as tar:
            members = {m.name: m for m in tar.getmembers()}
        self.assertEqual(members[f"{name}/install.sh"].mode, 0o755)
        self.assertEqual(members[f"{name}/zovadido/init.d/zovadido"].mode, 0o755)
        self.assertEqual(members[f"{name}/zovadido/zovadido"].mode, 0o755)
        self.assertNotIn(f"{name}/zovadido/config/zovadido.json", members)

    def test_openwrt_install_script(self):
        # install.sh in a sandbox standing in for the router: /opt/zovadido and /etc/init.d are
        # private, and /etc/rc.common records what the init script is asked to do.
        name = f"zazozozuro-{VERSION}-openwrt-{ARCH}"
        unpacked = tempfile.mkdtemp(prefix="openwrt-", dir=self.tmp)
        with tarfile.open(os.path.join(self.out, name + ".tar.gz")) as tar:
            tar.extractall(unpacked)
        root = os.path.join(unpacked, "router")
        log = os.path.join(root, "rc.log")
        rc_common = f'#!/bin/sh\necho "$(basename "$1") $2" >> {log}\n'
        script = (f"printf '%s' '{rc_common}' > /etc/rc.common && "
                  f"sh {unpacked}/{name}/install.sh --no-opkg")
        sandbox = os.path.join(SOURCE_DIR, "scripts", "sandbox")
        run(sandbox, root, "--", "sh", "-c", script)
        cfg = os.path.join(root, "opt/config/zovadido.json")
        self.assertEqual(stat.S_IMODE(os.stat(cfg).st_mode), 0o600)
        secret = secret_of(cfg)
        self.assertIsNotNone(secret)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "opt/zovadido")).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "init.d/zovadido")).st_mode), 0o755)
        self.assertEqual(read(log).split("\n")[:-1], ["zovadido enable", "zovadido start"])

        with open(cfg) as f:
            conf = json.load(f)
        conf["network"]["lan"]["ip"] = "10.9.8.1"
        write(cfg, json.dumps(conf))
        run(sandbox, root, "--", "sh", "-c", script)
        self.assertEqual(json.loads(read(cfg))["network"]["lan"]["ip"], "10.9.8.1")
        self.assertEqual(secret_of(cfg), secret)
        self.assertEqual(read(log).split("\n")[2:-1], ["zovadido stop", "zovadido enable", "zovadido start"])

    def test_cmake_install_keeps_configuration(self):
        dest = tempfile.mkdtemp(prefix="destdir-", dir=self.tmp)
        env = dict(os.environ, DESTDIR=dest)
        run("cmake", "--install", BUILD_DIR, env=env)
        cfg = os.path.join(dest, "opt/zovadido/config/zovadido.json")
        self.assertEqual(stat.S_IMODE(os.stat(cfg).st_mode), 0o600)
        write(cfg, '{"admin": {"secret": "mine"}}')
        run("cmake", "--install", BUILD_DIR, env=env)
        self.assertEqual(read(cfg), '{"admin": {"secret": "mine"}}')


class BundleThroughUpdaterTest(LabTest):
    """The bundle and its manifest entry as published, installed by the daemon's own updater over
    an installation in use: the program is replaced, the configuration and the database stay."""

    SECRET = "bundle-secret"

    def call(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + sign_token(self.SECRET), "Content-Type": "application/json"}
        status, _, payload = self.gw.request(method, path, headers=headers,
                                             body=None if body is None else json.dumps(body))
        return status, json.loads(payload) if payload.strip() else None

    def test_install_published_bundle(self):
        out = packages()
        l = self.lab({"admin": {"secret": self.SECRET},
                      "update": {"serverUrl": f"http://{Lab.WAN_PEER}:{PORT}/"}})
        www = os.path.join(l.gateway.root, "www")
        store = os.path.join(www, "updates", "zazozozuro")
        with open(os.path.join(out, f"release-{VERSION}.json")) as f:
            releases = json.load(f)
        bundle = os.path.basename(releases[VERSION]["bundles"]["unknown"]["update"]["url"])
        os.makedirs(os.path.join(store, VERSION))
        shutil.copy(os.path.join(out, bundle), os.path.join(store, VERSION, bundle))
        with open(os.path.join(store, "manifest.json"), "w") as f:
            json.dump({"latest": VERSION, "releases": releases}, f)
        script = os.path.join(l.gateway.root, "update_server.py")
        write(script, SERVER)
        p = subprocess.Popen(["ip", "netns", "exec", l.wan.name, "/usr/bin/python3", script, www,
                              Lab.WAN_PEER, str(PORT)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        l._procs.append(p)
        write(l.gateway.opt("zovadido"), "OLD-PROGRAM")
        self.gw = l.gateway.start()
        self.gw.wait_http()
        deadline = time.monotonic() + 10
        while l.wan.run("bash", "-c", f"exec 3<>/dev/tcp/{Lab.WAN_PEER}/{PORT}", check=False).returncode:
            self.assertLess(time.monotonic(), deadline, "update server did not start")
            time.sleep(0.1)
        config_before = read(l.gateway.config_path)
        self.assertTrue(os.path.exists(l.gateway.db_path))

        status, _ = self.call("POST", "/api/admin/updates/install", {"version": VERSION})
        self.assertEqual(status, 200)
        deadline = time.monotonic() + 60
        while True:
            _, progress = self.call("GET", "/api/admin/updates/progress")
            if progress["stage"] in ("done", "error"):
                break
            self.assertLess(time.monotonic(), deadline, progress)
            time.sleep(0.1)
        self.assertEqual(progress["stage"], "done", progress)

        with tarfile.open(os.path.join(out, bundle)) as tar:
            program = tar.extractfile(f"zazozozuro-{VERSION}/zovadido").read()
        self.assertEqual(read(l.gateway.opt("zovadido"), "rb"), program)
        self.assertEqual(read(l.gateway.opt("zovadido.prev")), "OLD-PROGRAM")
        self.assertEqual(read(l.gateway.config_path), config_before)
        self.assertTrue(os.path.exists(l.gateway.db_path))
        self.assertTrue(os.path.exists(l.gateway.opt("admin-wisp/dist/index.html")))
        self.assertTrue(os.path.exists(l.gateway.opt("config/zovadido.json.sample")))
        self.assertFalse(os.path.exists(l.gateway.opt("manifest.json")))


if __name__ == "__main__":
    unittest.main()
