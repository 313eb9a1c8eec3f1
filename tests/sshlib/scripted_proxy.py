#!/usr/bin/env python3
"""Scripted SOCKS4 / SOCKS5 / HTTP CONNECT proxies on 127.0.0.1 for the connecting-socket tests.

    scripted_proxy.py RECORD_PREFIX 'SCENARIO OPTIONS' ['SCENARIO OPTIONS' ...]

Each scenario (options as below, in one argument) gets a listening port of its own; the ports are
printed space-separated on the first line of stdout, then the proxies serve until killed. Each request
message a scenario receives is written to RECORD_PREFIX.<index> as one line of hex. A granted request
is relayed to the requested target (which must be on 127.0.0.1 or localhost), unless --http-extra
gives bytes to send after the reply instead.
"""
import argparse
import socket
import sys
import threading


def read_exact(c, n):
    data = b""
    while len(data) < n:
        part = c.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def read_until(c, end):
    data = b""
    while not data.endswith(end):
        part = c.recv(1)
        if not part:
            raise EOFError
        data += part
    return data


class Proxy:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()

    def record(self, data):
        if self.args.record:
            with self.lock, open(self.args.record, "a") as f:
                f.write(data.hex() + "\n")

    def relay(self, c, host, port):
        if host not in ("127.0.0.1", "localhost"):
            c.close()
            return
        t = socket.create_connection(("127.0.0.1", port))

        def pump(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            try:
                b.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=pump, args=(t, c), daemon=True).start()
        pump(c, t)

    def socks4(self, c):
        head = read_exact(c, 8)
        user = read_until(c, b"\0")
        msg = head + user
        host = socket.inet_ntoa(head[4:8])
        if head[4:7] == b"\0\0\0" and head[7] != 0:
            name = read_until(c, b"\0")
            msg += name
            host = name[:-1].decode()
        self.record(msg)
        code = self.args.socks4_code
        c.sendall(bytes([self.args.socks4_version, code]) + b"\0" * 6)
        if code == 90:
            self.relay(c, host, int.from_bytes(head[2:4], "big"))

    def socks5(self, c):
        greeting = read_exact(c, 2)
        greeting += read_exact(c, greeting[1])
        self.record(greeting)
        method = self.args.socks5_method
        if method is None:
            method = 2 if self.args.auth else 0
        c.sendall(bytes([5, method]))
        if method == 2:
            auth = read_exact(c, 2)
            auth += read_exact(c, auth[1])
            plen = read_exact(c, 1)
            auth += plen + read_exact(c, plen[0])
            self.record(auth)
            ulen = auth[1]
            user, password = auth[2:2 + ulen], auth[3 + ulen:]
            ok = self.args.auth == (user + b":" + password).decode("latin-1")
            c.sendall(bytes([1, 0 if ok else 1]))
            if not ok:
                return
        elif method != 0:
            return
        req = read_exact(c, 4)
        if req[3] == 1:
            addr = read_exact(c, 4)
            host = socket.inet_ntoa(addr)
        elif req[3] == 3:
            n = read_exact(c, 1)
            addr = n + read_exact(c, n[0])
            host = addr[1:].decode()
        else:
            addr = read_exact(c, 16)
            host = "::"
        port = read_exact(c, 2)
        self.record(req + addr + port)
        code = self.args.socks5_code
        if self.args.bound_name:
            name = self.args.bound_name.encode()
            bound = bytes([3, len(name)]) + name
        else:
            bound = bytes([1, 127, 0, 0, 1])
        c.sendall(bytes([5, code, 0]) + bound + (4660).to_bytes(2, "big"))
        if code == 0:
            self.relay(c, host, int.from_bytes(port, "big"))

    def http(self, c):
        request = read_until(c, b"\r\n\r\n")
        self.record(request)
        first = request.split(b"\r\n")[0].decode()
        target = first.split(" ")[1]
        host, port = target.rsplit(":", 1)
        status = self.args.http_status
        if self.args.auth:
            import base64
            expected = "Proxy-Authorization: Basic " + base64.b64encode(self.args.auth.encode("latin-1")).decode()
            if expected.encode() not in request:
                status = "HTTP/1.1 407 Proxy Authentication Required"
        reply = status + "\r\n" + "Via: scripted-proxy\r\nX-Note: one\r\n\r\n"
        if self.args.http_extra is not None:
            c.sendall(reply.encode() + self.args.http_extra.encode().decode("unicode_escape").encode("latin-1"))
            return
        c.sendall(reply.encode())
        if status.split(" ")[1].startswith("2"):
            self.relay(c, host, int(port))

    def serve(self, c):
        try:
            if self.args.silent:
                # The first byte is recorded: a test sees that the greeting arrived and got no answer.
                self.record(read_exact(c, 1))
                threading.Event().wait()
            if self.args.close_early:
                c.recv(1024)
                return
            getattr(self, self.args.kind)(c)
        except (EOFError, OSError):
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass


def scenario_parser():
    p = argparse.ArgumentParser()
    p.add_argument("--kind", choices=["socks4", "socks5", "http"], required=True)
    p.add_argument("--auth")
    p.add_argument("--socks4-code", type=int, default=90)
    p.add_argument("--socks4-version", type=int, default=0)
    p.add_argument("--socks5-method", type=int)
    p.add_argument("--socks5-code", type=int, default=0)
    p.add_argument("--bound-name")
    p.add_argument("--http-status", default="HTTP/1.0 200 Connection established")
    p.add_argument("--http-extra")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--close-early", action="store_true")
    return p


def listen(proxy, s):
    while True:
        c, _ = s.accept()
        threading.Thread(target=proxy.serve, args=(c,), daemon=True).start()


def main():
    import shlex
    prefix, scenarios = sys.argv[1], sys.argv[2:]
    ports = []
    threads = []
    for i, text in enumerate(scenarios):
        args = scenario_parser().parse_args(shlex.split(text))
        args.record = "%s.%d" % (prefix, i)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        ports.append(str(s.getsockname()[1]))
        threads.append(threading.Thread(target=listen, args=(Proxy(args), s), daemon=True))
    for t in threads:
        t.start()
    print(" ".join(ports), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
