#!/usr/bin/env python3
"""A small HTTP forward proxy for tests, on 127.0.0.1.

Every request's first line and its Proxy-Authorization header (or "-") are
appended to the log, one request a line, as "<request line>\t<auth>", before
anything else is done with it. GET requests for absolute http:// URLs are
forwarded to their origin (directly) and the answer relayed; a CONNECT, or
anything else, is only recorded and answered 405, so that whatever tried to
tunnel through the proxy fails instead of passing unseen.

    proxy.py --port-file FILE --log FILE
"""

import argparse
import http.client
import socketserver
import threading
import urllib.parse

LOCK = threading.Lock()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.connection.settimeout(30)
        line = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
        if not line:
            return  # a probe of the port, no request
        headers = []
        while True:
            h = self.rfile.readline(65537).decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            name, _, value = h.partition(":")
            headers.append((name.strip(), value.strip()))
        auth = next((v for n, v in headers if n.lower() == "proxy-authorization"), "-")
        with LOCK, open(self.server.log, "a", encoding="latin-1") as f:
            f.write(line + "\t" + auth + "\n")
        parts = line.split(" ")
        if len(parts) != 3 or parts[0] != "GET" or not parts[1].startswith("http://"):
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        url = urllib.parse.urlsplit(parts[1])
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        hop = ("proxy-authorization", "proxy-connection", "connection")
        forwarded = {n: v for n, v in headers if n.lower() not in hop}
        forwarded["Connection"] = "close"
        try:
            upstream = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
            upstream.request("GET", path, headers=forwarded)
            answer = upstream.getresponse()
        except OSError as e:
            body = str(e).encode()
            head = b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
            self.wfile.write(head + body)
            return
        self.wfile.write(b"HTTP/1.1 %d %s\r\n" % (answer.status, answer.reason.encode("latin-1")))
        for name, value in answer.getheaders():
            if name.lower() not in ("connection", "transfer-encoding", "keep-alive"):
                self.wfile.write(b"%s: %s\r\n" % (name.encode("latin-1"), value.encode("latin-1")))
        self.wfile.write(b"Connection: close\r\n\r\n")
        while True:
            chunk = answer.read(65536)
            if not chunk:
                break
            self.wfile.write(chunk)
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.log = args.log
    open(args.log, "a").close()
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
