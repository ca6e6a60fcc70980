#!/usr/bin/python3
"""Loopback HTTPS server for the update fetcher tests.

Usage: feed_server.py FEEDS_DIR WORK_DIR

Makes a certificate authority and a server certificate for 127.0.0.1 in WORK_DIR, then serves
over HTTPS on an ephemeral port:

  /feeds/NAME       the file NAME from FEEDS_DIR
  /agent            the request's User-Agent as the body
  /missing          404
  /huge-declared    a 1 GiB body announced by Content-Length, streamed until the client leaves
  /huge-streamed    a 1 GiB body without a length (ended by closing), streamed the same way
  /hang             reads the request and never answers
  /redirect-http    302 to the plain-HTTP port
  /redirect-https   302 to /feeds/newer.xml on this server

A second port accepts TCP connections and never sends a byte (no TLS handshake either); a third
serves plain HTTP. Prints one JSON line {"https", "silent", "http", "ca"} once listening, and
exits when its standard input closes.
"""

import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

GIB = 1 << 30
CHUNK = b"<" * 65536


def make_certificates(work):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=work, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Tallyglass test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(work, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0: every answer closes its connection, so a body without a length is well defined.
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def send_body(self, body, content_type="application/rss+xml"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, declared):
        self.send_response(200)
        self.send_header("Content-Type", "application/rss+xml")
        if declared:
            self.send_header("Content-Length", str(GIB))
        self.end_headers()
        try:
            for _ in range(GIB // len(CHUNK)):
                self.wfile.write(CHUNK)
        except OSError:
            pass

    def do_GET(self):
        server = self.server
        if self.path.startswith("/feeds/"):
            name = os.path.basename(self.path)
            try:
                with open(os.path.join(server.feeds, name), "rb") as feed:
                    self.send_body(feed.read())
            except OSError:
                self.send_error(404)
        elif self.path == "/agent":
            self.send_body(self.headers.get("User-Agent", "").encode(), "text/plain")
        elif self.path == "/huge-declared":
            self.stream(True)
        elif self.path == "/huge-streamed":
            self.stream(False)
        elif self.path == "/hang":
            time.sleep(3600)
        elif self.path in ("/redirect-http", "/redirect-https"):
            target = (f"http://127.0.0.1:{server.ports['http']}/feeds/newer.xml"
                      if self.path == "/redirect-http"
                      else f"https://127.0.0.1:{server.ports['https']}/feeds/newer.xml")
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_error(404)


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up (time-outs, rejected certificates) are part of the tests

    def get_request(self):
        sock, address = self.socket.accept()
        # The handshake runs in the handler's thread, so one stuck client blocks nobody else.
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), address


def main():
    feeds, work = sys.argv[1], sys.argv[2]
    make_certificates(work)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(work, "server.pem"), os.path.join(work, "server.key"))

    ports = {}
    https = TlsServer(("127.0.0.1", 0), Handler)
    https.context = context
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    plain.daemon_threads = True
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    held = []

    def hold():
        while True:
            connection, _ = silent.accept()
            held.append(connection)

    ports["https"] = https.server_address[1]
    ports["http"] = plain.server_address[1]
    ports["silent"] = silent.getsockname()[1]
    for server in (https, plain):
        server.feeds = feeds
        server.ports = ports
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=hold, daemon=True).start()

    print(json.dumps({**ports, "ca": os.path.join(work, "ca.pem")}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
