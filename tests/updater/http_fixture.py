#!/usr/bin/env python3
"""HTTP and HTTPS test server for the updater's downloader, on 127.0.0.1 only.

Usage: http_fixture.py REQUEST_LOG DOCROOT CERT KEY

Prints one line "HTTP_PORT HTTPS_PORT SILENT_PORT REFUSED_PORT" once it listens, then serves until
it is terminated. Every request line that arrives is appended to REQUEST_LOG as
"<http|https> <request line as received>". The silent port accepts connections (the kernel's
backlog) and never answers; nothing listens on the refused port.

Paths:
  /file/N         200, Content-Length N, N pattern bytes (byte i is i % 251)
  /chunked/N      200, chunked, N pattern bytes in chunks of 10000
  /empty          200, Content-Length 0
  /missing...     404 with a small error page
  /status/N       status N with a small body
  /short/N        Content-Length N, then N/2 bytes and the connection closes
  /brokenchunk    chunked: a chunk announced with 1000 bytes carries 300, then the connection closes
  /echo...        200, the request target as the body
  /hops/K         K > 0: 302 to /hops/K-1 (relative); K = 0: 200 "arrived"
  /tohttp         302 to http://127.0.0.1:HTTP_PORT/file/10
  /tohttps        302 to https://127.0.0.1:HTTPS_PORT/file/10
  /static/NAME    the file DOCROOT/NAME, or 404
  /slow/NAME      the file DOCROOT/NAME in pieces of 16384 bytes, 50 ms apart, or 404
  /stall/NAME     the file's full Content-Length, its first half at once, then nothing for 60 s
  /cut/NAME       the file's full Content-Length, its first half, then the connection closes
  /endless/NAME   chunked, no Content-Length: the file, then "#" without end until the client leaves
  /trickle/NAME   the file's full Content-Length, then its bytes 2 at a time, 4 times a second (a
                  server that keeps a download alive for ever without ever stalling it)
  /trickleall/NAME  as /trickle/, for a ".sig" NAME too
  A query after NAME is not part of the name ("/static/a.run?p=x" serves DOCROOT/a.run).
  A NAME ending in ".sig" (a release's signature file) is served whole under /stall/, /cut/,
  /endless/ and /trickle/.
"""
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()
PORTS = {}


def pattern(count):
    return bytes(i % 251 for i in range(count))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "http"

    def log_message(self, *args):
        pass

    def record(self):
        with LOG_LOCK:
            with open(self.server.request_log, "a", encoding="utf-8") as log:
                log.write(f"{self.scheme} {self.requestline}\n")

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def send_file(self, full, piece, pause):
        """The file as one answer, read and sent piece by piece (large files never fill memory)."""
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(full)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            with open(full, "rb") as source:
                while True:
                    block = source.read(piece)
                    if not block:
                        break
                    self.wfile.write(block)
                    if pause:
                        self.wfile.flush()
                        time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def announce_whole(self, full):
        """Reads the file and sends the head of an answer that announces all of it."""
        with open(full, "rb") as source:
            body = source.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        return body

    def send_half(self, full, stall):
        """Announces the whole file, sends its first half, then stalls or closes."""
        body = self.announce_whole(full)
        try:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            if stall:
                time.sleep(60)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send_endless(self, full):
        """The file, then filler for as long as the client reads: a server that sends without end."""
        self.chunked_head()
        try:
            with open(full, "rb") as source:
                body = source.read()
            for start in range(0, len(body), 1 << 16):
                chunk = body[start:start + (1 << 16)]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            filler = b"#" * (1 << 16)
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(filler), filler))
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass

    def send_trickle(self, full):
        """Announces the whole file and sends it 2 bytes at a time, 4 times a second."""
        body = self.announce_whole(full)
        try:
            for start in range(0, len(body), 2):
                self.wfile.write(body[start:start + 2])
                self.wfile.flush()
                time.sleep(0.25)
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass

    def chunked_head(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        self.record()
        path = self.path
        number = path.rsplit("/", 1)[-1]
        if path.startswith("/file/"):
            self.answer(200, pattern(int(number)))
        elif path.startswith("/chunked/"):
            self.chunked_head()
            body = pattern(int(number))
            for start in range(0, len(body), 10000):
                chunk = body[start:start + 10000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/empty":
            self.answer(200)
        elif path.startswith("/missing"):
            self.answer(404, b"<html>no such file</html>\n")
        elif path.startswith("/status/"):
            self.answer(int(number), b"status " + number.encode())
        elif path.startswith("/short/"):
            total = int(number)
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(pattern(total // 2))
            self.wfile.flush()
            self.close_connection = True
        elif path == "/brokenchunk":
            self.chunked_head()
            self.wfile.write(b"3e8\r\n" + pattern(300))
            self.wfile.flush()
        elif path.startswith("/echo"):
            self.answer(200, path.encode())
        elif path.startswith("/hops/"):
            left = int(number)
            if left > 0:
                self.answer(302, b"moved", {"Location": f"/hops/{left - 1}"})
            else:
                self.answer(200, b"arrived")
        elif path == "/tohttp":
            self.answer(302, b"moved", {"Location": f"http://127.0.0.1:{PORTS['http']}/file/10"})
        elif path == "/tohttps":
            self.answer(302, b"moved", {"Location": f"https://127.0.0.1:{PORTS['https']}/file/10"})
        elif path.split("/")[1] in ("static", "slow", "stall", "cut", "endless", "trickle", "trickleall"):
            kind = path.split("/")[1]
            name = os.path.basename(path.split("?", 1)[0].split("/", 2)[2])
            full = os.path.join(self.server.docroot, name)
            if not name or not os.path.isfile(full):
                self.answer(404, b"no such feed")
            elif kind in ("stall", "cut") and not name.endswith(".sig"):
                self.send_half(full, kind == "stall")
            elif kind == "endless" and not name.endswith(".sig"):
                self.send_endless(full)
            elif kind == "trickleall" or (kind == "trickle" and not name.endswith(".sig")):
                self.send_trickle(full)
            else:
                self.send_file(full, 16384 if kind == "slow" else 1 << 20, 0.05 if kind == "slow" else 0)
        else:
            self.answer(400, b"unknown test path")


class HttpsHandler(Handler):
    scheme = "https"


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler, request_log, docroot, tls=None):
        super().__init__(("127.0.0.1", 0), handler)
        self.request_log = request_log
        self.docroot = docroot
        self.tls = tls

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread: a client that refuses the
        # certificate ends only its own connection, and no request line is recorded.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def main():
    request_log, docroot, cert, key = sys.argv[1:5]
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)

    plain = Server(Handler, request_log, docroot)
    secure = Server(HttpsHandler, request_log, docroot, tls)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))
    refused_port = refused.getsockname()[1]
    refused.close()

    PORTS["http"] = plain.server_address[1]
    PORTS["https"] = secure.server_address[1]
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(PORTS["http"], PORTS["https"], silent.getsockname()[1], refused_port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
