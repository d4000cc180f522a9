#!/usr/bin/env bash
# Installs the daemon's amd64 package into a scratch root and checks what a
# device gets: the files and their modes, the daemon starting in its directory,
# the units (systemd-analyze verify), the service enabled, the configuration
# made once and kept across an over-the-air ready.sh, a reinstall and an
# upgrade, what the maintainer scripts ask of systemd, removal and purge. Runs
# the over-the-air ready.sh on packages it must refuse or put back, checks the
# package it keeps for the way back, and runs the upgrade watchdog as its units
# would, on a clock of the test's own. Then lints both packages.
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
watcher=""
cleanup() {
    if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; fi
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
# ready.sh checks the package's Depends against dpkg's database: the scratch
# one gets the host's records of the packages named there (amd64 or all).
for p in $(dpkg-deb -f "$deb" Depends | tr ',|' '\n' | sed 's/(.*//; s/[[:space:]]//g; /^$/d' | sort -u); do
    inst=$(dpkg-query -W -f='${binary:Package} ${Architecture} ${db:Status-Abbrev}\n' "$p" 2>/dev/null |
        awk '($2 == "amd64" || $2 == "all") && $3 == "ii" { print $1; exit }')
    if [ -z "$inst" ]; then
        echo "package_test: this machine has no $p installed, which the scratch root's database needs" >&2
        exit 1
    fi
    { dpkg-query -s "$inst" && echo; } >>"$root/var/lib/dpkg/status"
    : >"$root/var/lib/dpkg/info/$inst.list"
done
# Enabling works on files alone (systemctl --root=/), so the real systemctl
# does that; whatever would reach a running manager is only recorded.
cat >"$root/stub/systemctl" <<'EOF'
#!/bin/sh
case " $* " in
    *" --root="*) exec /usr/bin/systemctl "$@" ;;
    " show -P StartLimitBurst vantor.service ") exec sed -n 's/^StartLimitBurst=//p' /lib/systemd/system/vantor.service ;;
    " show -P NRestarts vantor.service ") echo 0; exit 0 ;;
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
# Still the example: one line says what to edit.
expect_eq "install names the example domain" "$(grep -c 'baseconfig.json still names the example platform.example.com: set "domain" and "mqttSalt"' "$work/cmd.log")" "1"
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

echo "== units"
units=$root/lib/systemd/system
# UNIT|LINE|LINE...: each line is in the unit as it stands
while IFS='|' read -r file rest; do
    IFS='|' read -ra want <<<"$rest"
    for line in "${want[@]}"; do
        if grep -qxF "$line" "$units/$file"; then ok "$file: $line"; else fail "$file lacks $line"; fi
    done
done <<'EOF'
vantor.service|Type=notify|NotifyAccess=main|WatchdogSec=60|WorkingDirectory=/opt/app/vantor|ExecStart=/opt/app/vantor/Vantor|Restart=always|KillMode=process|WantedBy=multi-user.target|OnFailure=vantor-rollback.service|RuntimeDirectory=vantor|RuntimeDirectoryPreserve=yes
vantor-watchdog.service|Type=simple|ExecStart=/opt/app/vantor/vantor-watchdog deadline|WantedBy=multi-user.target
vantor-rollback.service|Type=oneshot|ExecStart=/opt/app/vantor/vantor-watchdog failed
EOF
# Either record starts the watchdog: the upgrade record, or that of the release before.
for line in "ConditionPathExists=|$dir/upgrade.json" "ConditionPathExists=|$dir/probation.json"; do
    if grep -qxF "$line" "$units/vantor-watchdog.service"; then ok "vantor-watchdog.service: $line"; else fail "vantor-watchdog.service lacks $line"; fi
done
# Also when nothing is on probation: it starts a crash-looping daemon again.
if grep -q '^ConditionPathExists=' "$units/vantor-rollback.service"; then
    fail "vantor-rollback.service is conditional: a crash loop without a probation would stay failed"
else
    ok "vantor-rollback.service runs on every failure"
fi
expect_eq "watchdog script" "$(mode $dir/vantor-watchdog)" "755 root:root regular file"
# A daemon that exits at once must reach the start limit, so that systemd gives
# up and OnFailure= fires: the burst's restarts fit in the interval.
burst=$(sed -n 's/^StartLimitBurst=//p' "$units/vantor.service")
interval=$(sed -n 's/^StartLimitIntervalSec=//p' "$units/vantor.service")
restart_sec=$(sed -n 's/^RestartSec=//p' "$units/vantor.service")
if [ -n "$burst" ] && [ -n "$interval" ] && [ -n "$restart_sec" ] && [ $((burst * restart_sec)) -lt "$interval" ]; then
    ok "a crash loop reaches the start limit ($burst starts $restart_sec s apart within $interval s)"
else
    fail "start limit: StartLimitBurst=$burst RestartSec=$restart_sec StartLimitIntervalSec=$interval"
fi
for u in vantor.service vantor-watchdog.service vantor-rollback.service; do
    if out=$(in_root systemd-analyze verify --man=no "/lib/systemd/system/$u" 2>&1) && [ -z "$out" ]; then
        ok "systemd-analyze verify $u"
    else
        fail "systemd-analyze verify $u: $out"
    fi
done
expect_eq "service enabled" "$(systemctl --root="$root" is-enabled vantor.service 2>&1)" "enabled"
expect_eq "wants link" "$(readlink "$root/etc/systemd/system/multi-user.target.wants/vantor.service")" \
    "/lib/systemd/system/vantor.service"
expect_eq "watchdog enabled" "$(systemctl --root="$root" is-enabled vantor-watchdog.service 2>&1)" "enabled"
expect_eq "rollback unit started only by OnFailure=" \
    "$(systemctl --root="$root" is-enabled vantor-rollback.service 2>&1)" "static"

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
# ready.sh runs below the daemon, in the service's control group; the
# watchdog in its own units. A /proc of the test's own says which
# (self/cgroup), and holds the clock the watchdog reads (uptime).
fake_proc() { # fake_proc UNIT
    umount "$root/proc"
    mount -t tmpfs -o mode=0755 unit-proc "$root/proc"
    mkdir "$root/proc/self"
    echo "0::/system.slice/$1" >"$root/proc/self/cgroup"
    echo "1000.00 2000.00" >"$root/proc/uptime"
}
real_proc() {
    umount "$root/proc"
    mount -t proc proc "$root/proc"
}
fake_proc vantor.service
expect_eq "over-the-air reinstall by ready.sh leaves the restart to the daemon's reboot" \
    "$(root_calls sh -c "cd $dir && chmod +x $dir/download/vantor/ready.sh && $dir/download/vantor/ready.sh")" ""
real_proc
expect_eq "over-the-air reinstall installed" "$(in_root dpkg-query -W -f='${Status}' vantor)" "install ok installed"
expect_eq "over-the-air reinstall keeps the edited configuration" "$(cat "$root$dir/baseconfig.json")" "$edited"

echo "== the package ready.sh keeps for the way back"
kept=$root$dir/rollback/vantor.deb
if [ -f "$kept" ]; then ok "installed package kept in $dir/rollback/vantor.deb"; else fail "no $dir/rollback/vantor.deb"; fi
# Rebuilt from dpkg's records, it must be the package that was installed:
# the same control fields, maintainer scripts, md5sums, files, modes, owners.
expect_eq "kept package: control fields" "$(dpkg-deb -f "$kept" 2>&1 | sort)" "$(dpkg-deb -f "$deb" | sort)"
dpkg-deb -R "$deb" "$work/orig"
dpkg-deb -R "$kept" "$work/kept" 2>/dev/null || true
rm -f "$work/orig/DEBIAN/control" "$work/kept/DEBIAN/control"
if out=$(diff -r "$work/orig" "$work/kept" 2>&1); then
    ok "kept package: maintainer scripts, md5sums and files"
else
    fail "kept package differs: $out"
fi
listing() { dpkg-deb -c "$1" | awk '{ print $1, $2, ($1 ~ /^d/ ? "-" : $3), $6 }' | sort; }
expect_eq "kept package: modes, owners, sizes" "$(listing "$kept" 2>&1)" "$(listing "$deb")"
orig_bin=$work/orig$dir/Vantor

echo "== ready.sh refuses, or puts the installed package back"
# The package with one thing changed, as vantor_<version>+NAME_amd64.deb.
variant() { # variant NAME EDIT-FUNCTION
    local tree=$work/variant-$1
    rm -rf "$tree"
    dpkg-deb -R "$deb" "$tree"
    sed -i "s/^Version: .*/Version: $version+$1/" "$tree/DEBIAN/control"
    "$2" "$tree"
    dpkg-deb -b --root-owner-group "$tree" "$work/vantor_${version}+${1}_amd64.deb" >/dev/null
    rm -rf "$tree"
}
depend_on() { sed -i "/^Depends:/s/\$/, $2/" "$1/DEBIAN/control"; }
absent() { depend_on "$1" 'vantor-absent (>= 1)'; }
too_old() { depend_on "$1" 'procps (>= 99:1)'; }
virtual() { depend_on "$1" 'vantor-absent (>= 1) | watch'; }
configure_fails() {
    sed -i '1a [ "$1" != configure ] || { echo "postinst: cannot configure" >&2; exit 1; }' "$1/DEBIAN/postinst"
}
variant absent absent
variant old too_old
variant virtual virtual
variant configure configure_fails
head -c 4000 "$deb" >"$work/vantor_${version}+cut_amd64.deb"
# ready.sh as the daemon runs it, with the package PACKAGE beside it; output
# in $work/ready.out, exit status in $ready_rc, the systemd calls in $calls.
run_ready() {
    rm -rf "$root$dir/download/vantor"
    mkdir -p "$root$dir/download/vantor"
    install -m 0755 packaging/ota/ready.sh "$root$dir/download/vantor/ready.sh"
    cp "$1" "$root$dir/download/vantor/"
    fake_proc vantor.service
    rm -f "$root/tmp/systemd-calls"
    ready_rc=0
    in_root sh -c "cd $dir && exec $dir/download/vantor/ready.sh" >"$work/ready.out" 2>&1 || ready_rc=$?
    calls=$(grep -v daemon-reload "$root/tmp/systemd-calls" 2>/dev/null | tr '\n' ';' || true)
    real_proc
}
# PACKAGE|EXIT (0 or fail)|DPKG STATE AFTER|LAST LINE (a pattern)
while IFS='|' read -r pkg want_rc want_state want_last; do
    name=$(basename "$pkg")
    cp -p "$root/var/lib/dpkg/status" "$work/status.before"
    kept_before=$(stat -c '%i %Y %s' "$kept" 2>&1 || true)
    run_ready "$pkg"
    last=$(tail -n 1 "$work/ready.out")
    state=$(in_root dpkg-query -W -f='${db:Status-Abbrev}${Version}' vantor)
    rc_ok=$([ "$want_rc" = 0 ] && [ "$ready_rc" = 0 ] || { [ "$want_rc" = fail ] && [ "$ready_rc" != 0 ]; } && echo 1)
    # shellcheck disable=SC2053  # the wanted last line is a pattern
    if [ "$rc_ok" = 1 ] && [ "$state" = "$want_state" ] && [[ "$last" == $want_last ]] && [ -z "$calls" ]; then
        ok "ready.sh with $name: exit $ready_rc, dpkg $state, said: $last"
    else
        fail "ready.sh with $name: exit $ready_rc (want $want_rc), dpkg '$state' (want '$want_state'), systemd calls '$calls', said: $(tail -n 5 "$work/ready.out")"
    fi
    case $want_last in
        *"nothing installed")
            # Refused before anything: dpkg's database and the kept package untouched.
            if cmp -s "$work/status.before" "$root/var/lib/dpkg/status" && [ "$(stat -c '%i %Y %s' "$kept" 2>&1 || true)" = "$kept_before" ]; then
                ok "ready.sh with $name touched nothing"
            else
                fail "ready.sh with $name changed dpkg's database or the kept package"
            fi
            ;;
        *"put back")
            if cmp -s "$orig_bin" "$root$dir/Vantor" && [ ! -e "$root$dir/rollback" ]; then
                ok "ready.sh with $name: the previous daemon is on disk again, the kept copy gone"
            else
                fail "ready.sh with $name: daemon on disk differs from $version's, or $dir/rollback left: $(ls "$root$dir/rollback" 2>&1)"
            fi
            ;;
    esac
done <<EOF
$work/vantor_${version}+cut_amd64.deb|fail|ii $version|*nothing installed
$armdeb|fail|ii $version|*is for armhf, this device is amd64; nothing installed
$work/vantor_${version}+absent_amd64.deb|fail|ii $version|*needs what this device does not have: vantor-absent (>= 1) (vantor-absent not installed); nothing installed
$work/vantor_${version}+old_amd64.deb|fail|ii $version|*needs what this device does not have: procps (>= 99:1) (procps * installed); nothing installed
$work/vantor_${version}+configure_amd64.deb|fail|ii $version|*dpkg -i vantor $version+configure failed (installed vantor package post-installation script subprocess returned error exit status 1); vantor $version put back
$work/vantor_${version}+virtual_amd64.deb|0|ii $version+virtual|*vantor $version+virtual installed; vantor $version kept for the way back
EOF
expect_eq "kept package after an upgrade" "$(dpkg-deb -f "$kept" Version 2>&1)" "$version"

echo "== the upgrade watchdog"
record=$root$dir/probation.json
# A probation as the daemon writes it before it reboots into an upgrade, and
# the same with the watchdog's verdict.
probation() { # probation SOFTWARE-TYPE
    printf '{"messageId":"m-pkgtest","previousSoftwareType":"hvac","probationSeconds":30,"retMsg":"","snapshot":false,"softwareType":"%s","starts":0,"state":"probation","watchedSeconds":0}' "$1" >"$record"
}
verdict() { # verdict STATE RETMSG
    printf '{"messageId":"m-pkgtest","previousSoftwareType":"hvac","probationSeconds":30,"retMsg":"%s","snapshot":false,"softwareType":"vantor","starts":0,"state":"%s","watchedSeconds":0}' "$2" "$1"
}
# The script as UNIT runs it, in MODE; the systemd calls in $calls.
watchdog() { # watchdog UNIT MODE
    fake_proc "$1"
    rm -rf "$root/run/vantor"
    calls=$(root_calls $dir/vantor-watchdog "$2")
    real_proc
}
wait_gone() { # wait_gone PID SECONDS: true when PID ended within SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}
stop_watcher() {
    if [ -n "${watcher:-}" ]; then
        kill "$watcher" 2>/dev/null || true
        wait "$watcher" 2>/dev/null || true
        watcher=""
    fi
}
# The deadline watcher in the background as vantor-watchdog.service runs it,
# with the clock at 1000 s; $watcher is its pid.
start_watcher() {
    fake_proc vantor-watchdog.service
    rm -rf "$root/run/vantor" "$root/tmp/systemd-calls"
    in_root $dir/vantor-watchdog deadline >"$work/watcher.out" 2>&1 &
    watcher=$!
    local i
    for ((i = 0; i < 100; i++)); do
        [ ! -s "$root/run/vantor/probation-since" ] || break
        sleep 0.1
    done
}
triple="systemctl stop vantor.service;systemctl reset-failed vantor.service;systemctl restart vantor.service;"
installed() { in_root dpkg-query -W -f='${db:Status-Abbrev}${Version}' vantor; }

# Nothing to judge: no record, or the HVAC application's probation (the daemon's own).
# A crash loop then only gets the daemon started again after a pause (its sleep
# stubbed here, recorded with the systemd calls).
rm -f "$record"
printf '#!/bin/sh\necho "sleep $*" >>/tmp/systemd-calls\n' >"$root/stub/sleep"
chmod 0755 "$root/stub/sleep"
for unit_mode in vantor-rollback.service:failed vantor-watchdog.service:deadline; do
    expected=""
    [ "${unit_mode#*:}" = failed ] && expected="sleep 60;systemctl reset-failed vantor.service;systemctl start vantor.service;"
    for type in none hvac; do
        [ "$type" = none ] || probation "$type"
        before=$(cat "$record" 2>/dev/null || echo none)
        watchdog "${unit_mode%%:*}" "${unit_mode#*:}"
        if [ "$calls" = "$expected" ] && [ "$(installed)" = "ii $version+virtual" ] && [ "$(cat "$record" 2>/dev/null || echo none)" = "$before" ] && [ -f "$kept" ]; then
            ok "watchdog ${unit_mode#*:} with probation record '$type' rolls nothing back${expected:+, starts the daemon again}"
        else
            fail "watchdog ${unit_mode#*:} with '$type': calls '$calls' (want '$expected'), dpkg $(installed), record $(cat "$record" 2>/dev/null || echo none)"
        fi
        rm -f "$record"
    done
done
rm -f "$root/stub/sleep"

# A crash loop: systemd gave up, OnFailure= started vantor-rollback.service.
probation vantor
watchdog vantor-rollback.service failed
expect_eq "crash loop: previous package back" "$(installed)" "ii $version"
expect_eq "crash loop: verdict" "$(cat "$record" 2>&1)" "$(verdict rolled-back "vantor.service failed to start 5 times")"
expect_eq "crash loop: the service restarted once the verdict is written (reset-failed first)" "$calls" "$triple"
if cmp -s "$orig_bin" "$root$dir/Vantor" && [ ! -e "$root$dir/rollback" ]; then
    ok "crash loop: previous daemon on disk, the kept copy gone"
else
    fail "crash loop: daemon on disk differs from $version's, or $dir/rollback left"
fi

# The deadline: the new daemon never settles the probation.
run_ready "$work/vantor_${version}+virtual_amd64.deb"
probation vantor
start_watcher
expect_eq "deadline: first check of the boot noted in /run" "$(cat "$root/run/vantor/probation-since" 2>&1)" "1000"
echo "1029.90 2000.00" >"$root/proc/uptime"
sleep 3
if kill -0 "$watcher" 2>/dev/null && grep -q '"state":"probation"' "$record" && [ "$(installed)" = "ii $version+virtual" ]; then
    ok "deadline: 29 s into a probation of 30 s the watchdog still waits"
else
    fail "deadline: acted before 30 s: $(cat "$record"), dpkg $(installed)"
fi
echo "1030.00 2000.00" >"$root/proc/uptime"
wait_gone "$watcher" 30 || fail "deadline: watchdog still running 30 s after its deadline"
stop_watcher
real_proc
calls=$(grep -v daemon-reload "$root/tmp/systemd-calls" 2>/dev/null | tr '\n' ';' || true)
expect_eq "deadline: previous package back" "$(installed)" "ii $version"
expect_eq "deadline: verdict" "$(cat "$record" 2>&1)" \
    "$(verdict rolled-back "vantor.service did not reach the platform within 30 s of boot")"
expect_eq "deadline: the service restarted once the verdict is written" "$calls" "$triple"

# Settled by the new daemon while the watchdog waits: it ends and does nothing.
probation vantor
start_watcher
rm -f "$record"
if wait_gone "$watcher" 10; then ok "deadline: a probation settled meanwhile ends the wait"; else fail "deadline: still waiting after the record went"; fi
stop_watcher
real_proc
expect_eq "deadline: nothing done when settled" "$(grep -v daemon-reload "$root/tmp/systemd-calls" 2>/dev/null | tr '\n' ';')" ""

# No kept package: nothing to put back, the verdict says so.
probation vantor
watchdog vantor-rollback.service failed
expect_eq "no kept package: verdict" "$(cat "$record" 2>&1)" \
    "$(verdict rollback-failed "vantor.service failed to start 5 times; no previous package was kept in $dir/rollback")"
expect_eq "no kept package: nothing reinstalled" "$(installed)" "ii $version"
expect_eq "no kept package: the service restarted" "$calls" "$triple"
rm -f "$record"
# Upgrades restart the daemon only after the new files are in place, never stop
# it first: the restart signals only the daemon (KillMode=process).
expect_eq "reinstall restarts the service" "$(dpkg_calls -i /tmp/vantor.deb)" \
    "deb-systemd-invoke restart vantor.service;"
expect_eq "reinstall keeps the edited configuration" "$(cat "$root$dir/baseconfig.json")" "$edited"
expect_eq "an edited configuration is not hinted at" "$(grep -c 'still names the example' "$work/cmd.log")" "0"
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
