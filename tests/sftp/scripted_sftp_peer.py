#!/usr/bin/env python3
"""A scripted SFTP version-4 server on stdin/stdout for the transfer tests.

Serves one file, /file, whose content and attributes depend on the scenario named by argv[1]:
  zerodata  - READ is answered with a DATA reply of 0 bytes
  nomtime   - FSTAT gives the size only
  badmtime  - FSTAT gives a modification time beyond the year 3000
  text      - VERSION announces the newline "\n"; the file holds text
  short     - READ is answered with at most 777 bytes, wherever it starts
  cut       - the READs end (EOF) at half the file, though FSTAT and STAT give the whole size
  shrunk    - as cut, and STAT gives half the size: the file now holds what was read
  named     - the file opened names its own scenario and sizes, so that one server (an sshd's
              subsystem) serves them all; of n bytes, with FSTAT and STAT giving n:
                /overlong-N    every DATA reply holds 4096 bytes more than its READ asked
                /grown-N-M     the READs go on to M bytes (a file that grew after OPEN)
                /unreadable-N  every READ fails (SSH_FX_FAILURE); WRITE and FSETSTAT succeed
STAT gives the size and time that FSTAT gives (half the size for shrunk).
Every request's type and raw fields are appended to the log file argv[2], one hex line each.
"""
import struct
import sys

scenario = sys.argv[1]
log = open(sys.argv[2], "a")
text_position = None
content = b"line one\nline two\nline three\n" if scenario == "text" else bytes(range(256)) * 40
stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = stdin.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(ptype, body):
    payload = bytes([ptype]) + body
    stdout.write(struct.pack(">I", len(payload)) + payload)
    stdout.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


def status(rid, code, msg=b""):
    send(101, struct.pack(">II", rid, code) + string(msg) + string(b"en"))


def named_file(packet):
    """The scenario and size that a named file's path (the request's first field) gives, and its bytes."""
    path_len = struct.unpack(">I", packet[5:9])[0]
    name = packet[9:9 + path_len].decode().rsplit("/", 1)[-1]
    kind, *sizes = name.split("-")
    # Bytes enough for every reply: M of a grown file; the asked range and 4096 more of any read.
    length = int(sizes[1]) if kind == "grown" else int(sizes[0]) + 32768 + 4096
    return (kind, int(sizes[0])), (bytes(range(256)) * (length // 256 + 1))[:length]


while True:
    length = struct.unpack(">I", read_exact(4))[0]
    packet = read_exact(length)
    ptype = packet[0]
    log.write("%d %s\n" % (ptype, packet[1:].hex()))
    log.flush()
    if ptype == 1:  # INIT
        ext = string(b"newline") + string(b"\n") if scenario == "text" else b""
        send(2, struct.pack(">I", 4) + ext)
        continue
    rid = struct.unpack(">I", packet[1:5])[0]
    if ptype == 3:  # OPEN
        path_len = struct.unpack(">I", packet[5:9])[0]
        if scenario == "named":
            named, content = named_file(packet)
        open_flags = struct.unpack(">I", packet[9 + path_len:13 + path_len])[0]
        text_position = 0 if open_flags & 0x40 else None  # text files are read in sequence
        send(102, struct.pack(">I", rid) + string(b"H"))
    elif ptype == 8:  # FSTAT
        if scenario == "nomtime":
            attrs = struct.pack(">IBQ", 0x1, 1, len(content))
        elif scenario == "badmtime":
            attrs = struct.pack(">IBQQ", 0x21, 1, len(content), 0x7FFFFFFFFFFFFFFF)
        elif scenario == "named":
            attrs = struct.pack(">IBQQ", 0x21, 1, named[1], 1234567890)
        else:
            attrs = struct.pack(">IBQQ", 0x21, 1, len(content), 1234567890)
        send(105, struct.pack(">I", rid) + attrs)
    elif ptype == 17:  # STAT
        size = len(content) // 2 if scenario == "shrunk" else len(content)
        if scenario == "named":
            size = named_file(packet)[0][1]
        send(105, struct.pack(">I", rid) + struct.pack(">IBQQ", 0x21, 1, size, 1234567890))
    elif ptype == 5:  # READ
        end = len(content) // 2 if scenario in ("cut", "shrunk") else len(content)
        if scenario == "named" and named[0] == "overlong":
            end = named[1]
        handle_len = struct.unpack(">I", packet[5:9])[0]
        offset, count = struct.unpack(">QI", packet[9 + handle_len:9 + handle_len + 12])
        if text_position is not None:
            offset = text_position
            text_position = min(len(content), offset + count)
        if scenario == "named" and named[0] == "unreadable":
            status(rid, 4, b"cannot read")
        elif scenario == "zerodata":
            send(103, struct.pack(">I", rid) + string(b""))
        elif offset >= end:
            status(rid, 1, b"EOF")
        else:
            if scenario == "short":
                count = min(count, 777)
            last = min(offset + count, end)
            if scenario == "named" and named[0] == "overlong":
                last = offset + count + 4096
            send(103, struct.pack(">I", rid) + string(content[offset:last]))
    elif ptype == 4:  # CLOSE
        status(rid, 0)
    elif scenario == "named" and ptype in (6, 10):  # WRITE, FSETSTAT
        status(rid, 0)
    else:
        status(rid, 8, b"unsupported")
