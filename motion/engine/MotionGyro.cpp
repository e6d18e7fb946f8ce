// Gyro ring, field of view and rotation of one frame interval.
#include "motion/engine/MotionGyro.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"

namespace {

// Focal length in pixels for the stored axis; false for an unknown axis.
bool focalFor(MotionGyro* g, int32_t axis) {
    // The focal length in pixels is half the chosen size times 1 / tan(fov / 2): axis 0 uses the
    // width, 1 the height, 2 the diagonal. A frame 1920 wide at 90 degrees gives 960.
    if (axis == 2)
        g->focal = (ComMath_hypot(g->width, g->height) * g->invTanHalfFov) * 0.5;
    else if (axis == 1)
        g->focal = (g->invTanHalfFov * g->height) * 0.5;
    else if (axis == 0)
        g->focal = (g->invTanHalfFov * g->width) * 0.5;
    else
        return false;
    return true;
}

void freeRing(ComHeap* heap, void** p) {
    if (*p && ComHeap_free(heap, *p) == 0) *p = nullptr;
}

inline int32_t prevIndex(int32_t i) { return (i + MOTION_GYRO_RING - 1) % MOTION_GYRO_RING; }

}  // namespace

uint32_t MotionGyro_getBufferSize(void) { return MOTION_GYRO_BUFFER_SIZE; }

uint32_t MotionGyro_construct(MotionGyro* g, ComHeap* heap) {
    if (!g || !heap) return COM_E_INVALID_ARG;
    memset(g, 0, sizeof *g);
    g->heap = heap;
    // The defaults, 30 frames a second and a 1 / tan(fov / 2) of 2, hold until the setters change
    // them.
    g->rate = 30;
    g->invTanHalfFov = 2.0;
    return 0;
}

uint32_t MotionGyro_destroy(MotionGyro* g) {
    if (!g) return COM_E_INVALID_ARG;
    freeRing(g->heap, reinterpret_cast<void**>(&g->ringX));
    freeRing(g->heap, reinterpret_cast<void**>(&g->ringY));
    freeRing(g->heap, reinterpret_cast<void**>(&g->ringZ));
    freeRing(g->heap, reinterpret_cast<void**>(&g->ringTime));
    return 0;
}

uint32_t MotionGyro_setTimeOffset(MotionGyro* g, int64_t offset) {
    if (!g) return COM_E_INVALID_ARG;
    g->timeOffset = offset;
    return 0;
}

uint32_t MotionGyro_setRate(MotionGyro* g, uint32_t rate) {
    if (!g) return COM_E_INVALID_ARG;
    g->rate = rate;
    return 0;
}

uint32_t MotionGyro_setFieldOfView(MotionGyro* g, int32_t axis, double degrees) {
    if (!g) return COM_E_INVALID_ARG;
    double t = ComMath_tan((degrees * 3.141592653589793 / 180.0) * 0.5);
    // The negated test also rejects NaN. A half-angle tangent below 0.01, including a negative
    // one, restores the default and fails.
    if (!(t >= 0.01)) {
        g->invTanHalfFov = 2.0;
        return COM_E_INVALID_ARG;
    }
    // The new value is kept even when the axis is then refused; the focal length is recomputed
    // only once start has given a size.
    g->invTanHalfFov = 1.0 / t;
    if (axis < 0 || axis > 2) return COM_E_INVALID_ARG;
    g->fovAxis = axis;
    if (g->width < 1 || g->height < 1) return 0;
    focalFor(g, axis);
    return 0;
}

uint32_t MotionGyro_start(MotionGyro* g, int32_t width, int32_t height) {
    if (!g) return COM_E_INVALID_ARG;
    g->width = width;
    g->height = height;
    memset(g->bias, 0, sizeof g->bias);
    memset(g->angle, 0, sizeof g->angle);
    memset(g->meanRate, 0, sizeof g->meanRate);
    MotionGyro_destroy(g);
    // Rings from an earlier start were freed just above. Each new ring is 2048 bytes, which must
    // hold MOTION_GYRO_RING eight-byte entries.
    g->ringX = static_cast<double*>(ComHeap_alloc(g->heap, 2048));
    g->ringY = static_cast<double*>(ComHeap_alloc(g->heap, 2048));
    g->ringZ = static_cast<double*>(ComHeap_alloc(g->heap, 2048));
    g->ringTime = static_cast<int64_t*>(ComHeap_alloc(g->heap, 2048));
    if (!g->ringX || !g->ringY || !g->ringZ || !g->ringTime) return COM_E_NO_MEMORY;
    for (int i = 0; i < MOTION_GYRO_RING; ++i) {
        g->ringX[i] = g->ringY[i] = g->ringZ[i] = 0.0;
        // Time -1 marks an empty slot; the window searches in integrate stop at it.
        g->ringTime[i] = -1;
    }
    g->next = 0;
    g->rateCopy = g->rate;
    Mat33_setIdentity(&g->transform);
    // With first set, the next integrate takes the mean sample time as the frame time without
    // smoothing.
    g->first = 1;
    g->pending = 0;
    if (!focalFor(g, g->fovAxis)) return COM_E_INVALID_ARG;
    return 0;
}

uint32_t MotionGyro_addSample(MotionGyro* g, int64_t timeNs, double x, double y, double z) {
    if (!g->ringX) return COM_E_INVALID_STATE;  // not started: there is no ring to write
    g->ringX[g->next] = x;
    g->ringY[g->next] = y;
    g->ringZ[g->next] = z;
    g->ringTime[g->next] = timeNs;
    g->next = (g->next + 1) % MOTION_GYRO_RING;
    g->pending += 1;
    return 0;
}

uint32_t MotionGyro_integrate(MotionGyro* g) {
    if (!g) return COM_E_INVALID_ARG;
    if (!g->ringX) return COM_E_INVALID_STATE;
    int32_t n = g->pending;
    if (n <= 0) return 0;
    if (n > MOTION_GYRO_RING) n = MOTION_GYRO_RING;
    const int32_t newest = prevIndex(g->next);
    const int32_t oldest = (g->next - n + 2 * MOTION_GYRO_RING) % MOTION_GYRO_RING;
    // The nominal interval in nanoseconds is 1e9 / rate (33,333,333 at 30). It is widened to the
    // span of the pending samples when that is longer; rate 0 starts it at 0.
    int64_t interval = g->rate ? 1000000000LL / g->rate : 0;
    int64_t span = g->ringTime[newest] - g->ringTime[oldest];
    if (span > interval) interval = span;
    // Integer mean of the n newest timestamps.
    __int128 sum = 0;
    for (int32_t k = 0, i = newest; k < n; ++k, i = prevIndex(i)) sum += g->ringTime[i];
    int64_t mean = static_cast<int64_t>(sum / n);
    int64_t estimate = mean;
    if (!g->first) {
        g->frameTime += interval;
        // The frame time is predicted one interval on and blended 3 : 1 with the mean. A
        // prediction of 1,033,333,333 and a mean of 1,040,000,000 give 1,034,999,999.
        estimate = (3 * g->frameTime + mean) / 4;
    }
    g->frameTime = estimate;
    const int64_t centre = g->frameTime - g->timeOffset, lo = centre - interval / 2, hi = centre + interval / 2;
    // e: the first sample after hi searching back from the newest, or the newest.
    int32_t e = newest;
    for (int32_t k = 0, i = newest; k < MOTION_GYRO_RING && g->ringTime[i] >= 0; ++k, i = prevIndex(i)) {
        if (g->ringTime[i] > hi) e = i;
        else break;
    }
    // a is the earliest sample after lo, walking back from e; when a equals e no sample is
    // integrated and the sums stay zero.
    int32_t a = e;
    for (int32_t k = 0, i = e; k < MOTION_GYRO_RING && g->ringTime[i] >= 0; ++k, i = prevIndex(i)) {
        if (g->ringTime[i] > lo) a = i;
        else break;
    }
    double S[3] = {0, 0, 0};
    if (a != e) {
        const int32_t b = prevIndex(a);
        auto v = [&](int32_t i, int c) {
            const double* ring = c == 0 ? g->ringX : (c == 1 ? g->ringY : g->ringZ);
            return ring[i] - g->bias[c];
        };
        auto at = [&](int32_t i0, int32_t i1, int64_t t, int c) {  // linear interpolation in time
            int64_t t0 = g->ringTime[i0], t1 = g->ringTime[i1];
            if (t1 == t0) return v(i1, c);
            double u = static_cast<double>(t - t0) / static_cast<double>(t1 - t0);
            return v(i0, c) + (v(i1, c) - v(i0, c)) * u;
        };
        const int32_t eprev = prevIndex(e);
        for (int c = 0; c < 3; ++c) {
            // Each axis sums bias-corrected rate times time step. It takes the rate at a times the
            // step from b, minus the rate interpolated at lo times the part of that step before
            // lo. It then adds each later sample before e, and finally twice the rate interpolated
            // at hi times the time from the sample before e to hi.
            double s = v(a, c) * static_cast<double>(g->ringTime[a] - g->ringTime[b]) -
                       at(b, a, lo, c) * static_cast<double>(lo - g->ringTime[b]);
            for (int32_t k = (a + 1) % MOTION_GYRO_RING; k != e; k = (k + 1) % MOTION_GYRO_RING)
                s += v(k, c) * static_cast<double>(g->ringTime[k] - g->ringTime[prevIndex(k)]);
            s += 2 * at(eprev, e, hi, c) * static_cast<double>(hi - g->ringTime[eprev]);
            S[c] = s;
        }
    }
    double clamped[3], theta2 = 0;
    for (int c = 0; c < 3; ++c) {
        g->meanRate[c] = interval ? S[c] / static_cast<double>(interval) : 0.0;
        // The sums are in rate times nanoseconds, so dividing by 1e9 gives rate times seconds, and
        // dividing by the interval gives the mean rate.
        g->angle[c] = S[c] / 1e9;
        // The stored angle keeps its full value; only the rotation is built from components
        // limited to plus or minus 0.2.
        clamped[c] = g->angle[c] < -0.2 ? -0.2 : (g->angle[c] > 0.2 ? 0.2 : g->angle[c]);
        theta2 += clamped[c] * clamped[c];
    }
    double theta = ComMath_sqrt(theta2);
    double axis[3] = {0, 0, 0};
    // Below 1e-8 the axis stays zero, giving 0, 0, 0, 1. The quaternion, stored as x, y, z, w, is
    // for the negated angle.
    if (theta > 1e-8) {
        for (int c = 0; c < 3; ++c) axis[c] = clamped[c] / theta;
    } else {
        theta = 0;
    }
    double s = ComMath_sin(-theta / 2), co = ComMath_cos(-theta / 2);
    for (int c = 0; c < 3; ++c) g->quaternion[c] = axis[c] * s;
    g->quaternion[3] = co;
    g->first = 0;
    g->pending = 0;
    g->interval = interval;
    return 0;
}

uint32_t MotionGyro_toHomography(MotionGyro* g, Mat33* out) {
    if (!g || !out) return COM_E_INVALID_ARG;
    const double x = g->quaternion[0], y = g->quaternion[1], z = g->quaternion[2], w = g->quaternion[3], f = g->focal;
    uint32_t st = Mat33_setIdentity(out);
    double* m = out->m;
    // m is row-major. The first two entries of the third column are multiplied by f and those of
    // the third row divided by f, which is the rotation conjugated by diag(f, f, 1).
    m[0] = 1 - 2 * y * y - 2 * z * z;
    m[1] = 2 * x * y - 2 * z * w;
    m[2] = (2 * x * z + 2 * y * w) * f;
    m[3] = 2 * x * y + 2 * z * w;
    m[4] = 1 - 2 * x * x - 2 * z * z;
    m[5] = (2 * y * z - 2 * x * w) * f;
    m[6] = (2 * x * z - 2 * y * w) / f;
    m[7] = (2 * y * z + 2 * x * w) / f;
    m[8] = 1 - 2 * x * x - 2 * y * y;
    Mat33 T, Ti;
    Mat33_setIdentity(&T);
    Mat33_setIdentity(&Ti);
    T.m[2] = g->width * 0.5;
    T.m[5] = g->height * 0.5;
    Ti.m[2] = -T.m[2];
    Ti.m[5] = -T.m[5];
    // Products with the translation T by (width / 2, height / 2) and its inverse Ti take the
    // rotation about the image centre. The status bits of all three calls are ORed.
    st |= Mat33_multiply(out, &T, out);
    st |= Mat33_multiply(out, out, &Ti);
    return st;
}

uint32_t MotionGyro_absorbMeanRate(MotionGyro* g) {
    if (!g) return COM_E_INVALID_ARG;
    // Adding the last mean rate to the bias makes later integrations subtract it from every
    // sample.
    for (int c = 0; c < 3; ++c) g->bias[c] += g->meanRate[c];
    return 0;
}

uint32_t MotionGyro_getQuaternion(const MotionGyro* g, double* x, double* y, double* z, double* w) {
    if (!g || !x || !y || !z || !w) return COM_E_INVALID_ARG;
    *x = g->quaternion[0];
    *y = g->quaternion[1];
    *z = g->quaternion[2];
    *w = g->quaternion[3];
    return 0;
}
