#!/usr/bin/env bash
# Checks the built Debian packages the way a user meets them: lintian, the
# desktop entries and units, the relay's package alone as a server-only host
# installs it (no Qt), then the desktop package with apt-get, the programs from
# PATH, the relay unit's command line with a viewer connected to it, the ovt://
# handler for a fresh user, and a purge that leaves nothing behind.
#
#   packaging/package-test.sh BUILD_DIR
#
# Root only: it installs and purges the packages. They are purged again on the
# way out, whether the checks pass or not.
set -euo pipefail

build=${1:?usage: package-test.sh BUILD_DIR}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^project(Orvanta VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
arch=$(dpkg --print-architecture)
deb=$build/orvanta_${version}_${arch}.deb
relay_deb=$build/orvanta-relay_${version}_${arch}.deb
tarball=$build/orvanta_${version}_${arch}.tar.gz
packages=(orvanta orvanta-relay)
# The installed programs, never those of a build tree.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

if [ "$(id -u)" -ne 0 ]; then
    echo "package-test: run as root (it installs and purges ${packages[*]})" >&2
    exit 1
fi
for f in "$deb" "$relay_deb" "$tarball"; do
    [ -f "$f" ] || { echo "package-test: $f is missing; run make package first" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/orvanta-package-test.XXXXXX)
chmod 755 "$tmp"
pids=()
failures=0

# Anything but not-installed: installed, half-installed, or removed with its
# conffiles still there.
installed() { # installed PACKAGE
    local state
    state=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "${state:1:1}" != n ]
}
any_installed() {
    local p
    for p in "${packages[@]}"; do installed "$p" && return 0; done
    return 1
}
purge_all() {
    apt-get purge -y -qq "${packages[@]}" >"$tmp/apt.log" 2>&1 || dpkg --purge "${packages[@]}" >/dev/null 2>&1
}

cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if any_installed; then
        echo "package-test: purging ${packages[*]}"
        purge_all || true
    fi
    rm -rf "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A command prefix that runs a program as nobody by exec, with no session or
# shell around it, so that $! is the program itself and a signal reaches it.
as_nobody=(setpriv --reuid=nobody --regid=nogroup --init-groups --inh-caps=-all --)

step() { printf '\n== %s\n' "$*"; }
pass() { printf '   ok: %s\n' "$*"; }
fail() { printf '   FAILED: %s\n' "$*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

# Waits up to $2 seconds for file $1 to hold a line matching $3.
wait_for_line() {
    local file=$1 seconds=$2 pattern=$3 i
    for ((i = 0; i < seconds * 10; i++)); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

step "lintian"
# Overrides ship in the package; every one carries its reason.
check "lintian: no errors or warnings left" \
    lintian --fail-on error,warning --display-info "$deb" "$relay_deb"

step "package contents"
mkdir -p "$tmp/deb" "$tmp/tgz"
dpkg-deb -x "$deb" "$tmp/deb"
dpkg-deb -x "$relay_deb" "$tmp/deb"
tar -xzf "$tarball" -C "$tmp/tgz"
check "the tarball holds the same tree as the two packages" \
    diff -r --no-dereference "$tmp/deb" "$tmp/tgz/$(ls "$tmp/tgz")"
for f in usr/lib/orvanta/Orvanta.cs usr/lib/orvanta/OrvantaC.cs etc/orvanta/OrvantaS.ini etc/orvanta/OrvantaC.ini \
    usr/share/icons/hicolor/48x48/apps/orvanta.png usr/share/icons/hicolor/256x256/apps/orvanta.png \
    usr/share/icons/hicolor/scalable/apps/orvanta.svg usr/share/metainfo/orvanta.metainfo.xml \
    usr/share/doc/orvanta-relay/examples/prometheus/orvanta.yml \
    usr/share/doc/orvanta-relay/examples/prometheus/orvanta-alerts.yml; do
    check "$f" test -f "$tmp/deb/$f"
done
# The examples as installed, checked as a host would before copying them.
if command -v promtool >/dev/null; then
    check "promtool check config on the installed example" \
        promtool check config "$tmp/deb/usr/share/doc/orvanta-relay/examples/prometheus/orvanta.yml"
fi
for program in OrvantaS OrvantaC Orvanta; do
    check "/usr/bin/$program links to /usr/lib/orvanta/$program" \
        test "$(readlink "$tmp/deb/usr/bin/$program")" = "../lib/orvanta/$program"
done
check "the ini files are conffiles, each in its program's package" \
    test "$(dpkg-deb -I "$deb" conffiles)/$(dpkg-deb -I "$relay_deb" conffiles)" \
    = "/etc/orvanta/OrvantaC.ini//etc/orvanta/OrvantaS.ini"
check "dependencies come from the binaries" \
    bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libqt6core6'"
check "the desktop package needs the relay's of the same version" \
    bash -c "dpkg-deb -f '$deb' Depends | grep -q 'orvanta-relay (= $version)'"
check "the relay's package needs no Qt (Depends: $(dpkg-deb -f "$relay_deb" Depends))" \
    bash -c "! dpkg-deb -f '$relay_deb' Depends | grep -qi qt"
check "the relay's package holds the relay alone" \
    bash -c "dpkg-deb -c '$relay_deb' | grep -q 'usr/lib/orvanta/OrvantaS\$' &&
             ! dpkg-deb -c '$relay_deb' | grep -Eq 'usr/lib/orvanta/(Orvanta|OrvantaC|OrvantaS-tray)\$'"

step "desktop entries and metainfo"
for entry in "$tmp"/deb/usr/share/applications/*.desktop; do
    check "desktop-file-validate $(basename "$entry")" desktop-file-validate "$entry"
done
# The id is not reverse-DNS (no domain of the project's own): that is a
# warning; errors fail.
if appstreamcli validate --no-net "$tmp/deb/usr/share/metainfo/orvanta.metainfo.xml" >"$tmp/appstream.log" 2>&1 ||
    ! grep -q '^E:' "$tmp/appstream.log"; then
    pass "appstreamcli validate: no errors"
else
    cat "$tmp/appstream.log"
    fail "appstreamcli validate"
fi

step "a server-only host: the relay's package alone"
if any_installed; then
    echo "   ${packages[*]} was installed before the test: purging it first"
    purge_all
fi
apt-get install -y -qq --no-install-recommends "$relay_deb" >"$tmp/apt.log" 2>&1 || {
    cat "$tmp/apt.log"
    fail "apt-get install $relay_deb"
    exit 1
}
pass "apt-get install ./$(basename "$relay_deb")"
check "OrvantaS --version" test "$(cd / && OrvantaS --version)" = "OrvantaS $version"
check "the installed relay links no Qt library" bash -c "! ldd /usr/lib/orvanta/OrvantaS | grep -qi qt"

step "apt-get install"
apt-get install -y -qq --no-install-recommends "$deb" >"$tmp/apt.log" 2>&1 || {
    cat "$tmp/apt.log"
    fail "apt-get install $deb"
    exit 1
}
pass "apt-get install ./$(basename "$deb")"
for p in "${packages[@]}"; do dpkg-query -L "$p"; done | sort -u >"$tmp/files"

step "systemd units"
units=()
for unit in orvanta-relay.service orvanta-directory.service; do
    [ -f "/lib/systemd/system/$unit" ] && units+=("/lib/systemd/system/$unit")
done
check "the relay unit is installed" test -f /lib/systemd/system/orvanta-relay.service
for unit in "${units[@]}"; do
    check "systemd-analyze verify $(basename "$unit")" systemd-analyze verify "$unit"
    # Exposure on systemd's 0-10 scale; above 2 means hardening was lost.
    exposure=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1 | tail -n 1) &&
        pass "${exposure#→ }" || fail "hardening of $(basename "$unit"): ${exposure#→ }"
    check "$(basename "$unit") is not enabled" test ! -e "/etc/systemd/system/multi-user.target.wants/$(basename "$unit")"
done

step "programs from PATH"
cd /
check "OrvantaS --version" test "$(OrvantaS --version)" = "OrvantaS $version"
check "OrvantaC --help" bash -c 'OrvantaC --help | grep -q -- --config'
check "Orvanta --headless --help" bash -c 'Orvanta --headless --help | grep -q -- --headless'
if [ -e /usr/bin/orvanta-directory ]; then
    check "orvanta-directory --version" test "$(orvanta-directory --version)" = "orvanta-directory $version"
fi

step "the installed ini files are found"
# Nothing lies beside the programs in /usr/lib/orvanta, so a program started
# without --config reads its ini from /etc/orvanta.
game=$tmp/game
mkdir -p "$game/recordings" "$game/config"
chown nobody "$game" "$game/recordings" "$game/config"
# The camera connects to the REMOTEHOST of that ini at once: in a network
# namespace of its own it reaches no relay that happens to run here.
isolated=()
unshare --net -- true 2>/dev/null && isolated=(unshare --net --)
"${isolated[@]}" "${as_nobody[@]}" env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/camera" \
    timeout 2 OrvantaC --headless --game-dir "$game" >"$tmp/camera.log" 2>&1 || true
check "OrvantaC reads /etc/orvanta/OrvantaC.ini" bash -c "grep -q 'Camera:' '$tmp/camera.log' && ! grep -q 'Unable to access' '$tmp/camera.log'"

step "the relay unit's command line, with a viewer"
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/orvanta-relay.service)
# As the unit runs it: an unprivileged user, the ini handed over as a
# credential (%d, a private copy), settings in the state directory. The copy
# differs from the installed ini only in the port (0: the system chooses; the
# relay's first line names it) and no directory.
state=$tmp/state
credentials=$tmp/credentials
mkdir -p "$state" "$credentials"
chown nobody "$state"
exec_start=${exec_start//%d/$credentials}
sed -e "s/^LOCALPORT=.*/LOCALPORT=0/" -e "s/^DIRECTORY=.*/DIRECTORY=/" \
    /etc/orvanta/OrvantaS.ini >"$credentials/OrvantaS.ini"
grep -q '^DIRECTORY=' "$credentials/OrvantaS.ini" || printf 'DIRECTORY=\n' >>"$credentials/OrvantaS.ini"
chmod 644 "$credentials/OrvantaS.ini"
# shellcheck disable=SC2086 # the unit's command line splits at blanks, as systemd does here
"${as_nobody[@]}" env -i PATH="$PATH" XDG_CONFIG_HOME="$state" \
    $exec_start >"$tmp/relay.log" 2>&1 &
relay=$!
pids+=("$relay")
port=
if wait_for_line "$tmp/relay.log" 10 "Listening on port"; then
    port=$(sed -n 's/.*Listening on port \([0-9][0-9]*\)$/\1/p' "$tmp/relay.log" | head -n 1)
fi
if [ -z "$port" ] || ! kill -0 "$relay" 2>/dev/null; then
    cat "$tmp/relay.log"
    fail "the relay started: $exec_start"
    exit 1
fi
pass "the relay runs ($exec_start) on 127.0.0.1:$port"
"${as_nobody[@]}" env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$state/viewer" \
    Orvanta --headless --no-game --game-dir "$game" "127.0.0.1:$port" >"$tmp/viewer.log" 2>&1 &
viewer=$!
pids+=("$viewer")
check "the viewer is told to wait for the broadcast" wait_for_line "$tmp/viewer.log" 15 "Waiting for broadcast to begin"
check "the relay's console shows the viewer" wait_for_line "$tmp/relay.log" 5 "Viewer added"
check "the viewer found the game script beside the installed programs" test -f "$game/config/OrvantaC.cs"
kill "$viewer" 2>/dev/null || true
wait "$viewer" 2>/dev/null || true
kill -TERM "$relay"
relay_status=0
wait "$relay" || relay_status=$?
check "the relay ends in order on SIGTERM (status $relay_status)" test "$relay_status" -eq 0
check "the relay keeps its settings under its state directory" test -f "$state/Halvorn/OrvantaS.conf"
if [ "$failures" -ne 0 ]; then
    echo "--- relay"; cat "$tmp/relay.log"
    echo "--- viewer"; cat "$tmp/viewer.log"
fi

step "the ovt:// handler for a new user"
home=$tmp/home
mkdir -p "$home"
chown nobody "$home"
handler=$("${as_nobody[@]}" env -i PATH="$PATH" HOME="$home" xdg-mime query default x-scheme-handler/ovt || true)
check "xdg-mime query default x-scheme-handler/ovt is orvanta.desktop (got '$handler')" \
    test "$handler" = orvanta.desktop

step "purge"
apt-get purge -y -qq "${packages[@]}" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get purge"; }
left=()
while IFS= read -r path; do
    # Folders such as /usr/bin belong to others too; the package's own go.
    if [ -d "$path" ]; then
        case $path in
        /etc/orvanta | /usr/lib/orvanta | /usr/share/doc/orvanta | /usr/share/doc/orvanta-relay) left+=("$path") ;;
        esac
    elif [ -e "$path" ] || [ -L "$path" ]; then
        left+=("$path")
    fi
done <"$tmp/files"
if [ "${#left[@]}" -eq 0 ]; then pass "no file of the package remains"; else fail "left behind: ${left[*]}"; fi
if any_installed; then fail "dpkg still knows a package"; else pass "dpkg has forgotten both packages"; fi
check "the ovt:// handler is gone" \
    bash -c '! grep -qs "orvanta" /usr/share/applications/mimeinfo.cache'

echo
if [ "$failures" -ne 0 ]; then
    echo "package-test: $failures check(s) failed"
    exit 1
fi
echo "package-test: all checks passed"
