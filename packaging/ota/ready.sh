#!/bin/sh
# ready.sh of an over-the-air upgrade of the daemon (upgrade command with
# softwareType "vantor"). The daemon unpacks the upgrade ZIP into
# download/vantor/ and runs this script from its own directory, as root, within
# readyTimeout; when it succeeds the daemon reports success and reboots the
# device, which starts the new daemon. Installing the package keeps dpkg's
# record of the device true; its postinst sees that the daemon itself runs it
# and leaves the restart to the reboot.
#
# A device reachable only over the air must never be left on a package that
# dpkg unpacked but could not configure: the next start would run that daemon.
# So, in this order:
#   1. the new package is read and checked (name, architecture, archive, its
#      Pre-Depends and Depends against what this device has installed, the
#      free space); a refusal here has touched nothing. dpkg -i fetches
#      nothing and finds a missing dependency only after unpacking.
#   2. the installed package is rebuilt from dpkg's own records into
#      /opt/app/vantor/rollback/vantor.deb (replacing an older one): the way
#      back for this script and, after the reboot, for the package's watchdog
#      (vantor-watchdog);
#   3. dpkg -i of the new package; when dpkg fails in any way the kept package
#      is installed again, so the device is back on the previous version,
#      configured, and the script fails with what went wrong.
# The last line of output is what the daemon quotes in its log: it says why.
# dpkg-query's ${Field} formats below are meant literally.
# shellcheck disable=SC2016
set -u

dir=/opt/app/vantor
keep=$dir/rollback
kept=$keep/vantor.deb

say() { printf 'ready.sh: %s\n' "$*"; }
fail() {
    code=$1
    shift
    printf 'ready.sh: %s\n' "$*" >&2
    exit "$code"
}

cd "$(dirname "$0")" || fail 2 "cannot enter $(dirname "$0")"
set -- vantor_*.deb
if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
    fail 2 "want exactly one vantor package beside this script"
fi
deb=$PWD/$1

# ---------------------------------------------------------------------------
# 1. The new package, before anything is changed.
name=$(dpkg-deb -f "$deb" Package 2>/dev/null) || fail 3 "$1 is not a readable package; nothing installed"
[ "$name" = vantor ] || fail 3 "$1 holds package '$name', not vantor; nothing installed"
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
host_arch=$(dpkg --print-architecture)
case $arch in
    all | "$host_arch") ;;
    *) fail 3 "vantor $version is for $arch, this device is $host_arch; nothing installed" ;;
esac
[ "$arch" != all ] || arch=$host_arch
# The whole archive is read once: a cut or damaged package fails here rather
# than halfway through dpkg's unpacking.
dpkg-deb -c "$deb" >/dev/null 2>&1 || fail 3 "$1 is damaged (its files cannot be read); nothing installed"

# One line per installed instance of package NAME (a field may be empty):
# ARCH|MULTI-ARCH|STATUS|VERSION|PROVIDES
query_format='${Architecture}|${Multi-Arch}|${db:Status-Status}|${Version}|${Provides}\n'
installed_lines() { dpkg-query -W -f="$query_format" "$1" 2>/dev/null || true; }
# The same of every package, read once and only when a dependency is not met
# by its own name (it may be a virtual package).
provides_file=""
all_lines() {
    if [ -z "$provides_file" ]; then
        provides_file=$(mktemp)
        dpkg-query -W -f="$query_format" >"$provides_file" 2>/dev/null || true
    fi
    cat "$provides_file"
}

# True when an installed instance counts for the new package: configured, and
# of its architecture, of all, or one that serves every architecture.
usable() { # usable QUALIFIER ARCH MULTI-ARCH STATUS
    case $4 in installed | triggers-pending | triggers-awaited) ;; *) return 1 ;; esac
    case $1 in
        "") [ "$2" = "$arch" ] || [ "$2" = all ] || [ "$3" = foreign ] ;;
        any) [ "$2" = "$arch" ] || [ "$2" = all ] || [ "$3" = foreign ] || [ "$3" = allowed ] ;;
        *) [ "$2" = "$1" ] || [ "$2" = all ] ;;
    esac
}

found="" # what the last `satisfied` saw, for the message
# satisfied ALTERNATIVE, that is "name[:qualifier] [(relation version)]"
satisfied() {
    alt=$(printf '%s' "$1" | tr -d ' \t')
    pkg=${alt%%(*}
    op=""
    want=""
    case $alt in
        *"("*")")
            rel=${alt#*\(}
            rel=${rel%\)}
            want=${rel#"${rel%%[!<>=]*}"}
            op=${rel%"$want"}
            ;;
    esac
    qual=""
    case $pkg in *:*) qual=${pkg#*:} pkg=${pkg%%:*} ;; esac
    [ "$qual" != native ] || qual=""
    found="$pkg not installed"
    lines=$(installed_lines "$pkg")
    while IFS='|' read -r a m s v _provides; do
        [ -n "$a" ] || continue
        if usable "$qual" "$a" "$m" "$s"; then
            if [ -z "$op" ] || dpkg --compare-versions "$v" "$op" "$want"; then return 0; fi
            found="$pkg $v installed"
        elif [ "$s" != not-installed ] && [ "$s" != config-files ]; then
            found="$pkg $v $s"
        fi
    done <<EOF
$lines
EOF
    # A virtual package: an installed package that provides it, with a version
    # that meets the relation when there is one.
    providers=$(all_lines | grep -F -e "$pkg" || true)
    while IFS='|' read -r a m s v provides; do
        [ -n "$provides" ] || continue
        usable "$qual" "$a" "$m" "$s" || continue
        for e in $(printf '%s\n' "$provides" | tr -d ' \t' | tr ',' ' '); do
            case $e in
                "$pkg") [ -n "$op" ] || return 0 ;;
                "$pkg(="*")")
                    pv=${e#"$pkg(="}
                    pv=${pv%)}
                    if [ -z "$op" ] || dpkg --compare-versions "$pv" "$op" "$want"; then return 0; fi
                    ;;
            esac
        done
    done <<EOF
$providers
EOF
    return 1
}

missing=""
for field in Pre-Depends Depends; do
    clauses=$(dpkg-deb -f "$deb" "$field" | tr '\n' ' ' | tr ',' '\n')
    while IFS= read -r clause; do
        clause=$(printf '%s' "$clause" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//; s/[[:space:]][[:space:]]*/ /g')
        [ -n "$clause" ] || continue
        ok=""
        seen=""
        alts=$(printf '%s\n' "$clause" | tr '|' '\n')
        while IFS= read -r alt; do
            if satisfied "$alt"; then
                ok=1
                break
            fi
            seen="$seen${seen:+, }$found"
        done <<EOF
$alts
EOF
        [ -n "$ok" ] || missing="$missing${missing:+; }$clause ($seen)"
    done <<EOF
$clauses
EOF
done
[ -z "$provides_file" ] || rm -f "$provides_file"
if [ -n "$missing" ]; then
    fail 3 "vantor $version needs what this device does not have: $missing; nothing installed"
fi

# Room for dpkg to unpack the new files beside the old ones and for the kept
# package (at most the installed size, compressed). Sizes in KiB.
old_size=$(dpkg-query -W -f='${Installed-Size}' vantor 2>/dev/null || true)
new_size=$(dpkg-deb -f "$deb" Installed-Size)
need=$((${new_size:-0} + ${old_size:-0} + 1024))
# shellcheck disable=SC2046  # two numbers
set -- $(stat -f -c '%a %S' "$dir")
free=$(($1 * $2 / 1024))
if [ "$free" -lt "$need" ]; then
    fail 3 "not enough space in $dir: $free KiB free, $need KiB needed for vantor $version and a copy of the installed package; nothing installed"
fi

# ---------------------------------------------------------------------------
# 2. The installed package, rebuilt from dpkg's records.
old=""
keep_installed() {
    # An older kept package is of no use now: the way back is what runs.
    rm -rf "$keep"
    state=$(dpkg-query -W -f='${db:Status-Abbrev}' vantor 2>/dev/null || true)
    case $state in
        "ii ") ;;
        "")
            say "no vantor package installed: nothing kept, no way back"
            return 0
            ;;
        *)
            say "the installed vantor is in dpkg state '$state', not configured: nothing kept, no way back"
            return 0
            ;;
    esac
    old=$(dpkg-query -W -f='${Version}' vantor)
    tree=$keep/tree
    mkdir -p "$tree/DEBIAN" || return 1
    # The status database's fields, less those that describe this device's
    # copy rather than the package.
    dpkg-query -s vantor | awk '
        /^[^ \t]/ { f = $1; sub(/:.*/, "", f)
                    skip = (f == "Status" || f == "Conffiles" || f == "Config-Version" ||
                            f == "Triggers-Pending" || f == "Triggers-Awaited") }
        !skip' >"$tree/DEBIAN/control" || return 1
    for f in $(dpkg-query --control-path vantor); do
        cp "$f" "$tree/DEBIAN/${f##*/vantor.}" || return 1
    done
    conffiles=$(dpkg-query -W -f='${Conffiles}\n' vantor | awk '$1 ~ /^\// && $3 != "obsolete" { print $1 }')
    [ -z "$conffiles" ] || printf '%s\n' "$conffiles" >"$tree/DEBIAN/conffiles"
    # The files as they are: hard links where the file system allows (no room
    # taken until dpkg replaces them), copies elsewhere. A directory of the
    # package may be a link on the device (/lib on a merged /usr): what has
    # files of the package below it is a directory.
    dpkg -L vantor >"$keep/list" || return 1
    # shellcheck disable=SC2094  # the list is only read, by the loop and by awk
    while IFS= read -r p; do
        case $p in /.) continue ;; /*) ;; *) continue ;; esac
        if [ -L "$p" ] && ! awk -v p="$p/" 'index($0, p) == 1 { found = 1; exit } END { exit !found }' "$keep/list"; then
            mkdir -p "$tree${p%/*}" && cp -P -p "$p" "$tree$p"
        elif [ -d "$p" ]; then
            mkdir -p "$tree$p" && chmod --reference="$p" "$tree$p" && chown --reference="$p" "$tree$p"
        elif [ -f "$p" ]; then
            mkdir -p "$tree${p%/*}" && { ln "$p" "$tree$p" 2>/dev/null || cp -p "$p" "$tree$p"; }
        else
            say "warning: $p of vantor $old is missing; the kept package lacks it"
        fi || return 1
    done <"$keep/list"
    rm -f "$keep/list"
    if [ -f "$tree/DEBIAN/md5sums" ] && ! (cd "$tree" && md5sum --quiet -c DEBIAN/md5sums >/dev/null 2>&1); then
        say "warning: files of vantor $old differ from what dpkg installed; they are kept as they are"
    fi
    # gzip: quick and light on a small board's memory, unlike xz; the file
    # never leaves the device.
    dpkg-deb -Zgzip -z6 --build "$tree" "$kept.tmp" >/dev/null || return 1
    rm -rf "$tree"
    [ "$(dpkg-deb -f "$kept.tmp" Version)" = "$old" ] || return 1
    mv -f "$kept.tmp" "$kept" || return 1
    sync "$kept" "$keep" 2>/dev/null || true
    say "vantor $old kept in $kept"
}
if ! keep_installed; then
    rm -rf "$keep"
    fail 4 "could not keep the installed vantor ${old:+$old }in $kept; nothing installed"
fi

# ---------------------------------------------------------------------------
# 3. The new package, and the kept one again if dpkg fails.
dpkg_out=""
# dpkg -i FILE; another apt or dpkg at work is waited for, up to 5 minutes.
dpkg_install() {
    tries=0
    while :; do
        dpkg_out=$(dpkg -i "$1" 2>&1)
        rc=$?
        printf '%s\n' "$dpkg_out"
        case $dpkg_out in
            *"locked by another process"*)
                if [ "$tries" -lt 30 ]; then
                    tries=$((tries + 1))
                    sleep 10
                    continue
                fi
                ;;
        esac
        return "$rc"
    done
}
# dpkg's reason: its last error line other than the closing summary.
last_error() {
    printf '%s\n' "$dpkg_out" | grep -v -e '^Errors were encountered' -e '^ vantor$' | grep -i error |
        tail -n 1 | sed 's/^[[:space:]]*//' | cut -c1-200
}

if dpkg_install "$deb"; then
    say "vantor $version installed${old:+; vantor $old kept for the way back}"
    exit 0
fi
what="dpkg -i vantor $version failed ($(last_error))"
if [ ! -f "$kept" ]; then
    fail 5 "$what; no previous package to put back"
fi
say "$what; putting vantor $old back"
if dpkg_install "$kept" &&
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}${Version}' vantor 2>/dev/null)" = "ii $old" ]; then
    rm -rf "$keep"
    fail 5 "$what; vantor $old put back"
fi
fail 6 "$what, and putting vantor $old back failed too ($(last_error)); the package stays in $kept"
