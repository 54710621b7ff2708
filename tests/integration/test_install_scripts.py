"""scripts/setup and scripts/package decide what to install from dpkg's database. Here they run
against stand-ins for dpkg, dpkg-query, apt-get and the build tools that answer from a table and
record what they are asked, so nothing is installed or built on this machine."""

import json
import os
import subprocess
import tempfile
import textwrap
import unittest

from harness import SOURCE_DIR

NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                        check=True).stdout.strip()

# dpkg-query -W -f=FORMAT NAME[:ARCH]...: one line per installed instance, as dpkg prints them.
# The table maps a name to the architectures it is installed for ("*": every other name).
FAKE_DPKG_QUERY = textwrap.dedent("""\
    #!/usr/bin/python3
    import json, os, sys
    table = json.load(open(os.environ["FAKE_TABLE"]))
    fmt = next(a[3:] for a in sys.argv if a.startswith("-f="))
    fmt = fmt.replace("\\\\n", "\\n")
    names = [a for a in sys.argv[1:] if not a.startswith("-")]
    found = False
    for name in names:
        pkg, _, want = name.partition(":")
        for arch in table.get(pkg, table["*"]):
            if want and arch != want:
                continue
            found = True
            sys.stdout.write(fmt.replace("${Package}", pkg).replace("${Architecture}", arch)
                             .replace("${Status}", "install ok installed"))
    sys.exit(0 if found else 1)
    """)

# Records its arguments as one line; "apt-get install" fails, so that a script stops there.
RECORDER = textwrap.dedent("""\
    #!/bin/sh
    echo "$(basename "$0") $*" >> "$FAKE_LOG"
    [ "$(basename "$0")" = apt-get ] && [ "$1" = install ] && exit 1
    exit 0
    """)

FAKE_DPKG = textwrap.dedent(f"""\
    #!/bin/sh
    case "$1" in
      --print-architecture) echo {NATIVE} ;;
      --print-foreign-architectures) echo arm64 ;;
      *) echo "dpkg $*" >> "$FAKE_LOG" ;;
    esac
    """)


class InstallScriptsTest(unittest.TestCase):
    def run_script(self, table, *cmd):
        """Runs a script of scripts/ with the stand-ins first on PATH; returns (exit status,
        the recorded calls of apt-get)."""
        with tempfile.TemporaryDirectory() as tmp:
            bin_dir = os.path.join(tmp, "bin")
            os.mkdir(bin_dir)
            for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("dpkg", FAKE_DPKG), ("apt-get", RECORDER),
                               ("cmake", RECORDER), ("ninja", RECORDER)):
                path = os.path.join(bin_dir, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, 0o755)
            with open(os.path.join(tmp, "table.json"), "w") as f:
                json.dump(table, f)
            log = os.path.join(tmp, "calls.log")
            env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"],
                       FAKE_TABLE=os.path.join(tmp, "table.json"), FAKE_LOG=log)
            res = subprocess.run([os.path.join(SOURCE_DIR, "scripts", cmd[0]), *cmd[1:]], env=env,
                                 capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
            calls = open(log).read().splitlines() if os.path.exists(log) else []
            return res.returncode, [c for c in calls if c.startswith("apt-get")], res.stderr

    def test_setup_checks_the_native_architecture(self):
        cases = [
            # (what is installed, what setup must install; None: nothing, not even an update)
            ("every package for this architecture and arm64", {"*": [NATIVE, "arm64"]}, None),
            ("architecture-independent ones beside arm64", {"*": ["all", "arm64"]}, None),
            ("jq for arm64 only", {"*": [NATIVE, "arm64"], "jq": ["arm64"]}, "jq"),
            ("jq not at all", {"*": [NATIVE], "jq": []}, "jq"),
        ]
        for what, table, want in cases:
            with self.subTest(what):
                rc, apt, err = self.run_script(table, "setup")
                if want is None:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(apt, [])
                else:
                    self.assertNotEqual(rc, 0)  # the stand-in install fails
                    self.assertEqual(apt[0], "apt-get update -qq")
                    self.assertEqual(apt[1].split()[-1], want)

    def test_package_installs_the_cross_pkg_config(self):
        # Everything a cross build needs is there but pkg-config for the target, whose
        # triplet-prefixed command comes from pkgconf of that architecture.
        for arch in ("arm64", "armhf"):
            with self.subTest(arch):
                table = {"*": [NATIVE, arch, "all"], "pkgconf": [NATIVE]}
                rc, apt, err = self.run_script(table, "package", "--arch", arch, "--out",
                                               tempfile.gettempdir() + "/zz-package-test")
                self.assertNotEqual(rc, 0)
                self.assertIn(f"package: installing pkgconf:{arch}", err)
                self.assertEqual(apt[-1].split()[-1], f"pkgconf:{arch}")


if __name__ == "__main__":
    unittest.main()
