"""A minimal MQTT 3.1.1 client over TCP or TLS, plain or inside WebSocket (RFC 6455):
connect, subscribe, QoS 0 publish and receive, which is all the devices' protocol uses.
Standard library only, so the tools need nothing beyond python3 itself."""

import base64
import hashlib
import os
import select
import socket
import ssl
import struct
import time
import uuid


class BrokerError(Exception):
    """The broker cannot be reached, refused us, or went away; the text says which."""


class SubscriptionRefused(BrokerError):
    """The broker refused a subscription (its rules forbid the topic); the connection stays up."""


class TlsFilesError(Exception):
    """The CA, certificate or key files given cannot be used."""


CONNACK_REASONS = {
    1: "unacceptable protocol version",
    2: "client identifier rejected",
    3: "server unavailable",
    4: "bad user name or password",
    5: "not authorised",
}


def _utf8(text):
    data = text.encode("utf-8")
    return struct.pack("!H", len(data)) + data


def _remaining_length(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


class WebSocket:
    """The client side of RFC 6455 for MQTT: the opening handshake with the "mqtt" sub-protocol,
    masked binary frames out, and frames in turned back into the byte stream they carry."""

    def __init__(self, path):
        self.path = path or "/mqtt"
        self.key = base64.b64encode(os.urandom(16)).decode("ascii")
        self.raw = b""
        # The payload of a fragmented message is stream bytes too, so fragments need no joining.

    def handshake(self, host, port):
        host_header = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        return (f"GET {self.path} HTTP/1.1\r\nHost: {host_header}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {self.key}\r\nSec-WebSocket-Version: 13\r\n"
                f"Sec-WebSocket-Protocol: mqtt\r\n\r\n").encode("ascii")

    def read_handshake(self, sock, timeout):
        """Checks the server's answer; gives the bytes that came after it. ValueError says why not."""
        sock.settimeout(timeout)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                raise ValueError("the server closed the connection during the WebSocket handshake")
            data += chunk
            if len(data) > 65536:
                raise ValueError("the WebSocket handshake answer is too long")
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = lines[0].split(" ", 2)
        if len(status) < 2 or status[1] != "101":
            raise ValueError(f"the server answered {lines[0]!r} instead of switching to WebSocket")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        expected = base64.b64encode(
            hashlib.sha1((self.key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode("ascii")).digest()).decode()
        if headers.get("sec-websocket-accept") != expected:
            raise ValueError("the server's Sec-WebSocket-Accept does not match")
        return rest

    @staticmethod
    def frame(payload, opcode=0x2):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = bytes([0x80 | opcode, 0x80 | n])
        elif n < 65536:
            head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack("!H", n)
        else:
            head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack("!Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return head + mask + masked

    def feed(self, data):
        """Takes bytes off the socket: (stream bytes, a pong frame to send or b"", whether the server closed)."""
        self.raw += data
        out, pong, closed = b"", b"", False
        while len(self.raw) >= 2:
            opcode = self.raw[0] & 0x0F
            masked = self.raw[1] & 0x80
            n = self.raw[1] & 0x7F
            i = 2
            if n == 126:
                if len(self.raw) < 4:
                    break
                (n,) = struct.unpack("!H", self.raw[2:4])
                i = 4
            elif n == 127:
                if len(self.raw) < 10:
                    break
                (n,) = struct.unpack("!Q", self.raw[2:10])
                i = 10
            mask = b""
            if masked:
                mask = self.raw[i : i + 4]
                i += 4
            if len(self.raw) < i + n:
                break
            payload = self.raw[i : i + n]
            self.raw = self.raw[i + n :]
            if masked and len(mask) == 4:
                payload = bytes(b ^ mask[k % 4] for k, b in enumerate(payload))
            if opcode in (0x0, 0x1, 0x2):
                out += payload
            elif opcode == 0x8:
                closed = True
            elif opcode == 0x9:
                pong += self.frame(payload, 0xA)
        return out, pong, closed


class Mqtt:
    """A minimal MQTT 3.1.1 client over TCP or TLS, plain or inside WebSocket: connect, subscribe,
    QoS 0 publish and receive."""

    def __init__(self, host, port, *, tls=False, cafile=None, cert=None, key=None, ws_path=None, user=None,
                 password=None, keepalive=30):
        self.host, self.port = host, port
        self.tls, self.cafile = tls or bool(cafile) or bool(cert), cafile
        self.cert, self.key = cert, key
        # Not None: MQTT goes in binary WebSocket frames to this path.
        self.ws = None if ws_path is None else WebSocket(ws_path)
        self.user, self.password = user, password
        self.keepalive = keepalive
        self.sock = None
        self.buf = b""
        self.last_sent = 0.0
        self.next_id = 1
        self.where = f"{host}:{port}"
        # Messages that arrived before the broker confirmed a subscription.
        self.early = []

    # -- wire

    def _send(self, packet):
        if self.ws is not None:
            packet = self.ws.frame(packet)
        try:
            self.sock.sendall(packet)
        except OSError as e:
            raise BrokerError(f"lost the connection to broker {self.where}: {e.strerror or e}")
        self.last_sent = time.monotonic()

    def _read_packet(self, deadline):
        """The next packet as (type, flags, body), or None when `deadline` passes first."""
        while True:
            packet = self._take_packet()
            if packet is not None:
                return packet
            now = time.monotonic()
            if now >= deadline:
                return None
            self._ping_if_idle(now)
            wait = min(deadline - now, max(0.05, self.last_sent + self.keepalive / 2 - now))
            # TLS may hold decrypted bytes that select() cannot see.
            pending = isinstance(self.sock, ssl.SSLSocket) and self.sock.pending() > 0
            if not pending:
                ready, _, _ = select.select([self.sock], [], [], wait)
                if not ready:
                    continue
            try:
                data = self.sock.recv(65536)
            except ssl.SSLWantReadError:
                continue
            except OSError as e:
                raise BrokerError(f"lost the connection to broker {self.where}: {e.strerror or e}")
            if not data:
                raise BrokerError(f"broker {self.where} closed the connection")
            if self.ws is None:
                self.buf += data
                continue
            payload, pong, closed = self.ws.feed(data)
            self.buf += payload
            if pong:
                self._send_raw(pong)
            if closed:
                raise BrokerError(f"broker {self.where} closed the WebSocket")

    def _send_raw(self, data):
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise BrokerError(f"lost the connection to broker {self.where}: {e.strerror or e}")

    def _take_packet(self):
        if len(self.buf) < 2:
            return None
        length, multiplier, i = 0, 1, 1
        while True:
            if i >= len(self.buf):
                return None
            byte = self.buf[i]
            length += (byte & 0x7F) * multiplier
            multiplier *= 128
            i += 1
            if not byte & 0x80:
                break
            if i > 4:
                raise BrokerError(f"broker {self.where} sent a malformed packet")
        if len(self.buf) < i + length:
            return None
        head = self.buf[0]
        body = self.buf[i : i + length]
        self.buf = self.buf[i + length :]
        return head >> 4, head & 0x0F, body

    def _ping_if_idle(self, now):
        if self.sock is not None and now - self.last_sent >= self.keepalive / 2:
            self._send(b"\xc0\x00")

    # -- operations

    def connect(self, timeout):
        try:
            raw = socket.create_connection((self.host, self.port), timeout=timeout)
        except OSError as e:
            raise BrokerError(f"cannot connect to broker {self.where}: {e.strerror or e}")
        if self.tls:
            try:
                ctx = ssl.create_default_context(cafile=self.cafile)
                if self.cert:
                    ctx.load_cert_chain(self.cert, self.key)
            except (OSError, ssl.SSLError) as e:
                raw.close()
                raise TlsFilesError(f"cannot use the TLS files: {getattr(e, 'strerror', None) or e}")
            try:
                raw = ctx.wrap_socket(raw, server_hostname=self.host)
            except (OSError, ssl.SSLError) as e:
                raw.close()
                why = getattr(e, "verify_message", None) or getattr(e, "reason", None) or e
                raise BrokerError(f"TLS with broker {self.where} failed: {why}")
        if self.ws is not None:
            try:
                raw.sendall(self.ws.handshake(self.host, self.port))
                rest = self.ws.read_handshake(raw, timeout)
            except (OSError, ssl.SSLError) as e:
                raw.close()
                raise BrokerError(f"broker {self.where} refused the client certificate or closed the "
                                  f"connection: {getattr(e, 'reason', None) or e}")
            except ValueError as e:
                raw.close()
                raise BrokerError(f"no WebSocket at {self.where}: {e}")
            payload, _, _ = self.ws.feed(rest)
            self.buf += payload
        raw.settimeout(None)
        self.sock = raw
        client_id = f"vantorctl-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        flags = 0x02  # clean session
        payload = _utf8(client_id)
        if self.user is not None:
            flags |= 0x80
            payload += _utf8(self.user)
            if self.password is not None:
                flags |= 0x40
                payload += _utf8(self.password)
        body = _utf8("MQTT") + bytes([4, flags]) + struct.pack("!H", self.keepalive) + payload
        self._send(b"\x10" + _remaining_length(len(body)) + body)
        packet = self._read_packet(time.monotonic() + timeout)
        if packet is None:
            raise BrokerError(f"broker {self.where} did not answer the connection within {timeout:g} s")
        kind, _, body = packet
        if kind != 2 or len(body) < 2:
            raise BrokerError(f"{self.where} does not speak MQTT")
        if body[1] != 0:
            reason = CONNACK_REASONS.get(body[1], "unknown reason")
            raise BrokerError(f"broker {self.where} refused the connection: {reason} (code {body[1]})")

    def subscribe(self, filters, timeout):
        packet_id = self.next_id
        self.next_id += 1
        body = struct.pack("!H", packet_id) + b"".join(_utf8(f) + b"\x00" for f in filters)
        self._send(b"\x82" + _remaining_length(len(body)) + body)
        deadline = time.monotonic() + timeout
        early = []
        while True:
            packet = self._read_packet(deadline)
            if packet is None:
                raise BrokerError(f"broker {self.where} did not confirm the subscription")
            kind, _, body = packet
            if kind == 9 and body[:2] == struct.pack("!H", packet_id):
                if any(code & 0x80 for code in body[2:]):
                    raise SubscriptionRefused(f"broker {self.where} refused the subscription to {', '.join(filters)}")
                # Kept behind any still unread from an earlier subscription.
                self.early = self.early + early
                return
            if kind == 3:
                early.append(packet)

    def publish(self, topic, payload, retain=False):
        body = _utf8(topic) + payload
        self._send((b"\x31" if retain else b"\x30") + _remaining_length(len(body)) + body)

    def messages(self, deadline_fn):
        """Yields (topic, payload bytes, retained) until deadline_fn() passes; None marks a timeout."""
        early, self.early = self.early, []
        for packet in early:
            yield self._decode_publish(*packet)
        while True:
            packet = self._read_packet(deadline_fn())
            if packet is None:
                yield None
                return
            kind, flags, body = packet
            if kind == 3:
                yield self._decode_publish(kind, flags, body)

    def next_message(self, deadline):
        """The next (topic, payload bytes, retained), or None once `deadline` passes first."""
        if self.early:
            return self._decode_publish(*self.early.pop(0))
        while True:
            packet = self._read_packet(deadline)
            if packet is None:
                return None
            if packet[0] == 3:
                return self._decode_publish(*packet)

    def _decode_publish(self, kind, flags, body):
        (n,) = struct.unpack("!H", body[:2])
        topic = body[2 : 2 + n].decode("utf-8", "replace")
        rest = body[2 + n :]
        qos = (flags >> 1) & 3
        if qos:
            # Subscriptions are QoS 0, so the broker never sends more; acknowledge anyway.
            packet_id = rest[:2]
            rest = rest[2:]
            self._send((b"\x40\x02" if qos == 1 else b"\x50\x02") + packet_id)
        return topic, rest, bool(flags & 1)

    def close(self):
        if self.sock is None:
            return
        try:
            self.sock.sendall(self.ws.frame(b"\xe0\x00") if self.ws is not None else b"\xe0\x00")
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        self.sock = None
