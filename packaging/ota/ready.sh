#!/bin/sh
# ready.sh of an over-the-air upgrade of the daemon (upgrade command with
# softwareType "vantor"). The daemon unpacks the upgrade ZIP into
# download/vantor/ and runs this script from its own directory; when it
# succeeds the daemon reports success and reboots the device, which starts the
# new daemon. Installing the package keeps dpkg's record of the device true;
# its postinst sees that the daemon itself runs it and leaves the restart to
# the reboot.
set -e
cd "$(dirname "$0")"
set -- vantor_*.deb
if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
    echo "ready.sh: want exactly one vantor package beside this script" >&2
    exit 2
fi
exec dpkg -i "$1"
