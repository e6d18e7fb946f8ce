#!/usr/bin/env python3
"""Independent model of the motion runtime's bit-exact math and of its generator seeding.

Python floats are IEEE binary64 with one rounding per operation and no fused multiply-add, so
evaluating the same formulas here gives the bits the library must produce. The script writes a
C++ include file with (function, x, y, result) bit patterns and the generator's first outputs.

Usage: motion_math_golden.py OUTPUT.inc
"""
import math
import struct
import sys


def b2f(b):
    return struct.unpack('<d', struct.pack('<Q', b))[0]


def f2b(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


P = [0x3e457d3d6ee0b939, 0x3e7952f0d2491fd0, 0x3eb65836e59dc8c3, 0x3eeff80ef1580f90,
     0x3f2430b9e07c80a2, 0x3f55d87e23a1a46d, 0x3f83b2ab7bece61d, 0x3fac6b08d6a26a5d,
     0x3fcebfbdff845acb, 0x3fe62e42fefa3763, 0x3ff0000000000001]
Q = [0x3fcb59cb1e904d7a, 0x3fcc46d100b89fbb, 0x3fd0ca165a637d94, 0x3fd484afb5f5cfac,
     0x3fda61762d6dade0, 0x3fe2776c50ee3710, 0x3feec709dc3a047e, 0x40071547652b82fe]
C = [0xbca5ca4196cd48a4, 0x3d2ae433112b35b4, 0xbda93969cb0958cf, 0x3e21eed8dcf14417,
     0xbe927e4fb74f59b4, 0x3efa01a01a013316, 0xbf56c16c16c16b71, 0x3fa5555555555554,
     0xbfe0000000000000, 0x3ff0000000000000]
A = [0xbeedfb29fb46008d, 0x3f258a715e48989a, 0xbf4d66eeb6a46757, 0x3f697fa0f89f9128,
     0xbf7fce007a23c412, 0x3f8ebcb56a16c4c3, 0xbf985858dfc8f308, 0x3fa09aac4cdd8da5,
     0xbfa46fb296dd7b26, 0x3fa7ae92904a640e, 0xbfaabb71d27bca39, 0x3fae10b0db6a2b16,
     0xbfb10fcb0852bde8, 0x3fb3b10c00f37a47, 0xbfb745cc6eaff589, 0x3fbc71c6bb1a104f,
     0xbfc249248fd130f0, 0x3fc999999985ed36, 0xbfd5555555552bbe, 0x3fefffffffffffdd]
LOG2_E = b2f(0x3ff71547652b82fe)
LN_2 = b2f(0x3fe62e42fefa39ef)
TWO_LOG2_E = b2f(0x40071547652b82fe)
PI = b2f(0x400921fb54442d18)
TWO_PI = b2f(0x401921fb54442d18)
HALF_PI = b2f(0x3ff921fb54442d18)
QUARTER_PI = b2f(0x3fe921fb54442d18)
INF = float('inf')
NAN = b2f(0x7ff8000000000000)


def horner(coeffs, x):
    r = b2f(coeffs[0])
    for c in coeffs[1:]:
        r = r * x
        r = r + b2f(c)
    return r


def sign_bit(x):
    return f2b(x) >> 63


def to_i32(t):
    if t != t:
        return 0
    if t >= 2147483647.0:
        return 2147483647
    if t <= -2147483648.0:
        return -2147483648
    return int(t)


def E(t):
    if t <= -1074.0 or t >= 1024.0:
        if t <= -1075.0:
            return 0.0
        return b2f(1) if t < 0 else INF
    n = to_i32(t)
    if float(n) > t:
        n -= 1
    s = b2f((n + 1023) << 52) if n + 1023 >= 1 else b2f(1 << (n + 1074))
    if float(n) == t:
        return s
    f = t - float(n)
    return horner(P, f) * s


def L(x):
    b = f2b(x)
    e = (b >> 52) & 0x7ff
    if e == 0x7ff:
        return x if not (b >> 63) else b2f(b | 0x0008000000000000)
    if b & 0x7fffffffffffffff == 0:
        return -INF
    if b >> 63:
        return b2f(0xfff8000000000000)
    mant = b & 0xfffffffffffff
    if e:
        k = e - 1023
    else:
        hb = mant.bit_length() - 1
        k = hb - 1074
        mant = (mant << (52 - hb)) & 0xfffffffffffff
    mb = mant | (1023 << 52)
    if mb >= 0x3ff6a09e667f3bcd:
        k += 1
        mb = mant | (1022 << 52)
    m = b2f(mb)
    s = (m - 1.0) / (m + 1.0)
    z = s * s
    return s * horner(Q, z) + float(k)


def ceil_(x):
    return float(math.ceil(x)) if math.isfinite(x) else x


def cos_(x):
    if not math.isfinite(x):
        return NAN
    a = abs(x)
    while a > PI:
        q = (a + (-PI)) / TWO_PI
        n = math.ceil(q)
        a = abs(a + float(n) * (-TWO_PI))
    if a > HALF_PI:
        t, sign = PI - a, -1.0
    else:
        t, sign = a, 1.0
    return sign * horner(C, t * t)


def atan_(x):
    t = -1.0 / x if abs(x) > 1.0 else x
    r = t * horner(A, t * t)
    if abs(x) > 1.0:
        r = r + (-HALF_PI) if sign_bit(x) else r + HALF_PI
    return r


def atan2_(y, x):
    if y == 0 and x == 0:
        r = PI - 0 if sign_bit(x) else 0.0
        return -r if sign_bit(y) else r
    ax, ay = abs(x), abs(y)
    if ax == ay:
        r = QUARTER_PI
    elif ax < ay:
        r = HALF_PI - atan_(ax / ay)
    else:
        r = atan_(ay / ax)
    if sign_bit(x):
        r = PI - r
    if sign_bit(y):
        r = -r
    return r


def sqrt_(x):
    return E(L(x) * 0.5)


def hypot_(x, y):
    if abs(x) == INF or abs(y) == INF:
        return INF
    if x == 0 and y == 0:
        return 0.0
    if abs(x) < abs(y):
        r = x / y
        return abs(y) * sqrt_(r * r + 1.0)
    r = y / x
    return abs(x) * sqrt_(r * r + 1.0)


def round_(x):
    if x < 0:
        return ceil_(x + (-0.5))
    v = x + 0.5
    return float(math.floor(v)) if math.isfinite(v) else v


def tanh_(x):
    t = x * TWO_LOG2_E
    if t >= 1024.0:
        return 1.0
    w = E(t)
    return (w + (-1.0)) / (w + 1.0)


def cbrt_(x):
    if x < 0:
        return -(E(L(-x) / 3.0))
    return E(L(x) / 3.0)


FUNCS = [
    ('exp2', lambda x, y: E(x)),
    ('log2', lambda x, y: L(x)),
    ('pow', lambda x, y: E(L(x) * y)),
    ('exp', lambda x, y: E(x * LOG2_E)),
    ('log', lambda x, y: L(x) * LN_2),
    ('sqrt', lambda x, y: sqrt_(x)),
    ('cbrt', lambda x, y: cbrt_(x)),
    ('hypot', hypot_),
    ('sin', lambda x, y: cos_(x + (-HALF_PI))),
    ('cos', lambda x, y: cos_(x)),
    ('tan', lambda x, y: cos_(x + (-HALF_PI)) / cos_(x)),
    ('asin', lambda x, y: 2 * atan2_(x, sqrt_(1 - x * x) + 1)),
    ('acos', lambda x, y: HALF_PI - 2 * atan2_(x, sqrt_(1 - x * x) + 1)),
    ('atan', lambda x, y: atan_(x)),
    ('atan2', lambda x, y: atan2_(x, y)),
    ('sinh', lambda x, y: E(x * LOG2_E + (-1.0)) - E(-1.0 - x * LOG2_E)),
    ('cosh', lambda x, y: E(x * LOG2_E + (-1.0)) + E(-1.0 - x * LOG2_E)),
    ('tanh', lambda x, y: tanh_(x)),
    ('round', lambda x, y: round_(x)),
]


class Lcg:
    def __init__(self, seed):
        self.s = seed

    def next(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) & 0xffffffffffffffff
        return self.s >> 11

    def uniform(self, lo, hi):
        return lo + (hi - lo) * (self.next() / float(1 << 53))


def inputs(name, rng):
    special = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 4.0, 10.0, -10.0, 1e-300, b2f(1), INF, -INF, NAN,
               3.0, 0.1, 100.0, 1e10, -1e10, 2.5, -2.5, 0.49999999999999994, 4503599627370497.0]
    pairs = [(x, 1.0) for x in special]
    ranges = {
        'exp2': (-1100.0, 1030.0), 'exp': (-750.0, 720.0), 'sinh': (-30.0, 30.0), 'cosh': (-30.0, 30.0),
        'tanh': (-20.0, 20.0), 'asin': (-1.0, 1.0), 'acos': (-1.0, 1.0), 'round': (-1e6, 1e6),
        'sin': (-40.0, 40.0), 'cos': (-40.0, 40.0), 'tan': (-10.0, 10.0), 'atan': (-50.0, 50.0),
    }
    lo, hi = ranges.get(name, (-5.0, 1e6))
    for _ in range(160):
        x = rng.uniform(lo, hi)
        if name in ('log2', 'log', 'sqrt', 'pow', 'cbrt'):
            x = abs(x) * (10.0 ** rng.uniform(-300, 300) if rng.next() & 1 else 1.0)
        y = rng.uniform(-3.0, 3.0)
        if name in ('hypot', 'atan2'):
            x = rng.uniform(-100.0, 100.0)
            y = rng.uniform(-100.0, 100.0)
        pairs.append((x, y))
    if name == 'atan2':
        pairs += [(0.0, -0.0), (-0.0, -0.0), (INF, INF), (1.0, -INF), (1.0, -0.0), (0.0, 5.0)]
    return pairs


def mt_seed_outputs(seed, count):
    x = seed & 0xffffffff
    f = lambda v: ((2 * v + 3) * v + 1) & 0xffffffff
    table = []
    for _ in range(4096):
        y = f(x)
        table.append((y & 0xffff0000) | (x >> 16))
        x = f(y)
    state = []
    for _ in range(624):
        state.append(table[x >> 20])
        x = f(x)
    out = []
    idx = 0
    for _ in range(count):
        i = idx
        y = (state[i] & 0x80000000) | (state[(i + 1) % 624] & 0x7fffffff)
        v = (y >> 1) ^ (0x9908b0df if y & 1 else 0)
        state[i] = state[(i + 397) % 624] ^ v
        z = state[i]
        z ^= z >> 11
        z ^= (z << 7) & 0x9d2c5680
        z ^= (z << 15) & 0xefc60000
        z ^= z >> 18
        out.append(z & 0xffffffff)
        idx = (i + 1) % 624
    return out


def main():
    rng = Lcg(20240325)
    lines = ['// Generated by tests/tools/motion_math_golden.py: do not edit.',
             '// {function index, x bits, y bits, result bits}; function order as kGoldenNames.']
    lines.append('static const char* const kGoldenNames[] = {' + ', '.join('"%s"' % n for n, _ in FUNCS) + '};')
    lines.append('static const unsigned long long kGolden[][4] = {')
    for fi, (name, fn) in enumerate(FUNCS):
        for x, y in inputs(name, rng):
            r = fn(x, y)
            lines.append('    {%d, 0x%016xull, 0x%016xull, 0x%016xull},' % (fi, f2b(x), f2b(y), f2b(r)))
    lines.append('};')
    lines.append('static const unsigned kGoldenSeeds[] = {0u, 1u, 5489u, 123456789u, 4294967295u};')
    lines.append('static const unsigned kGoldenSeedOutputs[][8] = {')
    for s in (0, 1, 5489, 123456789, 4294967295):
        lines.append('    {' + ', '.join('%uu' % v for v in mt_seed_outputs(s, 8)) + '},')
    lines.append('};')
    lines.append('static const unsigned kGoldenSeed1Output1000 = %uu;' % mt_seed_outputs(1, 1000)[-1])
    with open(sys.argv[1], 'w') as fh:
        fh.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
