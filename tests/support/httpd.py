#!/usr/bin/env python3
"""A scripted HTTP/1.1 server on 127.0.0.1 for the tests.

Serves the files below --root, and answers paths named in the control file
(--control, a JSON object re-read on every request, so a test can change it
while the server runs) with a scripted behaviour:

    {
      "/pkg.zip": {
        "status": 200,                 # status code (default 200, 302 with "redirect"); a list
                                       #   gives one per request, the last repeating
        "headers": {"X-A": "b"},       # extra headers (object, or list of [name, value])
        "body": "text",                # body as UTF-8 text, or
        "body_b64": "...",             #   as base64, or
        "body_file": "name",           #   a file (relative to --root), or
        "body_size": 100000,           #   generated pattern bytes: byte i is i % 251
        "content_length": "abc",       # announce this instead of the real length (any text)
        "no_length": true,             # no Content-Length; the connection closes at the end
        "chunked": true,               # chunked transfer coding
        "chunk_size": 8192,            # piece size for chunked / slow bodies
        "gzip": true,                  # gzip the body, Content-Encoding: gzip ("if-asked": only
                                       #   for a request whose Accept-Encoding names gzip)
        "redirect": "http://...",      # Location header
        "delay": 0.5,                  # seconds before the response head
        "interval": 0.1,               # seconds between body pieces (slow body)
        "stall_after": 1000,           # send that many body bytes, then hold the connection
        "stall_seconds": 300,          #   for at most this long (or until the client leaves)
        "drop_after": 1000,            # send that many body bytes, then close the connection
        "close": true,                 # Connection: close after this response
        "ranges": true,                # Accept-Ranges: bytes; a Range is answered with 206
                                       #   (false: no Accept-Ranges; "ignore": advertised, but
                                       #   every answer is the whole body with 200)
        "range_shift": 100,            # a 206 starts this many bytes before the asked offset
        "range_length_delta": -1000,   # a 206 ends this many bytes after the body's end (negative:
                                       #   before); its Content-Range and Content-Length say so
        "range_extra": 1000,           # a 206 sends this many bytes more than its Content-Range says
        "etag": "\"v1\"",              # ETag; a list gives one per request of this route
        "last_modified": "...",        # Last-Modified; a list likewise
        "pattern_offset": 7,           # body_size pattern starts at this byte; a list likewise
        "drop_at": [30000, null],      # request k closes the connection once the body's bytes up
                                       #   to this offset (counted from the body's start) are sent
        "stall_at": [30000]            # request k goes silent there instead
      }
    }

Requests are counted per route (the count restarts when the route changes).
A Range is honoured only when an If-Range, if sent, matches the current ETag
(or Last-Modified). Files below --root come with Accept-Ranges, an ETag and a
Last-Modified, and honour ranges the same way.

A route key with a query ("/a?b=1") matches before the bare path ("/a").
Every request line is appended to --log; with --header-log, each request as
"> " and its request line, then its headers one per line, then an empty line.
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

PATTERN_PERIOD = 251
_PATTERN = bytes(i % PATTERN_PERIOD for i in range(PATTERN_PERIOD)) * (1 + (1 << 20) // PATTERN_PERIOD)

_log_lock = threading.Lock()


def pattern_chunks(offset, total, piece):
    """Yields the pattern bytes [offset, offset + total) in pieces of at most `piece`."""
    sent = 0
    while sent < total:
        pos = (offset + sent) % PATTERN_PERIOD
        n = min(piece, total - sent, len(_PATTERN) - pos)
        yield _PATTERN[pos:pos + n]
        sent += n


class Body:
    """A body of known length, produced in pieces."""

    def __init__(self, length, chunks_fn, file_path=None):
        self.length = length
        self.chunks_from = chunks_fn  # (start, piece size) -> iterator of bytes from `start`
        self.file_path = file_path

    def chunks(self, piece, start=0):
        return self.chunks_from(start, piece)


def bytes_body(data):
    def chunks(start, piece):
        for i in range(start, len(data), piece):
            yield data[i:i + piece]
    return Body(len(data), chunks)


def pattern_body(offset, n):
    return Body(n, lambda start, piece: pattern_chunks(offset + start, n - start, piece))


def file_body(path):
    size = os.path.getsize(path)

    def chunks(start, piece):
        with open(path, 'rb') as f:
            f.seek(start)
            while True:
                b = f.read(piece)
                if not b:
                    return
                yield b
    return Body(size, chunks, file_path=path)


def nth(value, k):
    """A route value for the k-th request: lists give one per request, the last repeating."""
    if isinstance(value, list):
        return value[min(k, len(value) - 1)] if value else None
    return value


def at_request(value, k):
    """A per-request list's entry for the k-th request, without repeating the last."""
    if isinstance(value, list):
        return value[k] if k < len(value) else None
    return value if k == 0 else None


def asked_range(headers, validators, length):
    """The start of the range a request asks for and may have, or None for the whole."""
    asked = headers.get('Range')
    if not asked or not asked.startswith('bytes='):
        return None
    if_range = headers.get('If-Range')
    if if_range is not None and if_range not in [v for v in validators if v]:
        return None
    first = asked[len('bytes='):].split(',')[0].split('-')[0].strip()
    if not first.isdigit() or int(first) > length:
        return None
    return int(first)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'vantor-test-httpd'
    sys_version = ''

    def log_message(self, format, *args):  # noqa: A002 - quiet; requests go to the log file
        pass

    def setup(self):
        super().setup()
        # Every byte written for a request, head included, for --log + '.sent'.
        raw, handler = self.wfile, self
        self.sent = 0

        class Counting:
            def write(self, data):
                handler.sent += len(data)
                return raw.write(data)

            def __getattr__(self, name):
                return getattr(raw, name)

        self.wfile = Counting()

    def record_sent(self):
        cfg = self.server.cfg
        if cfg.log:
            with _log_lock, open(cfg.log + '.sent', 'a', encoding='utf-8') as f:
                f.write('%s\t%d\n' % (self.requestline, self.sent))

    def record(self):
        cfg = self.server.cfg
        with _log_lock:
            if cfg.log:
                with open(cfg.log, 'a', encoding='utf-8') as f:
                    f.write(self.requestline + '\n')
            if cfg.header_log:
                with open(cfg.header_log, 'a', encoding='utf-8') as f:
                    f.write('> ' + self.requestline + '\n')
                    for k, v in self.headers.items():
                        f.write('%s: %s\n' % (k, v))
                    f.write('\n')

    def routes(self):
        path = self.server.cfg.control
        if not path:
            return {}
        try:
            with open(path, 'r', encoding='utf-8') as f:
                data = json.load(f)
            return data if isinstance(data, dict) else {}
        except (OSError, ValueError):
            return {}

    def do_HEAD(self):
        self.handle_request(head_only=True)

    def do_GET(self):
        self.handle_request(head_only=False)

    def handle_request(self, head_only):
        self.sent = 0
        try:
            self.answer(head_only)
        finally:
            self.record_sent()

    def answer(self, head_only):
        self.record()
        routes = self.routes()
        bare = urllib.parse.urlsplit(self.path).path
        route = routes.get(self.path)
        if route is None:
            route = routes.get(bare)
        if route is not None:
            key = self.path if self.path in routes else bare
            self.index = self.server.count(key, route)
            self.scripted(route, head_only)
            return
        self.serve_file(bare, head_only)

    # --- files below the root ---

    def serve_file(self, path, head_only):
        root = os.path.realpath(self.server.cfg.root)
        target = os.path.realpath(os.path.join(root, urllib.parse.unquote(path).lstrip('/')))
        if (target != root and not target.startswith(root + os.sep)) or not os.path.isfile(target):
            self.not_found(head_only)
            return
        st = os.stat(target)
        size = st.st_size
        etag = '"%x-%x"' % (size, st.st_mtime_ns)
        modified = self.date_time_string(int(st.st_mtime))
        start = asked_range(self.headers, [etag, modified], size) or 0
        self.send_response(206 if start else 200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Accept-Ranges', 'bytes')
        self.send_header('ETag', etag)
        self.send_header('Last-Modified', modified)
        if start:
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, size - 1, size))
        self.send_header('Content-Length', str(size - start))
        self.end_headers()
        if head_only:
            return
        with open(target, 'rb') as f:
            try:
                self.sent += self.connection.sendfile(f, start)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

    def not_found(self, head_only):
        page = (b'<html><head><title>404 Not Found</title></head>'
                b'<body><h1>404 Not Found</h1></body></html>\n')
        self.send_response(404)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(page)))
        self.end_headers()
        if not head_only:
            self.wfile.write(page)

    # --- scripted behaviours ---

    def route_body(self, route):
        if 'body_b64' in route:
            return bytes_body(base64.b64decode(route['body_b64']))
        if 'body_file' in route:
            p = route['body_file']
            if not os.path.isabs(p):
                p = os.path.join(self.server.cfg.root, p)
            return file_body(p)
        if 'body_size' in route:
            return pattern_body(int(nth(route.get('pattern_offset', 0), self.index) or 0),
                                int(route['body_size']))
        return bytes_body(str(route.get('body', '')).encode('utf-8'))

    def scripted(self, route, head_only):
        delay = float(route.get('delay', 0))
        if delay > 0:
            time.sleep(delay)
        redirect = route.get('redirect')
        status = int(nth(route.get('status', 302 if redirect else 200), self.index))
        body = self.route_body(route)
        coding = route.get('gzip')
        if coding == 'if-asked':
            asked = [c.split(';')[0].strip().lower() for c in self.headers.get('Accept-Encoding', '').split(',')]
            coding = 'gzip' in asked
        if coding:
            raw = b''.join(body.chunks(1 << 20))
            body = bytes_body(gzip.compress(raw))
        chunked = bool(route.get('chunked'))
        no_length = bool(route.get('no_length'))
        ranges = route.get('ranges', False)
        etag = nth(route.get('etag'), self.index)
        modified = nth(route.get('last_modified'), self.index)
        drop_at = at_request(route.get('drop_at'), self.index)
        stall_at = at_request(route.get('stall_at'), self.index)
        start = 0
        complete = body.length  # as a 206's Content-Range names it
        end = body.length  # of a 206, as its Content-Range says
        extra = 0  # sent past `end` all the same
        if ranges is True and status == 200 and not chunked:
            asked = asked_range(self.headers, [etag, modified], body.length)
            if asked is not None:
                start = max(0, asked - int(route.get('range_shift', 0)))
                status = 206
                end = body.length + int(route.get('range_length_delta', 0))
                extra = int(route.get('range_extra', 0))
                if end + extra > body.length:
                    if 'body_size' not in route:
                        raise ValueError('a 206 past the end needs a body_size route')
                    # The pattern goes on past the body's end.
                    body = pattern_body(int(nth(route.get('pattern_offset', 0), self.index) or 0), end + extra)
        close = bool(route.get('close')) or no_length or 'drop_after' in route
        close = close or drop_at is not None or stall_at is not None

        self.send_response(status)
        if ranges:
            self.send_header('Accept-Ranges', 'bytes')
        if etag:
            self.send_header('ETag', str(etag))
        if modified:
            self.send_header('Last-Modified', str(modified))
        if status == 206:
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, end - 1, complete))
        if redirect:
            self.send_header('Location', redirect)
        if coding:
            self.send_header('Content-Encoding', 'gzip')
        headers = route.get('headers', {})
        items = headers.items() if isinstance(headers, dict) else headers
        for name, value in items:
            self.send_header(str(name), str(value))
        if chunked:
            self.send_header('Transfer-Encoding', 'chunked')
        elif 'content_length' in route:
            self.send_header('Content-Length', str(route['content_length']))
        elif not no_length:
            self.send_header('Content-Length', str((end if status == 206 else body.length) - start))
        if close:
            self.send_header('Connection', 'close')
            self.close_connection = True
        self.end_headers()
        if head_only:
            return

        piece = int(route.get('chunk_size', 8192 if chunked or 'interval' in route else 1 << 16))
        interval = float(route.get('interval', 0))
        limit = None
        if 'stall_after' in route:
            limit = int(route['stall_after'])
        if 'drop_after' in route:
            limit = int(route['drop_after'])
        if status == 206:
            limit = end + extra - start
        for at in (drop_at, stall_at):
            if at is not None:
                limit = max(0, int(at) - start)
        try:
            self.send_body(body, piece, interval, chunked, limit, start)
            if 'stall_after' in route or stall_at is not None:
                self.stall(float(route.get('stall_seconds', 300)))
                self.close_connection = True
            elif 'drop_after' in route or drop_at is not None:
                self.drop()
            elif chunked:
                self.wfile.write(b'0\r\n\r\n')
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def send_body(self, body, piece, interval, chunked, limit, start=0):
        sent = 0
        if body.file_path and not chunked and interval == 0:
            if limit != 0:
                with open(body.file_path, 'rb') as f:
                    self.sent += self.connection.sendfile(f, start, limit)
            return
        for chunk in body.chunks(piece, start):
            if limit is not None and sent + len(chunk) > limit:
                chunk = chunk[:limit - sent]
            if chunk:
                if chunked:
                    self.wfile.write(b'%x\r\n' % len(chunk) + chunk + b'\r\n')
                else:
                    self.wfile.write(chunk)
                sent += len(chunk)
            if limit is not None and sent >= limit:
                return
            if interval > 0:
                time.sleep(interval)

    def stall(self, seconds):
        """Holds the connection open without sending, until the client leaves."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.server.stopping.is_set():
            r, _, _ = select.select([self.connection], [], [], 0.2)
            if r:
                try:
                    if not self.connection.recv(4096):
                        return
                except OSError:
                    return

    def drop(self):
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    counts = None
    counts_lock = threading.Lock()

    def count(self, key, route):
        """The number of earlier requests for this route as it stands now."""
        text = json.dumps(route, sort_keys=True)
        with self.counts_lock:
            if self.counts is None:
                self.counts = {}
            seen_text, n = self.counts.get(key, (text, 0))
            if seen_text != text:
                n = 0
            self.counts[key] = (text, n + 1)
            return n

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (BrokenPipeError, ConnectionResetError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--port', type=int, default=0)
    ap.add_argument('--port-file', default='')
    ap.add_argument('--root', default='.')
    ap.add_argument('--control', default='')
    ap.add_argument('--log', default='')
    ap.add_argument('--header-log', default='')
    ap.add_argument('--cert', default='')
    ap.add_argument('--key', default='')
    ap.add_argument('--client-ca', default='')
    cfg = ap.parse_args()

    server = Server(('127.0.0.1', cfg.port), Handler)
    server.cfg = cfg
    server.stopping = threading.Event()
    if cfg.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cfg.cert, cfg.key or None)
        if cfg.client_ca:
            # Only clients with a certificate from this CA get an answer.
            ctx.load_verify_locations(cafile=cfg.client_ca)
            ctx.verify_mode = ssl.CERT_REQUIRED
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    if cfg.port_file:
        tmp = cfg.port_file + '.tmp'
        with open(tmp, 'w', encoding='ascii') as f:
            f.write(str(server.server_address[1]))
        os.rename(tmp, cfg.port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()


if __name__ == '__main__':
    main()
