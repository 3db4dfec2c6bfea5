#!/usr/bin/env python3
"""A small web server for tests: plain HTTP and TLS, on addresses the test gives.

    web_server.py [--http ADDR:PORT]... [--tls ADDR:PORT]... [--cert-dir DIR]
                  [--status N] [--record FILE] [--port-file FILE] [--lifeline ADDR:PORT]
                  [--log FILE]

Port 0 takes a free port; --port-file then receives "http PORT" and "tls PORT"
lines, one per listener in the order given, once every listener is up. For TLS
the certificate and key are DIR/cert.pem and DIR/key.pem; when they are missing,
openssl makes a self-signed pair for "probe.norvane.test", "localhost" and
127.0.0.1. --lifeline makes the server connect there and exit when that
connection closes, so a test that dies takes its server with it. --log sends
the server's own output (errors) to FILE.

Every request is answered from its path:
  /status/N        status N (100..599) instead of the default (--status, 200)
  /delay/MS/...    waits MS milliseconds (at most 30000) first, then goes on
                   with the rest of the path
  /bytes/N         a body of N bytes (at most 64 MiB)
  anything else    the client's address and a line feed as the body
HEAD gets the same status and headers without a body. Each response carries the
client's address in "X-Client-Address", and --record appends "ADDRESS METHOD
PATH" for every request, so a test can tell which address a request came from.
"""
import argparse
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

MAX_DELAY_MS = 30000
MAX_BYTES = 64 << 20
RECORD_LOCK = threading.Lock()


def make_certificate(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    os.makedirs(folder, exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=probe.norvane.test", "-keyout", key, "-out", cert,
         "-addext", "subjectAltName=DNS:probe.norvane.test,DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True)
    return cert, key


def address(text):
    """HOST:PORT, or [IPv6]:PORT."""
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "NorvaneTestWeb/1.0"

    def log_message(self, fmt, *args):  # the record file is the log
        pass

    def answer(self, with_body):
        client = self.client_address[0]
        if self.server.record:
            with RECORD_LOCK, open(self.server.record, "a") as f:
                f.write(f"{client} {self.command} {self.path}\n")
        status, body, parts = self.server.default_status, (client + "\n").encode(), self.path.split("/")[1:]
        while len(parts) >= 2 and parts[0] == "delay" and parts[1].isdigit():
            time.sleep(min(int(parts[1]), MAX_DELAY_MS) / 1000)
            parts = parts[2:]
        if len(parts) >= 2 and parts[0] == "status" and parts[1].isdigit() and 100 <= int(parts[1]) <= 599:
            status = int(parts[1])
        elif len(parts) >= 2 and parts[0] == "bytes" and parts[1].isdigit():
            body = b"x" * min(int(parts[1]), MAX_BYTES)
        no_body = status in (204, 304) or status < 200
        self.send_response(status)
        self.send_header("X-Client-Address", client)
        if not no_body:
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Type", "text/plain")
        self.end_headers()
        if with_body and not no_body:
            try:
                self.wfile.write(body)
            except OSError:
                pass

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, record, default_status, tls=None):
        self.record, self.default_status, self.tls = record, default_status, tls
        self.address_family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's thread, so a slow client stalls nobody.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser(description="test web server")
    parser.add_argument("--http", action="append", default=[])
    parser.add_argument("--tls", action="append", default=[])
    parser.add_argument("--cert-dir", default="")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--record", default="")
    parser.add_argument("--port-file", default="")
    parser.add_argument("--lifeline", default="")
    parser.add_argument("--log", default="")
    args = parser.parse_args()
    if args.log:
        sys.stdout = sys.stderr = open(args.log, "a", buffering=1)
    if not args.http and not args.tls:
        parser.error("give at least one --http or --tls listener")

    context = None
    if args.tls:
        if not args.cert_dir:
            parser.error("--tls needs --cert-dir")
        cert, key = make_certificate(args.cert_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

    servers = [("http", Server(address(a), args.record, args.status)) for a in args.http]
    servers += [("tls", Server(address(a), args.record, args.status, context)) for a in args.tls]
    for _, server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    if args.port_file:
        text = "".join(f"{kind} {server.server_address[1]}\n" for kind, server in servers)
        with open(args.port_file + ".tmp", "w") as f:
            f.write(text)
        os.replace(args.port_file + ".tmp", args.port_file)
    print("ready", flush=True)

    if args.lifeline:
        life = socket.create_connection(address(args.lifeline), timeout=10)
        life.settimeout(None)
        try:
            while life.recv(4096):
                pass
        except OSError:
            pass
        sys.exit(0)
    threading.Event().wait()


if __name__ == "__main__":
    main()
