/*
 * Computes statistics and combinations of 8-bit single-channel images for sharpness measurement: a
 * histogram percentile level, 2x2 maximum halving, saturating sums, pixelwise maxima and a 0/128
 * percentile mask. LaplacianSharpness chains them. It halves the response with MaxDownScale2x2 and
 * takes the 80 % level from GetHistogramPercentileValue. It then spreads the halved image by a 3x3
 * maximum and adds it into the accumulator through AddAndCountBelow, whose below-level share is
 * the result. Region rows are reached through AbsRow from each image's m_nTop, and the accumulator
 * carries state between calls because each call adds into it.
 */
#include "fuse/filters/SharpnessMeasures.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/filters/FilterImageUtil.h"

using namespace xlqfilt;

namespace {

typedef CBasicImageArray<unsigned char> ByteImage;

// An image is usable when its region sizes are non-negative and it has a buffer, unless the region
// is empty; a 0 x N region needs no data.
bool Usable(const ByteImage* img) {
    return img != nullptr && RegionW(img) >= 0 && RegionH(img) >= 0 &&
           (RegionW(img) == 0 || RegionH(img) == 0 || img->m_pData != nullptr);
}

// Destination of the size-keeping measures.
bool PrepareKeep(ByteImage* dst, int w, int h) {
    // A destination already sized w x h with a buffer is kept, so results land inside its existing
    // region; otherwise it is reshaped to a fresh w x h buffer.
    if (RegionIs(dst, w, h) && (dst->m_pData != nullptr || w == 0 || h == 0)) return true;
    return ReshapeImage(dst, w, h, 1, true);
}

// Target count: (W * H as a 32-bit integer) * fraction in single precision, truncated.
uint32_t TargetCount(int64_t samples, float fraction) {
    // The sample count is cut to 32 bits before the float product. For example, 100 samples at
    // fraction 0.8 give t = 80.0 and a target of 80. NaN gives 0, and out-of-range products
    // saturate at the int32 limits before the unsigned cast.
    const float t = (float)(int32_t)samples * fraction;
    int32_t n;
    if (std::isnan(t))
        n = 0;
    else if (t >= 2147483648.0f)
        n = 2147483647;
    else if (t <= -2147483648.0f)
        n = (int32_t)0x80000000u;
    else
        n = (int32_t)t;
    return (uint32_t)n;
}

}  // namespace

int32_t GetHistogramPercentileValue(const ByteImage* image, float fraction) {
    // An unusable image reports the lowest level, 1, as does a failed histogram allocation.
    if (!Usable(image)) {
        printf("GetHistogramPercentileValue: invalid image\n");
        return 1;
    }
    const int w = RegionW(image), h = RegionH(image);
    const int team = TeamSize();
    // Each team member gets its own 256-bin histogram, so members count without sharing bins; the
    // histograms are summed afterwards.
    uint32_t* part = new (std::nothrow) uint32_t[256 * (size_t)team];
    if (part == nullptr) {
        printf("GetHistogramPercentileValue: out of memory\n");
        return 1;
    }
    memset(part, 0, 256 * sizeof(uint32_t) * (size_t)team);
    xlqpar::ParallelRegion(team, [&](int tMember, int) {
        uint32_t* hist = part + 256 * (size_t)tMember;
        // Rows are handed out dynamically, and each member adds only into its own histogram.
        xlqpar::TeamLoopDynamic(0, h, 1, [&](int64_t y_) {
            const int y = (int)y_;
            const uint8_t* s = AbsRow(image, image->m_nTop + y);
            for (int x = 0; x < w; ++x) ++hist[s[x]];
        });
    });
    // Only levels 0 .. 254 are summed, so level 255 never contributes to the running count.
    uint32_t total[255];
    for (int v = 0; v < 255; ++v) {
        uint32_t c = 0;
        for (int t = 0; t < team; ++t) c += part[256 * (size_t)t + v];
        total[v] = c;
    }
    delete[] part;
    const uint32_t n = TargetCount((int64_t)w * h, fraction);
    int32_t k = 255;
    uint32_t run = 0;
    // Example: counts 30, 50, 20 at levels 0, 1, 2 with a target of 80 reach 80 at level 1, so the
    // result is 2. A target of 0 is met at level 0 and gives 1.
    for (int v = 0; v < 255; ++v) {
        run += total[v];
        if (run >= n) {
            k = v;
            break;
        }
    }
    return k + 1 > 255 ? 255 : k + 1;
}

bool MaxDownScale2x2(const ByteImage* src, ByteImage* dst) {
    if (!Usable(src) || dst == nullptr) {
        printf("MaxDownScale2x2: invalid image\n");
        return false;
    }
    // Halving truncates: a 5 x 3 region gives 2 x 1, ignoring its last column and row.
    const int w = RegionW(src) >> 1, h = RegionH(src) >> 1;
    // The source rows are located before the destination is reshaped (it may be the source).
    const uint8_t* base = src->m_pData;
    const int64_t stride = src->m_nStride, dim = src->m_nDim, left = src->m_nLeft, top = src->m_nTop;
    const int height = src->m_nHeight;
    if (!ReshapeImage(dst, w, h, 1, true)) return false;
    // The loop reads through the saved base pointer, so when the destination is the source and
    // reshaping replaced its buffer, the function returns false.
    if (dst->m_pData != base && dst == src) return false;
    for (int y = 0; y < h; ++y) {
        // Both source rows of a pair are clamped into the image height before the region's left
        // column is added.
        const int r0 = Clamp((int)top + 2 * y, 0, height - 1), r1 = Clamp((int)top + 2 * y + 1, 0, height - 1);
        const uint8_t* a = base + dim * (r0 * stride + left);
        const uint8_t* b = base + dim * (r1 * stride + left);
        // Destination rows are addressed at y * w from the buffer start, not through the
        // destination's region.
        uint8_t* d = dst->m_pData + (size_t)y * w;
        for (int x = 0; x < w; ++x) {
            const uint8_t m0 = a[2 * x] > a[2 * x + 1] ? a[2 * x] : a[2 * x + 1];
            const uint8_t m1 = b[2 * x] > b[2 * x + 1] ? b[2 * x] : b[2 * x + 1];
            d[x] = m0 > m1 ? m0 : m1;
        }
    }
    return true;
}

bool CalcGradientStatistics(const ByteImage* a, const ByteImage* b, ByteImage* dst) {
    if (!Usable(a) || !Usable(b) || dst == nullptr) {
        printf("CalcGradientStatistics: invalid image\n");
        return false;
    }
    const int w = RegionW(b), h = RegionH(b);
    // The sum covers B's region, so A must be at least as wide.
    if (RegionW(a) < w || (h > 0 && w > 0 && a->m_pData == nullptr)) {
        printf("CalcGradientStatistics: first image narrower than the second\n");
        return false;
    }
    if (!PrepareKeep(dst, w, h)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* pa = AbsRow(a, a->m_nTop + y);
        const uint8_t* pb = AbsRow(b, b->m_nTop + y);
        uint8_t* d = AbsRow(dst, dst->m_nTop + y);
        for (int x = 0; x < w; ++x) {
            // Sums saturate: 200 + 100 stores 255.
            const int s = (int)pa[x] + (int)pb[x];
            d[x] = (uint8_t)(s > 255 ? 255 : s);
        }
    }
    return true;
}

void MaxImageInPlace(const ByteImage* src, ByteImage* dst) {
    if (!Usable(src) || !Usable(dst)) return;
    const int w = RegionW(dst), h = RegionH(dst);
    // Only the widths are compared; rows of both images come through AbsRow from each region's
    // top.
    if (RegionW(src) < w) {
        printf("MaxImageInPlace: source narrower than the destination\n");
        return;
    }
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = AbsRow(src, src->m_nTop + y);
        uint8_t* d = AbsRow(dst, dst->m_nTop + y);
        for (int x = 0; x < w; ++x) d[x] = d[x] > s[x] ? d[x] : s[x];
    }
}

float AddAndCountBelow(const ByteImage* a, ByteImage* b, int32_t t) {
    if (!Usable(a) || !Usable(b)) return 0.0f;
    const int w = RegionW(b), h = RegionH(b);
    if (w == 0 || h == 0) return 0.0f;
    if (RegionW(a) < w) {
        printf("AddAndCountBelow: addend narrower than the accumulator\n");
        return 0.0f;
    }
    uint32_t count = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* pa = AbsRow(a, a->m_nTop + y);
        uint8_t* pb = AbsRow(b, b->m_nTop + y);
        for (int x = 0; x < w; ++x) {
            const int32_t s = (int32_t)pb[x] + (int32_t)pa[x];
            // The comparison uses the unsaturated sum. With t = 256, 200 + 100 = 300 is not
            // counted even though 255 is stored, while 100 + 100 = 200 is counted.
            count += s < t;
            pb[x] = (uint8_t)(s > 255 ? 255 : s);
        }
    }
    // The result is a share of B's region; for example, 30 of 100 samples give 0.3.
    return (float)count / (float)(int32_t)((int64_t)w * h);
}

bool PercentileThresholdMask(const ByteImage* src, ByteImage* dst, float fraction) {
    if (!Usable(src) || dst == nullptr) {
        printf("PercentileThresholdMask: invalid image\n");
        return false;
    }
    // The level is computed before anything is written, so a mask written over its own source
    // still uses the original histogram.
    const int32_t t = GetHistogramPercentileValue(src, fraction);
    const int w = RegionW(src), h = RegionH(src);
    // When dst is src, the mask overwrites the source region; each sample is read before it is
    // written.
    if (dst != src && !PrepareKeep(dst, w, h)) return false;
    uint64_t below = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = AbsRow(src, src->m_nTop + y);
        uint8_t* d = AbsRow(dst, dst->m_nTop + y);
        for (int x = 0; x < w; ++x) {
            const bool lo = (int32_t)s[x] < t;
            below += lo;
            d[x] = lo ? 0 : 128;
        }
    }
    return below != 0;
}

float LaplacianSharpness(const ByteImage* response, ByteImage* accum) {
    if (!Usable(response) || !Usable(accum)) {
        printf("LaplacianSharpness: invalid image\n");
        return 0.0f;
    }
    CGrayImage half;
    // The halved image is a local buffer, released on every return path.
    if (!MaxDownScale2x2(response, &half)) {
        ReleaseImage(&half);
        return 0.0f;
    }
    const int w = half.m_nWidth, h = half.m_nHeight;
    const int32_t t = GetHistogramPercentileValue(&half, 0.8f);
    printf("laplacian nth: %d \n", t);
    // The accumulator's region must fit inside the halved image, because the spread image is read
    // from its top-left over the accumulator's size.
    if (w < 1 || h < 1 || RegionW(accum) > w || RegionH(accum) > h) {
        printf("LaplacianSharpness: halved image of %d x %d does not cover the accumulator\n", w, h);
        ReleaseImage(&half);
        return 0.0f;
    }
    CGrayImage spread;
    uint8_t* ring = nullptr;
    // The ring holds three rows of horizontal maxima: above, current and below.
    if (!ReshapeImage(&spread, w, h, 1, false) || (ring = new (std::nothrow) uint8_t[3 * (size_t)w]) == nullptr) {
        printf("LaplacianSharpness: out of memory\n");
        ReleaseImage(&spread);
        ReleaseImage(&half);
        return 0.0f;
    }
    // Horizontal maxima of row r, clipped to the row.
    auto hmax = [&](int r, uint8_t* o) {
        const uint8_t* l = half.m_pData + (size_t)r * w;
        for (int x = 0; x < w; ++x) {
            uint8_t m = l[x];
            if (x > 0 && l[x - 1] > m) m = l[x - 1];
            if (x + 1 < w && l[x + 1] > m) m = l[x + 1];
            o[x] = m;
        }
    };
    uint8_t* s0 = ring;
    uint8_t* s1 = ring + w;
    uint8_t* s2 = ring + 2 * (size_t)w;
    // Row 0 fills both the above and the current slot, so the top row's window is clipped to rows
    // 0 and 1. The last row reuses row h - 1 as its below row.
    hmax(0, s0);
    memcpy(s1, s0, (size_t)w);
    for (int y = 0; y < h; ++y) {
        hmax(y + 1 < h ? y + 1 : h - 1, s2);
        uint8_t* d = spread.m_pData + (size_t)y * w;
        for (int x = 0; x < w; ++x) {
            uint8_t m = s0[x] > s1[x] ? s0[x] : s1[x];
            d[x] = m > s2[x] ? m : s2[x];
        }
        // Rotating the pointers computes each horizontal maximum only once; the old above row is
        // overwritten by the next below row.
        uint8_t* old = s0;
        s0 = s1;
        s1 = s2;
        s2 = old;
    }
    delete[] ring;
    // Adds the 3x3 maxima into the accumulator and returns the share whose sum stayed below the 80
    // % level t.
    const float share = AddAndCountBelow(&spread, accum, t);
    ReleaseImage(&spread);
    ReleaseImage(&half);
    return share;
}
