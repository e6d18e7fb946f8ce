// Analysis helpers of the multi-frame denoise filter: Wiener shrinkage of detail coefficients,
// the radial gain, noise-coefficient scaling, detail-energy maps, and the ratio and edge images of
// a luma level.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fuse/core/DebugLog.h"
#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/filters/Convolution.h"
#include "fuse/resample/UpSample.h"

using xlqfilt::RegionH;
using xlqfilt::RegionW;

namespace {

// A secondary image must be as wide as the source region, and as tall unless its rows are read
// clamped to its own (then it needs one row when the source has any).
template <typename A, typename B>
bool Covers(const CBasicImageArray<A>& img, const CBasicImageArray<B>& src, bool rowsClamped, const char* who,
            const char* what) {
    // When rows are read clamped, one row is enough (none for an empty source), because MapRow
    // repeats the last row for every later source row. Otherwise the image needs as many rows as
    // the source.
    const int needH = rowsClamped ? std::min(RegionH(&src), 1) : RegionH(&src);
    if (img.m_pData == nullptr || RegionW(&img) < RegionW(&src) || RegionH(&img) < needH) {
        XlqLogError("%s: %s %d x %d smaller than the source %d x %d", who, what, RegionW(&img), RegionH(&img),
                    RegionW(&src), RegionH(&src));
        return false;
    }
    return true;
}

// Region row y of a one-channel map, y limited to the map's region rows.
inline const uint8_t* MapRow(const CGrayImage& m, int y) {
    // Clamping y into 0..RegionH - 1 lets a one-row map serve every source row. Columns are not
    // clamped, which is why Covers demands the full source width.
    const int r = m.m_nTop + std::min(std::max(y, 0), RegionH(&m) - 1);
    return m.m_pData + (size_t)r * m.m_nStride + m.m_nLeft;
}

}  // namespace

// Shrinks each of the three detail channels of every pixel of Q in place through WienerShrinkCoef.
// Each pixel's noise level comes from N scaled by g, and its local energy comes from E.
void CMultiFrameYUVDNSFilter::WienerSmooth(CMultiChannelImage& Q, const CGrayImage& N, const CGrayImage& E, int g) {
    const int w = RegionW(&Q), h = RegionH(&Q);
    if (Q.m_nDim != 3 || !Covers(N, Q, true, "WienerSmooth", "noise map") ||
        !Covers(E, Q, true, "WienerSmooth", "energy map"))
        return;
    // Worked example: g = 64 and a first Wiener coefficient of 16 give wn = 32. A noise-map value
    // of 128 then yields n = 32 * 128 / 128 = 32. The 64-bit product keeps large g from
    // overflowing.
    const int64_t wn = ((int64_t)g * nWienerCoef[0]) / 32;
    const int keep = nAddBackYLevelCoef[0];
    // Rows are independent and each task writes only its own row of Q, so rows are handed out to
    // the team in chunks of 8.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t i, int) {
        int16_t* q = Q.GetRow((int)i);
        const uint8_t* nr = MapRow(N, (int)i);
        const uint8_t* er = MapRow(E, (int)i);
        for (int x = 0; x < w; ++x) {
            // A zero energy is raised to 1, so WienerShrinkCoef never receives an energy of zero.
            const int e = er[x] == 0 ? 1 : er[x];
            const int n = (int)((wn * nr[x]) / 128);
            for (int c = 0; c < 3; ++c) q[3 * x + c] = (int16_t)WienerShrinkCoef(q[3 * x + c], n, keep, e);
        }
    });
}

// Divides each pixel by a piecewise-linear gain of its squared distance from the radius centre,
// where a gain of 128 means unity. Pixel coordinates are shifted left by s before the distance is
// taken, and the squared distance is shifted right by nR2Shift.
bool CMultiFrameYUVDNSFilter::ApplyRadiusGain(CGrayImage& P, int s) {
    const int w = RegionW(&P), h = RegionH(&P);
    const int64_t T0 = nRadiusT[0], T1 = nRadiusT[1];
    const int64_t S0 = nRadiusGainSlope[0], S1 = nRadiusGainSlope[1], S2 = nRadiusGainSlope[2];
    const int shift = nR2Shift;
    // base0 and base1 are the gains at the knots T0 and T1, so the three segments join without a
    // step. Slopes are in 1/1024 units with rounding. Example: T0 = 1024 and S0 = 128 give base0 =
    // 128 + 128 = 256.
    const int64_t base0 = (T0 * S0 + 512) / 1024 + 128;
    const int64_t base1 = base0 + ((T1 - T0) * S1 + 512) / 1024;
    for (int i = 0; i < h; ++i) {
        uint8_t* row = P.m_pData + (size_t)(P.m_nTop + i) * P.m_nStride + P.m_nLeft;
        // Masking with 31 keeps the shift count in 0..31.
        const int64_t dy = ((int64_t)i << (s & 31)) - m_nRadiusCenterY;
        for (int j = 0; j < w; ++j) {
            const int64_t dx = ((int64_t)j << (s & 31)) - m_nRadiusCenterX;
            const int64_t d2 = dx * dx + dy * dy;
            // A shift of 32 or more leaves no bits.
            const int64_t r2 = shift >= 32 ? 0 : (d2 >> shift);
            int64_t gain;
            if (r2 < T0)
                gain = (r2 * S0 + 512) / 1024 + 128;
            else if (r2 < T1)
                gain = base0 + ((r2 - T0) * S1 + 512) / 1024;
            else
                gain = base1 + ((r2 - T1) * S2 + 512) / 1024;
            // With gain 256 a pixel of 200 becomes 200 * 128 / 256 = 100, while r2 = 0 gives gain
            // 128 and leaves the pixel unchanged. A gain of zero writes 0 instead of dividing.
            row[j] = gain == 0 ? 0 : (uint8_t)(((int64_t)row[j] * 128) / gain);
        }
    }
    return true;
}

// Example: with TH = 64, a map value of 32 and a pixel of 200, the output is 200 * 32 / 64 = 100.
// Any threshold of 0 or below lets every map value pass, so no division takes place.
bool CMultiFrameYUVDNSFilter::ScaleByNoiseCoef(const CGrayImage& src, const CGrayImage& map, CGrayImage& out) {
    const int TH = nNoiseCoefTH;
    printf("m_nNoiseCoefTH: %d\n", TH);
    const int w = RegionW(&src), h = RegionH(&src);
    if (!Covers(map, src, false, "ScaleByNoiseCoef", "coefficient map")) return false;
    // The output rows are written at y * w, so the buffer is used as packed rows w bytes wide.
    if (!PrepareImageBuffer<unsigned char>(&out, w, h, 1, (uint64_t)w * h + 128, false)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = MapRow(src, y);
        const uint8_t* m = MapRow(map, y);
        uint8_t* o = out.m_pData + (size_t)y * w;
        for (int x = 0; x < w; ++x) o[x] = m[x] >= TH ? s[x] : (uint8_t)(s[x] * m[x] / TH);
    }
    return true;
}

// Converts the signed details to bytes by adding 128 and clamping. A detail of 0 becomes 128, and
// a detail of -200 becomes 0.
bool CMultiFrameYUVDNSFilter::DetailBandsToByte(const CMultiChannelImage& Q, CBasicImageArray<unsigned char>& out) {
    const int w = RegionW(&Q), h = RegionH(&Q);
    if (Q.m_nDim != 3) {
        XlqLogError("DetailBandsToByte: %d channels refused (3 channels)", Q.m_nDim);
        return false;
    }
    if (!PrepareImageBuffer(&out, w, h, 3, (uint64_t)w * h * 3 + 128, false)) return false;
    for (int y = 0; y < h; ++y) {
        const int16_t* q = Q.GetRow(y);
        uint8_t* o = out.m_pData + (size_t)y * w * 3;
        // Each row of Q is read as 3 * w contiguous shorts, with the channels interleaved per
        // pixel.
        for (int x = 0; x < 3 * w; ++x) o[x] = (uint8_t)std::min(std::max(q[x] + 128, 0), 255);
    }
    return true;
}

// Energy is ten times the summed distance of the three bytes from 128, capped at 255. For example,
// bytes 130, 125 and 128 give 10 * (2 + 3 + 0) = 50.
bool CMultiFrameYUVDNSFilter::DetailEnergyMap(const CBasicImageArray<unsigned char>& bytes, CGrayImage& out) {
    const int w = RegionW(&bytes), h = RegionH(&bytes);
    if (bytes.m_nDim != 3) {
        XlqLogError("DetailEnergyMap: %d channels refused (3 channels)", bytes.m_nDim);
        return false;
    }
    if (!PrepareImageBuffer<unsigned char>(&out, w, h, 1, (uint64_t)w * h + 128, false)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* b = bytes.GetRow(y);
        uint8_t* o = out.m_pData + (size_t)y * w;
        for (int x = 0; x < w; ++x, b += 3)
            o[x] = (uint8_t)std::min(255, 10 * (std::abs(b[0] - 128) + std::abs(b[1] - 128) + std::abs(b[2] - 128)));
    }
    return true;
}

// The details are turned into bytes and blurred with the separable kernel k in both directions
// before the energy is measured. The energy therefore follows the detail of a neighbourhood rather
// than of a single pixel.
bool CMultiFrameYUVDNSFilter::SmoothedDetailEnergy(const CMultiChannelImage& Q, CGrayImage& energy) {
    CBasicImageArray<unsigned char> bytes, smooth;
    if (!DetailBandsToByte(Q, bytes)) return false;
    const ConvKernel9 k = {{1, 2, 2, 2, 1, 0, 0, 0, 0}};
    if (!ConvolveSeparableShort(&bytes, &smooth, &k, 3, &k, 3, 2)) return false;
    return DetailEnergyMap(smooth, energy);
}

bool CMultiFrameYUVDNSFilter::ComputeRatioImage(const CMultiChannelImage& level, CGrayImage& out, int noise) {
    const int w = RegionW(&level), h = RegionH(&level);
    if (level.m_nDim != 3 || w < 1 || h < 1) {
        XlqLogError("ComputeRatioImage: level %d x %d x %d refused (3 channels)", w, h, level.m_nDim);
        return false;
    }
    if (!ReallocGrayImage(&out, w, h)) {
        printf("failed to create pRatioImage\n");
        return false;
    }
    // A noise of 0 gives a scale of 0, which makes every output 0.
    const int64_t scale = noise == 0 ? 0 : 16384 / noise;
    const auto refl = mfdns::ReflectOnce;
    for (int r = 0; r < h; ++r) {
        uint8_t* o = out.m_pData + (size_t)r * w;
        for (int k = 0; k < w; ++k) {
            int64_t S = 0, Q = 0;
            for (int dy = -2; dy <= 2; ++dy) {
                const int16_t* row = level.GetRow(refl(r + dy, h));
                for (int dx = -2; dx <= 2; ++dx) {
                    // Only the first channel is read; it is halved, with odd values rounded up.
                    // The window indices are reflected at the image borders.
                    const int64_t x = (row[3 * refl(k + dx, w)] + 1) >> 1;
                    S += x;
                    Q += x * x;
                }
            }
            // This is the rounded variance of the 25 window samples. Example: 24 zeros and one 10
            // give S = 10 and Q = 100, so (2500 - 100 + 312) / 625 = 4.
            const int64_t var = (25 * Q - S * S + 312) / 625;
            // With a variance of 4 and a noise of 4, the scale is 4096 and the output is (16384 +
            // 2048) >> 12 = 4.
            o[k] = (uint8_t)std::min<int64_t>(255, (var * scale + 2048) >> 12);
        }
    }
    return true;
}

// The edge strength is eight times the difference between a narrow and a wide blur of the halved
// luma, capped at 255. Intermediate images are dumped whenever DumpPath yields a path.
bool CMultiFrameYUVDNSFilter::EstimateEdgeImage(const CMultiChannelImage& level, CGrayImage& out) {
    const int w = RegionW(&level), h = RegionH(&level);
    if (level.m_nDim != 3) {
        XlqLogError("EstimateEdgeImage: %d channels refused (3 channels)", level.m_nDim);
        return false;
    }
    if (!ReallocGrayImage(&out, w, h)) {
        printf("failed to create pRatioImage\n");
        return false;
    }
    CGrayImage luma, narrow, wide;
    if (!ShortYToGrayHalved(level, luma)) return false;
    char path[256];
    if (DumpPath(path, sizeof(path), "DNSDump/YforEdgeInput.bmp")) luma.SaveGrayBMP(path);
    const ConvKernel9 k3 = {{1, 6, 1, 0, 0, 0, 0, 0, 0}};
    const ConvKernel9 k5 = {{1, 4, 6, 4, 1, 0, 0, 0, 0}};
    if (!ConvolveSeparableByte(&luma, &narrow, &k3, 3, &k3, 3, 1)) return false;
    if (DumpPath(path, sizeof(path), "DNSDump/YH.bmp")) narrow.SaveGrayBMP(path);
    if (!ConvolveSeparableByte(&luma, &wide, &k5, 4, &k5, 4, 2)) return false;
    if (DumpPath(path, sizeof(path), "DNSDump/YLsmall.bmp")) wide.SaveGrayBMP(path);
    for (int y = 0; y < h; ++y) {
        // The blurred images are read through their own strides, while out is written packed at w
        // bytes per row.
        const uint8_t* a = narrow.m_pData + (size_t)y * narrow.m_nStride;
        const uint8_t* b = wide.m_pData + (size_t)y * wide.m_nStride;
        uint8_t* o = out.m_pData + (size_t)y * w;
        // Example: a = 100 and b = 90 give 80. Any difference of 32 or more saturates to 255.
        for (int x = 0; x < w; ++x) o[x] = (uint8_t)std::min(255, 8 * std::abs(a[x] - b[x]));
    }
    if (DumpPath(path, sizeof(path), "DNSDump/YestimatedEdgesmall.bmp")) out.SaveGrayBMP(path);
    return true;
}
