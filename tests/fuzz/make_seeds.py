#!/usr/bin/env python3
"""Writes the seed inputs of one fuzz target into a folder, built the way the tests build
their fixtures: parameter containers enciphered with the build's default key, BMP files
laid out as the writer lays them out, raw YUV files of small sizes.

usage: make_seeds.py <target> <folder>"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from des_model import using_des  # noqa: E402

KEY = b"QWV_MOLT_6403"  # default of XLQ_PARAM_DES_KEY and XLQ_SCENE_DES_KEY
HDR_MAIN = ("\nCMultiExposureHDRProcessFlow\nbDebugDumpEnable=0;\t\tRange=[0,1] \n"
            "\nCMultipleImagesAlignFilter\nbDumpDebug=0;\t\tRange=[0,1] \nDumpPath=/data/vendor/xlq/;\n")
HDR_HIGH = "\nCMultiExposureHDRProcessFlow\nbDebugDumpEnable=1;\t\tRange=[0,1] \n"


def le32(v):
    return struct.pack("<i", v)


def hdr_block(text):
    raw = text.encode() + b"\0"
    raw += bytes((-len(raw)) % 8)
    return using_des(raw, KEY, False)


def hdr_container_body(sensors):
    """Body of the HDR library's container: block count, 24 unread bytes, the directory
    (main and high-ISO offset and size per sensor), the blocks."""
    n_blocks = 2 * (len(sensors) + 2) + 1
    body = bytearray(le32(n_blocks) + b"\xee" * 24 + bytes(16 * len(sensors)))
    for i, (main, high) in enumerate(sensors):
        for k, text in enumerate((main, high)):
            block = hdr_block(text)
            body[28 + 16 * i + 8 * k:28 + 16 * i + 8 * k + 8] = le32(len(body)) + le32(len(block))
            body += block
    return bytes(body)


def scene_payload(texts):
    """Payload of the scene detector's container: 4 unread bytes, (offset, length) per
    sensor, the blocks (whole 8-byte groups enciphered, a shorter tail kept as is)."""
    payload = bytearray(bytes(4) + bytes(8 * len(texts)))
    for i, text in enumerate(texts):
        raw = text.encode()
        whole = len(raw) // 8 * 8
        block = using_des(raw[:whole], KEY, False) + raw[whole:] if whole else raw
        payload[4 + 8 * i:12 + 8 * i] = le32(len(payload)) + le32(len(block))
        payload += block
    return bytes(payload)


def bmp(w, h):
    row = (w * 24 + 31) // 32 * 4
    pixels = b"".join(bytes((3 * x + 7 * y + c) & 0xFF for x in range(w) for c in range(3)) + bytes(row - 3 * w)
                      for y in range(h))
    head = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, 0, 75, 75, 0, 0)
    return head + info + pixels


def yuv(kind, w, h, n):
    return bytes((kind, w, h)) + bytes((i * 37) & 0xFF for i in range(n))


def seeds(target):
    if target == "fuzz_param_container":
        return {
            "one_sensor.bin": b"\x00" + hdr_container_body([(HDR_MAIN, HDR_HIGH)]),
            "three_sensors.bin": b"\x02" + hdr_container_body([(HDR_MAIN, HDR_HIGH)] * 3),
        }
    if target == "fuzz_scene_container":
        text = "\nChdrmode\nhdrnum=10;\t\tRange=[0,64] \nDumpPath=/sdcard/xlq/;\n"
        return {
            "one_sensor.bin": b"\x00" + scene_payload([text]),
            "two_sensors.bin": b"\x01" + scene_payload([text, text + "\n"]),
        }
    if target == "fuzz_dump_path":
        return {
            "main_text.txt": HDR_MAIN.encode(),
            "no_key.txt": HDR_HIGH.encode(),
            "long_folder.txt": ("\nDumpPath=/" + "d" * 600 + ";\n").encode(),
        }
    if target == "fuzz_load_bmp":
        return {"5x4.bmp": bmp(5, 4), "1x1.bmp": bmp(1, 1), "3x2.bmp": bmp(3, 2)}
    if target == "fuzz_yuv_files":
        return {
            "yuv444_4x3.bin": yuv(0, 4, 3, 36),
            "yuv422_4x2.bin": yuv(1, 4, 2, 16),
            "yuv422_swapped_6x2.bin": yuv(2, 6, 2, 24),
            "nv12_4x4.bin": yuv(3, 4, 4, 24),
            "nv21_6x2.bin": yuv(4, 6, 2, 18),
        }
    raise SystemExit("no seeds for " + target)


def main():
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds(target).items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
