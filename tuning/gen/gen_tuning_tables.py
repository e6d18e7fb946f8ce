#!/usr/bin/env python3
"""Generates the tuning data of the kestrelcam sensor module.

The library carries 378 constant tables (69 module families), two constant blocks
(shading and block 6), the tuning mapping header and the literal data of the AE
program-line structure. Values that the module's tuning fixes are written here as
literals; everything else is synthesised deterministically from a private splitmix64
generator and fixed formulas, so that every build produces the same bytes:

- table entries: the words the module's tuning fixes in AE, AWB, AIAWB_MA/SA, P1GGM, AF, Flash_AE,
  Flash_AWB, Flash_Calibration, MSNR_THRES, MFNR_THRES and COLOR_PARAM_0000 are literal;
  all other words are synthesised (the P1GGM curves rise monotonically from their
  literal starts to 1020, the AF text fields hold this project's own path text);
- shading block: head, gain-table head and the fixed levels and gains are literal; the
  other block levels grow with the squared distance from the central block, the gain
  grid grows from the centre towards the corners; channel groups 1 and 2 are identical;
- block 6: the parameter words are literal (338 small values synthesised in their
  range); the 16-bit table is synthesised noise with the spread of each run of 2,000;
- mapping header: records 2 and 67 and the split items of record 9 are literal; the
  other items follow the dimension rules per scenario, split dimension-0 values where a
  record has more items than scenarios and name every group of the module;
- AE program lines: maps, heads, program lines and the fixed rows are literal; the
  other exposure rows follow the program line one tenth of an EV per row, with flicker
  multiples, gains from the gain list and the capped end of the 50 Hz arrays; the gain
  list has its fixed values and fixed step sizes between them.

The generator checks every invariant it relies on and fails the build otherwise.

Usage: gen_tuning_tables.py --out <dir>        writes every generated source
       gen_tuning_tables.py --list-outputs      prints the relative output paths
"""
import argparse
import math
import os
import struct
import sys

MASK64 = (1 << 64) - 1


class SplitMix64:
    """Small private generator: the same sequence on every host."""

    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def between(self, lo, hi):
        """Uniform integer in [lo, hi]."""
        return lo + self.below(hi - lo + 1)

    def normal_milli(self):
        """Approximately normal value with standard deviation 1000 (Irwin-Hall, 12 terms)."""
        s = 0
        for _ in range(12):
            s += self.next() >> 48  # 16 bits
        # sum of 12 uniforms on [0, 65536): mean 6*65536, sd 65536
        return ((s - 6 * 65536) * 1000) // 65536


def name_seed(text):
    h = 1469598103934665603
    for ch in text.encode():
        h = ((h ^ ch) * 1099511628211) & MASK64
    return h


def words_to_bytes(words):
    return b"".join(struct.pack("<i" if w < 0 else "<I", w) for w in words)


def u16pair(lo, hi):
    return (hi << 16) | lo


# ---------------------------------------------------------------------------------------------
# Module families: (name, entry size, entry count, [table first entries], group size)
# ---------------------------------------------------------------------------------------------

def steps(first, last, step):
    return list(range(first, last + 1, step))


FAMILIES = [
    ("DM", 96, 96, steps(0, 88, 8), 8),
    ("YNR", 208, 176, [0, 8, 16, 32, 48, 56, 64, 80, 88, 96, 104, 112, 120, 128, 136, 152, 160, 168], 8),
    ("YNR_LCE_LINK", 72, 72, steps(0, 64, 8), 8),
    ("YNR_FD", 160, 72, steps(0, 64, 8), 8),
    ("CNR_CNR", 116, 104, [0, 8, 24, 32, 40, 56, 64, 72, 80, 88, 96], 8),
    ("EE", 136, 144, steps(0, 136, 8), 8),
    ("NR3D", 132, 256, [0, 8, 16, 24, 64, 72, 112, 120, 160, 200, 208, 248], 8),
    ("OBC", 76, 32, steps(0, 24, 8), 8),
    ("BPC_BPC", 72, 48, steps(0, 40, 8), 8),
    ("BPC_CT", 12, 48, steps(0, 40, 8), 8),
    ("BPC_PDC", 76, 48, steps(0, 40, 8), 8),
    ("BPC_BPC_R3", 72, 32, steps(0, 24, 8), 8),
    ("BPC_CT_R3", 12, 32, steps(0, 24, 8), 8),
    ("BPC_PDC_R3", 76, 32, steps(0, 24, 8), 8),
    ("LDNR", 124, 64, steps(0, 56, 8), 8),
    ("CNR_CCR", 48, 32, steps(0, 24, 8), 8),
    ("CNR_ABF", 40, 32, steps(0, 24, 8), 8),
    ("FUS", 8, 16, steps(0, 8, 8), 8),
    ("ZFUS", 16, 16, steps(0, 8, 8), 8),
    ("YNR_TBL", 1024, 16, steps(0, 8, 8), 8),
    ("OMC", 4, 56, steps(0, 48, 8), 8),
    ("AKS", 4, 88, steps(0, 80, 8), 8),
    ("FRZ", 24, 32, steps(0, 24, 8), 8),
    ("RRZ", 28, 32, steps(0, 24, 8), 8),
    ("MSYUV", 832, 88, steps(0, 80, 8), 8),
    ("OBC_R2", 76, 32, steps(0, 24, 8), 8),
    ("OBC_R3", 76, 32, steps(0, 24, 8), 8),
    ("BPC_BPC_R2", 72, 32, steps(0, 24, 8), 8),
    ("BPC_CT_R2", 12, 32, steps(0, 24, 8), 8),
    ("BPC_PDC_R2", 76, 32, steps(0, 24, 8), 8),
    ("CCM", 376, 36, steps(0, 30, 6), 6),
    ("CCM_R3", 376, 36, steps(0, 30, 6), 6),
    ("COLOR_PARAM", 32, 6, steps(0, 5, 1), 1),
    ("COLOR", 644, 360, steps(0, 300, 60), 60),
    ("GMA", 3384, 10, steps(0, 9, 1), 1),
    ("GMA_R3", 3384, 10, steps(0, 9, 1), 1),
    ("GGM_E2E", 2052, 2, steps(0, 1, 1), 1),
    ("LCE", 4816, 10, steps(0, 9, 1), 1),
    ("DCE", 3804, 10, steps(0, 9, 1), 1),
    ("LTM", 1748, 10, steps(0, 9, 1), 1),
    ("HLR", 312, 10, steps(0, 9, 1), 1),
    ("AE", 77528, 6, steps(0, 5, 1), 1),
    ("AWB", 14424, 5, steps(0, 4, 1), 1),
    ("AIAWB_MA", 4336, 1, [0], 1),
    ("AIAWB_SA", 8008, 1, [0], 1),
    ("P1GGM", 1684, 1, [0], 1),
    ("AF", 15148, 4, steps(0, 3, 1), 1),
    ("Flash_AE", 452, 1, [0], 1),
    ("Flash_AWB", 364, 1, [0], 1),
    ("MSNR_THRES", 12, 2, steps(0, 1, 1), 1),
    ("MFNR", 512, 16, steps(0, 8, 8), 8),
    ("MFNR_THRES", 12, 2, steps(0, 1, 1), 1),
    ("ClearZoom", 11084, 4, steps(0, 3, 1), 1),
    ("DSDN", 32, 40, steps(0, 32, 8), 8),
    ("CA_LTM", 6548, 13, steps(0, 12, 1), 1),
    ("HFG", 116, 56, steps(0, 48, 8), 8),
    ("BSS", 416, 16, steps(0, 8, 8), 8),
    ("AIISP_EV", 188, 2, steps(0, 1, 1), 1),
    ("AIISP_LV_Pre", 100, 12, steps(0, 6, 6), 6),
    ("AIISP_ISO_FEFM", 32, 16, steps(0, 8, 8), 8),
    ("AIISP_ISO_SWME", 68, 16, steps(0, 8, 8), 8),
    ("AIISP_ISO_APU_Part1", 120, 16, steps(0, 8, 8), 8),
    ("AIISP_ISO_APU_Part2", 120, 16, steps(0, 8, 8), 8),
    ("AIISP_ISO_APU_Part3", 120, 16, steps(0, 8, 8), 8),
    ("AIISP_ISO_PostSW", 40, 16, steps(0, 8, 8), 8),
    ("AIISP_ISO_DRC", 248, 16, steps(0, 8, 8), 8),
    ("AD_NR", 44, 56, steps(0, 48, 8), 8),
    ("SW_MSF", 292, 56, steps(0, 48, 8), 8),
    ("Flash_Calibration", 9616, 1, [0], 1),
]

SCENARIOS = [
    "Scene_Capture", "Scene_Capture_4cell", "Face_Capture", "Face_Capture_4cell", "Scene_Preview",
    "Scene_Preview_ZSD", "Scene_Preview_4k", "Face_Preview", "Face_Preview_ZSD", "Face_Preview_4k",
    "Video_1080", "Video_4k", "HDR_Preview", "HDR_Video", "HDR_Capture", "N3D_Preview", "N3D_Video",
    "N3D_Capture", "Flash_Capture", "Scene_Preview_ZSD_Flash", "Face_Preview_ZSD_Flash", "P1_YUV",
    "Zoom_Capture", "Zoom_Preview", "E2EHDR_Preview", "E2EHDR_Video", "Default_Capture",
    "Default_Preview", "Default_Video", "UserDefine", "Mismatch",
]


def table_ranges(fam):
    name, esize, count, firsts, group = fam
    ranges = []
    for k, first in enumerate(firsts):
        end = firsts[k + 1] if k + 1 < len(firsts) else count
        ranges.append((first, end - first))
    return ranges


def check_families():
    assert len(FAMILIES) == 69
    total = 0
    ntables = 0
    for fam in FAMILIES:
        name, esize, count, firsts, group = fam
        assert esize % 4 == 0
        assert count % group == 0
        pos = 0
        for first, n in table_ranges(fam):
            assert first == pos and n > 0 and n % group == 0, name
            pos += n
        assert pos == count
        total += esize * count
        ntables += len(firsts)
    assert ntables == 378, ntables
    assert total == 1500680, total


# ---------------------------------------------------------------------------------------------
# Entry contents
# ---------------------------------------------------------------------------------------------

def generic_entry(name, index, nwords):
    rng = SplitMix64(name_seed(name) ^ (index * 0x10001))
    return [rng.below(2048) for _ in range(nwords)]


def ae_entry():
    nwords = 77528 // 4
    rng = SplitMix64(name_seed("AE"))
    w = [rng.below(4096) for _ in range(nwords)]
    subblocks = [(0, 9385001), (280, 9385001), (560, 9385001), (4680, 9432001), (20064, 9413001),
                 (61048, 9385001), (65168, 9385001), (69288, 9385001), (73408, 9385001)]
    for off, tag in subblocks:
        w[off // 4] = tag
        w[off // 4 + 1] = 6885
    for off in (5144, 20072):  # nested parts of the fourth and fifth sub-blocks
        w[off // 4] = 9432001
        w[off // 4 + 1] = 6885
    head = [0] * 8 + [350, 24, 1024, 16384, 100, 16]
    for k, v in enumerate(head):
        w[2 + k] = v
    return w


def awb_entry(index):
    nwords = 14424 // 4
    rng = SplitMix64(name_seed("AWB"))
    w = [rng.below(4096) for _ in range(nwords)]
    w[84 // 4: 84 // 4 + 3] = [773, 512, 613]
    triples = [(812, 512, 655), (845, 512, 702), (880, 512, 744), (931, 512, 801),
               (968, 512, 862), (1004, 512, 910), (1047, 512, 968), (1102, 512, 1031)]
    for k, t in enumerate(triples):
        w[768 // 4 + 3 * k: 768 // 4 + 3 * k + 3] = list(t)
    w[864 // 4: 864 // 4 + 5] = [2300, 2850, 3750, 5100, 6500]
    w[14400 // 4] = 202300609 if index == 2 else 20230609
    w[14404 // 4] = 204310010
    for k in range(14408 // 4, nwords):
        w[k] = 0
    return w


def aiawb_ma_entry():
    nwords = 4336 // 4
    rng = SplitMix64(name_seed("AIAWB_MA"))
    w = [0] * nwords
    w[0], w[1], w[2] = 9283001, 1, -1279455712
    for k in range(2464 // 4, nwords):
        if rng.below(4) == 0:
            w[k] = rng.between(1, 4000)
    return w


def aiawb_sa_entry():
    nwords = 8008 // 4
    rng = SplitMix64(name_seed("AIAWB_SA"))
    w = [0] * nwords
    w[0], w[1] = 9384001, 0
    for k in range(2, 3944 // 4):
        w[k] = rng.between(1, 65535)
    for k in range(3944 // 4, nwords):
        if rng.below(3) == 0:
            w[k] = rng.between(1, 4000)
    return w


def concave_curve(prefix, total, end_value):
    """Rising curve: the given prefix, then 1 - (1 - t)^p up to end_value, with p chosen so that
    the first step continues the prefix's last step."""
    n_rest = total - len(prefix)
    start = prefix[-1]
    last_step = prefix[-1] - prefix[-2]
    p = last_step * n_rest / (end_value - start)
    out = list(prefix)
    for i in range(1, n_rest + 1):
        t = i / n_rest
        v = start + (end_value - start) * (1.0 - (1.0 - t) ** p)
        out.append(int(math.floor(v + 0.5)))
    out[-1] = end_value
    for i in range(1, len(out)):
        assert out[i] >= out[i - 1]
    return out


def p1ggm_entry():
    c1 = concave_curve([0, 4, 8, 12, 16, 20, 24, 28, 32, 38, 44], 192, 1020)
    c2 = concave_curve([0, 12, 24, 38, 52, 64], 192, 1020)
    w = [(v << 20) | (v << 10) | v for v in c1 + c2]
    tail = [1, 8, 50, 80] + [100] * 9 + [33] * 9 + [66] + [100] * 10 + [1, 0, 5, 0]
    assert len(tail) == 37
    w += tail
    assert len(w) == 421
    return w


AF_SCENARIOS = ["Scene_Capture", "Scene_Capture_4cell", "Scene_Preview_4k", "Video_4k"]


def af_text(slot):
    return "tuning/gen/kestrelcam_sensor/%s/AF.tuning" % AF_SCENARIOS[slot]


def af_params(pair):
    nwords = 15148 // 4
    rng = SplitMix64(name_seed("AF"))
    w = [0] * nwords
    for k in range(64, 15000 // 4 + 1):
        w[k] = rng.between(1, 1023)
    block = [102, 20, 20, 2, 2, 0, 0, 45, 90, 135, 180, 225, 270, 315, 360, 405, 450, 495, 541, 587,
             633, 679, 725, 771, 817, 863]
    fixed = set()
    for off in (256, 440):
        for k, v in enumerate(block):
            w[off // 4 + k] = v
            fixed.add(off // 4 + k)
    for k, v in enumerate([8, 100, 400, 800, 1600, 3200, 6400, 9600, 16000]):
        w[580 // 4 + k] = v
        fixed.add(580 // 4 + k)
    fixed.add(15000 // 4)
    if pair == 1:
        # The video pair differs from the capture pair in 116 parameters.
        rng2 = SplitMix64(name_seed("AF-video"))
        changed = set()
        while len(changed) < 116:
            k = rng2.between(64, 15000 // 4)
            if k in fixed or k in changed:
                continue
            w[k] = w[k] + rng2.between(1, 200)
            changed.add(k)
    return w


def af_entry(slot):
    w = af_params(0 if slot < 2 else 1)
    text = af_text(slot).encode()
    assert len(text) < 256
    raw = bytearray(words_to_bytes(w))
    raw[0:256] = text + bytes(256 - len(text))
    return bytes(raw)


FLASH_AE = ([188, 10, 5, 5, 0, 18, 40, 32, 66644, 1200, 0, 13, 0, 20, 6, 50, 2, 1, 300, 480, 0, 90, 90,
             80, 188, 188, 5, 50, 30, 30, 64, 1, -200, -100, 50, 150] + [0] * 8 + [1, 1, 6] + [0] * 20
            + [6, 6, 25, -1, 0, 3600, 6, 6, -1, 1, 6, 6, -1, 1, 20] + [0] * 23
            + [25, -1, 0, 6, -1, 0, 6, -1])
FLASH_AWB = ([9, 95, 2, 5, 10, 15] + [250] * 4 + [10, 20, 40, 50] + [100] * 4 + [0] + [100] * 6
             + [5, 9, 11, 13, 15, 1, 3, 5, 7] + [512] * 57)


def lerp_round(a, b, k, n):
    """a + (b - a) * k / n, rounded half away from zero."""
    q = (b - a) * k
    step = (2 * q + n) // (2 * n) if q >= 0 else -((-2 * q + n) // (2 * n))
    return a + step


def flash_calibration_entry():
    nwords = 9616 // 4
    w = [0] * nwords
    w[0:4] = [25500, 1024, 4096, 0]
    # fifteen rising pairs: (324, 648), (960, 1266), ..., (9939, 9999)
    pairs = [(324, 648), (960, 1266)]
    for k in range(2, 15):
        lo = lerp_round(960, 9939, k - 1, 13)
        hi = lerp_round(1266, 9999, k - 1, 13)
        pairs.append((lo, hi))
    for k, (lo, hi) in enumerate(pairs):
        w[4 + k] = u16pair(lo, hi)
    for k in range(1600):
        if k < 30:
            lo = lerp_round(981, 966, k, 29)
            hi = lerp_round(999, 891, k, 29)
        else:
            lo, hi = 512, 512
        w[3216 // 4 + k] = u16pair(lo, hi)
    return w


def family_entry_bytes(fam, index):
    name, esize, count, firsts, group = fam
    nwords = esize // 4
    if name == "AE":
        w = ae_entry()
    elif name == "AWB":
        w = awb_entry(index)
    elif name == "AIAWB_MA":
        w = aiawb_ma_entry()
    elif name == "AIAWB_SA":
        w = aiawb_sa_entry()
    elif name == "P1GGM":
        w = p1ggm_entry()
    elif name == "AF":
        return af_entry(index)
    elif name == "Flash_AE":
        w = FLASH_AE
    elif name == "Flash_AWB":
        w = FLASH_AWB
    elif name == "Flash_Calibration":
        w = flash_calibration_entry()
    elif name == "MSNR_THRES":
        w = [[0, 0, 0], [200, 0, 0]][index]
    elif name == "MFNR_THRES":
        w = [200, 0, 0]
    elif name == "COLOR_PARAM":
        w = [0, 4, 4, 4, 30, 0, 4, 16] if index == 0 else [0, 4, 4, 4, 30 + 2 * index, 0, 4, 16 + index]
    else:
        w = generic_entry(name, index, nwords)
    assert len(w) == nwords, (name, len(w), nwords)
    return words_to_bytes(w)


# ---------------------------------------------------------------------------------------------
# Constant block of data type 2 (shading)
# ---------------------------------------------------------------------------------------------

SHADING_SIZE = 1050652


def put32(buf, off, v):
    struct.pack_into("<i" if v < 0 else "<I", buf, off, v)


def put16(buf, off, v):
    struct.pack_into("<H", buf, off, v)


def sign_magnitude(v):
    return (0x8000 | (-v)) if v < 0 else v


def shading_block():
    buf = bytearray(SHADING_SIZE)
    put32(buf, 0, 5)
    put32(buf, 4, 1153)
    buf[8] = 17
    buf[9] = 17
    put16(buf, 10, 1600)
    put32(buf, 12, 1200)
    put32(buf, 16, 1)
    for k, v in enumerate([100, 200, 400, 800, 1200, 1600, 2000, 2400, 2800, 3200]):
        put32(buf, 20 + 4 * k, v)
    for k, v in enumerate([32, 32, 32, 30, 28, 26, 24, 22, 20, 18]):
        put32(buf, 60 + 4 * k, v)

    rng = SplitMix64(name_seed("shading"))
    # Gain level of each block (half h11): lowest at the central block, growing with the
    # squared distance from it. Centre and corner values per grid and channel (channels 1
    # and 2 share one set, their groups being identical).
    centre = [[4083, 4101, 4101, 4120], [4078, 4095, 4095, 4139], [4090, 4112, 4112, 4126]]
    corner = [[16860, 15734, 15734, 17905], [19877, 17210, 17210, 22021], [18402, 16120, 16120, 20554]]
    max_mag = 5343
    for g in range(3):
        for i in range(16):
            for j in range(16):
                slot = 256 * g + 16 * i + j
                base = 116 + 96 * slot
                r2 = (i - 8) ** 2 + (j - 8) ** 2
                groups = []
                for c in range(4):
                    if c == 2:
                        groups.append(groups[1])
                        continue
                    if g == 0 and c == 0:
                        k = (12720 - centre[0][0]) / 100.0
                    else:
                        k = (corner[g][c] - centre[g][c]) / 128.0
                    level = centre[g][c] + int(math.floor(k * r2 + 0.5))
                    if g == 0 and c == 0 and i == 0 and j < 3:
                        level = [16860, 13092, 12720][j]
                    if (g != 0 or c != 0) and i == 0 and j == 0:
                        level = corner[g][c]
                    halves = []
                    for h in range(11):
                        # Magnitudes uniform in 0..max_mag, a random sign on the non-zero ones
                        # (so no negative zero).
                        mag = rng.below(max_mag + 1)
                        val = -mag if (mag != 0 and rng.below(2)) else mag
                        halves.append(sign_magnitude(val))
                    halves.append(level)
                    groups.append(halves)
                for c in range(4):
                    for h in range(12):
                        put16(buf, base + 24 * c + 2 * h, groups[c][h])
    # Slots 768..872: records of another bit layout (whole 32-bit fields); channel groups 1
    # and 2 are identical here too.
    for slot in range(768, 873):
        base = 116 + 96 * slot
        groups = []
        for c in range(4):
            if c == 2:
                groups.append(groups[1])
                continue
            groups.append([rng.next() & 0x3FFFFFFF for _ in range(6)])
        for c in range(4):
            for k in range(6):
                put32(buf, base + 24 * c + 4 * k, groups[c][k])

    # Gain table head.
    put32(buf, 98420, 3)
    put32(buf, 98424, 0)
    put16(buf, 98428, 4656)
    put16(buf, 98430, 3492)
    put16(buf, 98444, 53372)
    put16(buf, 98446, 53414)
    put16(buf, 98452, 134)
    put16(buf, 98454, 170)
    # Gain grid: 15 x 15 points, four channels, 8192 standing for one.
    gcentre = [8195, 8198, 8194, 8192]
    gcorner = [  # (0,0), (0,14), (14,0), (14,14)
        [46906, 43495, 45704, 40205],
        [38223, 35518, 37296, 32870],
        [38309, 35571, 37350, 32921],
        [46512, 43120, 45338, 39907],
    ]
    for i in range(15):
        for j in range(15):
            for c in range(4):
                u = (j - 7) / 7.0
                v = (i - 7) / 7.0
                wx = (u + 1) / 2.0
                wy = (v + 1) / 2.0
                e = [x - gcentre[c] for x in gcorner[c]]
                blend = ((1 - wx) * (1 - wy) * e[0] + wx * (1 - wy) * e[1] + (1 - wx) * wy * e[2]
                         + wx * wy * e[3])
                gain = gcentre[c] + int(math.floor((u * u + v * v) / 2.0 * blend + 0.5))
                put16(buf, 98460 + 8 * (15 * i + j) + 2 * c, gain)
    return bytes(buf)


# ---------------------------------------------------------------------------------------------
# Constant block 6
# ---------------------------------------------------------------------------------------------

CONST6_SIZE = 70524


def const_block6():
    buf = bytearray(CONST6_SIZE)
    head = [0, 1, 2, 20, 2000, -110, -110, 512, 512, 512, 0, 0, 0, 9300, 9800, 210, 235, -50, 50, 256,
            512, 300, 500, 80, 120, 120, 220, 110, 150]
    assert len(head) == 29
    for k, v in enumerate(head):
        put32(buf, 4 * k, v)
    for k, v in enumerate([30, 30, 908, 769, 1, 10, 4]):
        put32(buf, 244 + 4 * k, v)
    rng = SplitMix64(name_seed("block6"))
    large = {308: 34653, 312: 32356, 316: 70602, 320: 12734, 324: 182044, 328: 38895, 332: 129833,
             368: 4766, 372: 12772, 376: 18655, 380: 58770, 384: 65124, 388: 158486, 392: 118641,
             396: 146393, 428: 14858, 464: 1792}
    first = [728, 29, 34, -42, -16, -35, 20, -8]
    # The small values lie between -825 and 728: after the first eight, uniform draws in that range.
    small_lo, small_hi = -825, 728
    small = 0
    for k in range(355):
        off = 272 + 4 * k
        if off in large:
            v = large[off]
        elif k < 8:
            v = first[k]
            small += 1
        else:
            v = rng.between(small_lo, small_hi)
            small += 1
        put32(buf, off, v)
    assert small == 338
    for k, v in enumerate([4700, 5100, 6, 8, 10, 12, 20, 1]):
        put32(buf, 1692 + 4 * k, v)
    put32(buf, 1768, 32)
    put32(buf, 1772, 32)
    for k, v in enumerate([3, 223, 223, 223]):
        put32(buf, 1804 + 4 * k, v)
    for k, v in enumerate([12, 11, 0, 12, 11]):
        put32(buf, 1844 + 4 * k, v)
    # 32,000 signed 16-bit values: sixteen runs of 2,000 with the spread of each run.
    # Each value is a normal draw with its run's spread, clamped to the table's range; a draw
    # equal to the value before it is drawn again, so the table has no repeated runs. The first
    # and last four values are the module's own.
    sds = [560, 428, 356, 323, 297, 272, 254, 251, 263, 283, 315, 356, 429, 524, 386, 362]
    lo, hi = -1348, 1840
    head, tail = [-615, -386, 1699, -471], [85, 266, 505, 1445]
    vals = list(head)
    for run, sd in enumerate(sds):
        for k in range(2000):
            i = 2000 * run + k
            if i < len(head) or i >= 32000 - len(tail):
                continue
            while True:
                v = max(lo, min(hi, (rng.normal_milli() * sd) // 1000))
                if v != vals[-1]:
                    break
            vals.append(v)
    assert tail[0] != vals[-1]
    vals += tail
    assert len(vals) == 32000
    assert all(lo <= v <= hi for v in vals)
    for k, v in enumerate(vals):
        struct.pack_into("<h", buf, 6524 + 2 * k, v)
    return bytes(buf)


# ---------------------------------------------------------------------------------------------
# AE program-line literal data
# ---------------------------------------------------------------------------------------------

GAIN_LIST = None


def build_gain_list():
    g = [1024, 1088, 1150, 1214, 1277, 1340, 1403, 1465, 1528, 1590, 1652, 1714, 1776, 1838, 1900, 1962,
         2023]
    g += [2145, 2273]
    for k in range(1, 15):
        g.append(2273 + (1689 * k * 2 + 14) // 28)
    assert g[-1] == 3962 and len(g) == 33
    g += [4206, 4441]
    # 29 steps from 4441 to 10663, slowly shrinking from about 232 to about 197.
    acc = 0.0
    prev = 4441
    raw = [232.0 - 1.2466 * k for k in range(29)]
    scale = (10663 - 4441) / sum(raw)
    for k in range(29):
        acc += raw[k] * scale
        g.append(4441 + int(math.floor(acc + 0.5)))
    g[-1] = 10663
    g.append(10856)
    assert len(g) == 65
    for k in range(1, 65):
        assert g[k] > g[k - 1]
    for k in range(1, 17):
        assert 55 <= g[k] - g[k - 1] <= 70
    for k in range(17, 33):
        assert 110 <= g[k] - g[k - 1] <= 130
    for k in range(33, 65):
        assert 180 <= g[k] - g[k - 1] <= 245, (k, g[k] - g[k - 1])
    return g


EXPOSURE_HEADS = [
    # id, n, +8, +12, +16, +20, +24, +28
    (0, 155, -20, 125, -29, 90, -10, 0), (1, 155, -20, 125, -29, 90, 0, 0),
    (2, 165, -20, 109, -56, 90, 0, 0), (3, 107, -20, 106, 1, 90, 0, 0),
    (4, 117, -20, 106, -9, 90, 0, 0), (5, 118, -20, 107, -9, 90, 0, 0),
    (6, 118, -20, 107, -9, 90, 0, 0), (7, 118, 20, 107, -9, 90, 0, 0),
    (8, 118, 20, 107, -9, 90, 0, 0), (9, 118, 20, 107, -9, 90, 0, 0),
    (10, 151, 20, 107, -43, 90, -10, 0), (12, 101, 20, 106, 6, 90, 0, 100),
    (14, 109, 20, 106, -2, 90, 0, 200), (16, 119, 20, 106, -12, 90, 0, 400),
    (18, 139, 20, 106, -32, 90, 0, 800), (20, 149, 20, 106, -42, 90, 0, 1600),
    (23, 149, 20, 106, -41, 90, 0, 0), (24, 116, -20, 109, -6, 0, 0, 0),
    (25, 106, -20, 109, 4, 0, 0, 0), (26, 96, 20, 109, 14, 0, 0, 0),
    (28, 153, 20, 106, -46, 90, -10, 0), (29, 124, -20, 106, -16, 90, 0, 0),
    (30, 135, 20, 106, -28, 90, 0, 0), (31, 1, 20, -8, -9, 90, 0, 0),
    (32, 155, -20, 125, -29, 90, 0, 0), (33, 159, -20, 106, -52, 90, 0, 0),
    (34, 159, 20, 106, -52, 90, 0, 0), (35, 159, 20, 106, -52, 90, 0, 0),
    (36, 134, 20, 106, -27, 90, 0, 0), (41, 183, 20, 125, -57, 0, 0, 0),
    (42, 148, 20, 106, -41, 90, -50, 0), (43, 148, 20, 106, -41, 90, -50, 0),
    (44, 148, 20, 106, -41, 90, -50, 0), (45, 148, 20, 106, -41, 90, -50, 0),
    (50, 0, 20, 0, 0, 90, 0, 0),
]

_LINE_ID0 = [(30000, 1024), (30, 1024), (30, 4096), (20, 4096), (20, 12288), (15, 12288), (15, 20480)]
_LINE_5 = [(10000, 1144), (60, 1144), (60, 3072), (30, 3072), (30, 10240)]
_LINE_42 = [(10000, 1195), (30, 1195), (30, 12288), (24, 12288), (24, 46080), (15, 46080)]


def _fixed_iso_line(gain, last_ev):
    return [(10000, 1195), (2000, 1195), (2000, gain), (last_ev, gain)]


PROGRAM_LINES = {
    0: _LINE_ID0, 1: _LINE_ID0, 32: _LINE_ID0,
    2: [(10000, 1024), (30, 1024), (30, 12288), (20, 12288), (20, 25600), (15, 25600), (15, 92160),
        (10, 92160)],
    3: [(10000, 1195), (121, 1195), (121, 20480)],
    4: [(10000, 1195), (60, 1195), (60, 3072), (30, 3072), (30, 10240)],
    5: _LINE_5, 6: _LINE_5, 7: _LINE_5, 8: _LINE_5, 9: _LINE_5,
    10: [(10000, 1144), (30, 1144), (30, 10240), (10, 10240), (10, 35200)],
    12: [(10000, 1195), (10, 1195)],
    14: _fixed_iso_line(2048, 10), 16: _fixed_iso_line(4096, 10), 18: _fixed_iso_line(8192, 5),
    20: _fixed_iso_line(16384, 5),
    23: [(10000, 1195), (30, 1195), (30, 12288), (15, 12288), (15, 46080)],
    24: [(10000, 1024), (120, 1024), (120, 32768)],
    25: [(10000, 1024), (240, 1024), (240, 32768)],
    26: [(10000, 1024), (480, 1024), (480, 32768)],
    28: [(10000, 1195), (30, 1195), (30, 12288), (15, 12288), (15, 46080), (10, 46080)],
    29: [(10000, 1195), (100, 1195), (100, 4096), (30, 4096), (30, 16384)],
    30: [(10000, 1195), (30, 1195), (30, 2048), (15, 2048), (15, 4096), (10, 4096), (10, 12288)],
    31: [(5, 1706), (5, 1706)],
    33: _fixed_iso_line(32768, 5), 34: _fixed_iso_line(65536, 10), 35: _fixed_iso_line(131072, 20),
    36: [(10000, 1195), (60, 1195), (60, 2048), (40, 2048), (40, 46080)],
    41: [(30000, 1024), (100, 1024), (100, 2048), (60, 2048), (60, 8192), (33, 8192), (33, 20480),
         (25, 20480), (25, 36864), (20, 36864), (20, 65536), (17, 65536), (17, 163840)],
    42: _LINE_42, 43: _LINE_42, 44: _LINE_42, 45: _LINE_42,
    50: [],
}

# Row arrays shared by several tables: the first id of each group owns the rows.
ROW_OWNER = {1: 0, 32: 0, 6: 5, 7: 5, 8: 5, 9: 5, 43: 42, 44: 42, 45: 42}

LINE_TIME_US = 8874.0 / 328.0       # sensor line time
FLICKER60 = (8334, 1)               # period in microseconds, offset of the stored times
FLICKER50 = (10001, 5)
BRIGHTNESS_AT_ROW0 = 175.1          # upper bound + 10 log2(product of row 0)
MAX_SENSOR_GAIN = 10856


def line_quantised(td):
    lines = max(1, int(math.floor(td / LINE_TIME_US + 0.005)))
    return int(math.floor(lines * LINE_TIME_US + 0.5))


def quantised_exposure(td, flicker):
    period, offset = flicker
    m = int(math.floor(td / period + 0.005))
    if m >= 1:
        return m * period + offset, True
    return line_quantised(td), False


def gain_floor(g):
    best = GAIN_LIST[0]
    for v in GAIN_LIST:
        if v <= g:
            best = v
    return best


def chain_point(points, product):
    """Exposure time (us) and total gain along a program line for a product time x gain / 1024."""
    pts = [(1e6 / ev, g) for ev, g in points]
    t0, g0 = pts[0]
    if product <= t0 * g0 / 1024.0:
        return product * 1024.0 / g0, float(g0)
    for (ta, ga), (tb, gb) in zip(pts, pts[1:]):
        pa = ta * ga / 1024.0
        pb = tb * gb / 1024.0
        if product <= pb:
            if ga == gb:
                return product * 1024.0 / ga, float(ga)
            return ta, product * 1024.0 / ta
    (ta, ga), (tb, gb) = pts[-2], pts[-1]
    if ga == gb:
        return product * 1024.0 / gb, float(gb)
    return tb, product * 1024.0 / tb


def exposure_rows(ident, n, upper):
    """The 60 Hz and 50 Hz rows of one exposure table."""
    points = PROGRAM_LINES[ident]
    t_max = 1e6 / points[-1][0]
    g_max = float(points[-1][1])
    p_end = t_max * g_max / 1024.0
    l_end = 10.0 * math.log2(p_end)
    if ident == 0:
        l0 = 10.0 * math.log2(27.0 * 1214.0 * 1052.0 / (1024.0 * 1024.0))
    else:
        l0 = BRIGHTNESS_AT_ROW0 - upper
    step = (l_end - l0) / (n - 1)
    step = min(step, 0.998)
    assert step >= 0.97, (ident, step)
    arrays = []
    for flicker in (FLICKER60, FLICKER50):
        t_cap, _ = quantised_exposure(t_max, flicker)
        p_cap = t_cap * g_max / 1024.0
        rows = []
        for r in range(n):
            product = 2.0 ** ((l0 + step * r) / 10.0)
            td, gd = chain_point(points, product)
            if product >= p_cap:
                t = t_cap
                total = g_max
                sensor_wish = g_max
            else:
                t, flick = quantised_exposure(td, flicker)
                total = product * 1024.0 / t
                t_line = line_quantised(td)
                sensor_wish = gd * td / t_line if flick else total
            sg = gain_floor(min(max(sensor_wish, 1024.0), MAX_SENSOR_GAIN))
            isp = max(1024, int(math.floor(total * 1024.0 / sg)))
            rows.append((t, sg, isp, 0))
        arrays.append(rows)
    if ident == 0:
        r60, r50 = arrays
        r60[0] = (27, 1214, 1052, 0)
        r60[1] = (27, 1277, 1064, 0)
        r60[8] = (54, 1024, 1064, 0)
        r60[13] = (81, 1024, 1024, 0)
        r60[81] = (8335, 1024, 1088, 0)
        r60[91] = (16669, 1024, 1088, 0)
        r50[81] = (8874, 1024, 1024, 0)
        for r in (0, 1, 8, 13):
            r50[r] = r60[r]
        assert r60[154] == (66673, 10856, 1931, 0), r60[154]
        assert r50[154] == (60011, 10856, 1931, 0), r50[154]
    return arrays


def row_product(row):
    t, sg, isp, _ = row
    return t * sg / 1024.0 * isp / 1024.0


def check_rows(ident, n, upper, r60, r50):
    assert len(r60) == n and len(r50) == n
    b0 = upper + 10.0 * math.log2(row_product(r60[0]))
    assert 174.7 <= b0 <= 175.5, (ident, b0)
    for rows, period, tol, threshold in ((r60, 8334, 0.004, 8335), (r50, 10001, 0.001, 10007)):
        for row in rows:
            t = row[0]
            assert row[1] in GAIN_LIST
            if t >= threshold:
                m = round(t / period)
                assert abs(t - m * period) <= tol * m * period, (ident, t)
    for a, b in zip(r60, r50):
        if a[0] < 8335 and b[0] < 8335:
            assert a == b, (ident, a, b)
    steps60 = [10 * math.log2(row_product(b) / row_product(a)) for a, b in zip(r60, r60[1:])]
    assert all(0.5 < s < 1.5 for s in steps60), (ident, min(steps60), max(steps60))
    mean = (10 * math.log2(row_product(r60[-1]) / row_product(r60[0]))) / (n - 1)
    assert 0.97 <= mean <= 1.0, (ident, mean)
    # 50 Hz: same growth, except for a run of equal rows at the end.
    run = 1
    while run < n and r50[n - 1 - run] == r50[n - 1]:
        run += 1
    steps50 = [10 * math.log2(row_product(b) / row_product(a)) for a, b in zip(r50, r50[1:n - run + 1])]
    if run > 1:
        # the step into the capped run may be a fraction of a step
        assert 0.0 < steps50[-1] < 1.5, (ident, steps50[-1])
        steps50 = steps50[:-1]
    assert all(0.5 < s < 1.5 for s in steps50), (ident, min(steps50), max(steps50))
    return run


def program_line_words(ident, word1, word2):
    points = PROGRAM_LINES[ident]
    words = [ident, word1, word2]
    nseg = len(points) - 1 if points else 0
    for k in range(15):
        if k < nseg:
            (ev_a, g_a), (ev_b, g_b) = points[k], points[k + 1]
            words += [u16pair(k + 1, ev_a), ev_b, g_a, g_b]
        else:
            words += [k + 1, 0, 0, 0]
    assert len(words) == 63
    return words


def ae_program_line_data():
    global GAIN_LIST
    GAIN_LIST = build_gain_list()
    rows = {}
    equal_runs = 0
    for head in EXPOSURE_HEADS:
        ident, n, _, upper = head[0], head[1], head[2], head[3]
        if ident == 50:
            continue
        if ident == 31:
            r = [(199990, 1652, 1061, 0)]
            rows[ident] = (r, r)
            continue
        owner = ROW_OWNER.get(ident, ident)
        if owner not in rows:
            r60, r50 = exposure_rows(owner, n, upper)
            rows[owner] = (r60, r50)
        r60, r50 = rows[owner]
        run = check_rows(ident, n, upper, r60, r50)
        if run > 1:
            assert 2 <= run <= 4, (ident, run)
            equal_runs += 1
    assert equal_runs == 17, equal_runs
    for ident in (3, 25, 26, 31):
        assert rows[ident][0] == rows[ident][1]
    return rows


def program_line_maps():
    def row(key, ids, further):
        return [key] + list(ids) + [further]

    def empty():
        return row(-1, range(10), 1)

    base = [0, None, 2, 3, 4, 5, 6, 7, 8, 9]

    def std(key, second, further=None, third=2):
        ids = list(base)
        ids[1] = second
        ids[2] = third
        return row(key, ids, second if further is None else further)

    map0 = [row(1, range(10), 32)]
    seconds = {2: (28, 10), 3: (29, 2), 4: (30, 2), 5: (28, 2), 6: (31, 2), 7: (30, 2), 8: (29, 2),
               9: (28, 10), 10: (28, 2), 11: (30, 2), 12: (29, 2), 13: (29, 2), 14: (30, 2), 15: (28, 2),
               16: (29, 2)}
    for key in range(2, 17):
        second, third = seconds[key]
        map0.append(std(key, second, third=third))
    for key, second in zip(range(100, 108), [12, 14, 16, 18, 20, 33, 34, 35]):
        map0.append(std(key, second))
    assert len(map0) == 24
    map2 = [list(r) for r in map0]
    for r in map2:
        if r[0] == 104:
            r[1:12] = [0, 20, 2, 3, 4, 33, 34, 35, 36, 9, 20]
    map1 = [row(1, [38] * 10, 38)]
    for key in range(2, 17):
        map1.append(row(key, [38, 39, 40] + [38] * 7, 39))
    for key, second in zip(range(100, 105), [42, 14, 16, 18, 20]):
        map1.append(row(key, [38, second, 40] + [38] * 7, second))
    maps = []
    for m in (map0, map1, map2):
        m = m + [empty() for _ in range(30 - len(m))]
        flat = [v for r in m for v in r]
        assert len(flat) == 360
        maps.append(flat)
    return maps


# ---------------------------------------------------------------------------------------------
# Tuning mapping header
# ---------------------------------------------------------------------------------------------

DIM_SIZES = [131, 10, 2, 4, 4, 14, 2, 3, 3, 4, 10, 6, 10, 20, 0, 0]
KEYS7 = (0, 1, 2, 4, 5, 6, 9)
KEYS5 = (0, 1, 4, 6, 9)
KEYS2 = (0, 5)
GROUP_CODES = {1: (0, 0, 0), 8: (0, 0, 1), 6: (1, 0, 0), 60: (10, 1, 0)}


def rng_set(*parts):
    out = []
    for p in parts:
        if isinstance(p, tuple):
            out += list(range(p[0], p[1] + 1))
        else:
            out.append(p)
    return out


CAPTURE_DIM0 = rng_set((2, 19), (80, 89), 100, 101, 120)
PREVIEW_DIM0 = rng_set(0, (21, 25), 78)
VIDEO_DIM0 = rng_set(1, (21, 25), 79)


def dim0_values(s):
    if s in (0, 1, 2, 3, 22):
        return CAPTURE_DIM0
    if s == 18:
        return sorted(CAPTURE_DIM0 + [35])
    if s in (4, 5, 6, 7, 8, 9, 19, 20, 23):
        return PREVIEW_DIM0
    if s in (10, 11):
        return VIDEO_DIM0
    return {12: rng_set((44, 51)), 13: rng_set((52, 59)), 14: rng_set((36, 39), (107, 119), 121),
            15: [26, 27], 16: [28, 29], 17: [35], 21: [102], 24: rng_set((21, 25), 60),
            25: rng_set((21, 25), 61)}.get(s, list(range(131)))


def dim_values(d, s):
    if d == 0:
        return dim0_values(s)
    full = list(range(DIM_SIZES[d]))
    if d == 1:
        if s in (1, 3):
            return [0]
        if s in (0, 2, 5, 8, 19, 20, 22, 23, 26):
            return [1]
        if s in (6, 9, 11):
            return [2]
        if s in (4, 7, 10):
            return [0, 3]
        if s == 27:
            return [0, 5, 6, 7, 8, 9]
        if s == 28:
            return [2, 3, 4]
        return full
    if d == 2:
        return [0] if (4 <= s <= 13 or s in (19, 20)) else full
    if d == 4:
        if s in (0, 1, 2, 3, 5, 8):
            return [0, 3]
        if s in (14, 17):
            return [0]
        if s in (18, 19, 20):
            return [1, 2]
        return full
    if d == 5:
        return [13] if s in (24, 25) else full
    if d == 6:
        if s in (0, 1, 4, 5, 6, 19):
            return [0]
        if s in (2, 3, 7, 8, 9, 12, 13, 20):
            return [1]
        return full
    if d == 9:
        if s in (0, 1, 2, 3, 5, 8, 19, 20):
            return [0]
        if s in (22, 23):
            return [1, 2]
        return full
    raise ValueError(d)


def key_mask(keys, fields):
    bits = 0
    pos = 0
    for d, vals in zip(keys, fields):
        for v in vals:
            assert 0 <= v < DIM_SIZES[d]
            bits |= 1 << (pos + v)
        pos += DIM_SIZES[d]
    nwords = (pos + 31) // 32
    return tuple((bits >> (32 * k)) & 0xFFFFFFFF for k in range(nwords))


# Records: (module, key dims, group size, item count, variant)
RECORDS = [
    ("AE", KEYS7, 1, 28, 0), ("AF", KEYS7, 1, 28, 0), ("AWB", KEYS7, 1, 28, 0),
    ("AIAWB_MA", KEYS7, 1, 28, 0), ("AIAWB_SA", KEYS7, 1, 28, 0), ("P1GGM", KEYS7, 1, 28, 0),
    ("LCE", KEYS7, 1, 29, 0), ("GMA", KEYS7, 1, 29, 0), ("GMA_R3", KEYS7, 1, 29, 0),
    ("DM", KEYS7, 8, 44, 0), ("YNR", KEYS7, 8, 79, 0), ("YNR_LCE_LINK", KEYS7, 8, 36, 0),
    ("YNR_FD", KEYS7, 8, 36, 0), ("CNR_CNR", KEYS7, 8, 50, 0), ("EE", KEYS7, 8, 64, 0),
    ("NR3D", KEYS7, 8, 98, 0), ("OMC", KEYS7, 8, 28, 0), ("CNR_CCR", KEYS7, 8, 28, 0),
    ("BPC_BPC", KEYS7, 8, 36, 0), ("BPC_CT", KEYS7, 8, 36, 0), ("BPC_PDC", KEYS7, 8, 36, 0),
    ("LDNR", KEYS7, 8, 43, 0), ("CNR_ABF", KEYS7, 8, 35, 0), ("OBC", KEYS7, 8, 35, 0),
    ("FUS", KEYS7, 8, 28, 0), ("ZFUS", KEYS7, 8, 28, 0), ("MFNR_THRES", KEYS5, 1, 7, 0),
    ("MFNR", KEYS5, 8, 7, 0), ("BSS", KEYS5, 8, 8, 1), ("CA_LTM", KEYS7, 1, 27, 0),
    ("CCM", KEYS7, 6, 29, 0), ("COLOR_PARAM", KEYS7, 1, 28, 1), ("COLOR", KEYS7, 60, 28, 0),
    ("ClearZoom", KEYS7, 1, 26, 0), ("DSDN", KEYS7, 8, 16, 0), ("YNR_TBL", KEYS7, 8, 29, 0),
    ("DCE", KEYS7, 1, 29, 0), ("LTM", KEYS7, 1, 29, 0), ("MSYUV", KEYS7, 8, 43, 0),
    ("OBC_R2", KEYS7, 8, 28, 0), ("OBC_R3", KEYS7, 8, 28, 0), ("HFG", KEYS7, 8, 22, 0),
    ("AKS", KEYS7, 8, 36, 0), ("AD_NR", KEYS7, 8, 22, 0), ("MSNR_THRES", KEYS5, 1, 8, 0),
    ("SW_MSF", KEYS7, 8, 28, 0), ("FRZ", KEYS7, 8, 28, 0), ("RRZ", KEYS7, 8, 28, 0),
    ("BPC_BPC_R2", KEYS7, 8, 28, 0), ("CCM_R3", KEYS7, 6, 29, 0), ("HLR", KEYS7, 1, 29, 0),
    ("BPC_BPC_R3", KEYS7, 8, 28, 0), ("BPC_CT_R2", KEYS7, 8, 28, 0), ("AIISP_EV", KEYS5, 1, 8, 1),
    ("AIISP_ISO_FEFM", KEYS5, 8, 8, 0), ("AIISP_ISO_SWME", KEYS5, 8, 8, 0),
    ("AIISP_ISO_APU_Part1", KEYS5, 8, 8, 0), ("AIISP_ISO_APU_Part2", KEYS5, 8, 8, 0),
    ("AIISP_ISO_APU_Part3", KEYS5, 8, 8, 0), ("AIISP_ISO_PostSW", KEYS5, 8, 8, 0),
    ("AIISP_ISO_DRC", KEYS5, 8, 8, 0), ("AIISP_LV_Pre", KEYS5, 6, 8, 0),
    ("Flash_AE", KEYS7, 1, 28, 0), ("Flash_AWB", KEYS7, 1, 28, 0), ("BPC_CT_R3", KEYS7, 8, 28, 0),
    ("BPC_PDC_R2", KEYS7, 8, 28, 0), ("BPC_PDC_R3", KEYS7, 8, 28, 0), ("GGM_E2E", KEYS2, 1, 2, 0),
    ("Flash_Calibration", KEYS7, 1, 28, 0),
]

AWB_ENTRIES = {0: 0, 1: 1, 2: 0, 3: 1, 4: 1, 5: 0, 6: 2, 7: 1, 8: 0, 9: 2, 10: 1, 11: 2, 12: 3, 13: 3,
               14: 3, 15: 4, 16: 4, 17: 4, 18: 0, 19: 0, 20: 0, 22: 0, 23: 1, 24: 1, 25: 1, 26: 0,
               27: 1, 28: 1}

ALL_BUT_21 = [s for s in range(29) if s != 21]
ALL_29 = list(range(29))
CAPTURE_SCENARIOS = [0, 1, 2, 3, 14, 18, 22, 26]
# Scenarios that get further items (their dimension-0 values split), in order of preference.
SPLIT_ORDER = [0, 14, 4, 10, 26, 27, 28, 2, 5, 7, 12, 13, 18, 22, 23, 1, 3, 6, 8, 9, 11, 19, 20, 24,
               25, 15, 16]


def scenario_set(module, count):
    if count == 29 or module == "DM":
        return ALL_29
    if count >= 28:
        return ALL_BUT_21
    if module == "ClearZoom":
        return [s for s in ALL_BUT_21 if s not in (15, 16)]
    if module in ("HFG", "AD_NR"):
        return [s for s in ALL_BUT_21 if s not in (13, 15, 16, 17, 24, 25)]
    if module == "CA_LTM":
        return [s for s in ALL_BUT_21 if s != 17]
    if module == "DSDN":
        return [0, 1, 2, 3, 4, 5, 7, 8, 10, 12, 14, 18, 19, 20, 22, 26]
    if count == 8:
        return CAPTURE_SCENARIOS
    if count == 7:
        return [s for s in CAPTURE_SCENARIOS if s != 18]
    raise ValueError((module, count))


def split_list(values, chunks):
    n = len(values)
    out = []
    for k in range(chunks):
        a = (n * k) // chunks
        b = (n * (k + 1)) // chunks
        out.append(values[a:b])
    return out


def record_items(index, rec, family_entries):
    module, keys, group, count, variant = rec
    groups = family_entries // group
    items = []  # (scenario, entry, fields)

    def fields_for(s, d0):
        return [d0 if d == 0 else dim_values(d, s) for d in keys]

    if module == "GGM_E2E":
        items.append((24, 0, [rng_set((21, 25), 60), [13]]))
        items.append((25, 1, [rng_set((21, 25), 61), [13]]))
        return items, groups
    if module == "AWB":
        for s in ALL_BUT_21:
            items.append((s, AWB_ENTRIES[s], fields_for(s, dim0_values(s))))
        return items, groups

    scen = scenario_set(module, count)
    extra = count - len(scen)
    assert extra >= 0, module
    chunks = {s: [dim0_values(s)] for s in scen}
    if module == "DM":
        chunks[0] = [rng_set((2, 3), (5, 19), (80, 81), (83, 89), 101), [4], [82, 100, 120]]
        chunks[14] = [rng_set((36, 39), (107, 116), 119), [117, 118, 121]]
        extra -= 3
    order = [s for s in SPLIT_ORDER if s in scen and not (module == "DM" and s in (0, 14))]
    k = 0
    while extra > 0:
        s = order[k % len(order)]
        k += 1
        if len(dim0_values(s)) < len(chunks[s]) + 1 or len(chunks[s]) >= 6:
            continue
        chunks[s] = split_list(dim0_values(s), len(chunks[s]) + 1)
        extra -= 1
    flat = []
    for s in sorted(scen):
        for p in chunks[s]:
            flat.append((s, p))
    assert len(flat) == count, (module, len(flat), count)

    # Group numbers: every group named at least once.
    if module in ("CCM", "CCM_R3", "COLOR_PARAM", "COLOR"):
        def group_of(pos, s, chunk_index):
            return s % 6
    else:
        def group_of(pos, s, chunk_index):
            return (pos * (1 + 2 * variant) + variant) % groups
    fixed_dm = {(0, 0): 0, (0, 1): 1, (0, 2): 2, (14, 0): 0, (14, 1): 8}
    seen = {}
    for pos, (s, p) in enumerate(flat):
        pi = seen.get(s, 0)
        seen[s] = pi + 1
        if module == "DM" and (s, pi) in fixed_dm:
            g = fixed_dm[(s, pi)]
        elif module == "DM":
            free = [x for x in range(groups) if x not in (0, 1, 2, 8)]
            g = free[pos % len(free)]
        else:
            g = group_of(pos, s, pi)
        items.append((s, g * group, fields_for(s, p)))
    return items, groups


def mapping_header_data():
    fam = {f[0]: f for f in FAMILIES}
    records = []
    total = 0
    names = set()
    for index, rec in enumerate(RECORDS):
        module, keys, group, count, variant = rec
        assert module not in names
        names.add(module)
        f = fam[module]
        assert f[4] == group, module
        items, groups = record_items(index, rec, f[2])
        assert len(items) == count, module
        mask_items = []
        named = set()
        for s, entry, fields in items:
            assert entry % group == 0 and entry < f[2]
            named.add(entry // group)
            mask_items.append((key_mask(keys, fields), entry, s))
        assert named == set(range(groups)), (module, sorted(named), groups)
        scen = [s for _, _, s in mask_items]
        assert scen == sorted(scen)
        records.append((module, keys, group, mask_items))
        total += count
    assert len(names) == 69 and names == set(fam)
    assert total == 1913, total
    return records


# ---------------------------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------------------------

HEADER_NOTE = "// Generated by tuning/gen/gen_tuning_tables.py. Do not edit.\n"


def c_words(data, per_line=12):
    words = struct.unpack("<%dI" % (len(data) // 4), data)
    # Trailing zero words are left to the zero fill of the initialiser.
    last = len(words)
    while last > 0 and words[last - 1] == 0:
        last -= 1
    lines = []
    for k in range(0, last, per_line):
        lines.append("    " + ", ".join("%du" % w for w in words[k:k + per_line]) + ",")
    return "\n".join(lines)


def table_symbol(name, first):
    return "kestrelcam_%s_%04d" % (name, first)


def family_source_name(name):
    return "tables/kestrelcam_%s.cpp" % name


def output_files():
    out = ["kestrelcam_tables.h"]
    out += [family_source_name(f[0]) for f in FAMILIES]
    out += ["kestrelcam_shading_data.cpp", "kestrelcam_block6_data.cpp", "kestrelcam_mapping_data.cpp",
            "kestrelcam_ae_pline_data.cpp"]
    return out


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as fh:
        fh.write(text)
    os.replace(tmp, path)


def gen_tables_header():
    lines = [HEADER_NOTE, "#pragma once\n", "#include <cstdint>\n", '#include "platform/Export.h"\n',
             '#include "tuning/TuningFamily.h"\n\n', 'extern "C" {\n']
    for f in FAMILIES:
        name, esize, count, firsts, group = f
        for first, n in table_ranges(f):
            lines.append("XLQ_EXPORT extern const uint32_t %s[%d];\n" % (table_symbol(name, first),
                                                                          n * esize // 4))
    lines.append('}  // extern "C"\n\nnamespace kestrelcam {\n\n')
    for f in FAMILIES:
        name, esize, count, firsts, group = f
        lines.append("inline constexpr TuningTableRef k%sTables[] = {\n" % name)
        for first, n in table_ranges(f):
            lines.append("    {%s, %du, %du},\n" % (table_symbol(name, first), first, n))
        lines.append("};\n")
        lines.append("inline constexpr TuningFamily k%sFamily = {%du, %du, %du, k%sTables, %du};\n\n"
                     % (name, esize, count, group, name, len(firsts)))
    lines.append("}  // namespace kestrelcam\n")
    return "".join(lines)


def gen_family_source(f):
    name, esize, count, firsts, group = f
    entries = [family_entry_bytes(f, i) for i in range(count)]
    parts = [HEADER_NOTE, '#include "kestrelcam_tables.h"\n\n']
    for first, n in table_ranges(f):
        data = b"".join(entries[first:first + n])
        parts.append("const uint32_t %s[%d] = {\n%s\n};\n\n" % (table_symbol(name, first), len(data) // 4,
                                                                 c_words(data)))
    return "".join(parts)


def gen_block_source(symbol, data, comment):
    return (HEADER_NOTE + '#include "tuning/GeneratedData.h"\n\nnamespace kestrelcam {\n\n// %s\n'
            "alignas(8) const uint32_t %s[%d] = {\n%s\n};\n\n}  // namespace kestrelcam\n"
            % (comment, symbol, len(data) // 4, c_words(data)))


def gen_mapping_source():
    records = mapping_header_data()
    masks = {}
    mask_list = []
    for _, _, _, items in records:
        for mask, _, _ in items:
            if mask not in masks:
                masks[mask] = len(mask_list)
                mask_list.append(mask)
    out = [HEADER_NOTE, '#include "tuning/GeneratedData.h"\n\nnamespace kestrelcam {\nnamespace {\n\n']
    out.append("const int16_t kKeys7[7] = {0, 1, 2, 4, 5, 6, 9};\n")
    out.append("const int16_t kKeys5[5] = {0, 1, 4, 6, 9};\n")
    out.append("const int16_t kKeys2[2] = {0, 5};\n")
    out.append("const int16_t kGroupOne[3] = {0, 0, 0};\n")
    out.append("const int16_t kGroupEight[3] = {0, 0, 1};\n")
    out.append("const int16_t kGroupSix[3] = {1, 0, 0};\n")
    out.append("const int16_t kGroupSixty[3] = {10, 1, 0};\n\n")
    # Key masks, each stored once; records of 5 and 6 words point at their own masks.
    for k, mask in enumerate(mask_list):
        out.append("const uint32_t kMask%d[%d] = {%s};\n" % (k, len(mask), ", ".join("0x%08Xu" % w for w in mask)))
    out.append("\n")
    key_name = {KEYS7: "kKeys7", KEYS5: "kKeys5", KEYS2: "kKeys2"}
    group_name = {1: "kGroupOne", 8: "kGroupEight", 6: "kGroupSix", 60: "kGroupSixty"}
    for r, (module, keys, group, items) in enumerate(records):
        out.append("// record %d: %s\n" % (r, module))
        out.append("const TuningMappingItem kItems%d[%d] = {\n" % (r, len(items)))
        for mask, entry, s in items:
            out.append("    {kMask%d, %du, %du, 0u},\n" % (masks[mask], entry, s))
        out.append("};\n")
    out.append("\nconst TuningModuleMapping kRecords[%d] = {\n" % len(records))
    for r, (module, keys, group, items) in enumerate(records):
        nbits = sum(DIM_SIZES[d] for d in keys)
        out.append("    {0u, %du, 0u, %s, %s, %du, %du, kItems%d},  // %s\n"
                   % (len(keys), key_name[keys], group_name[group], len(items), (nbits + 31) // 32, r, module))
    out.append("};\n\nconst TuningScenarioNames kScenarioNames = {{\n")
    for s in SCENARIOS:
        out.append('    "%s",\n' % s)
    out.append("}};\n\n}  // namespace\n\n")
    out.append("const TuningMappingHeader kTuningMappingHeader = {\n")
    out.append("    {%s},\n" % ", ".join(str(v) for v in DIM_SIZES))
    out.append("    {\n")
    for r in range(len(records)):
        out.append("        &kRecords[%d],\n" % r)
    out.append("    },\n    %du,\n    0u,\n    &kScenarioNames,\n};\n\n}  // namespace kestrelcam\n" % len(SCENARIOS))
    return "".join(out)


def gen_ae_pline_source():
    rows = ae_program_line_data()
    maps = program_line_maps()
    out = [HEADER_NOTE, '#include "tuning/GeneratedData.h"\n\nnamespace kestrelcam {\nnamespace {\n\n']
    owners = []
    for head in EXPOSURE_HEADS:
        ident = head[0]
        if ident == 50:
            continue
        owner = ROW_OWNER.get(ident, ident)
        if owner in owners:
            continue
        owners.append(owner)
        r60, r50 = rows[owner]
        for tag, rr in (("60", r60), ("50", r50)):
            out.append("const AeExposureRow kRows%s_%d[%d] = {\n" % (tag, owner, len(rr)))
            for k in range(0, len(rr), 4):
                out.append("    " + " ".join("{%du, %du, %du, %du}," % row for row in rr[k:k + 4]) + "\n")
            out.append("};\n")
    out.append("\n}  // namespace\n\n")
    out.append("const int32_t kAeProgramLineMaps[3][360] = {\n")
    for m in maps:
        out.append("    {\n")
        for k in range(0, 360, 12):
            out.append("        " + ", ".join(str(v) for v in m[k:k + 12]) + ",\n")
        out.append("    },\n")
    out.append("};\n\n")
    out.append("const uint32_t kAeSensorGainList[1025] = {\n    %d,\n    %s,\n};\n\n"
               % (len(GAIN_LIST), ", ".join("%du" % g for g in GAIN_LIST)))
    out.append("const AeExposureTableSource kAeExposureTableSources[kAeTablesWithRows] = {\n")
    for head in EXPOSURE_HEADS:
        ident = head[0]
        if ident == 50:
            continue
        owner = ROW_OWNER.get(ident, ident)
        out.append("    {{%s}, kRows60_%d, kRows50_%d, %du},\n"
                   % (", ".join(str(v) for v in head), owner, owner, len(rows[owner][0])))
    out.append("};\n\n")
    out.append("const int32_t kAeEmptyTableHead[6] = {50, 0, 20, 0, 0, 90};\n\n")
    out.append("const int32_t kAeProgramLines[kAeDistinctIds][63] = {\n")
    for head in EXPOSURE_HEADS:
        words = program_line_words(head[0], head[5], head[6])
        out.append("    {%s},\n" % ", ".join(str(v) for v in words))
    out.append("};\n\n}  // namespace kestrelcam\n")
    return "".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--list-outputs", action="store_true")
    args = ap.parse_args()
    if args.list_outputs:
        print(";".join(output_files()))
        return 0
    if not args.out:
        ap.error("--out is required")
    check_families()
    write(os.path.join(args.out, "kestrelcam_tables.h"), gen_tables_header())
    for f in FAMILIES:
        write(os.path.join(args.out, family_source_name(f[0])), gen_family_source(f))
    write(os.path.join(args.out, "kestrelcam_shading_data.cpp"),
          gen_block_source("kShadingParams", shading_block(), "Shading parameters (data type 2)."))
    write(os.path.join(args.out, "kestrelcam_block6_data.cpp"),
          gen_block_source("kConstBlock6", const_block6(), "Constant block 6 (data type 6)."))
    write(os.path.join(args.out, "kestrelcam_mapping_data.cpp"), gen_mapping_source())
    write(os.path.join(args.out, "kestrelcam_ae_pline_data.cpp"), gen_ae_pline_source())
    return 0


if __name__ == "__main__":
    sys.exit(main())
