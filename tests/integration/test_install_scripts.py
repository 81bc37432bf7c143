"""The installation scripts against a host of their own making: stand-ins for
dpkg-query, apt-get and the service tools come first on PATH, so the scripts
run as they do on a real machine while the test decides which packages the
host has and records every package installed and every service touched.

What is checked is what an administrator relies on: ./run.sh's script
installs only what the daemon needs and touches no service; the tests'
script stops a service only when the package that started it was installed
by that very run, so a squid or clamd the host already runs keeps running."""
import os
import re
import stat
import subprocess

import pytest

from conftest import SOURCE, read_text

DAEMON_SCRIPT = os.path.join(SOURCE, "scripts", "install-deps.sh")
TEST_SCRIPT = os.path.join(SOURCE, "scripts", "install-test-deps.sh")

# Packages that apt-get brings in with another one (as Debian's do).
DEPENDENCIES = {"clamav-daemon": ["clamav-freshclam", "clamav-base"],
                "nginx-light": ["nginx", "nginx-common"]}

FAKES = {
    "dpkg-query": """#!/bin/sh
# Every package of the host as "name install ok installed".
while read -r p; do [ -n "$p" ] && echo "$p install ok installed"; done < "$FAKE_HOST/installed"
""",
    "apt-get": """#!/bin/sh
echo "apt-get $*" >> "$FAKE_HOST/calls"
[ "$1" = "update" ] && exit 0
for p in "$@"; do
    case "$p" in -*|install) continue ;; esac
    echo "$p" >> "$FAKE_HOST/installed"
    grep "^$p " "$FAKE_HOST/depends" | cut -d' ' -f2 >> "$FAKE_HOST/installed"
done
""",
    "invoke-rc.d": 'echo "invoke-rc.d $*" >> "$FAKE_HOST/calls"\n',
    "update-rc.d": 'echo "update-rc.d $*" >> "$FAKE_HOST/calls"\n',
    "systemctl": 'echo "systemctl $*" >> "$FAKE_HOST/calls"\n',
    "sudo": 'exec "$@"\n',
}


def listed_packages(script):
    """The package names of the script's install_missing call."""
    text = read_text(script)
    block = re.search(r"install_missing \\\n((?:.*\\\n)*.*\n)", text).group(1)
    return block.replace("\\", " ").split()


DAEMON_PACKAGES = listed_packages(DAEMON_SCRIPT)
TEST_PACKAGES = listed_packages(TEST_SCRIPT)
EVERY_PACKAGE = DAEMON_PACKAGES + TEST_PACKAGES + sorted(
    {d for deps in DEPENDENCIES.values() for d in deps})


def fake_host(workdir, installed):
    folder = os.path.join(workdir, "host")
    bin_folder = os.path.join(folder, "bin")
    os.makedirs(bin_folder)
    for name, body in FAKES.items():
        path = os.path.join(bin_folder, name)
        with open(path, "w") as f:
            f.write(body if body.startswith("#!") else "#!/bin/sh\n" + body)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    with open(os.path.join(folder, "installed"), "w") as f:
        f.write("".join(p + "\n" for p in installed))
    with open(os.path.join(folder, "depends"), "w") as f:
        f.write("".join("%s %s\n" % (p, d) for p, deps in DEPENDENCIES.items() for d in deps))
    open(os.path.join(folder, "calls"), "w").close()
    return folder


def run_script(script, host):
    env = dict(os.environ, FAKE_HOST=host,
               PATH=os.path.join(host, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    result = subprocess.run(["/bin/sh", script], env=env, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()
    return read_text(os.path.join(host, "calls")).splitlines()


def installed_by(calls):
    packages = []
    for call in calls:
        if call.startswith("apt-get ") and " install " in call:
            packages += [w for w in call.split()[2:] if not w.startswith("-") and w != "install"]
    return sorted(packages)


def services_touched(calls):
    """(action, service) of every stop and disable, whichever tool did it."""
    touched = set()
    for call in calls:
        words = call.split()
        if words[0] == "systemctl":
            touched.add((words[1], words[2]))
        elif words[0] in ("invoke-rc.d", "update-rc.d"):
            touched.add((words[2], words[1]))
    return touched


def stopped(*services):
    return {(action, s) for s in services for action in ("stop", "disable")}


def every_but(*absent):
    return [p for p in EVERY_PACKAGE if p not in absent]


CASES = [
    # name, script, packages the host has, installed by the run, services stopped
    ("nothing-missing", TEST_SCRIPT, every_but(), [], set()),
    ("host-runs-squid-and-clamd", TEST_SCRIPT, every_but("slapd", "chromium"),
     ["chromium", "slapd"], stopped("slapd")),
    ("fresh-clamd-brings-freshclam", TEST_SCRIPT,
     every_but("clamav-daemon", "clamav-freshclam", "clamav-base"),
     ["clamav-daemon"], stopped("clamav-daemon", "clamav-freshclam")),
    ("host-keeps-its-freshclam", TEST_SCRIPT, every_but("clamav-daemon"),
     ["clamav-daemon"], stopped("clamav-daemon")),
    # nginx-light brings nginx, whose installation starts the server.
    ("fresh-ftp-and-web-servers", TEST_SCRIPT,
     every_but("vsftpd", "nginx-light", "nginx", "nginx-common"),
     ["nginx-light", "vsftpd"], stopped("vsftpd", "nginx")),
    ("host-keeps-its-nginx", TEST_SCRIPT, every_but("nginx-light"),
     ["nginx-light"], set()),
    ("bare-host", TEST_SCRIPT, [],
     sorted(DAEMON_PACKAGES + TEST_PACKAGES),
     stopped("slapd", "danted", "squid", "c-icap", "clamav-daemon", "clamav-freshclam",
             "vsftpd", "nginx")),
    ("daemon-only-on-bare-host", DAEMON_SCRIPT, [], sorted(DAEMON_PACKAGES), set()),
    ("daemon-only-beside-peers-to-install", DAEMON_SCRIPT,
     every_but("libpcre2-dev", "squid", "clamav-daemon"), ["libpcre2-dev"], set()),
]


@pytest.mark.parametrize("name,script,host_has,installs,stops", CASES, ids=[c[0] for c in CASES])
def test_installation_touches_only_what_it_installed(workdir, name, script, host_has, installs,
                                                     stops):
    host = fake_host(workdir, host_has)
    calls = run_script(script, host)
    assert installed_by(calls) == sorted(installs), calls
    assert services_touched(calls) == stops, calls
    # Nothing is asked of the package server when nothing is missing.
    assert any(c == "apt-get update -qq" for c in calls) == bool(installs), calls
    # Run again, the host has everything: nothing more is installed or stopped.
    again = run_script(script, host)
    assert again == calls


def test_the_daemons_packages_hold_no_test_peer():
    peers = {"squid", "clamav-daemon", "slapd", "dante-server", "c-icap", "vsftpd",
             "nginx-light", "chromium", "dnsmasq-base", "libgtest-dev", "python3-pytest"}
    assert peers.isdisjoint(DAEMON_PACKAGES)
    assert peers <= set(TEST_PACKAGES)
