#!/usr/bin/env bash
# Installs the daemon's amd64 package into a scratch root and checks what a
# device gets: the files and their modes, the daemon starting in its directory,
# the unit (systemd-analyze verify), the service enabled, the configuration
# made once and kept across an over-the-air ready.sh, a reinstall and an
# upgrade, what the maintainer scripts ask of systemd, removal and purge. Then
# lints both packages.
#
#   tests/package/package_test.sh [DEB_DIR]     (default: build-package; built
#                                               with scripts/package when empty)
#
# The scratch root runs the maintainer scripts for real (chroot): /usr and /etc
# are overlays of the host's with their writes in a tmpfs, /var, /opt, /run
# are empty. All of it lives in a mount namespace of its own, so every mount
# goes away with the test however it ends; the host's /opt, /etc/systemd and
# dpkg database are never written. Needs root; exits 77 without it.
# dpkg-query's ${Field} formats below are meant literally.
# shellcheck disable=SC2016
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
    echo "package_test: needs root (mounts and chroot); skipped" >&2
    exit 77
fi

debdir=${1:-build-package}
if [ -z "${VANTOR_PKGTEST_NS:-}" ]; then
    if ! ls "$debdir"/vantor_*_amd64.deb "$debdir"/vantor-ota_*_amd64.zip "$debdir"/vantor_*_armhf.deb >/dev/null 2>&1; then
        scripts/package --out "$debdir"
    fi
    debdir=$(cd "$debdir" && pwd)
    # Private mount namespace: nothing mounted below can leak to the host.
    VANTOR_PKGTEST_NS=1 exec unshare --mount --propagation private -- "$0" "$debdir"
fi

debs=("$debdir"/vantor_*_amd64.deb)
otas=("$debdir"/vantor-ota_*_amd64.zip)
armdebs=("$debdir"/vantor_*_armhf.deb)
if [ ${#debs[@]} -ne 1 ] || [ ${#armdebs[@]} -ne 1 ] || [ ${#otas[@]} -ne 1 ] || [ ! -f "${otas[0]}" ]; then
    echo "package_test: want exactly one amd64 and one armhf package, and one amd64 upgrade archive, in $debdir" >&2
    exit 1
fi
deb=${debs[0]}
ota=${otas[0]}
armdeb=${armdebs[0]}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
# expect_eq WHAT ACTUAL EXPECTED
expect_eq() {
    if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: got '$2', want '$3'"; fi
}

work=$(mktemp -d /tmp/vantor-pkgtest.XXXXXX)
cleanup() {
    # The namespace drops the mounts on exit anyway; unmounting first keeps
    # the removal below from ever reaching through a bind or overlay.
    umount -R -l "$work" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mount -t tmpfs -o mode=0755 vantor-pkgtest "$work"
root=$work/root
mkdir -p "$root" "$work"/{usr,etc}-{upper,work}
for d in usr etc var opt tmp run proc dev stub; do mkdir -p "$root/$d"; done
chmod 1777 "$root/tmp"
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/usr-upper,workdir=$work/usr-work" "$root/usr"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" "$root/etc"
for l in bin sbin lib lib64; do
    if [ -L "/$l" ]; then ln -s "$(readlink "/$l")" "$root/$l"; fi
done
mount -t proc proc "$root/proc"
mknod -m 666 "$root/dev/null" c 1 3
mknod -m 666 "$root/dev/zero" c 1 5
mknod -m 666 "$root/dev/urandom" c 1 9
# A device's view of systemd: the maintainer scripts see a running systemd,
# whose two tools are stubs that only record what they were asked.
if ! mountpoint -q "$root/etc" || ! mountpoint -q "$root/usr"; then
    echo "package_test: scratch /etc or /usr is not an overlay" >&2
    exit 1
fi
rm -rf "$root/etc/systemd/system"/*
mkdir -p "$root/run/systemd/system" "$root/var/lib/dpkg"/{info,updates,triggers} "$root/var/log"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The scratch database knows only this package; the libraries and tools it
# depends on are the host's, in /usr.
mkdir -p "$root/etc/dpkg/dpkg.cfg.d"
echo force-depends >"$root/etc/dpkg/dpkg.cfg.d/scratch-root"
# Enabling works on files alone (systemctl --root=/), so the real systemctl
# does that; whatever would reach a running manager is only recorded.
cat >"$root/stub/systemctl" <<'EOF'
#!/bin/sh
case " $* " in
    *" --root="*) exec /usr/bin/systemctl "$@" ;;
esac
echo "systemctl $*" >>/tmp/systemd-calls
EOF
cat >"$root/stub/deb-systemd-invoke" <<'EOF'
#!/bin/sh
echo "deb-systemd-invoke $*" >>/tmp/systemd-calls
EOF
chmod 0755 "$root/stub/systemctl" "$root/stub/deb-systemd-invoke"

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/stub:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}
# Runs a command in the scratch root and gives the systemd calls it made.
root_calls() {
    rm -f "$root/tmp/systemd-calls"
    if ! in_root "$@" >"$work/cmd.log" 2>&1; then
        cat "$work/cmd.log" >&2
        echo "$* failed;"
    fi
    # daemon-reload is harmless at any time; the start/stop/restart calls count.
    grep -v 'daemon-reload' "$root/tmp/systemd-calls" 2>/dev/null | tr '\n' ';' || true
}
dpkg_calls() { root_calls dpkg "$@"; }

cp "$deb" "$root/tmp/vantor.deb"
version=$(dpkg-deb -f "$deb" Version)
# An upgrade: the same package with a higher version.
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $version+next1/" "$work/next/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/next" "$root/tmp/vantor-next.deb" >/dev/null

dir=/opt/app/vantor
mode() { stat -c '%a %U:%G %F' "$root$1" 2>/dev/null || echo missing; }

echo "== first installation"
expect_eq "install starts the service" "$(dpkg_calls -i /tmp/vantor.deb)" "deb-systemd-invoke start vantor.service;"
expect_eq "package state" "$(in_root dpkg-query -W -f='${Status} ${Version}' vantor)" "install ok installed $version"
expect_eq "daemon" "$(mode $dir/Vantor)" "755 root:root regular file"
expect_eq "example configuration" "$(mode $dir/baseconfig.json.example)" "644 root:root regular file"
expect_eq "configuration made from the example" "$(mode $dir/baseconfig.json)" "600 root:root regular file"
if cmp -s "$root$dir/baseconfig.json" "$root$dir/baseconfig.json.example"; then
    ok "configuration holds the example"
else
    fail "configuration differs from the example"
fi
expect_eq "unit" "$(mode /lib/systemd/system/vantor.service)" "644 root:root regular file"
expect_eq "copyright" "$(mode /usr/share/doc/vantor/copyright)" "644 root:root regular file"
if ls "$root"/usr/share/doc/vantor/changelog*.gz >/dev/null 2>&1; then ok "changelog"; else fail "no changelog"; fi
expect_eq "no conffiles (the daemon rewrites its configuration)" \
    "$(in_root dpkg-query -W -f='${Conffiles}' vantor)" ""
if python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$root$dir/baseconfig.json.example"; then
    ok "example is JSON"
else
    fail "example is not JSON"
fi

if readelf -S "$root$dir/Vantor" | grep -q -e '\.symtab' -e '\.debug_'; then
    fail "daemon not stripped"
else
    ok "daemon stripped"
fi
if readelf -d "$root$dir/Vantor" | grep -q 'BIND_NOW' && readelf -lW "$root$dir/Vantor" | grep -q GNU_RELRO; then
    ok "daemon linked with full RELRO"
else
    fail "daemon lacks full RELRO"
fi
if in_root ldd $dir/Vantor | grep -q 'not found'; then
    fail "daemon has unresolved libraries: $(in_root ldd $dir/Vantor | grep 'not found' | tr '\n' ' ')"
else
    ok "daemon's libraries resolve"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for want in libpaho-mqtt libcurl4 libzip4 libssl3 procps util-linux-extra systemd-sysv; do
    case "$depends" in *"$want"*) ok "Depends names $want" ;; *) fail "Depends lacks $want: $depends" ;; esac
done

echo "== the installed daemon runs in its directory"
# As the unit starts it: working directory /opt/app/vantor. No network at all
# (a network namespace of its own), and reboot, date and hwclock are stubs.
mkdir -p "$root/stub-daemon"
for tool in reboot date hwclock; do
    printf '#!/bin/sh\necho "%s $*" >>/tmp/daemon-tools\n' "$tool" >"$root/stub-daemon/$tool"
    chmod 0755 "$root/stub-daemon/$tool"
done
(timeout -s KILL 3 unshare --net chroot "$root" /usr/bin/env -i PATH=/stub-daemon:/usr/sbin:/usr/bin:/sbin:/bin \
    sh -c "cd $dir && exec ./Vantor" >/dev/null 2>&1 || true) 2>/dev/null
if [ -L "$root$dir/logs/vantor.log" ] && [ -s "$root$dir/logs/vantor.log" ]; then
    ok "daemon wrote logs/vantor.log"
else
    fail "daemon wrote no log in $dir/logs"
fi
expect_eq "daemon ran none of the device's tools" "$(cat "$root/tmp/daemon-tools" 2>/dev/null)" ""
rm -rf "$root$dir/logs"

echo "== unit"
unit=$root/lib/systemd/system/vantor.service
for line in WorkingDirectory=/opt/app/vantor ExecStart=/opt/app/vantor/Vantor Restart=always \
    KillMode=process WantedBy=multi-user.target; do
    if grep -qx "$line" "$unit"; then ok "unit: $line"; else fail "unit lacks $line"; fi
done
if out=$(in_root systemd-analyze verify --man=no /lib/systemd/system/vantor.service 2>&1) && [ -z "$out" ]; then
    ok "systemd-analyze verify"
else
    fail "systemd-analyze verify: $out"
fi
expect_eq "service enabled" "$(systemctl --root="$root" is-enabled vantor.service 2>&1)" "enabled"
expect_eq "wants link" "$(readlink "$root/etc/systemd/system/multi-user.target.wants/vantor.service")" \
    "/lib/systemd/system/vantor.service"

echo "== reinstall and upgrade keep the device's configuration"
edited='{"domain":"https://edited.example","softwareType":"hvac","mqttSalt":"Ab3dE6gH","extra":1}'
printf '%s\n' "$edited" >"$root$dir/baseconfig.json"
mkdir -p "$root$dir/logs" "$root$dir/download" "$root/opt/app/hvac"
echo 'line' >"$root$dir/logs/vantor.log.202612160000"
printf '#!/bin/sh\n' >"$root/opt/app/hvac/start.sh"
# The daemon's over-the-air upgrade: unpack into download/vantor/, make
# ready.sh executable, run it from the daemon's directory.
mkdir -p "$root$dir/download/vantor"
unzip -q "$ota" -d "$root$dir/download/vantor"
expect_eq "upgrade archive" "$(cd "$root$dir/download/vantor" && ls)" "ready.sh
$(basename "$deb")"
# ready.sh runs below the daemon, in the service's control group: a /proc
# whose self/cgroup says so stands in for it.
umount "$root/proc"
mount -t tmpfs -o mode=0755 service-proc "$root/proc"
mkdir "$root/proc/self"
echo "0::/system.slice/vantor.service" >"$root/proc/self/cgroup"
expect_eq "over-the-air reinstall by ready.sh leaves the restart to the daemon's reboot" \
    "$(root_calls sh -c "cd $dir && chmod +x $dir/download/vantor/ready.sh && $dir/download/vantor/ready.sh")" ""
umount "$root/proc"
mount -t proc proc "$root/proc"
expect_eq "over-the-air reinstall installed" "$(in_root dpkg-query -W -f='${Status}' vantor)" "install ok installed"
expect_eq "over-the-air reinstall keeps the edited configuration" "$(cat "$root$dir/baseconfig.json")" "$edited"
# Upgrades restart the daemon only after the new files are in place, never stop
# it first: the restart signals only the daemon (KillMode=process).
expect_eq "reinstall restarts the service" "$(dpkg_calls -i /tmp/vantor.deb)" \
    "deb-systemd-invoke restart vantor.service;"
expect_eq "reinstall keeps the edited configuration" "$(cat "$root$dir/baseconfig.json")" "$edited"
expect_eq "upgrade restarts the service" "$(dpkg_calls -i /tmp/vantor-next.deb)" \
    "deb-systemd-invoke restart vantor.service;"
expect_eq "upgraded" "$(in_root dpkg-query -W -f='${Version}' vantor)" "$version+next1"
expect_eq "upgrade keeps the edited configuration" "$(cat "$root$dir/baseconfig.json")" "$edited"
expect_eq "configuration mode kept" "$(mode $dir/baseconfig.json)" "600 root:root regular file"
expect_eq "logs kept" "$(cat "$root$dir/logs/vantor.log.202612160000")" "line"
expect_eq "still enabled" "$(systemctl --root="$root" is-enabled vantor.service 2>&1)" "enabled"
rm "$root/etc/systemd/system/multi-user.target.wants/vantor.service"
dpkg_calls -i /tmp/vantor-next.deb >/dev/null
expect_eq "an administrator's disable survives a reinstall" \
    "$(systemctl --root="$root" is-enabled vantor.service 2>&1)" "disabled"
systemctl --root="$root" --quiet enable vantor.service
expect_eq "enabled again" "$(systemctl --root="$root" is-enabled vantor.service 2>&1)" "enabled"

echo "== removal and purge"
expect_eq "remove stops the service" "$(dpkg_calls -r vantor)" "deb-systemd-invoke stop vantor.service;"
if [ -e "$root$dir/Vantor" ]; then fail "daemon left after removal"; else ok "daemon removed"; fi
expect_eq "remove keeps the configuration" "$(cat "$root$dir/baseconfig.json")" "$edited"
dpkg_calls -P vantor >/dev/null
for p in $dir /lib/systemd/system/vantor.service /etc/systemd/system/multi-user.target.wants/vantor.service; do
    if [ -e "$root$p" ]; then fail "$p left after purge"; else ok "purge removed $p"; fi
done
expect_eq "purge leaves the HVAC application" "$(mode /opt/app/hvac/start.sh)" "644 root:root regular file"

echo "== armhf package"
expect_eq "armhf architecture" "$(dpkg-deb -f "$armdeb" Architecture)" "armhf"
dpkg-deb -x "$armdeb" "$work/arm"
expect_eq "armhf daemon is 32-bit ARM" \
    "$(readelf -h "$work/arm$dir/Vantor" | sed -n 's/^ *Machine: *//p')" "ARM"
if readelf -S "$work/arm$dir/Vantor" | grep -q -e '\.symtab' -e '\.debug_'; then
    fail "armhf daemon not stripped"
else
    ok "armhf daemon stripped"
fi
case "$(dpkg-deb -f "$armdeb" Depends)" in
    *libpaho-mqtt*libzip4*) ok "armhf Depends from its libraries" ;;
    *) fail "armhf Depends: $(dpkg-deb -f "$armdeb" Depends)" ;;
esac

echo "== lintian"
# Overrides, each with its reason, are in packaging/debian/vantor.lintian-overrides.
rc=0
lintian --fail-on error,warning,info -I "$deb" "$armdeb" >"$work/lintian.out" 2>"$work/lintian.err" || rc=$?
grep -v 'running with root privileges' "$work/lintian.err" >>"$work/lintian.out" || true
if [ "$rc" -ne 0 ] || [ -s "$work/lintian.out" ]; then
    cat "$work/lintian.out" >&2
    fail "lintian (exit $rc)"
else
    ok "lintian clean"
fi

if [ "$failures" -ne 0 ]; then
    echo "package_test: $failures check(s) failed" >&2
    exit 1
fi
echo "package_test: all checks passed"
