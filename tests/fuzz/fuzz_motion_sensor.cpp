// Drives the motion sensor's exported calls as a camera host does, from the fuzz input: one
// handle of any public format code and size, the debug switches (drawings on or off, dumps off),
// then a sequence of frames, gyro batches, drop ratios and speed settings, and uninit. Every
// plane is a buffer that ends where its last row ends and every sample array is exactly as long
// as its count, so that a byte read or written past them faults.
//
// Input: byte 0 the format code (mod 90), bytes 1-2 and 3-4 width and height (little-endian
// values v: 1 + v mod 1000 when bit 15 is set, else 1 + (v mod 256), so that most frames stay
// small enough for many runs a second), byte 5 the switches (bit 0 enable, 1 draw_motion, 2 draw_exposure_time, 3
// draw_motion_number, 4 draw_motion_vector, 5 bypass, 6-7 log_level), byte 6 the frame rate
// (signed), bytes 7-9 the row strides of the planes (see strideOf), then
// operations of one byte each followed by their operands; missing bytes read as 0.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "motion/common/ComImage.h"
#include "motion/engine/MotionUtils.h"
#include "motion/engine/TalvikMotionSensor.h"
#include "platform/testing/PlatformTestHooks.h"
#include "tests/HostileInput.h"

// The libraries' log lines are formatted (so that a bad format or argument is seen) and dropped:
// the fuzzer's output stays readable and fast.
extern "C" int __android_log_write(int, const char* tag, const char* text) {
    return (tag ? (int)strlen(tag) : 0) + (text ? (int)strlen(text) : 0) >= 0;
}
extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt ? fmt : "", ap);
    return __android_log_write(prio, tag, buf);
}
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}

namespace {

class Reader {
public:
    Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    uint8_t u8() { return at_ < n_ ? d_[at_++] : 0; }
    uint16_t u16() { return (uint16_t)(u8() | (u8() << 8)); }
    uint32_t u32() { return (uint32_t)u16() | ((uint32_t)u16() << 16); }
    uint64_t u64() { return (uint64_t)u32() | ((uint64_t)u32() << 32); }
    double f64() {
        const uint64_t b = u64();
        double v;
        memcpy(&v, &b, sizeof v);
        return v;
    }
    bool more() const { return at_ < n_; }

private:
    const uint8_t* d_;
    size_t n_, at_ = 0;
};

// Planes a host hands over for an engine format: three for planar YUV, two for the
// semi-planar ones and the packed 10-bit 4:2:0 format, one otherwise.
int planeCount(int32_t f) {
    if (f == 24 || f == 26 || f == 36) return 3;
    if (f == 25 || f == 27 || f == 28 || f == 29 || f == 37 || f == 38 || f == 39) return 2;
    return 1;
}

// Row stride of a plane from its row bytes and the input's byte: the row bytes, up to 63 more,
// multiples of 97 more, or 2^31 - 1 (only the rows' pages are ever touched).
int64_t strideOf(int64_t bytes, uint8_t b) {
    if (b < 128) return bytes;
    if (b < 192) return bytes + (b - 128);
    if (b < 255) return bytes + (b - 191) * 97;
    return 0x7FFFFFFF;
}

struct Plane {
    int rows;
    int64_t bytes;
};

// Rows and row bytes of each plane; a format the engine cannot lay out gets one byte a pixel.
std::vector<Plane> planesOf(int32_t f, int w, int h) {
    static const int kRows[3] = {1, 6, 9}, kBytes[3] = {4, 7, 10};
    std::vector<Plane> out;
    for (int p = 0; p < planeCount(f); ++p) {
        Plane pl{(int)ComImage_layoutInfo(w, h, f, kRows[p]), (int64_t)ComImage_layoutInfo(w, 1, f, kBytes[p])};
        if (pl.rows < 1 || pl.bytes < 1) pl = p == 0 ? Plane{h, w} : Plane{(h + 1) / 2, w};
        out.push_back(pl);
    }
    return out;
}

// One host frame: each plane in a buffer of its own ending with its last row's last byte.
struct Frame {
    std::vector<std::unique_ptr<hostile::GuardedBuffer>> buffers;
    TalvikMotionSensorImage image{};
    bool ok = true;
    Frame(int32_t format, int w, int h, const uint8_t* extra, uint32_t seed) {
        image.width = w;
        image.height = h;
        const std::vector<Plane> planes = planesOf(format, w, h);
        for (size_t p = 0; p < planes.size(); ++p) {
            const int64_t stride = strideOf(planes[p].bytes, extra[p]);
            if (stride > 0x7FFFFFFF) {
                ok = false;
                return;
            }
            buffers.emplace_back(new hostile::GuardedBuffer(hostile::PlaneBytes(planes[p].rows, (int)planes[p].bytes,
                                                                                (int)stride)));
            if (!buffers.back()->ok()) {
                ok = false;
                return;
            }
            uint8_t* base = buffers.back()->data();
            image.plane[p] = base;
            image.stride[p] = (int32_t)stride;
            // A texture that moves with the seed, and some noise.
            for (int y = 0; y < planes[p].rows; ++y) {
                uint8_t* row = base + (size_t)y * (size_t)stride;
                for (int64_t x = 0; x < planes[p].bytes; ++x) {
                    uint32_t v = (uint32_t)(x + (seed & 15)) * 2654435761u ^ (uint32_t)(y + (seed >> 4)) * 40503u;
                    row[x] = (uint8_t)(((x + seed) * 7 + y * 3) ^ (v >> 27));
                }
            }
        }
    }
};

void setSwitches(uint8_t s) {
    PlatformPropertyClearAll();
    auto set = [](const char* name, int v) { PlatformPropertySet(name, std::to_string(v).c_str()); };
    set("debug.talvik.motion_sensor.enable", s & 1);
    set("debug.talvik.motion_sensor.draw_motion", (s >> 1) & 1);
    set("debug.talvik.motion_sensor.draw_exposure_time", (s >> 2) & 1);
    set("debug.talvik.motion_sensor.draw_motion_number", (s >> 3) & 1);
    set("debug.talvik.motion_sensor.draw_motion_vector", (s >> 4) & 1);
    set("debug.talvik.motion_sensor.bypass", (s >> 5) & 1);
    set("debug.talvik.motion_sensor.log_level", s >> 6);
    set("debug.talvik.motion_sensor.dump", 0);
}

int sizeOf(uint16_t v) { return (v & 0x8000) ? 1 + v % 1000 : 1 + (v & 0xFF); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const int32_t code = in.u8() % 90;
    const int w = sizeOf(in.u16()), h = sizeOf(in.u16());
    setSwitches(in.u8());
    const int8_t rate = (int8_t)in.u8();
    uint8_t extra[3];
    for (uint8_t& e : extra) e = in.u8();
    const int32_t format = ComImage_formatFromName(MotionUtils_getFormatName(code));

    TalvikMotionSensorInitParams ip{w, h, (int32_t)strideOf(planesOf(format, w, h)[0].bytes, extra[0]), code, rate};
    TalvikMotionSensorHandle* handle = nullptr;
    const uint32_t st = TalvikMotionSensor_init(&handle, &ip);
    if (st == 0 && !handle) abort();  // success always gives a handle
    if (st != 0 && handle) abort();   // and a failure none

    int frames = 0;
    for (int op = 0; op < 24 && in.more(); ++op) {
        const uint8_t k = in.u8();
        switch (k % 6) {
            case 0:
            case 1: {  // a frame: motion output, grid output or both, maybe a region of interest
                if (++frames > 6) break;
                const uint8_t how = in.u8();
                // Mostly the initialised size; sometimes a frame of another size.
                const int fw = (how & 0x40) ? sizeOf(in.u16()) : w, fh = (how & 0x40) ? sizeOf(in.u16()) : h;
                Frame f(format, fw, fh, extra, in.u8());
                if (!f.ok) break;
                TalvikMotionSensorRect roi{(int32_t)in.u32(), (int32_t)in.u32(), (int32_t)in.u32(), (int32_t)in.u32()};
                if (how & 0x80) roi = {roi.sx % (w + 1), roi.sy % (h + 1), roi.ex % (w + 1), roi.ey % (h + 1)};
                TalvikMotionSensorParams params{};
                params.roi = (how & 0x20) ? &roi : nullptr;
                params.platform_exposure_time = (int8_t)in.u8() * 0.5;
                TalvikMotionSensorMotionInfo mi{};
                TalvikMotionSensorGridInfo gi{};
                gi.grid_size_width = (int8_t)in.u8();
                gi.grid_size_height = (int8_t)in.u8();
                // A vector array as long as it claims to be: the cells of the grid, or a count of
                // the input's choice.
                int64_t cells = 0;
                if (gi.grid_size_width > 0 && gi.grid_size_height > 0)
                    cells = (int64_t)(w / gi.grid_size_width) * (h / gi.grid_size_height);
                const uint8_t n = in.u8();
                const int64_t count = (how & 0x10) ? n : cells;
                std::vector<double> vec;
                vec.reserve((size_t)(2 * count));
                vec.resize((size_t)(2 * count));
                gi.grid_vector_size = (int32_t)count;
                gi.grid_vector = count ? vec.data() : nullptr;
                const int outputs = how & 3;
                TalvikMotionSensor_process(&handle, &f.image, (how & 4) ? nullptr : &params,
                                           (outputs & 1) ? &mi : nullptr, (outputs & 2) ? &gi : nullptr);
                if (mi.global_motion < 0) abort();  // never negative
                break;
            }
            case 2: {  // a gyro batch of 0 to 31 samples, or a count past 0x7FFFFFFF (nothing to read)
                const uint8_t b = in.u8();
                const size_t n = b & 31;
                // (No samples: one byte, less than a sample.)
                TalvikMotionSensorGyroData* s =
                    static_cast<TalvikMotionSensorGyroData*>(malloc(n ? n * sizeof(TalvikMotionSensorGyroData) : 1));
                if (!s) break;
                for (size_t i = 0; i < n; ++i) {
                    s[i].x = (b & 32) ? in.f64() : (int8_t)in.u8() * 0.01;
                    s[i].y = (b & 32) ? in.f64() : (int8_t)in.u8() * 0.01;
                    s[i].z = (b & 32) ? in.f64() : (int8_t)in.u8() * 0.01;
                    s[i].timestamp = (b & 64) ? (int64_t)in.u64() : (int64_t)in.u16() * 1000000;
                }
                const uint32_t count = (b & 128) ? 0x80000000u | in.u32() : (uint32_t)n;
                TalvikMotionSensor_addGyroData(&handle, s, count);
                free(s);
                break;
            }
            case 3:
                TalvikMotionSensor_setDropFramePercent(&handle, in.u8() / 250.0);
                break;
            case 4: {
                const uint32_t speed = in.u8() % 12;
                TalvikMotionSensor_setParams(&handle, &speed);
                break;
            }
            default:
                TalvikMotionSensor_getVersion();
                break;
        }
    }
    if (handle) {
        if (TalvikMotionSensor_uninit(&handle) != 0) abort();
    }
    return 0;
}
