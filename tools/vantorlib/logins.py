"""Broker logins: the one a device derives from what the platform hands it, and the
user file of mosquitto's dynamic security plugin that holds such logins (a device's
user name carries the colons of its MAC, which mosquitto's plain password file
cannot store)."""

import base64
import glob
import hashlib
import os

from .protocol import CLIENT_ID_PREFIX, USER_PREFIX

# Hash parameters of the broker's dynamic security plugin: PBKDF2-HMAC-SHA512.
DYNSEC_ITERATIONS = 101
DYNSEC_SALT_BYTES = 12


def derive_credentials(mac, secret, ts, salt):
    """The broker login of a device: the platform and the device compute the same."""
    inner = hashlib.sha256(secret.encode("utf-8")).hexdigest()
    password = hashlib.md5((inner + ts + salt).encode("utf-8")).hexdigest()
    return {"user": USER_PREFIX + mac, "clientId": CLIENT_ID_PREFIX + mac, "password": password}


def dynsec_client(user, password):
    """One login as the plugin stores it."""
    salt = os.urandom(DYNSEC_SALT_BYTES)
    digest = hashlib.pbkdf2_hmac("sha512", password.encode("utf-8"), salt, DYNSEC_ITERATIONS)
    return {
        "username": user,
        "password": base64.b64encode(digest).decode("ascii"),
        "salt": base64.b64encode(salt).decode("ascii"),
        "iterations": DYNSEC_ITERATIONS,
        "roles": [],
    }


def dynsec_document(clients):
    """A whole user file with these logins, each of which may publish and subscribe to every topic."""
    return {
        "clients": list(clients),
        "groups": [],
        "roles": [],
        "defaultACLAccess": {"publishClientSend": True, "publishClientReceive": True, "subscribe": True,
                             "unsubscribe": True},
    }


def dynsec_plugin():
    """The plugin's file on this machine (Debian puts it under the architecture's folder)."""
    for pattern in ("/usr/lib/*/mosquitto_dynamic_security.so", "/usr/lib*/mosquitto_dynamic_security.so"):
        for path in sorted(glob.glob(pattern)):
            return path
    raise RuntimeError("mosquitto_dynamic_security.so not found (it comes with the mosquitto package)")
