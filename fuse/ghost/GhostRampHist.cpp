// Masked colour histograms and the three-channel all-pairs curve drivers, the three-point ghost
// ramp and the absolute-value dump of signed 16-bit images.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/ghost/GhostSimd.h"

using ghostutil::ClampedRow;
using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::Wide;

void CGhostProcessFilter::BuildMaskHist_Integral(const CRGBYUVImage* const* images, float* H, int n,
                                                 const ByteImage& mask) const {
    // A null H returns at once with nothing written; every later failure returns after H has been
    // zeroed, so callers then see an all-zero histogram.
    if (H == nullptr) return;
    if (images == nullptr || n < 1 || n > 8 || images[0] == nullptr) {
        printf("BuildMaskHist_Integral: image count %d out of range 1..8\n", n);
        return;
    }
    // H is image-major: image i owns 768 floats, as three 256-bin blocks for channels 0, 1 and 2.
    // Only the first n × 768 entries are cleared.
    std::fill_n(H, (size_t)n * 3 * 256, 0.0f);
    // Image 0's region fixes the width and height for every image. The others only need to be at
    // least that wide and to have those rows inside their buffers.
    const int w = RegionW(*images[0]), h = RegionH(*images[0]);
    for (int i = 0; i < n; ++i)
        if (images[i] == nullptr || images[i]->m_nDim != 3 || !Wide(*images[i], w) ||
            !ghostutil::RowsInBuffer(*images[i], h)) {
            printf("BuildMaskHist_Integral: image %d missing, not three-channel, narrower than image 0 or with rows "
                   "outside its buffer\n",
                   i);
            return;
        }
    if (!Wide(mask, w)) {
        printf("BuildMaskHist_Integral: mask missing or narrower than the images\n");
        return;
    }
    // Exact integer counts; the normalised running sums are formed in single precision.
    std::vector<int64_t> counts((size_t)n * 3 * 256, 0);
    int64_t total = 0;
    // The mask row is its region top + r clamped into the image; an exposure row is its region
    // top + r with r clamped into 0 .. height - 1 (GetRow).
    for (int r = 0; r < h; ++r) {
        const uint8_t* m = ClampedRow(mask, r);
        for (int i = 0; i < n; ++i) {
            const uint8_t* p = images[i]->GetRow(r);
            int64_t* c = counts.data() + (size_t)i * 768;
            for (int x = 0; x < w; ++x)
                if (m[x]) {
                    ++c[p[3 * x]];
                    ++c[256 + p[3 * x + 1]];
                    ++c[512 + p[3 * x + 2]];
                    ++total;
                }
        }
    }
    // With no masked pixel, H stays all zero, which avoids dividing by a zero total.
    if (total == 0) return;
    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < 3; ++ch) {
            // Each block becomes a running (cumulative) histogram divided by the shared total.
            // With n = 2 and 100 masked pixels, total is 200, so each channel's last entry is 100
            // / 200 = 0.5.
            float run = 0.0f;
            const int64_t* c = counts.data() + ((size_t)i * 3 + ch) * 256;
            float* o = H + ((size_t)i * 3 + ch) * 256;
            for (int v = 0; v < 256; ++v) {
                run += (float)c[v];
                o[v] = run / (float)total;
            }
        }
}

bool CGhostProcessFilter::FindMappingCurveMask_AllPairs(const CRGBYUVImage* const* images, const ByteImage& mask,
                                                        int n, int, int32_t* forward, int32_t* backward) const {
    if (n < 1 || n > 8 || forward == nullptr || backward == nullptr) {
        printf("FindMappingCurveMask_AllPairs: exposure count %d out of range 1..8\n", n);
        return false;
    }
    // The buffer always holds 8 exposures. Entries past n stay zero, and the curve routine still
    // runs when the histogram build bails out.
    std::vector<float> H((size_t)8 * 3 * 256, 0.0f);
    BuildMaskHist_Integral(images, H.data(), n, mask);
    FindMappingCurve_AllPairs(H.data(), forward, backward, n);
    return true;
}

bool CGhostProcessFilter::FindMappingCurveMaskAt_AllPairs(const CRGBYUVImage* const* images,
                                                          const ByteImage* const* masks, int n, int index,
                                                          int32_t* forward, int32_t* backward) const {
    if (masks == nullptr || index < 0 || index > 7 || masks[index] == nullptr) {
        printf("FindMappingCurveMaskAt_AllPairs: mask index %d out of range or mask missing\n", index);
        return false;
    }
    // Only the chosen mask is used; the unnamed count argument of the callee is passed as 0 and
    // ignored there.
    return FindMappingCurveMask_AllPairs(images, *masks[index], n, 0, forward, backward);
}

// Piecewise-linear ramp: 0 below lo, rising to about 64 over a values, then 64 to about 128 over
// b, and 128 after. ra and rb are 65536-scaled reciprocals, so x = 20 with lo = 10, a = 20, ra =
// 3276 gives ((10·64 + 10)·3276) >> 16 = 32.
void CGhostProcessFilter::BuildRampLUT(uint8_t lut[256], int lo, int ra, int rb, int a, int b) {
    const int mid = lo + a;
    for (int x = 0; x < 256; ++x) {
        int64_t v;
        if (x < lo)
            v = 0;
        else if (x - lo < a)
            v = (((int64_t)(x - lo) * 64 + a / 2) * ra) >> 16;
        else if (x - mid < b)
            v = ((((int64_t)(x - mid) * 64 + b / 2) * rb) >> 16) + 64;
        else
            v = 128;
        lut[x] = (uint8_t)v;
    }
}

bool CGhostProcessFilter::RampGhostMap(const ByteImage& src, ByteImage* dst, const int32_t* pts) const {
    const int w = RegionW(src), h = RegionH(src);
    if (dst == nullptr || pts == nullptr || src.m_pData == nullptr || src.m_nHeight <= 0 || w <= 0 || h <= 0) {
        printf("RampGhostMap: missing image or ramp points\n");
        return false;
    }
    // pts holds three ramp points; the two spans are their differences.
    const int lo = pts[0], a = pts[1] - pts[0], b = pts[2] - pts[1];
    // A zero span gets reciprocal 0, so its segment is skipped by the branch tests rather than
    // divided by zero.
    const int ra = a != 0 ? 65536 / a : 0, rb = b != 0 ? 65536 / b : 0;
    uint8_t lut[256];
    BuildRampLUT(lut, lo, ra, rb, a, b);
    // dst is reallocated only when its region size differs or it has no buffer; an allocation
    // failure returns false.
    if ((RegionW(*dst) != w || RegionH(*dst) != h || dst->m_pData == nullptr || dst->m_nHeight <= 0) &&
        !ReallocGrayImage(dst, w, h))
        return false;
    for (int r = 0; r < h; ++r) {
        const uint8_t* s = ClampedRow(src, r);
        uint8_t* d = ClampedRow(*dst, r);
        for (int x = 0; x < w; ++x) d[x] = lut[s[x]];
    }
    return true;
}

// Only one- or three-channel images are written. Any other shape, a null path or an allocation
// failure returns silently.
void CGhostProcessFilter::SaveAbsShortImageBMP(const CMultiChannelImage& img, const char* path) const {
    const int w = RegionW(img), h = RegionH(img), dim = img.m_nDim;
    if (path == nullptr || img.m_pData == nullptr || img.m_nHeight <= 0 || w <= 0 || h <= 0 ||
        (dim != 1 && dim != 3))
        return;
    CBasicImageArray<unsigned char> tmp;
    if (!tmp.Allocate(w, h, dim)) return;
    // Byte rows of tmp are addressed as packed runs of w × dim samples.
    const int n = w * dim;
    for (int r = 0; r < h; ++r) {
        const int16_t* s = ClampedRow(img, r);
        uint8_t* d = tmp.m_pData + (int64_t)r * n;
        xlqghost::AbsToBytes(s, d, n);
    }
    // The channel count picks the colour or the grey writer.
    if (dim == 3)
        tmp.SaveBMP(path);
    else
        tmp.SaveGrayBMP(path);
}
