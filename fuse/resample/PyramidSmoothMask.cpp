// Multi-scale guided smoothing of a mask: four-level pyramids of the guide, a 16-bit disparity
// image and the mask with its detail bands; smoothing from the coarsest level up, the detail
// bands added back, and an optional stretch of the result to the input's range.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuse/resample/PyramidUpScaleFilter.h"

namespace {

// Region width and height for any element type; right and bottom are exclusive.
template <typename T>
int RW(const CBasicImageArray<T>& m) {
    return m.m_nRight - m.m_nLeft;
}
template <typename T>
int RH(const CBasicImageArray<T>& m) {
    return m.m_nBottom - m.m_nTop;
}

// Dense copy of an image region (w x h x dim samples).
template <typename T>
std::vector<T> Pack(const CBasicImageArray<T>& m) {
    // The vector reports allocation failure by throwing std::bad_alloc, not by returning an empty
    // result.
    const int w = RW(m), h = RH(m), d = m.m_nDim;
    std::vector<T> v((size_t)w * h * d);
    for (int y = 0; y < h; ++y)
        std::memcpy(&v[(size_t)y * w * d], m.m_pData + (int64_t)d * ((int64_t)(m.m_nTop + y) * m.m_nStride + m.m_nLeft),
                    (size_t)w * d * sizeof(T));
    return v;
}

// Rounds up to a multiple of 8, for example 13 to 16, so all three halvings give whole, even
// sizes.
inline int Up8(int v) { return (v + 7) / 8 * 8; }

}  // namespace

// M must be a non-empty one-channel mask and G a three-channel guide.
bool CPyramidUpScaleFilter::PyramidSmoothMask(const CRGBYUVImage& G, const CMultiChannelImage& D, CGrayImage* M) {
    if (M == nullptr || M->m_pData == nullptr || M->m_nDim != 1 || RW(*M) <= 0 || RH(*M) <= 0 ||
        G.m_pData == nullptr || G.m_nDim != 3) {
        printf("PyramidSmoothMask: missing mask or guide\n");
        return false;
    }
    const int mw = RW(*M), mh = RH(*M);
    // The disparity data is packed as int16_t and must match the mask's region size.
    if (D.m_pData == nullptr || D.m_nDim != 1 || RW(D) != mw || RH(D) != mh) {
        printf("PyramidSmoothMask: disparity image is not one channel of the mask's %d x %d\n", mw, mh);
        return false;
    }
    // 1: range of the input.
    int mn = 255, mx = 0;
    for (int y = 0; y < mh; ++y) {
        const uint8_t* r = M->m_pData + (int64_t)(M->m_nTop + y) * M->m_nStride + M->m_nLeft;
        for (int x = 0; x < mw; ++x) {
            mn = std::min<int>(mn, r[x]);
            mx = std::max<int>(mx, r[x]);
        }
    }
    printf("Input Min=%d Max=%d\n", mn, mx);
    // A constant mask is returned unchanged as success.
    if (mn == mx) return true;

    // 2: level 0, sizes raised to multiples of 8 with the last column and row repeated.
    CRGBYUVImage Gl[4];
    CMultiChannelImage Dl[4], Bl[3];
    CGrayImage Ml[4];
    const int gw = RW(G), gh = RH(G);
    {
        const std::vector<uint8_t> g = Pack(G);
        const std::vector<uint8_t> m = Pack<unsigned char>(*M);
        const std::vector<int16_t> d = Pack(D);
        // Guide and mask may differ in size, so each is padded to its own multiple of 8.
        if (!Gl[0].Allocate(Up8(gw), Up8(gh), 3) || !Ml[0].Allocate(Up8(mw), Up8(mh), 1) ||
            !Dl[0].Allocate(Up8(mw), Up8(mh), 1))
            return false;
        ExtendByteImage(g.data(), Gl[0].m_pData, gw, gh, Up8(gw), Up8(gh), 3);
        ExtendByteImage(m.data(), Ml[0].m_pData, mw, mh, Up8(mw), Up8(mh), 1);
        ExtendShortImage(d.data(), Dl[0].m_pData, mw, mh, Up8(mw), Up8(mh), 1);
        Gl[0].m_bYUV = false;
        Dl[0].m_nMaxValue = D.m_nMaxValue;
        Dl[0].m_nMinValue = D.m_nMinValue;
        Dl[0].m_nBitDepth = 8;
    }
    // 3: levels 1..3 and the detail bands of levels 0..2 (level sizes stay even).
    for (int l = 0; l < 3; ++l) {
        // The mask and disparity levels use the mask's sizes, and the guide levels use the
        // guide's.
        const int w = Ml[l].m_nWidth, h = Ml[l].m_nHeight;
        const int w2 = Gl[l].m_nWidth, h2 = Gl[l].m_nHeight;
        if (!Gl[l + 1].Allocate(w2 / 2, h2 / 2, 3) ||
            !DownScaleByteImage6Tap(Gl[l].m_pData, Gl[l + 1].m_pData, w2, h2, 3, false))
            return false;
        Gl[l + 1].m_bYUV = false;
        if (!Dl[l + 1].Allocate(w / 2, h / 2, 1)) return false;
        DownScaleShortImage6Tap_opt(Dl[l].m_pData, Dl[l + 1].m_pData, w, h, 1);
        Dl[l + 1].m_nMaxValue = Dl[l].m_nMaxValue;
        Dl[l + 1].m_nMinValue = Dl[l].m_nMinValue;
        Dl[l + 1].m_nBitDepth = 8;
        if (!Ml[l + 1].Allocate(w / 2, h / 2, 1) ||
            !DownScaleByteImage6Tap(Ml[l].m_pData, Ml[l + 1].m_pData, w, h, 1, false))
            return false;
        CGrayImage U;
        if (!UpScaleMask2x(*this, Ml[l + 1], &U, false, false)) return false;
        // The band is the level minus its coarser level doubled back up, which is the detail lost
        // by the halving. It is added back during the upward pass.
        if (U.m_nWidth < w || U.m_nHeight < h) {
            printf("PyramidSmoothMask: up-scaled level %d smaller than level %d\n", l + 1, l);
            return false;
        }
        if (!Bl[l].Allocate(w, h, 1)) return false;
        SubtractByteEdge(Ml[l].m_pData, U.m_pData, Bl[l].m_pData, w, h, U.m_nWidth, U.m_nHeight, 1);
        Bl[l].m_nMaxValue = 255;
        Bl[l].m_nMinValue = 0;
        Bl[l].m_nBitDepth = 8;
    }
    // 4: smoothing from the coarsest level up.
    for (int l = 3; l >= 0; --l) {
        // Swapping the pointer and buffer size moves each iteration's result into Ml[l] without a
        // copy, and T keeps the previous buffer.
        for (int it = 0; it < nSmoothMaskMaxIt[l]; ++it) {
            CGrayImage T;
            if (!SmoothMaskLevel(Gl[l], Dl[l], Ml[l], &T, nSmoothMaskWinW[l], nSmoothMaskDispThre[l],
                                 nSmoothMaskDispRatio[l], nSmoothMaskThre[l], nSmoothMaskCoef[l]))
                return false;
            std::swap(Ml[l].m_pData, T.m_pData);
            std::swap(Ml[l].m_nBufferSize, T.m_nBufferSize);
        }
        if (l > 0) {
            // The smoothed coarser level replaces the finer one, and the finer level's detail band
            // is then added back.
            if (!UpScaleMask2x(*this, Ml[l], &Ml[l - 1], false, false) ||
                !AddMaskBand(*this, &Ml[l - 1], Bl[l - 1], &Ml[l - 1]))
                return false;
        }
    }
    // 5-7: clamp to 128, range statistics, optional stretch, written into the mask's region.
    CGrayImage& R = Ml[0];
    const int rw = R.m_nWidth;
    // The clamp covers the whole padded level.
    for (int64_t i = 0; i < (int64_t)rw * R.m_nHeight; ++i) R.m_pData[i] = std::min<uint8_t>(R.m_pData[i], 128);
    int64_t Sn = 0, Nn = 0, Sx = 0, Nx = 0;
    // Averages the output where the input held its minimum and where it held its maximum. Only the
    // unpadded mw x mh part is read.
    for (int y = 0; y < mh; ++y) {
        const uint8_t* o = M->m_pData + (int64_t)(M->m_nTop + y) * M->m_nStride + M->m_nLeft;
        const uint8_t* s = R.m_pData + (int64_t)y * rw;
        for (int x = 0; x < mw; ++x) {
            if (o[x] == mn) {
                Sn += s[x];
                ++Nn;
            } else if (o[x] == mx) {
                Sx += s[x];
                ++Nx;
            }
        }
    }
    const int an = Nn ? (int)(Sn / Nn) : 0, ax = Nx ? (int)(Sx / Nx) : 0;
    // A gap above 16 keeps d at 15 or more, so the division below never sees zero.
    const bool stretch = bSmoothMaskStretchEnable == 1 && ax - an > 16;
    if (stretch) printf("Input Range=[%d,%d] Output Range=[%d,%d]\n", mn, mx, an, ax);
    const int d = ax - an - 2;
    for (int y = 0; y < mh; ++y) {
        uint8_t* o = M->m_pData + (int64_t)(M->m_nTop + y) * M->m_nStride + M->m_nLeft;
        const uint8_t* s = R.m_pData + (int64_t)y * rw;
        for (int x = 0; x < mw; ++x) {
            if (stretch) {
                // an + 1 maps to mn, and ax - 1 maps to about mx. For example, mn 0, mx 255, an 20
                // and ax 100 give d = 78, and s = 60 maps to 128. Results are clamped to mn..mx.
                // Without the stretch, output stays capped at 128.
                const int v = mn + ((s[x] - an - 1) * (mx - mn) + (d >> 1)) / d;
                o[x] = (uint8_t)std::min(std::max(v, mn), mx);
            } else {
                o[x] = s[x];
            }
        }
    }
    return true;
}
