// Whole-frame files and rectangle clearing of the internal utilities.
#include <android/log.h>
#include <stdio.h>

#include "motion/common/ComStatus.h"
#include "motion/engine/MotionUtils.h"
#include "platform/file/RegularFile.h"

namespace {

// Bytes of planes 0 and 1 for a public format code: every plane moves stride x rows. 4:2:0
// chroma planes have half the rows (rounded down); 16-bit formats already count bytes in the
// stride. Codes without a layout here move nothing.
void planeBytes(const TalvikMotionSensorImage* f, int32_t code, int64_t* b0, int64_t* b1) {
    const int64_t h = f->height;
    const int64_t s0 = f->stride[0];
    const int64_t s1 = f->stride[1];
    *b0 = 0;
    *b1 = 0;
    // Example: height 480 and stride 640 give 307200 bytes for plane 0. With a code of the halving
    // group, plane 1 is 153600 bytes.
    if (code == 45 || code == 46) {
        *b0 = h * s0;
        *b1 = h * s1;
    } else if (code == 48 || code == 49 || code == 52 || code == 53) {
        *b0 = h * s0;
        *b1 = (h * s1) / 2;
    } else if ((code >= 72 && code <= 75) || (code >= 80 && code <= 83)) {
        *b0 = h * s0;
    }
}

// Refuses a frame whose planes cannot hold what the code moves.
uint32_t checkFrame(const TalvikMotionSensorImage* f, int64_t b0, int64_t b1) {
    // Only planes that will move bytes are checked, and only for a pointer and a positive stride,
    // not for buffer size.
    if (f->height < 1 || f->width < 1) return COM_E_INVALID_ARG;
    if (b0 > 0 && (f->plane[0] == nullptr || f->stride[0] < 1)) return COM_E_INVALID_ARG;
    if (b1 > 0 && (f->plane[1] == nullptr || f->stride[1] < 1)) return COM_E_INVALID_ARG;
    return COM_OK;
}

}  // namespace

// Codes outside 1 to 89 are refused. A code without a layout skips the frame checks and still
// opens the file, reading nothing and returning COM_OK when the open succeeds.
uint32_t MotionUtils_readFrameFile(TalvikMotionSensorImage* frame, const char* path, int32_t code) {
    if (frame == nullptr || path == nullptr || code < 1 || code > 89) return COM_E_INVALID_ARG;
    int64_t b0, b1;
    planeBytes(frame, code, &b0, &b1);
    if ((b0 > 0 || b1 > 0) && checkFrame(frame, b0, b1) != COM_OK) return COM_E_INVALID_ARG;
    FILE* f = xlqplat::OpenRegularFile(path);
    if (f == nullptr) return COM_E_FAIL;
    uint32_t st = COM_OK;
    // A short read gives COM_E_FAIL and skips plane 1. Bytes already read stay in the plane.
    if (b0 > 0 && fread(frame->plane[0], 1, static_cast<size_t>(b0), f) != static_cast<size_t>(b0))
        st = COM_E_FAIL;
    if (st == COM_OK && b1 > 0 &&
        fread(frame->plane[1], 1, static_cast<size_t>(b1), f) != static_cast<size_t>(b1))
        st = COM_E_FAIL;
    fclose(f);
    return st;
}

uint32_t MotionUtils_writeFrameFile(const TalvikMotionSensorImage* frame, const char* path,
                                    int32_t code) {
    if (frame == nullptr || path == nullptr || code < 1 || code > 89) return COM_E_INVALID_ARG;
    int64_t b0, b1;
    planeBytes(frame, code, &b0, &b1);
    if ((b0 > 0 || b1 > 0) && checkFrame(frame, b0, b1) != COM_OK) return COM_E_INVALID_ARG;
    // Regular files only, opened without blocking: a FIFO at the name would stall the call.
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
    // The mode "wb+" creates the file, or truncates an existing one to empty, before writing.
    FILE* f = xlqplat::OpenRegularFileForWrite(path, "wb+", &why);
    if (f == nullptr) {
        // A plain open failure returns COM_E_FAIL silently; only a refusal with a reason is
        // logged.
        if (why != xlqplat::kRegularFileNotOpened)
            __android_log_print(ANDROID_LOG_ERROR, "TALVIK", "Frame file %s %s, skipped", path,
                                xlqplat::RegularFileRefusalText(why));
        return COM_E_FAIL;
    }
    uint32_t st = COM_OK;
    if (b0 > 0 && fwrite(frame->plane[0], 1, static_cast<size_t>(b0), f) != static_cast<size_t>(b0))
        st = COM_E_FAIL;
    if (st == COM_OK && b1 > 0 &&
        fwrite(frame->plane[1], 1, static_cast<size_t>(b1), f) != static_cast<size_t>(b1))
        st = COM_E_FAIL;
    // Buffered bytes may only reach the file at close, so a failing fclose also yields COM_E_FAIL.
    if (fclose(f) != 0) st = COM_E_FAIL;
    return st;
}

namespace {

// Zeroes plane-0 bytes [x0, x1) of row y, clipped to the frame.
void clearSpan(const TalvikMotionSensorImage* f, int64_t y, int64_t x0, int64_t x1) {
    // Clears one byte per x in plane 0. The span is capped at the smaller of width and stride, so
    // clearing never runs into the next row.
    const int64_t w = f->width < f->stride[0] ? f->width : f->stride[0];
    if (y < 0 || y >= f->height) return;
    if (x0 < 0) x0 = 0;
    if (x1 > w) x1 = w;
    uint8_t* row = static_cast<uint8_t*>(f->plane[0]) + y * static_cast<int64_t>(f->stride[0]);
    for (int64_t x = x0; x < x1; ++x) row[x] = 0;
}

}  // namespace

// Each rect is four int32 values sx, sy, ex, ey at rects[4i] to rects[4i + 3]. A 3-pixel border is
// zeroed around each rect, not its interior. Example: for (10, 10, 50, 40), rows 10 to 12 and 37
// to 39 are cleared over x 10 to 49, and rows 13 to 36 over x 10 to 12 and 50 to 52.
uint32_t MotionUtils_clearRects(TalvikMotionSensorImage* frame, const int32_t* rects,
                                int32_t count, int32_t code) {
    if (frame == nullptr || rects == nullptr || count < 1 || code < 1 || code > 89)
        return COM_E_INVALID_ARG;
    if (frame->plane[0] == nullptr || frame->stride[0] < 1 || frame->width < 1 ||
        frame->height < 1)
        return COM_E_INVALID_ARG;
    // Clipping happens per row in clearSpan, so rectangles partly or wholly outside the frame are
    // accepted.
    for (int32_t i = 0; i < count; ++i) {
        const int64_t sx = rects[4 * i], sy = rects[4 * i + 1];
        const int64_t ex = rects[4 * i + 2], ey = rects[4 * i + 3];
        const int64_t top = sy > 0 ? sy : 0;
        const int64_t bottom = ey < frame->height ? ey : frame->height;
        for (int64_t y = top; y < sy + 3 && y < frame->height; ++y) clearSpan(frame, y, sx, ex);
        for (int64_t y = (ey - 3 > 0 ? ey - 3 : 0); y < bottom; ++y) clearSpan(frame, y, sx, ex);
        for (int64_t y = (sy + 3 > 0 ? sy + 3 : 0); y < ey - 3 && y < frame->height; ++y) {
            clearSpan(frame, y, sx, sx + 3);
            clearSpan(frame, y, ex, ex + 3);
        }
    }
    return COM_OK;
}
