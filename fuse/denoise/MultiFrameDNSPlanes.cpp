// Per-sample arithmetic on pairs of planes: mean and half-difference splits, offset differences,
// halved 16-bit differences, clamped additions and the coarse-byte split of 16-bit planes with
// its add-backs.
#include <algorithm>
#include <cstdio>

#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

using xlqfilt::ImgRelRow;
using xlqfilt::RegionH;
using xlqfilt::RegionW;
using xlqfilt::RoiRelRow;

// Per-sample operations on pairs of planes, each checking channel counts and widths first and
// reporting any refusal through Refuse as a printed message and a false result. The 8-bit splits
// replace one plane with a truncated mean and the other with a half-difference offset by 128,
// while the 16-bit helpers store halved differences or add them back with clamping.
// SplitShortCoarseByte takes a clamped coarse byte out of a short plane and leaves the remainder,
// and AddBackCoarseGray with the same shift restores every sample exactly. AddBackCoarseYUV adds a
// three-channel coarse image back to luma and to interleaved chroma, removing chroma's 128 offset.
uint8_t* YRow(const CYUV420Image* img, int r) { return const_cast<CYUV420Image*>(img)->GetYRow(r); }

uint8_t Clamp8(int v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// An image with a buffer and `dim` interleaved channels.
template <typename T>
bool HasLayout(const CBasicImageArray<T>* img, int dim) {
    return img != nullptr && img->m_pData != nullptr && img->m_nDim == dim;
}

// A secondary image at least w wide; its rows are read clamped to its own region, so any height
// serves, as long as it has a row when h rows are walked.
template <typename T>
bool Covers(const CBasicImageArray<T>* img, int w, int h) {
    return RegionW(img) >= w && RegionH(img) >= std::min(h, 1);
}

bool Refuse(const char* who, const char* why) {
    // Returning false lets each caller refuse with a single return statement.
    printf("%s: %s\n", who, why);
    return false;
}

// p := q + (p - q) / 2, q := (p - q) / 2 + 128 over w x h samples.
template <class PRow, class QRow>
void SplitMeanHalfDiff(int w, int h, PRow prow, QRow qrow) {
    for (int r = 0; r < h; ++r) {
        uint8_t* p = prow(r);
        uint8_t* q = qrow(r);
        for (int x = 0; x < w; ++x) {
            // Integer division truncates toward zero: p=10, q=3 gives hd=3, so p becomes 6 and q
            // 131; p=3, q=10 gives hd=-3, so p becomes 7 and q 125.
            const int hd = ((int)p[x] - (int)q[x]) / 2;
            // q still holds its old value here, so the new q must be written after p; hd lies
            // within -127..127, so neither result leaves 0..255.
            p[x] = (uint8_t)(q[x] + hd);
            q[x] = (uint8_t)(hd + 128);
        }
    }
}

}  // namespace

bool CMultiFrameYUVDNSFilter::SplitMeanHalfDiffY(CYUV420Image* pP, CGrayImage* pQ) {
    if (pP == nullptr || pP->m_pY == nullptr) return Refuse("SplitMeanHalfDiffY", "frame without a luma plane");
    const int w = RegionW(pP), h = RegionH(pP);
    if (!HasLayout(pQ, 1) || !Covers(pQ, w, h))
        return Refuse("SplitMeanHalfDiffY", "second plane must be one-channel and as wide as the frame");
    // The frame's rows come through the luma accessor, and the second plane's rows are read
    // relative to its own region.
    SplitMeanHalfDiff(w, h, [&](int r) { return YRow(pP, r); }, [&](int r) { return RoiRelRow(pQ, r); });
    return true;
}

bool CMultiFrameYUVDNSFilter::SplitMeanHalfDiffGray(CGrayImage* pP, CGrayImage* pQ) {
    if (!HasLayout(pP, 1)) return Refuse("SplitMeanHalfDiffGray", "first plane must be one-channel");
    const int w = RegionW(pP), h = RegionH(pP);
    if (!HasLayout(pQ, 1) || !Covers(pQ, w, h))
        return Refuse("SplitMeanHalfDiffGray", "second plane must be one-channel and as wide as the first");
    SplitMeanHalfDiff(w, h, [&](int r) { return ImgRelRow(pP, r); }, [&](int r) { return RoiRelRow(pQ, r); });
    return true;
}

bool CMultiFrameYUVDNSFilter::DifferenceGrayFromY(const CYUV420Image* pY, CGrayImage* pG) {
    if (pY == nullptr || pY->m_pY == nullptr) return Refuse("DifferenceGrayFromY", "frame without a luma plane");
    const int w = RegionW(pY), h = RegionH(pY);
    if (!HasLayout(pG, 1) || !Covers(pG, w, h))
        return Refuse("DifferenceGrayFromY", "plane must be one-channel and as wide as the frame");
    for (int r = 0; r < h; ++r) {
        const uint8_t* y = YRow(pY, r);
        uint8_t* g = RoiRelRow(pG, r);
        // Offsetting by 128 centres a zero difference; g=10, y=200 gives -62, which clamps to 0.
        for (int x = 0; x < w; ++x) g[x] = Clamp8((int)g[x] - (int)y[x] + 128);
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::HalfDifferenceToShort(const CGrayImage* pA, const CGrayImage* pB,
                                                    CMultiChannelImage* pD) {
    if (!HasLayout(pA, 1) || !HasLayout(pB, 1) || pD == nullptr)
        return Refuse("HalfDifferenceToShort", "inputs must be one-channel planes");
    // Only the overlap of the two regions is written, and pD is resized to it.
    const int w = std::min(RegionW(pA), RegionW(pB)), h = std::min(RegionH(pA), RegionH(pB));
    // A failed resize returns false without printing anything.
    if (!ResizeShortImage(pD, w, h, 1)) return false;
    pD->m_nMaxValue = 255;
    pD->m_nMinValue = 0;
    pD->m_nBitDepth = 8;
    for (int r = 0; r < h; ++r) {
        const uint8_t* a = ImgRelRow(pA, r);
        const uint8_t* b = ImgRelRow(pB, r);
        short* d = pD->GetRow(r);
        // The truncated halves lie within -127..127, and the fields set above record the plane as
        // 8-bit.
        for (int x = 0; x < w; ++x) d[x] = (short)(((int)a[x] - (int)b[x]) / 2);
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::AddShortToGray(CGrayImage* pG, const CMultiChannelImage* pD) {
    if (!HasLayout(pG, 1) || !HasLayout(pD, 1)) return Refuse("AddShortToGray", "inputs must be one-channel planes");
    // Only the overlap of the two regions is updated; neither image is resized.
    const int w = std::min(RegionW(pG), RegionW(pD)), h = std::min(RegionH(pG), RegionH(pD));
    for (int r = 0; r < h; ++r) {
        uint8_t* g = ImgRelRow(pG, r);
        const short* d = ImgRelRow(pD, r);
        for (int x = 0; x < w; ++x) g[x] = Clamp8((int)g[x] + d[x]);
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::SplitShortCoarseByte(CMultiChannelImage* pS, CGrayImage* pG, int nShift) {
    if (!HasLayout(pS, 1) || pG == nullptr) return Refuse("SplitShortCoarseByte", "source must be a one-channel plane");
    const int w = RegionW(pS), h = RegionH(pS);
    if (!ReallocGrayImage(pG, w, h)) return false;
    // The shift is masked to 0..31, so a negative or large nShift never shifts out of range.
    const unsigned s = (unsigned)nShift & 31u;
    for (int r = 0; r < h; ++r) {
        short* t = ImgRelRow(pS, r);
        uint8_t* g = pG->GetRow(r);
        for (int x = 0; x < w; ++x) {
            // The arithmetic shift makes negative samples give a coarse byte of 0. With s=4, t=100
            // gives c=6 and leaves 4; t=5000 gives 312, clamped to 255, and leaves 920.
            const int c = std::min(255, std::max(0, (int)t[x] >> s));
            g[x] = (uint8_t)c;
            // The subtraction wraps in unsigned 32-bit arithmetic and is cut to 16 bits, so adding
            // c<<s back restores t bit for bit.
            t[x] = (short)(uint16_t)((uint32_t)(int32_t)t[x] - ((uint32_t)c << s));
        }
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::AddBackCoarseGray(CMultiChannelImage* pS, const CGrayImage* pG, int nShift) {
    if (!HasLayout(pS, 1)) return Refuse("AddBackCoarseGray", "target must be a one-channel plane");
    const int w = RegionW(pS), h = RegionH(pS);
    if (!HasLayout(pG, 1) || !Covers(pG, w, h))
        return Refuse("AddBackCoarseGray", "coarse plane must be one-channel and as wide as the target");
    const unsigned s = (unsigned)nShift & 31u;
    for (int r = 0; r < h; ++r) {
        short* t = ImgRelRow(pS, r);
        const uint8_t* g = RoiRelRow(pG, r);
        // The sum wraps to 16 bits in the same way as the split's remainder, so the coarse value
        // adds back without a range check.
        for (int x = 0; x < w; ++x) t[x] = (short)(uint16_t)((uint32_t)(int32_t)t[x] + ((uint32_t)g[x] << s));
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::AddBackCoarseYUV(CMultiChannelImage* pY, CMultiChannelImage* pUV,
                                               const CRGBYUVImage* pK, int nShift) {
    if (!HasLayout(pY, 1)) return Refuse("AddBackCoarseYUV", "luma target must be a one-channel plane");
    const int w = RegionW(pY), h = RegionH(pY);
    if (!HasLayout(pUV, 2) || !Covers(pUV, w, h))
        return Refuse("AddBackCoarseYUV", "chroma target must have two channels and the luma width");
    if (!HasLayout(pK, 3) || !Covers(pK, w, h))
        return Refuse("AddBackCoarseYUV", "coarse image must have three channels and the luma width");
    const unsigned s = (unsigned)nShift & 31u;
    // Chroma coarse bytes carry a 128 offset; with s=2, mid is 512 and is removed from each chroma
    // sum.
    const uint32_t mid = 128u << s;
    for (int r = 0; r < h; ++r) {
        short* y = ImgRelRow(pY, r);
        short* uv = RoiRelRow(pUV, r);
        const uint8_t* k = RoiRelRow(pK, r);
        for (int x = 0; x < w; ++x) {
            // Each pixel's first coarse channel goes to luma, and its second and third go to the
            // two interleaved chroma samples.
            y[x] = (short)(uint16_t)((uint32_t)(int32_t)y[x] + ((uint32_t)k[3 * x] << s));
            uv[2 * x] = (short)(uint16_t)((uint32_t)(int32_t)uv[2 * x] + ((uint32_t)k[3 * x + 1] << s) - mid);
            uv[2 * x + 1] = (short)(uint16_t)((uint32_t)(int32_t)uv[2 * x + 1] + ((uint32_t)k[3 * x + 2] << s) - mid);
        }
    }
    return true;
}
