# Shared by tests/arm/run and bench/arm-footprint: fetches Debian's armhf kernel,
# busybox and the broker (downloaded and unpacked, never installed on the host),
# builds an initramfs around the armhf daemon, and boots it under qemu-system-arm
# with no network to the outside.
#
# Expects: ARMVM_ROOT (repository root). Honours ARMVM_CACHE (default
# /var/cache/vantor-arm-vm), where the .deb files and their unpacked tree stay
# between runs.

ARMVM_CACHE=${ARMVM_CACHE:-/var/cache/vantor-arm-vm}
ARMVM_LIBDIRS=()
ARMVM_KVER=

armvm_log() { echo "[arm-vm] $*" >&2; }

# The packages the guest needs beyond the daemon's own libraries, which come
# from the host's armhf multiarch tree.
armvm_packages() {
    local kernel
    kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    [ -n "$kernel" ] || { armvm_log "no armhf kernel package known to apt (dpkg --add-architecture armhf?)"; return 1; }
    echo "${kernel%:armhf}:armhf busybox-static:armhf dash:armhf mosquitto:armhf mosquitto-clients:armhf libmosquitto1:armhf" \
        "libcjson1:armhf libcap2:armhf libdlt2:armhf libsystemd0:armhf libwrap0:armhf libgcrypt20:armhf" \
        "libgpg-error0:armhf liblz4-1:armhf liblzma5:armhf"
}

# Idempotent: downloads only what the cache lacks, unpacks into $ARMVM_CACHE/root.
armvm_fetch() {
    local debs=$ARMVM_CACHE/debs root=$ARMVM_CACHE/root want missing=() p name
    mkdir -p "$debs"
    want=$(armvm_packages) || return 1
    for p in $want; do
        name=${p%:armhf}
        compgen -G "$debs/${name}_*_armhf.deb" >/dev/null || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        armvm_log "downloading ${missing[*]}"
        # apt's sandbox user cannot write into a root-owned cache: download as the caller.
        # A stale package list names versions the mirror no longer has: refresh once and retry.
        (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root "${missing[@]}" >/dev/null) ||
            { apt-get update -qq && (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root "${missing[@]}" >/dev/null); } ||
            return 1
        rm -rf "$root"
    fi
    if [ ! -f "$root/.unpacked" ]; then
        rm -rf "$root"; mkdir -p "$root"
        for p in "$debs"/*.deb; do dpkg-deb -x "$p" "$root"; done
        touch "$root/.unpacked"
    fi
    ARMVM_KVER=$(basename "$(ls -d "$root"/lib/modules/*-armmp | sort -V | tail -n1)")
    ARMVM_LIBDIRS=("$root/lib/arm-linux-gnueabihf" "$root/usr/lib/arm-linux-gnueabihf"
                   /lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
}

armvm_kernel() { echo "$ARMVM_CACHE/root/boot/vmlinuz-$ARMVM_KVER"; }

# Copies an armhf ELF file's shared libraries, recursively, into $1/lib.
armvm_copy_libs() {
    local dest=$1; shift
    local queue=("$@") f lib dir found
    mkdir -p "$dest/lib/arm-linux-gnueabihf"
    # The loader must come from the same glibc build as the libc.so.6 found below (the host's
    # libc6:armhf), not from the cross toolchain's copy: a mixed pair crashes at the first thread.
    for dir in "${ARMVM_LIBDIRS[@]}"; do
        if [ -e "$dir/libc.so.6" ]; then cp -L "$dir/ld-linux-armhf.so.3" "$dest/lib/"; break; fi
    done
    while [ ${#queue[@]} -gt 0 ]; do
        f=${queue[0]}; queue=("${queue[@]:1}")
        for lib in $(arm-linux-gnueabihf-readelf -d "$f" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
            [ -e "$dest/lib/arm-linux-gnueabihf/$lib" ] && continue
            found=
            for dir in "${ARMVM_LIBDIRS[@]}"; do
                if [ -e "$dir/$lib" ]; then found=$dir/$lib; break; fi
            done
            [ -n "$found" ] || { armvm_log "library $lib (needed by $f) not found"; return 1; }
            cp -L "$found" "$dest/lib/arm-linux-gnueabihf/$lib"
            queue+=("$dest/lib/arm-linux-gnueabihf/$lib")
        done
    done
}

# Kernel modules with their dependencies, in load order, into $1/modules.
armvm_copy_modules() {
    local dest=$1; shift
    local moddir=$ARMVM_CACHE/root/lib/modules/$ARMVM_KVER m
    mkdir -p "$dest/modules"; : > "$dest/modules/order"
    armvm_add_module() {
        local name=$1 file dep
        grep -qx "$name" "$dest/modules/order" && return 0
        file=$(find "$moddir/kernel" \( -name "$name.ko" -o -name "${name//_/-}.ko" \) | head -n1)
        [ -n "$file" ] || { armvm_log "module $name not in $ARMVM_KVER"; return 1; }
        for dep in $(arm-linux-gnueabihf-objcopy -O binary --only-section=.modinfo "$file" /dev/stdout |
                     tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '); do
            armvm_add_module "$dep" || return 1
        done
        cp "$file" "$dest/modules/$name.ko"
        echo "$name" >> "$dest/modules/order"
    }
    for m in "$@"; do armvm_add_module "$m" || return 1; done
}

# Builds the initramfs $2 (uncompressed cpio: nothing to unpack slowly under
# emulation) holding the daemon $1, busybox, the broker and the test helpers.
armvm_initramfs() {
    local daemon=$1 out=$2 tree
    tree=$(mktemp -d "${TMPDIR:-/tmp}/vantor-armvm-tree-XXXXXX")
    mkdir -p "$tree"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,mnt,run,usr/local/bin}
    cp "$ARMVM_CACHE/root/bin/busybox" "$tree/bin/busybox"
    # The daemon's /bin/sh is dash: busybox's own shell runs its applets before anything on PATH,
    # which would bypass the stubs of date, hwclock and reboot.
    cp "$ARMVM_CACHE/root/bin/dash" "$tree/bin/dash"
    ln -s dash "$tree/bin/sh"
    cp "$ARMVM_ROOT/tests/arm/guest-init.sh" "$tree/init"; chmod 755 "$tree/init"
    cp "$daemon" "$tree/usr/local/bin/Vantor"
    arm-linux-gnueabihf-strip "$tree/usr/local/bin/Vantor"
    arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 \
        -o "$tree/usr/local/bin/setclock" "$ARMVM_ROOT/tests/arm/setclock.c" || { rm -rf "$tree"; return 1; }
    cp "$ARMVM_CACHE/root/usr/sbin/mosquitto" "$ARMVM_CACHE/root/usr/bin/mosquitto_pub" \
       "$ARMVM_CACHE/root/usr/bin/mosquitto_sub" "$tree/usr/local/bin/"
    printf 'root:x:0:0:root:/root:/bin/sh\n' > "$tree/etc/passwd"
    printf 'root:x:0:\n' > "$tree/etc/group"
    armvm_copy_libs "$tree" "$tree/usr/local/bin/Vantor" "$tree/bin/dash" "$tree/usr/local/bin/mosquitto" \
        "$tree/usr/local/bin/mosquitto_pub" "$tree/usr/local/bin/mosquitto_sub" || { rm -rf "$tree"; return 1; }
    armvm_copy_modules "$tree" virtio_mmio virtio_blk crc32c_generic ext4 dummy || { rm -rf "$tree"; return 1; }
    (cd "$tree" && find . -mindepth 1 | cpio -o -H newc --quiet -R 0:0) > "$out"
    rm -rf "$tree"
}

# Boots the guest. armvm_boot INITRAMFS CONSOLE_LOG TIMEOUT_S CMDLINE_EXTRA [DISK]
# Returns qemu's status (124 when the time limit cut it).
armvm_boot() {
    local initrd=$1 console=$2 limit=$3 extra=$4 disk=${5:-}
    local args=(-M virt,highmem=off -cpu cortex-a15 -smp "${ARMVM_SMP:-2}" -m "${ARMVM_MEM:-512}" -nic none
                -display none -monitor none -serial stdio -no-reboot
                -kernel "$(armvm_kernel)" -initrd "$initrd"
                -append "console=ttyAMA0 rdinit=/init panic=-1 quiet $extra")
    if [ -n "$disk" ]; then
        args+=(-drive "file=$disk,format=raw,if=none,id=data,cache=unsafe" -device virtio-blk-device,drive=data)
    fi
    timeout --kill-after=10 "$limit" qemu-system-arm "${args[@]}" </dev/null 2>&1 | sed -u 's/\r$//' |
        tee "$console" | grep --line-buffered '^ARM-'
    return "${PIPESTATUS[0]}"
}

# Cross-builds the daemon as shipped (MinSizeRel) into $1.
armvm_build_daemon() {
    local build=$1
    # A build directory configured already (scripts/test's armhf build) is used as it is.
    if [ ! -f "$build/CMakeCache.txt" ]; then
        local launcher=()
        if command -v ccache >/dev/null 2>&1; then
            launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
        fi
        cmake -S "$ARMVM_ROOT" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$ARMVM_ROOT/cmake/toolchain-armhf.cmake" \
            -DCMAKE_BUILD_TYPE=MinSizeRel -DVANTOR_WERROR=ON -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_BENCH=OFF \
            "${launcher[@]}" >"$build.configure.log" 2>&1 ||
            { cat "$build.configure.log" >&2; return 1; }
    fi
    if ! cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target Vantor >"$build/arm-vm-build.log" 2>&1; then
        tail -n 40 "$build/arm-vm-build.log" >&2
        return 1
    fi
}
