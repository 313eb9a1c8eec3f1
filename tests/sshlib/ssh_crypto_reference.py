#!/usr/bin/env python3
"""Independent reference for the SSH transport's ciphers, MACs, key derivation and packet format.

Reads one request per line on stdin (hex fields; "-" for an empty one) and prints one line of lower-case hex per request:
  cipher NAME KEYHEX IVHEX DATAHEX       -> the ciphertext (CBC without padding, or ARC4)
  hmac HASH KEYHEX DATAHEX TRUNC         -> the MAC, cut to TRUNC bytes when TRUNC > 0 (HASH: sha1, md5)
  derive KHEX HHEX LETTER SIDHEX LENGTH  -> RFC 4253 section 7.2 key (SHA-1), K given as unsigned hex
  packet CIPHER KEY IV MAC MACKEY SEQ WIREHEX -> decrypts one packet and checks its MAC; prints the
                                           payload hex, or "badmac"
Uses python3-cryptography only (no code from the program under test).
"""
import hashlib
import hmac as hmac_module
import struct
import sys
import warnings

warnings.filterwarnings("ignore")

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers import algorithms as old_algorithms
except ImportError:  # older python3-cryptography keeps them with the others
    old_algorithms = algorithms

CIPHERS = {
    "aes128-cbc": (lambda k: algorithms.AES(k[:16]), 16),
    "aes256-cbc": (lambda k: algorithms.AES(k[:32]), 16),
    "3des-cbc": (lambda k: old_algorithms.TripleDES(k[:24]), 8),
    "blowfish-cbc": (lambda k: old_algorithms.Blowfish(k[:16]), 8),
    "cast128-cbc": (lambda k: old_algorithms.CAST5(k[:16]), 8),
}


def hx(text):
    """Hex to bytes; "-" stands for no bytes."""
    return b"" if text == "-" else bytes.fromhex(text)


def make_cipher(name, key, iv, encrypt):
    if name == "none":
        return None
    if name == "arcfour":
        c = Cipher(old_algorithms.ARC4(key[:16]), mode=None)
    else:
        algorithm, block = CIPHERS[name]
        c = Cipher(algorithm(key), modes.CBC(iv[:block]))
    return c.encryptor() if encrypt else c.decryptor()


def mac_of(hash_name, key, data, trunc):
    digest = hmac_module.new(key, data, getattr(hashlib, hash_name)).digest()
    return digest[:trunc] if trunc > 0 else digest


def mpint(value):
    if value == 0:
        return b"\0\0\0\0"
    raw = value.to_bytes((value.bit_length() + 8) // 8, "big")  # keeps a leading zero for the sign
    return struct.pack(">I", len(raw)) + raw


def derive(k, h, letter, sid, length):
    kb = mpint(k)
    out = hashlib.sha1(kb + h + letter + sid).digest()
    while len(out) < length:
        out += hashlib.sha1(kb + h + out).digest()
    return out


MACS = {"hmac-sha1": ("sha1", 0), "hmac-sha1-96": ("sha1", 12), "hmac-md5": ("md5", 0),
        "hmac-md5-96": ("md5", 12), "none": (None, 0)}


def packet(cipher, key, iv, mac, mackey, seq, wire):
    hash_name, trunc = MACS[mac]
    mac_size = 0 if hash_name is None else (trunc or hashlib.new(hash_name).digest_size)
    body, received = (wire[:-mac_size], wire[-mac_size:]) if mac_size else (wire, b"")
    d = make_cipher(cipher, key, iv, False)
    plain = d.update(body) if d else body
    if mac_size and not hmac_module.compare_digest(
            mac_of(hash_name, mackey, struct.pack(">I", seq) + plain, trunc), received):
        return "badmac"
    packet_length, padding = struct.unpack(">IB", plain[:5])
    assert packet_length + 4 == len(plain)
    return plain[5:5 + packet_length - padding - 1].hex()


def main():
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        if f[0] == "cipher":
            e = make_cipher(f[1], hx(f[2]), hx(f[3]), True)
            print(e.update(hx(f[4])).hex())
        elif f[0] == "hmac":
            print(mac_of(f[1], hx(f[2]), hx(f[3]), int(f[4])).hex())
        elif f[0] == "derive":
            print(derive(int(f[1], 16), hx(f[2]), f[3].encode(), hx(f[4]), int(f[5])).hex())
        elif f[0] == "packet":
            print(packet(f[1], hx(f[2]), hx(f[3]), f[4], hx(f[5]), int(f[6]),
                         hx(f[7])))
        else:
            print("unknown")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
