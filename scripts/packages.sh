# Shared by the installation scripts (sourced, not run): installs the Debian
# packages that are missing, and stops the services that a package installed
# by this very run has started. A service that was there before is never
# touched: the host may rely on it, and the tests start peers of their own on
# ports of their own.

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# Packages (dependencies included) that the last install_missing installed,
# separated by spaces.
FRESHLY_INSTALLED=""

# Every package installed now, one a line.
installed_packages() {
    dpkg-query -W -f='${Package} ${Status}\n' 2>/dev/null |
        awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }' | sort -u
}

# Installs those of the named packages that are missing; nothing is asked of
# the package server when every one is there, so running it again is cheap.
install_missing() {
    listed=$(mktemp)
    installed_packages >"$listed"
    missing=$(printf '%s\n' "$@" | grep -vxF -f "$listed" | tr '\n' ' ' || true)
    if [ -n "$missing" ]; then
        echo "installing: $missing"
        $SUDO apt-get update -qq
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
        FRESHLY_INSTALLED=$(installed_packages | grep -vxF -f "$listed" | tr '\n' ' ' || true)
    fi
    rm -f "$listed"
}

# Stops and disables each SERVICE, but only when PACKAGE was installed by
# this run: the service was then started by the installation alone and
# nothing on the host can depend on it yet. A systemd unit named with its
# suffix (clamav-daemon.socket) exists under systemd alone; without systemd
# it is skipped.
stop_fresh_service() {
    package=$1
    shift
    case " $FRESHLY_INSTALLED " in
    *" $package "*) ;;
    *) return 0 ;;
    esac
    for service in "$@"; do
        echo "stopping $service, started by the $package package just installed"
        if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
            $SUDO systemctl stop "$service" >/dev/null 2>&1 || true
            $SUDO systemctl disable "$service" >/dev/null 2>&1 || true
        else
            case "$service" in *.*) continue ;; esac
            $SUDO invoke-rc.d "$service" stop >/dev/null 2>&1 || true
            $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
        fi
    done
}
