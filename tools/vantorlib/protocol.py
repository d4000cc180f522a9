"""The device's side of the conversation: what it listens to and what it answers with.

The daemon spells these in src/global/topicType.hpp, src/global/errorCode.hpp and
src/model/; a change there is a change here.
"""

import json
import re

TOPIC_PREFIX = "ostrellaiot/edge/"

# Commands the platform (or an operator) sends to a device.
SOFTWARE = "/software"
RESET = "/reset"
UPGRADE = "/upgrade"
COMMANDS = (SOFTWARE, RESET, UPGRADE)

# What the device sends back. Its announcement (no messageId) goes on SOFTWARE_REPLY too.
SOFTWARE_REPLY = "/software/reply"
RESET_REPLY = "/reset/reply"
UPGRADE_PROGRESS = "/upgrade/progress"
# The verdict on an upgrade, once the software it switched to has had its probation.
UPGRADE_HEALTH = "/upgrade/health"
ANSWERS = (SOFTWARE_REPLY, RESET_REPLY, UPGRADE_PROGRESS, UPGRADE_HEALTH)
# What the device says of itself, retained by the broker: versions, upgrade state,
# and "online": false from the session's will once the device is gone.
STATUS = "/status"

# Command -> the topic its answer comes back on.
REPLY_TOPIC = {SOFTWARE: SOFTWARE_REPLY, RESET: RESET_REPLY, UPGRADE: UPGRADE_PROGRESS}

# Every retCode a device sends; -2 and -4 are not used.
CODE_OK = 0
CODE_BAD_PAYLOAD = -1
CODE_PUBLISH_FAILED = -3
CODE_RESET_FAILED = -5
CODE_DOWNLOAD_DIR_FAILED = -6
CODE_DOWNLOAD_FAILED = -7
CODE_UNZIP_FAILED = -8
CODE_READY_SCRIPT_FAILED = -9
CODE_ROLLED_BACK = -10
CODE_ROLLBACK_FAILED = -11
CODE_BUSY = -12

# The stages of an upgrade's progress messages; ("reset", "success") is the switch
# to the new software.
STAGE_DOWNLOAD = "download"
STAGE_UNZIP = "unzip"
STAGE_RESET = "reset"
DETAIL_SUCCESS = "success"

# The "state" of a verdict on UPGRADE_HEALTH.
HEALTHY = "healthy"
ROLLED_BACK = "rolled-back"
ROLLBACK_FAILED = "rollback-failed"

# The software a device installs over the air; it refuses any other type.
UPGRADE_TYPES = ("hvac", "vantor")

MAC_RE = re.compile(r"^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$")

# The platform's HTTP calls a device makes before it knows its broker.
CONFIG_PATH = "/platform/auth/getMqttConfig"
TIME_PATH = "/platform/auth/getCurrentTs"

# A device's broker login is made of its MAC with these in front.
USER_PREFIX = "vantor_"
CLIENT_ID_PREFIX = "mqttedge_vantor_"


def device_topic(mac, suffix):
    """The topic of one device (or "+" for every device) with this suffix."""
    return TOPIC_PREFIX + mac + suffix


def split_topic(text):
    """(MAC, suffix) of a device topic, or (None, None)."""
    if not text.startswith(TOPIC_PREFIX):
        return None, None
    mac, slash, rest = text[len(TOPIC_PREFIX) :].partition("/")
    return (mac, "/" + rest) if slash else (None, None)


def decode_reply(payload):
    """The reply as a dict, or a text saying why it is not one."""
    try:
        msg = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        return None, f"not JSON ({e})"
    if not isinstance(msg, dict):
        return None, "JSON but not an object"
    code = msg.get("retCode")
    if isinstance(code, bool) or not isinstance(code, int):
        return None, "no integer retCode"
    return msg, None


def is_announcement(msg):
    """A software reply that answers no command: the device telling it is (back) online."""
    return not msg.get("messageId")


def is_switch(msg):
    """The progress message that says the device has switched to the new software."""
    return msg.get("stage") == STAGE_RESET and msg.get("detail") == DETAIL_SUCCESS
