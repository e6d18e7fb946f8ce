#!/usr/bin/env python3
"""Independent model of the parameter-container block cipher.

The cipher is DES in ECB mode with three differences in bit and half order:
  1. bits are numbered least-significant first within each byte (key, input
     and output alike);
  2. every S-box output is written least-significant bit first before P;
  3. the final permutation is applied to L16 followed by R16 (no exchange).
Each difference is a switch, so the same code is plain DES with all switches
off; that form is checked against published known answers before any vector
is written.

Usage:
  des_model.py --self-test          check the plain form against known answers
  des_model.py --write FILE         write the C++ vector table to FILE
  des_model.py --check FILE         exit 1 unless FILE equals what --write gives
Standard library only.
"""
import random
import sys

IP = [58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
      62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
      57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
      61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7]
E = [32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13,
     12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
     24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1]
P = [16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
     2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25]
PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
       10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
       63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
       14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4]
PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
       23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
       41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
       44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32]
SHIFTS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1]
SBOXES = [
    "14 4 13 1 2 15 11 8 3 10 6 12 5 9 0 7 0 15 7 4 14 2 13 1 10 6 12 11 9 5 3 8 "
    "4 1 14 8 13 6 2 11 15 12 9 7 3 10 5 0 15 12 8 2 4 9 1 7 5 11 3 14 10 0 6 13",
    "15 1 8 14 6 11 3 4 9 7 2 13 12 0 5 10 3 13 4 7 15 2 8 14 12 0 1 10 6 9 11 5 "
    "0 14 7 11 10 4 13 1 5 8 12 6 9 3 2 15 13 8 10 1 3 15 4 2 11 6 7 12 0 5 14 9",
    "10 0 9 14 6 3 15 5 1 13 12 7 11 4 2 8 13 7 0 9 3 4 6 10 2 8 5 14 12 11 15 1 "
    "13 6 4 9 8 15 3 0 11 1 2 12 5 10 14 7 1 10 13 0 6 9 8 7 4 15 14 3 11 5 2 12",
    "7 13 14 3 0 6 9 10 1 2 8 5 11 12 4 15 13 8 11 5 6 15 0 3 4 7 2 12 1 10 14 9 "
    "10 6 9 0 12 11 7 13 15 1 3 14 5 2 8 4 3 15 0 6 10 1 13 8 9 4 5 11 12 7 2 14",
    "2 12 4 1 7 10 11 6 8 5 3 15 13 0 14 9 14 11 2 12 4 7 13 1 5 0 15 10 3 9 8 6 "
    "4 2 1 11 10 13 7 8 15 9 12 5 6 3 0 14 11 8 12 7 1 14 2 13 6 15 0 9 10 4 5 3",
    "12 1 10 15 9 2 6 8 0 13 3 4 14 7 5 11 10 15 4 2 7 12 9 5 6 1 13 14 0 11 3 8 "
    "9 14 15 5 2 8 12 3 7 0 4 10 1 13 11 6 4 3 2 12 9 5 15 10 11 14 1 7 6 0 8 13",
    "4 11 2 14 15 0 8 13 3 12 9 7 5 10 6 1 13 0 11 7 4 9 1 10 14 3 5 12 2 15 8 6 "
    "1 4 11 13 12 3 7 14 10 15 6 8 0 5 9 2 6 11 13 8 1 4 10 7 9 5 0 15 14 2 3 12",
    "13 2 8 4 6 15 11 1 10 9 3 14 5 0 12 7 1 15 13 8 10 3 7 4 12 5 6 11 0 14 9 2 "
    "7 11 4 1 9 12 14 2 0 6 10 13 15 3 5 8 2 1 14 7 4 10 8 13 15 12 9 0 3 5 6 11",
]
SBOX = [[int(v) for v in box.split()] for box in SBOXES]
FP = [IP.index(i) + 1 for i in range(1, 65)]  # inverse of IP, derived


class Variant:
    def __init__(self, lsb_bytes, sbox_lsb, no_swap):
        self.lsb_bytes = lsb_bytes
        self.sbox_lsb = sbox_lsb
        self.no_swap = no_swap


STANDARD = Variant(False, False, False)
CONTAINER = Variant(True, True, True)


def to_bits(data, v):
    fmt = [format(b, "08b") for b in data]  # most significant first
    return "".join(s[::-1] if v.lsb_bytes else s for s in fmt)


def from_bits(bits, v):
    out = bytearray()
    for i in range(0, len(bits), 8):
        s = bits[i:i + 8]
        out.append(int(s[::-1] if v.lsb_bytes else s, 2))
    return bytes(out)


def permute(bits, table):
    return "".join(bits[t - 1] for t in table)


def xor(a, b):
    return "".join("1" if x != y else "0" for x, y in zip(a, b))


def subkeys(key8, v):
    cd = permute(to_bits(key8, v), PC1)
    c, d = cd[:28], cd[28:]
    keys = []
    for s in SHIFTS:
        c, d = c[s:] + c[:s], d[s:] + d[:s]
        keys.append(permute(c + d, PC2))
    return keys


def feistel(r, k, v):
    x = xor(permute(r, E), k)
    out = ""
    for j in range(8):
        g = x[6 * j:6 * j + 6]
        row = int(g[0] + g[5], 2)
        col = int(g[1:5], 2)
        val = format(SBOX[j][row * 16 + col], "04b")  # most significant first
        out += val[::-1] if v.sbox_lsb else val
    return permute(out, P)


def crypt_block(block, keys, decrypt, v):
    b = permute(to_bits(block, v), IP)
    l, r = b[:32], b[32:]
    if not decrypt:
        for k in keys:
            l, r = r, xor(l, feistel(r, k, v))
        joined = l + r if v.no_swap else r + l
    else:
        if not v.no_swap:
            l, r = r, l  # undo the exchange the plain form made before FP
        for k in reversed(keys):
            l, r = xor(r, feistel(l, k, v)), l
        joined = l + r
    return from_bits(permute(joined, FP), v)


def using_des(data, key, decrypt, v=CONTAINER):
    """Whole 8-byte blocks of data; the tail is returned unchanged."""
    kbuf = (bytes(key[:24]) + bytes(24))[:24]
    keys = subkeys(kbuf[:8], v)
    n = len(data) - len(data) % 8
    out = b"".join(crypt_block(data[i:i + 8], keys, decrypt, v) for i in range(0, n, 8))
    return out + data[n:]


def self_test():
    h = bytes.fromhex
    known = [  # key, plaintext, ciphertext of the published standard
        ("133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"),
        ("0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"),
        ("0101010101010101", "8000000000000000", "95F8A5E5DD31D900"),
    ]
    for k, p, c in known:
        got = using_des(h(p), h(k), False, STANDARD)
        if got != h(c):
            raise SystemExit("known answer failed for key %s: %s" % (k, got.hex()))
        if using_des(h(c), h(k), True, STANDARD) != h(p):
            raise SystemExit("known answer decipher failed for key %s" % k)
    # Iterated test: alternately encipher and decipher a block with itself as key.
    x = h("9474B8E8C73BCA7D")
    for i in range(16):
        x = using_des(x, x, i % 2 == 1, STANDARD)
    if x != h("1B1A2DDB4C642438"):
        raise SystemExit("iterated test failed: %s" % x.hex())


def carr(data):
    return "{" + ", ".join("0x%02x" % b for b in data) + "}"


def vector_text():
    rng = random.Random(20261214)
    lines = ["// Generated by tests/tools/des_model.py --write; do not edit.",
             "// Plain-DES vectors (checked against another implementation) and",
             "// vectors of the container cipher.", ""]
    lines.append("static const DesPlainVector kDesPlainVectors[] = {")
    for _ in range(24):
        k = bytes(rng.randrange(256) for _ in range(8))
        p = bytes(rng.randrange(256) for _ in range(8))
        c = using_des(p, k, False, STANDARD)
        lines.append("    {%s, %s, %s}," % (carr(k), carr(p), carr(c)))
    lines.append("};")
    lines.append("")
    cases = [(b"QWV_MOLT_6403", 8), (b"QWV_MOLT_6403", 16), (b"QWV_MOLT_6403", 20),
             (b"QWV_MOLT", 37), (b"short", 24), (b"", 8),
             (bytes(range(200, 224)), 64), (b"\x00\xff\x80\x01\x7f\xfe\x02\xfd", 8)]
    for _ in range(8):
        klen = rng.randrange(1, 25)
        cases.append((bytes(rng.randrange(256) for _ in range(klen)), rng.randrange(8, 41)))
    lines.append("static const DesContainerVector kDesContainerVectors[] = {")
    for key, n in cases:
        data = bytes(rng.randrange(256) for _ in range(n))
        ct = using_des(data, key, False, CONTAINER)
        lines.append("    {%d, %s, %d, %s, %s}," % (len(key), carr(key) if key else "{0}", n, carr(data), carr(ct)))
    lines.append("};")
    # The same block under each difference alone: all three must matter.
    k, p = b"QWV_MOLT", b"parametr"
    lines.append("")
    lines.append("// Output for the key \"QWV_MOLT\" and the block \"parametr\" with one")
    lines.append("// difference switched off at a time (bit order, S-box order, half order).")
    lines.append("static const uint8_t kDesOneOffVectors[3][8] = {")
    for v in (Variant(False, True, True), Variant(True, False, True), Variant(True, True, False)):
        lines.append("    %s," % carr(using_des(p, k, False, v)))
    lines.append("};")
    return "\n".join(lines) + "\n"


def main(argv):
    self_test()
    if len(argv) == 2 and argv[1] == "--self-test":
        print("des_model: known answers ok")
        return 0
    if len(argv) == 3 and argv[1] == "--write":
        with open(argv[2], "w") as f:
            f.write(vector_text())
        return 0
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2]) as f:
            same = f.read() == vector_text()
        print("des_model: vectors %s" % ("match" if same else "DIFFER"))
        return 0 if same else 1
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
