#!/bin/busybox sh
# First process of the test guest. Brings up a loopback platform (busybox httpd
# serving static answers), a broker and the daemon, then runs the checks that
# the kernel command line asks for and powers off. Results go to the console as
# lines starting with ARM-, which the host reads.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mount -t tmpfs -o noatime tmp /tmp
# No access times: the guest's shell and tools are Debian's armhf builds with a 32-bit
# time_t, whose stat() fails (EOVERFLOW) on a file stamped after 2038, so a command run
# once past 2038 would be "not found" (exit 127) from then on.
mount -o remount,noatime /

mode=check idle=60 large_limit=600 blob=0 clock=1
for arg in $(cat /proc/cmdline); do
    case $arg in
        vantor.mode=*) mode=${arg#*=} ;;
        vantor.idle=*) idle=${arg#*=} ;;
        vantor.large_limit=*) large_limit=${arg#*=} ;;
        vantor.blob=*) blob=${arg#*=} ;;
        vantor.clock=*) clock=${arg#*=} ;;
    esac
done

failed=0
pass() { echo "ARM-PASS $*"; }
fail() {
    echo "ARM-FAIL $*"; failed=1
    [ -n "${log:-}" ] && tail -n 4 "$log" 2>/dev/null | sed 's/^/ARM-NOTE log: /'
}
note() { echo "ARM-NOTE $*"; }
finish() {
    echo "ARM-DONE failed=$failed"
    sync
    umount /mnt 2>/dev/null
    poweroff -f
}
# Seconds since boot: unaffected by the clock changes below, and busybox's date
# (32-bit time) cannot read the clock past 2038 anyway.
uptime_s() { cut -d. -f1 /proc/uptime; }
# wait_for SECONDS COMMAND...: polls once a second; false when time runs out.
wait_for() {
    local deadline=$(( $(uptime_s) + $1 )); shift
    while [ "$(uptime_s)" -lt "$deadline" ]; do
        "$@" && return 0
        sleep 1
    done
    "$@"
}

note "kernel $(uname -r) $(uname -m), clock $(setclock -p)"
for m in $(cat /modules/order); do
    insmod /modules/$m.ko || fail "loading module $m"
done

# eth0 is the dummy interface with a chosen address: the guest has no NIC.
MAC=02:5A:7E:00:20:39
ip link set lo up
ip link set dummy0 name eth0
ip link set eth0 address $MAC
ip addr add 192.0.2.39/24 dev eth0
ip link set eth0 up

if wait_for 10 test -e /dev/vda; then
    mount -t ext4 -o noinit_itable,noatime /dev/vda /mnt || fail "mounting the data disk"
fi
base=/mnt
grep -q ' /mnt ext4 ' /proc/mounts || base=/tmp/data
mkdir -p $base/www
# dbase: $base as the daemon sees it. For the footprint the daemon runs chrooted in a
# copy of this system on the ext4 disk, so that its program and libraries are backed by
# a block device as on a board: pages of the initramfs (RAM) would all count as private.
dbase=$base
if [ "$mode" = footprint ]; then
    grep -q ' /mnt ext4 ' /proc/mounts || fail "footprint needs the ext4 data disk"
    cp -a /bin /lib /usr /etc /mnt/ && mkdir -p /mnt/dev /mnt/proc /mnt/sys /mnt/tmp && sync
    mount -o bind /dev /mnt/dev; mount -t proc proc /mnt/proc; mount -t sysfs sysfs /mnt/sys
    dbase=
fi

# Platform: static answers; busybox httpd ignores the query string.
mkdir -p $base/www/platform/auth
printf '{"code":0,"msg":"ok","data":{"ts":"1765000000","secret":"vm-secret","serverUrl":"tcp://127.0.0.1","port":"1883","expands":{}}}' \
    > $base/www/platform/auth/getMqttConfig
printf '{"code":0,"msg":"ok","data":"203903010000"}' > $base/www/platform/auth/getCurrentTs
httpd -p 127.0.0.1:8080 -h $base/www || fail "starting httpd"

printf 'listener 1883 127.0.0.1\nallow_anonymous true\nuser root\npersistence false\n' > /tmp/mosquitto.conf
mosquitto -c /tmp/mosquitto.conf >/tmp/mosquitto.log 2>&1 &
wait_for 10 sh -c 'netstat -ltn | grep -q 127.0.0.1:1883' || fail "broker did not listen"
mosquitto_sub -h 127.0.0.1 -t 'ostrellaiot/edge/#' -v > $base/mqtt.log 2>&1 &

# Stubs come first in the daemon's PATH; /sbin (the real reboot, hwclock) is not in it.
stubs=/stubs
[ "$mode" = footprint ] && stubs=/mnt/stubs   # /stubs for the chrooted daemon
mkdir -p $stubs
for t in date hwclock reboot; do
    printf '#!/bin/sh\necho "%s $*" >> %s/calls\n' $t "$dbase" > $stubs/$t
done
chmod 755 $stubs/*
: > $base/calls

app=$base/opt
mkdir -p $app/vantor $app/hvac
cp /usr/local/bin/Vantor $app/vantor/
printf '{"domain":"http://127.0.0.1:8080","softwareType":"vantor","mqttSalt":"Vm8salt!"}' > $app/vantor/baseconfig.json
printf '#!/bin/sh\necho started >> %s/hvac/started\n' $app > $app/hvac/start.sh
printf '#!/bin/sh\necho stopped >> %s/hvac/stopped\n' $app > $app/hvac/stop.sh
chmod 755 $app/hvac/*.sh
if [ "$mode" = footprint ]; then
    chroot /mnt /bin/sh -c 'cd /opt/vantor && exec env -i PATH=/stubs:/bin:/usr/bin TZ=UTC ./Vantor' \
        >$base/daemon.out 2>&1 &
else
    (cd $app/vantor && exec env -i PATH=/stubs:/bin:/usr/bin TZ=UTC ./Vantor >$base/daemon.out 2>&1) &
fi
daemon=$!
log=$app/vantor/logs/vantor.log
started=$(uptime_s)

connected() { grep -q 'MQTT connect success' $log 2>/dev/null && grep -q "edge/$MAC/software/reply" $base/mqtt.log; }
if wait_for 60 connected; then
    pass "daemon started, identified as $MAC (announcement on its topic) after $(( $(uptime_s) - started )) s"
else
    fail "daemon not connected as $MAC within 60 s: $(tail -n 3 $log 2>&1 | tr '\n' '|') $(cat $base/daemon.out)"
fi
[ -L $log ] && pass "log link -> $(readlink $log)" || fail "no log link"
pid=$(pidof Vantor)

if [ "$mode" = footprint ]; then
    sleep "$idle"
    pid=$(pidof Vantor)
    if [ -z "$pid" ]; then
        fail "daemon gone after ${idle} s"
    else
        rss=$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)
        if [ -r /proc/$pid/smaps_rollup ]; then src=/proc/$pid/smaps_rollup; else src=/proc/$pid/smaps; fi
        set -- $(awk '/^Rss:/ {r += $2} /^Pss:/ {p += $2} /^Private_Clean:/ {c += $2}
                      /^Private_Dirty:/ {d += $2} /^Anonymous:/ {a += $2} END {print r, p, c, d, a}' $src)
        note "footprint after ${idle} s idle (platform and broker up, session connected):" \
             "threads=$(awk '/^Threads/ {print $2}' /proc/$pid/status) VmRSS=${rss} KiB source=${src##*/}" \
             "private_clean=$3 private_dirty=$4 anonymous=$5 KiB"
        echo "ARM-FOOTPRINT rss_kib=$1 pss_kib=$2 private_kib=$(( $3 + $4 )) private_clean_kib=$3 private_dirty_kib=$4"
    fi
    finish
fi

# Upgrade with a package over 2 GiB, through the real command path.
if [ "$blob" -gt 0 ] && [ ! -f $base/www/pkg/hvac.zip ]; then
    fail "large package missing from the data disk"
elif [ "$blob" -gt 0 ]; then
    t0=$(uptime_s)
    mosquitto_pub -h 127.0.0.1 -t "ostrellaiot/edge/$MAC/upgrade" \
        -m '{"messageId":"vm-large","softwareType":"hvac","software":"http://127.0.0.1:8080/pkg/hvac.zip"}'
    ended() { grep -q '"messageId":"vm-large".*"stage":"reset"' $base/mqtt.log || grep -q '"retCode":-[0-9]' $base/mqtt.log; }
    wait_for "$large_limit" ended
    took=$(( $(uptime_s) - t0 ))
    # One line per distinct message, with how often it came.
    grep '/upgrade/progress' $base/mqtt.log | sed 's/"timestamp":"[0-9]*",//' | uniq -c |
        sed 's/^ */ARM-NOTE progress (x/; s/ ostrellaiot/) ostrellaiot/'
    size=$(stat -c %s $app/vantor/download/hvac/blob.bin 2>/dev/null)
    if grep -q '"stage":"reset","detail":"success"' $base/mqtt.log && [ -f $app/vantor/ready.marker ] &&
       [ "$size" = "$blob" ] && grep -q '"softwareType":"hvac"' $app/vantor/baseconfig.json; then
        pass "package of $(stat -c %s $base/www/pkg/hvac.zip) bytes downloaded, unpacked (blob.bin $size bytes), ready.sh run, switched to hvac in $took s"
    else
        fail "large package after $took s (limit $large_limit s): blob.bin size '${size}', ready.marker $( [ -f $app/vantor/ready.marker ] && echo present || echo missing); $(ls -l $app/vantor/download 2>&1 | tr '\n' '|')"
    fi
fi

if [ "$clock" != 1 ]; then
    finish
fi

# Clock: the first synchronisation happened at bring-up; past 2038 the 30-day check must still work.
syncs() { grep -c '^date ' $base/calls; }
[ "$(syncs)" = 1 ] && pass "first clock synchronisation at bring-up: $(grep '^date ' $base/calls)" ||
    fail "expected one date call at bring-up, calls: $(cat $base/calls | tr '\n' '|')"
setclock 2182464000 >/dev/null || fail "setclock 2039"      # 2039-02-28T00:00:00Z
note "guest clock now $(setclock -p)"
if wait_for 30 sh -c "[ \$(grep -c '^date ' $base/calls) -ge 2 ]"; then
    pass "clock moved to 2039: synchronised again"
else
    fail "no synchronisation within 30 s of moving to 2039"
fi
sleep 12   # one more pass: the check must stay quiet now
[ "$(syncs)" = 2 ] && pass "next pass in 2039 stays quiet (2 synchronisations)" ||
    fail "after the 2039 synchronisation: $(syncs) date calls"
grep -q 'time="2039-02-28T' $log && pass "log lines carry 2039: $(readlink $log): $(grep -m1 'time="2039' $log)" ||
    fail "no 2039 line in $(readlink $log)"
setclock +2678400 >/dev/null || fail "setclock +31 days"
note "guest clock now $(setclock -p)"
if wait_for 30 sh -c "[ \$(grep -c '^date ' $base/calls) -ge 3 ]"; then
    pass "31 days later: synchronised again ($(grep -m1 'synch\|date' $log >/dev/null; syncs) synchronisations)"
else
    fail "no synchronisation within 30 s of moving 31 days forward"
    sed 's/^/ARM-NOTE daemon output: /' $base/daemon.out; sed 's/^/ARM-NOTE calls: /' $base/calls
    sed 's/^/ARM-NOTE full log: /' $log
fi
grep -q 'time="2039-03-31T' $log && pass "log continues in $(readlink $log)" ||
    fail "no 2039-03-31 line; link $(readlink $log)"
grep -q '^hwclock ' $base/calls && pass "hwclock stub called: $(grep -m1 '^hwclock' $base/calls)"
kill $daemon 2>/dev/null
finish
