// Working scale, pyramid levels and grid geometry of the motion core and engine.
#include "motion/engine/MotionCoreGeometry.h"

#include "motion/common/ComStatus.h"
#include "motion/engine/MotionMesh.h"

int32_t MotionCore_workingScale(int32_t width, int32_t height, int32_t divisor) {
    // A negative divisor selects the default of 640. A zero divisor or an empty size gives 0,
    // which every caller in this file treats as an unusable size.
    if (divisor < 0) divisor = 640;
    if (divisor == 0 || width < 1 || height < 1) return 0;
    int32_t s = (width > height ? width : height) / divisor;
    // Any quotient below 3, including 0 and 1, becomes 2. Example: a longer side of 1920 gives 3,
    // while 1280 and 640 give 2.
    return s < 3 ? 2 : s;
}

int32_t MotionCore_levelCount(int32_t workWidth, int32_t workHeight, int32_t minLevelSide) {
    if (minLevelSide < 0) minLevelSide = 64;
    int32_t w = workWidth, h = workHeight;
    if ((w > h ? w : h) < minLevelSide || (w < 1 && h < 1)) return 0;
    int32_t count = 0;
    // Example with minLevelSide 64: 640 x 360 becomes 320 x 180, 160 x 90, 80 x 44 and then 40 x
    // 22. The longer side of the last size, 40, is below 64, so the count is 4.
    do {
        w = (w >> 1) & ~1;
        h = (h >> 2) * 2;
        ++count;
    } while ((w > h ? w : h) >= minLevelSide && (w > 0 || h > 0));
    return count;
}

void MotionCore_levelSize(int32_t workWidth, int32_t workHeight, int32_t level, int32_t* w,
                          int32_t* h) {
    int32_t a = workWidth, b = workHeight;
    // Each level halves both sides, rounded down to an even number. Example: 640 x 360 at level 2
    // is 160 x 90.
    for (int32_t i = 0; i < level; ++i) {
        a = (a >> 2) * 2;
        b = (b >> 2) * 2;
    }
    if (w) *w = a;
    if (h) *h = b;
}

uint32_t MotionCore_getCoarseGridSize(int32_t* cols, int32_t* rows, int32_t width, int32_t height,
                                      int32_t divisor) {
    if (cols == nullptr || rows == nullptr) return COM_E_INVALID_ARG;
    const int32_t s = MotionCore_workingScale(width, height, divisor);
    // The + 1 below counts the vertices of the grid rather than its cells. Example: 1920 x 1080 at
    // s 3 gives 640 / 8 + 1 = 81 columns and 360 / 8 + 1 = 46 rows.
    if (s < 1) return COM_E_INVALID_ARG;
    *cols = (width / s) / 8 + 1;
    *rows = (height / s) / 8 + 1;
    return COM_OK;
}

uint32_t MotionCore_getCellSize(int32_t* cellWidth, int32_t* cellHeight, int32_t width,
                                int32_t height, int32_t divisor) {
    if (cellWidth == nullptr || cellHeight == nullptr) return COM_E_INVALID_ARG;
    const int32_t s = MotionCore_workingScale(width, height, divisor);
    if (s < 1) return COM_E_INVALID_ARG;
    *cellWidth = 8 * s;
    *cellHeight = 8 * s;
    return COM_OK;
}

uint32_t MotionCore_getVectorGridBytes(int32_t width, int32_t height, int32_t divisor) {
    const int32_t s = MotionCore_workingScale(width, height, divisor);
    // An unusable size returns 0xFFFFFFFF. MotionEngine_getBufferSize turns that value from the
    // core into 0.
    if (s < 1) return 0xFFFFFFFFu;
    return MotionMesh_getBufferSize(width / s, height / s, 8, 8);
}

uint32_t MotionCore_getLatticeBytes(int32_t width, int32_t height, int32_t divisor) {
    const int32_t s = MotionCore_workingScale(width, height, divisor);
    if (s < 1) return 0xFFFFFFFFu;
    return MotionMesh_getBlockBufferSize(width / s, height / s, 8, 8);
}

namespace {
const int32_t kSizeClassPixels[23] = {33177600, 12000000, 10077696, 7990272, 7680000, 5038848,
                                      3981312,  3145728,  2073600,  1920000, 1470000, 1310720,
                                      1228800,  1049088,  995328,   921600,  786432,  480000,
                                      307200,   76800,    57600,    25344,   12288};
}  // namespace

int32_t MotionEngine_getSizeClass(int32_t width, int32_t height) {
    const int64_t pixels = static_cast<int64_t>(width) * height;
    // The table is in descending order. A count above the first entry gets 24, and a count between
    // entries i - 1 and i gets i. The first entry itself and any count equal to an entry get that
    // entry's index.
    if (pixels > kSizeClassPixels[0]) return 24;
    for (int32_t i = 0; i < 23; ++i)
        if (pixels >= kSizeClassPixels[i]) return i;
    return 23;
}

int32_t MotionEngine_getSizeClassPixels(int32_t index) {
    return (index >= 0 && index < 23) ? kSizeClassPixels[index] : 0;
}
