// Settings and exposure advice of the motion engine.
#include "motion/engine/MotionEngineSettings.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/engine/MotionCoreGeometry.h"

namespace {
// Default exposure in milliseconds, the frame interval at 30 frames per second (about 33.33).
// initialize also sets frameRate to 30, so start leaves the ring alone until one of the two
// changes.
const double kDefaultExposure = 1000.0 / 30.0;
}

// Both grid queries run before the memset, so a size they refuse returns COM_E_INVALID_ARG and
// leaves the record untouched. On success every field not set below is zero, including the
// statistics, the ROI origin, the ring index and motionBoxStatus.
uint32_t MotionEngineSettings_initialize(MotionEngineSettings* s, int32_t width, int32_t height,
                                         int32_t format, int32_t workerFallback) {
    if (s == nullptr) return COM_E_INVALID_ARG;
    int32_t cw = 0, ch = 0, cols = 0, rows = 0;
    if (MotionCore_getCellSize(&cw, &ch, width, height, 160) != COM_OK ||
        MotionCore_getCoarseGridSize(&cols, &rows, width, height, 160) != COM_OK)
        return COM_E_INVALID_ARG;
    memset(s, 0, sizeof(*s));
    s->thresholdOffset = 1;
    s->width = width;
    s->height = height;
    s->format = format;
    s->workerFallback = workerFallback;
    s->workerCount = 3;
    s->workerCpuMask = 15;
    s->mode = 1;
    s->energyHistoryLength = 6;
    // The ROI starts as the whole frame (0, 0, width, height) in pixels and the whole grid in
    // cells. roiArea is width times height, computed in 64 bits before narrowing.
    s->roi[2] = width;
    s->roi[3] = height;
    s->cellWidth = cw;
    s->cellHeight = ch;
    s->gridColumns = cols;
    s->gridRows = rows;
    s->roiCells[2] = cols;
    s->roiCells[3] = rows;
    s->roiArea = static_cast<int32_t>(static_cast<int64_t>(width) * height);
    s->frameRate = 30;
    s->previousTarget = kDefaultExposure;
    // All 128 ring slots get the default, not just the 30 in use, so a later setNumExposureBuffer
    // with a larger length finds the default in the new slots rather than zeros.
    for (int i = 0; i < 128; ++i) s->exposureRing[i] = kDefaultExposure;
    s->exposureRingLength = 30;
    s->platformExposure = kDefaultExposure;
    s->acceptableMotion = 1.0;
    s->minAeRatio = 0.01;
    s->weight = 0.5;
    s->maxExposureDiff = 3.0;
    s->areaHigh = 0.75;
    s->areaLow = 0.15;
    s->boxHistoryLength = 5;
    return COM_OK;
}

// Compares the nominal frame interval with platformExposure. When they differ, the first
// exposureRingLength entries and previousTarget are reset to platformExposure. Example: frameRate
// 30 and platformExposure 20 fill the used slots with 20. With frameRate below 1 nothing changes.
uint32_t MotionEngineSettings_start(MotionEngineSettings* s) {
    if (s == nullptr) return COM_E_INVALID_ARG;
    if (s->frameRate >= 1 && 1000.0 / s->frameRate != s->platformExposure) {
        for (int32_t i = 0; i < s->exposureRingLength && i < 128; ++i)
            s->exposureRing[i] = s->platformExposure;
        s->previousTarget = s->platformExposure;
    }
    return COM_OK;
}

// roi is read as four int32 values sx, sy, ex, ey in pixels, with no check of order or bounds.
// Cell edges round up by ceiling division: with cellWidth 16, sx 100 gives (100 + 15) / 16 = 7 and
// ex 640 gives 40. roiArea is (ey - sy) * (ex - sx), narrowed to 32 bits.
uint32_t MotionEngineSettings_setRoi(MotionEngineSettings* s, const int32_t* roi) {
    if (s == nullptr || roi == nullptr) return COM_E_INVALID_ARG;
    const int64_t cw = s->cellWidth, ch = s->cellHeight;
    if (cw < 1 || ch < 1) return COM_E_INVALID_ARG;
    for (int i = 0; i < 4; ++i) s->roi[i] = roi[i];
    s->roiArea = static_cast<int32_t>((static_cast<int64_t>(roi[3]) - roi[1]) *
                                      (static_cast<int64_t>(roi[2]) - roi[0]));
    s->roiCells[0] = static_cast<int32_t>((roi[0] + cw - 1) / cw);
    s->roiCells[1] = static_cast<int32_t>((roi[1] + ch - 1) / ch);
    s->roiCells[2] = static_cast<int32_t>((roi[2] + cw - 1) / cw);
    s->roiCells[3] = static_cast<int32_t>((roi[3] + ch - 1) / ch);
    return COM_OK;
}

// A frame rate below 1 would divide by zero in the exposure advice; it is refused.
uint32_t MotionEngineSettings_setFrameRate(MotionEngineSettings* s, int32_t fps) {
    if (s == nullptr || fps < 1) return COM_E_INVALID_ARG;
    s->frameRate = fps;
    return COM_OK;
}

// Mode 0 is refused. Any other value is stored as a signed int, so values above INT32_MAX become
// negative.
uint32_t MotionEngineSettings_setMode(MotionEngineSettings* s, uint32_t mode) {
    if (s == nullptr || mode == 0) return COM_E_INVALID_ARG;
    s->mode = static_cast<int32_t>(mode);
    return COM_OK;
}

// The negated range test also refuses NaN, which fails both comparisons.
uint32_t MotionEngineSettings_setWeight(MotionEngineSettings* s, double weight) {
    if (s == nullptr || !(weight >= 0.0 && weight <= 1.0)) return COM_E_INVALID_ARG;
    s->weight = weight;
    return COM_OK;
}

// Values below 1.0 and NaN are refused. The value caps how far one advice may move from
// previousTarget.
uint32_t MotionEngineSettings_setMaxExposureDiff(MotionEngineSettings* s, double diff) {
    if (s == nullptr || !(diff >= 1.0)) return COM_E_INVALID_ARG;
    s->maxExposureDiff = diff;
    return COM_OK;
}

// The length is capped at the 128 ring slots. The ring index is not reset here.
uint32_t MotionEngineSettings_setNumExposureBuffer(MotionEngineSettings* s, int32_t n) {
    if (s == nullptr || n < 1 || n > 128) return COM_E_INVALID_ARG;
    s->exposureRingLength = n;
    return COM_OK;
}

// Percentages become fractions of roiArea: high 75 and low 15 give 0.75 and 0.15. Equal values are
// accepted.
uint32_t MotionEngineSettings_setMotionAreaPercent(MotionEngineSettings* s, int32_t high,
                                                   int32_t low) {
    if (s == nullptr || high < 0 || high > 100 || low < 0 || low > 100 || high < low)
        return COM_E_INVALID_ARG;
    s->areaHigh = high / 100.0;
    s->areaLow = low / 100.0;
    return COM_OK;
}

// No range check is made. The ratio sets the floor of the advice, P * minAeRatio.
uint32_t MotionEngineSettings_setMinAeTimeDecreasingRatio(MotionEngineSettings* s, float ratio) {
    if (s == nullptr) return COM_E_INVALID_ARG;
    s->minAeRatio = static_cast<double>(ratio);
    return COM_OK;
}

uint32_t MotionEngineSettings_setPlatformExposureTime(MotionEngineSettings* s, double ms) {
    if (s == nullptr || !(ms > 0.0)) return COM_E_INVALID_ARG;
    s->platformExposure = ms;
    return COM_OK;
}

// Stored as a double; the getter truncates it back to int32.
uint32_t MotionEngineSettings_setAcceptableMotionPixel(MotionEngineSettings* s, int32_t pixels) {
    if (s == nullptr || pixels < 1) return COM_E_INVALID_ARG;
    s->acceptableMotion = pixels;
    return COM_OK;
}

// Offsets above 5 get COM_E_UNSUPPORTED rather than COM_E_INVALID_ARG. The statistics add the
// offset to their moving-cell threshold.
uint32_t MotionEngineSettings_setThresholdOffset(MotionEngineSettings* s, uint32_t offset) {
    if (s == nullptr) return COM_E_INVALID_ARG;
    if (offset > 5) return COM_E_UNSUPPORTED;
    s->thresholdOffset = static_cast<int32_t>(offset);
    return COM_OK;
}

// Any nonzero value is stored as 1, which is the value the statistics test before writing lattice
// vectors.
uint32_t MotionEngineSettings_setMotionBoxStatus(MotionEngineSettings* s, int32_t on) {
    if (s == nullptr) return COM_E_INVALID_ARG;
    s->motionBoxStatus = on != 0 ? 1 : 0;
    return COM_OK;
}

uint32_t MotionEngineSettings_getMinAeTimeDecreasingRatio(const MotionEngineSettings* s,
                                                          float* out) {
    if (s == nullptr || out == nullptr) return COM_E_INVALID_ARG;
    *out = static_cast<float>(s->minAeRatio);
    return COM_OK;
}

uint32_t MotionEngineSettings_getAcceptableMotionPixel(const MotionEngineSettings* s,
                                                       int32_t* out) {
    if (s == nullptr || out == nullptr) return COM_E_INVALID_ARG;
    *out = static_cast<int32_t>(s->acceptableMotion);
    return COM_OK;
}

uint32_t MotionEngineSettings_getFailureCode(const MotionEngineSettings* s, int32_t* out) {
    if (s == nullptr || out == nullptr) return COM_E_INVALID_ARG;
    *out = s->failureCode;
    return COM_OK;
}

uint32_t MotionEngineSettings_getTargetExposureTime(MotionEngineSettings* s,
                                                    double* measuredInterval, double* out) {
    if (s == nullptr || out == nullptr) return COM_E_INVALID_ARG;
    const double A = s->roiArea;
    const double M = s->movingArea;
    double r;
    // r scales the mean vector by how much of the ROI is moving. It is 1 at or above areaHigh, 0
    // at or below areaLow, and M / (areaHigh * A) between. Example: roiArea 1000 and movingArea
    // 500 with the defaults give 500 / 750 = 0.667. With roiArea 0 and movingArea 0 the first test
    // passes and r is 1.
    if (M >= s->areaHigh * A) {
        r = 1.0;
    } else if (M <= s->areaLow * A) {
        r = 0.0;
    } else {
        r = M / (s->areaHigh * A);
        if (r < 0.0) r = 0.0;
        if (r > 1.0) r = 1.0;
    }
    const double local = r * ComMath_hypot(s->meanVector[0], s->meanVector[1]);
    const double moving = ComMath_hypot(s->movingVector[0], s->movingVector[1]);
    // The nominal interval comes from frameRate, with 30 fps used when frameRate is below 1.
    double interval = 1000.0 / (s->frameRate >= 1 ? s->frameRate : 30);
    // A measured interval is used once. Clearing it makes the next call fall back to the nominal
    // interval unless the caller supplies a new one.
    if (measuredInterval != nullptr && *measuredInterval >= 1.0) {
        interval = *measuredInterval;
        *measuredInterval = 0.0;
    }
    // speed blends the ROI-scaled mean vector length and the moving-cell vector length by weight,
    // then multiplies by frames per second. Example: local 2, moving 4, weight 0.5 and interval
    // 33.33 ms give 3 * 30 = 90.
    const double speed = (local * s->weight + moving * (1.0 - s->weight)) * 1000.0 / interval;
    const double P = s->platformExposure;
    // Example: P 33.33, acceptableMotion 1 and speed 4 give q = 8.33. The floor is 0.33 with the
    // default ratio. A speed at or below acceptableMotion keeps P.
    double q = speed > s->acceptableMotion ? P * s->acceptableMotion / speed : P;
    if (q < P * s->minAeRatio) q = P * s->minAeRatio;
    s->exposureRing[s->exposureRingIndex] = q;
    s->exposureRingIndex = (s->exposureRingIndex + 1) % s->exposureRingLength;
    // The candidate is the smallest used ring entry, so one short exposure holds for
    // exposureRingLength calls.
    double t = 1.0e8;
    for (int32_t i = 0; i < s->exposureRingLength; ++i)
        if (s->exposureRing[i] < t) t = s->exposureRing[i];
    const double p = s->previousTarget, D = s->maxExposureDiff;
    // The step from previousTarget is clamped to maxExposureDiff in either direction. Example:
    // previous 33.33, candidate 8.33 and D 3 give 30.33.
    if (t - p > D) {
        t = p + D;
    } else if (p - t > D) {
        t = p - D;
    }
    *out = t;
    s->previousTarget = t;
    return COM_OK;
}

namespace {
// Maps a signed difference to a byte centred on 128, at 30 per unit. Examples: 1.5 gives 173, -5
// clamps to 0, and 4.5 clamps to 255. NaN fails the positive test and gives 0.
uint32_t colourCode(double d) {
    const double c = d * 30.0 + 128.0;
    if (!(c > 0.0)) return 0;
    if (c >= 255.0) return 255;
    return static_cast<uint32_t>(c);
}
}  // namespace

uint32_t MotionEngineSettings_getUVInfo(const MotionEngineSettings* s, uint32_t* u, uint32_t* v,
                                        double vx, double vy, double mx, double my) {
    if (u == nullptr || v == nullptr) return COM_E_INVALID_ARG;
    const double meanX = s ? s->meanVector[0] : mx;
    const double meanY = s ? s->meanVector[1] : my;
    *u = colourCode(vx - meanX);
    *v = colourCode(vy - meanY);
    return s ? COM_OK : COM_E_INVALID_ARG;
}

uint32_t MotionEngineSettings_getGlobalMotion(const MotionEngineSettings* s, double* x, double* y,
                                              double* energy) {
    if (s == nullptr || x == nullptr || y == nullptr || energy == nullptr) return COM_E_INVALID_ARG;
    *x = s->movingVector[0];
    *y = s->movingVector[1];
    *energy = s->movingEnergy;
    return COM_OK;
}

uint32_t MotionEngineSettings_getGlobalMotionHonor(const MotionEngineSettings* s, double* x,
                                                   double* y, double* energy) {
    // Uses the same fallback length 6 as MotionEngineStats_update uses when writing the history,
    // so both index the same slots.
    if (s == nullptr || x == nullptr || y == nullptr || energy == nullptr) return COM_E_INVALID_ARG;
    const int32_t len = s->energyHistoryLength >= 1 && s->energyHistoryLength <= 128
                            ? s->energyHistoryLength
                            : 6;
    double b[5];
    // The double modulo keeps the index non-negative: with energyHistoryIndex 0 and len 6, i 0
    // reads slot 5. With len below 5 the five reads wrap and repeat slots.
    for (int32_t i = 0; i < 5; ++i) {
        // h1 is the newest entry, just before the next write position.
        const int32_t idx = (((s->energyHistoryIndex - 1 - i) % len) + len) % len;
        // Only the sign of each stored energy matters: b is 1.0 for a positive entry and 0.0
        // otherwise.
        b[i] = s->energyHistory[idx] > 0.0 ? 1.0 : 0.0;
    }
    // The vote gates only the energy output; x and y are returned whatever the vote is.
    const double vote = 0.07414 * b[0] - 0.0088355 + 0.50683 * b[1] + 0.50683 * b[2] +
                        0.07414 * b[3] - 0.0088355 * b[4];
    *x = s->movingVector[0];
    *y = s->movingVector[1];
    *energy = vote > 1.0 ? s->movingEnergy : 0.0;
    return COM_OK;
}
