// Gyro rate integration into a quaternion and the rotation's image homography.
#include "motion/models/GyroHomography.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"

// Zeroing leaves quat all zero, not the identity, until GyroHomography_setImageSize runs.
uint32_t GyroHomography_construct(GyroHomography* g, ComHeap* heap) {
    if (!g) return COM_E_INVALID_ARG;
    memset(g, 0, sizeof *g);
    g->heap = heap;
    return 0;
}

uint32_t GyroHomography_destroy(GyroHomography* g) { return g ? COM_OK : COM_E_INVALID_ARG; }

uint32_t GyroHomography_setFieldOfView(GyroHomography* g, uint32_t focalMode, double degrees) {
    if (!g) return COM_E_INVALID_ARG;
    const double t = ComMath_tan(degrees * 3.141592653589793 / 180.0 * 0.5);
    // The negated test also rejects NaN. Angles below about 1.15 degrees fail, storing invTan 2.0
    // and leaving focalMode unchanged.
    if (!(t >= 0.01)) {
        g->invTan = 2.0;
        return COM_E_INVALID_ARG;
    }
    g->invTan = 1.0 / t;
    g->focalMode = focalMode;
    return 0;
}

// Resets the bias, rotation and sample count. The focal length uses invTan, so the field of view
// must be set first.
uint32_t GyroHomography_setImageSize(GyroHomography* g, int32_t width, int32_t height) {
    if (!g) return COM_E_INVALID_ARG;
    g->width = width;
    g->height = height;
    g->bias[0] = g->bias[1] = g->bias[2] = 0;
    g->quat[0] = g->quat[1] = g->quat[2] = 0;
    g->quat[3] = 1;
    double side;
    switch (g->focalMode) {
        case 0: side = width; break;
        case 1: side = height; break;
        case 2: side = ComMath_hypot(width, height); break;
        default: return COM_E_INVALID_ARG;
    }
    // The focal length is side/(2 tan(fov/2)). For example, 90 degrees with width 1920 in mode 0
    // gives 960 pixels.
    g->focal = 0.5 * g->invTan * side;
    g->sampleCount = 0;
    return 0;
}

uint32_t GyroHomography_addSample(GyroHomography* g, uint64_t timestamp, double rx, double ry, double rz) {
    if (!g) return COM_E_INVALID_ARG;
    // On the first sample dt is 0, so that sample only sets the time reference.
    if (g->sampleCount == 0) g->lastTimestamp = timestamp;
    // Signed difference: a sample older than the last one integrates backwards instead of wrapping.
    const double dt = static_cast<double>(static_cast<int64_t>(timestamp - g->lastTimestamp)) / 1e9;
    const double th[3] = {(rx - g->bias[0]) * dt, (ry - g->bias[1]) * dt, (rz - g->bias[2]) * dt};
    const double a = ComMath_sqrt(th[0] * th[0] + th[1] * th[1] + th[2] * th[2]);
    double ax[3] = {0, 0, 0}, h = 0;
    // Below 1e-8 rad the axis stays zero, and the increment is the identity.
    if (a > 1e-8) {
        ax[0] = th[0] / a; ax[1] = th[1] / a; ax[2] = th[2] / a;
        // The half angle is negated, so each sample composes the rotation by -a about the axis.
        h = -a / 2;
    }
    const double sn = ComMath_sin(h), cs = ComMath_cos(h);
    const double dx = ax[0] * sn, dy = ax[1] * sn, dz = ax[2] * sn;
    const double x = g->quat[0], y = g->quat[1], z = g->quat[2], w = g->quat[3];
    double q[4];
    // Hamilton product with the increment on the left: increment times quat.
    q[3] = cs * w - dx * x - dy * y - dz * z;
    q[0] = cs * x + dx * w + dy * z - dz * y;
    q[1] = cs * y + dy * w + dz * x - dx * z;
    q[2] = cs * z + dz * w + dx * y - dy * x;
    // Renormalising keeps quat a unit quaternion as rounding accumulates.
    const double n = ComMath_sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int i = 0; i < 4; ++i) g->quat[i] = q[i] / n;
    g->sampleCount++;
    g->lastTimestamp = timestamp;
    return 0;
}

uint32_t GyroHomography_takeTransform(GyroHomography* g, MotionTransform* t) {
    if (!g || !t) return COM_E_INVALID_ARG;
    const double x = g->quat[0], y = g->quat[1], z = g->quat[2], w = g->quat[3];
    Mat33 H;
    Mat33_setIdentity(&H);
    double* r = H.m;
    r[0] = 1 - 2 * (y * y + z * z); r[1] = 2 * (x * y - z * w);     r[2] = 2 * (x * z + y * w);
    r[3] = 2 * (x * y + z * w);     r[4] = 1 - 2 * (x * x + z * z); r[5] = 2 * (y * z - x * w);
    r[6] = 2 * (x * z - y * w);     r[7] = 2 * (y * z + x * w);     r[8] = 1 - 2 * (x * x + y * y);
    const double f = g->focal;
    // Scaling by the focal length gives K R K^-1 with K = diag(f, f, 1), the homography of a pure
    // rotation about the principal point.
    r[2] *= f; r[5] *= f; r[6] /= f; r[7] /= f;
    // Resetting here makes each transform cover only the rotation since the previous take.
    g->quat[0] = g->quat[1] = g->quat[2] = 0;
    g->quat[3] = 1;
    uint32_t st = MotionTransform_setFromMatrix(t, &H);
    // Shifts by minus half the size in 2^15 units, computed unsigned to avoid signed overflow. For
    // example, width 1920 gives -31457280, which is -960*32768.
    st |= MotionTransform_recentre(t, t, static_cast<int32_t>((0u - static_cast<uint32_t>(g->width)) * 16384u),
                                   static_cast<int32_t>((0u - static_cast<uint32_t>(g->height)) * 16384u));
    return st;
}
