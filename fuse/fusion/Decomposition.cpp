// Decomposition of the aligned exposures, 8-bit and 16-bit paths.
#include "fuse/fusion/Decomposition.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <vector>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/GainLut.h"
#include "fuse/core/HalfSize.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/fusion/FusionDump.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "platform/cpu/CpuPlacement.h"

namespace {

constexpr int kMaxGhostLevel = 14;  // level L + 1 must fit the 16 levels of the arrays

// Row r of the frame's Y plane inside its region (rows clamped to the region).
inline const uint8_t* YRow(const CYUV420Image& f, int r, int h) {
    // Rows outside 0..h-1 are replaced by the nearest edge row, so the 5-tap reduction reads rows
    // -2, -1, h and h+1 as copies of the border rows; for example r = -2 reads row 0. Columns are
    // not clamped: the pointer starts at the region's left edge in the plane.
    if (r < 0) r = 0;
    if (r > h - 1) r = h - 1;
    return f.m_pY + (int64_t)(f.m_nTop + r) * f.m_nYStride + f.m_nLeft;
}

// 5-tap [1 4 6 4 1] halving of the frame's Y region read in place with its stride (w, h even):
// the same rows and rounding as CGaussianPyramid2::DownScaleByteImage2_opt without dither.
void DownScaleFrameY5Tap(const CYUV420Image& f, int w, int h, CGrayImage* out) {
    // Output row r is centred on source row g = 2r, so h/2 rows are written and the input needs an
    // even height (checked by CheckFrames).
    const int nOut = h / 2;
    // Each team member gets its own padded line of w + 4 16-bit entries. The +2 offset leaves two
    // slots on each side for the edge replication below.
    const int team = xlqpar::DefaultTeamSize();
    std::vector<uint16_t> lines((size_t)team * (w + 4));
    xlqpar::ParallelRegion(team, [&](int member, int) {
        uint16_t* line = lines.data() + (size_t)member * (w + 4) + 2;
        // The carry state is zeroed once per team member and then threaded through every row that
        // member processes in the dynamic loop.
        uint16_t carry[kPyramidCarryEntries] = {};
        xlqpar::TeamLoopDynamic(0, nOut, 8, [&](int64_t r_) {
            const int r = (int)r_;
            const int g = 2 * r;
            // For the last output row (g = h - 2 when h is even), rows g + 1 and g + 2 are both
            // replaced by g. For example, with h = 8 and r = 3 the five rows are 4, 5, 6, 6, 6.
            // This keeps the rows used by the kernel path.
            const bool last = g >= h - 2;
            const uint8_t* rows[5] = {YRow(f, g - 2, h), YRow(f, g - 1, h), YRow(f, g, h),
                                      YRow(f, last ? g : g + 1, h), YRow(f, last ? g : g + 2, h)};
            CGaussianPyramid2::FilterByteColumns5Tap(rows, line, w, 1);
            // The first and last filtered samples are replicated into the two pad slots on each
            // side. The horizontal 5-tap at x = 0, 1, w - 2 and w - 1 therefore reads defined
            // values.
            line[-2] = line[-1] = line[0];
            line[w] = line[w + 1] = line[w - 1];
            CGaussianPyramid2::DownScaleByteRow5Tap(line, out->GetRow(r), w, 1, carry, false);
        });
    });
}

// band = level - (top-left crop of the doubled image), over level's region and channels.

// Steps shared by both paths: the half-size luma (5-tap reduction read in place with the
// frame's stride, or the 2 x 2 mean in mode 2) and the full-resolution luma high frequency
// Y - up2(HalfSizeY) (binomial doubling in mode 0, replication otherwise).
// Stage timing of the render thread only (the worker reports no labels): the stage timers run
// when `timed` is set.

// The frame's Y region as a gray BMP (rows read with the plane's stride).
void DumpFrameY(const CYUV420Image& f, int e) {
    // The region can be narrower than the Y stride, so it is copied row by row into a packed image
    // before the dump.
    const int W = f.m_nRight - f.m_nLeft, H = f.m_nBottom - f.m_nTop;
    CGrayImage y;
    if (!y.Allocate(W, H, 1)) return;
    for (int r = 0; r < H; ++r) memcpy(y.GetRow(r), YRow(f, r, H), (size_t)W);
    fusiondump::ByteChannel(y, 0, "Dump/YH_Downscaled_%d_Origin.bmp", e);
}

bool HalfSizeAndFullScaleHF(CGaussianPyramid2* k, const DecompositionParams& p, const CYUV420Image& f,
                            CGrayImage& half, CMultiChannelImage& hf, bool renderThread, bool k16, int e) {
    // Mode 2 takes the 2 x 2 mean and then replicates on the way back up. Mode 1 uses the 5-tap
    // reduction with replication. Mode 0 uses the 5-tap reduction with binomial doubling.
    const int W = f.m_nRight - f.m_nLeft, H = f.m_nBottom - f.m_nTop;
    const int mode = p.nHighFreqAddBackMode;
    const bool dump = p.bDebugDumpEnable != 0;
    const bool timed = renderThread;
    StageTimer stepsTimer("---Y SubtractByteEdge---", timed);  // steps 1 to 3
    StageTimer halfTimer(k16 ? "----DownScaleByteImage2_opt---" : "----DownScaleImage---", timed);
    // 1. Half-size Y.
    if (mode == 2) {
        HalfSizeByte(&f, &half, 1);
        // HalfSizeByte reports no status, so an unallocated buffer is taken as its failure.
        if (half.m_pData == nullptr) return false;
    } else {
        if (!half.Allocate(W / 2, H / 2, 1)) return false;
        // The render thread reads the frame in place with its stride and its own parallel team.
        // The worker thread goes through the kernel object instead.
        if (renderThread) {
            DownScaleFrameY5Tap(f, W, H, &half);
        } else {
            // The kernel reads a compact plane: hand it the region directly when the rows are
            // packed, otherwise a packed copy.
            if (f.m_nLeft == 0 && f.m_nYStride == W) {
                // With no left offset and a stride equal to the width, the region's rows are
                // contiguous from row m_nTop. The plane can then be handed over without a copy.
                k->DownScaleByteImage2_opt(f.m_pY + (int64_t)f.m_nTop * W, half.m_pData, W, H, 1, false);
            } else {
                CGrayImage y;
                if (!y.Allocate(W, H, 1)) return false;
                for (int r = 0; r < H; ++r) memcpy(y.GetRow(r), YRow(f, r, H), (size_t)W);
                k->DownScaleByteImage2_opt(y.m_pData, half.m_pData, W, H, 1, false);
            }
        }
    }
    halfTimer.Stop();
    if (dump) {
        fusiondump::ByteChannel(half, 0, "Dump/YH_Downscaled_%d_Down.bmp", e);
        DumpFrameY(f, e);
    }
    // 2-3. Full-scale high frequency: Y - up2(HalfSizeY).
    {
        StageTimer upTimer(k16 ? "----UpScaleByteImage----" : "----UpScaleImage----", timed);
        CGrayImage up;
        // The doubled half-size image can exceed W x H by a row or column. Only the top-left W x H
        // part is read in the subtraction below.
        const bool ok = mode == 0 ? UpScaleImage2x(k, half, &up, false, true) : UpScaleImage2xReplicate(half, &up);
        if (!ok) return false;
        upTimer.Stop();
        if (dump) fusiondump::ByteChannel(up, 0, "Dump/YH_Downscaled_%d_UpScale.bmp", e);
        StageTimer subtractTimer("----SubtractByteEdge----", timed);
        if (!hf.Allocate(W, H, 1)) return false;
        // The range fields describe an 8-bit band. Each entry Y - up lies in -255..255 and fits
        // int16; for example, Y = 200 and up = 190 give 10.
        hf.m_nMaxValue = 255;
        hf.m_nMinValue = 0;
        hf.m_nBitDepth = 8;
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
            const int y = (int)y_;
            const uint8_t* s = YRow(f, y, H);
            const uint8_t* u = up.GetRow(y);
            int16_t* o = hf.GetRow(y);
            for (int x = 0; x < W; ++x) o[x] = (int16_t)((int)s[x] - (int)u[x]);
        });
        subtractTimer.Stop();
    }
    stepsTimer.Stop();
    if (dump) fusiondump::ShortChannel(hf, 255, 128, 0, "Dump/YH_Downscaled_%d_SubEdge.bmp", e);
    return true;
}

// Operations of the two paths on their level images.
struct Path8 {
    using Level = CGrayImage;
    using UVLevel = CGrayImage;
    using Arrays = DecompositionArraysByte;
    // The 8-bit path keeps its levels as plain bytes, so ToByte and FromByte are the identity.
    static bool Down(CGaussianPyramid2* k, const CBasicImageArray<uint8_t>& a, CBasicImageArray<uint8_t>* b) {
        return DownScaleImage2x(k, a, b, false, true);
    }
    static bool Up(CGaussianPyramid2* k, const CBasicImageArray<uint8_t>& a, CBasicImageArray<uint8_t>* b) {
        return UpScaleImage2x(k, a, b, false, true);
    }
    static int ToByte(uint8_t v) { return v; }
    static int FromByte(uint8_t v) { return v; }
    static bool Copy(CGrayImage* dst, const CGrayImage& src) { return CopyGrayImage(dst, src); }
};
// The 16-bit path stores levels as byte values times 64: 255 becomes 16320, the full scale used by
// the dumps. ToByte divides by 64 and truncates, so 16383 gives 255.
struct Path16 {
    using Level = CMultiChannelImage;
    using UVLevel = CMultiChannelImage;
    using Arrays = DecompositionArraysShort;
    static bool Down(CGaussianPyramid2* k, const CMultiChannelImage& a, CMultiChannelImage* b) {
        return DownScaleShortLegacy(k, a, b, false, true);
    }
    static bool Up(CGaussianPyramid2* k, const CMultiChannelImage& a, CMultiChannelImage* b) {
        return UpScaleShortImage2x(k, a, b, false);
    }
    static int ToByte(int16_t v) { return v / 64; }
    static int FromByte(uint8_t v) { return v * 64; }
    static bool Copy(CMultiChannelImage* dst, const CMultiChannelImage& src) { return dst->CopyFrom(src); }
};

// Low-frequency levels: 8-bit as gray images, 16-bit (values times 64) at full scale 16320.
void DumpLF(const CGrayImage& img, const char* fmt, int l, int e) { fusiondump::ByteChannel(img, 0, fmt, l, e); }
// 16320 is 255 x 64, the largest value a 16-bit level reaches from 8-bit input.
void DumpLF(const CMultiChannelImage& img, const char* fmt, int l, int e) {
    fusiondump::ShortChannel(img, 16320, 0, 0, fmt, l, e);
}

// One exposure's low-frequency chain. Level 0 is the half-size luma and level l + 1 is halved from
// level l. It is local to the function that builds it, and only the levels that function reaches
// are filled.
template <class P>
struct WorkPyramid {
    typename P::Level level[kPyrLevels];
};

// band = level - (top-left crop of the doubled level), over the level's region and channels.
template <typename T>
bool SubtractCrop(const CBasicImageArray<T>& level, const CBasicImageArray<T>& up, CMultiChannelImage* band) {
    // The doubled coarser level may be one row or column larger than the level it came from. For
    // example, a level of width 5 is reduced to 3 and doubled back to 6. The subtraction therefore
    // reads the top-left w x h of up.
    const int w = level.m_nRight - level.m_nLeft, h = level.m_nBottom - level.m_nTop, d = level.m_nDim;
    if (up.m_nRight - up.m_nLeft < w || up.m_nBottom - up.m_nTop < h || up.m_nDim != d) {
        printf("SubtractCrop: doubled image smaller than its level\n");
        return false;
    }
    if (!band->Allocate(w, h, d)) return false;
    band->m_nMaxValue = 255;
    band->m_nMinValue = 0;
    band->m_nBitDepth = 8;
    // Rows are processed as w x d interleaved values, so all channels are subtracted in one pass.
    const int64_t n = (int64_t)w * d;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const T* a = level.GetRow(y);
        const T* b = up.GetRow(y);
        int16_t* o = band->GetRow(y);
        // In the 16-bit path both operands lie in 0..16320, so the difference stays within int16.
        for (int64_t i = 0; i < n; ++i) o[i] = (int16_t)((int32_t)a[i] - (int32_t)b[i]);
    });
    return true;
}

// dst (one channel, 8-bit) = channel 0 of the level in 8-bit units.
template <class P>
bool LevelToBytes(const typename P::Level& level, CGrayImage* dst) {
    const int w = level.m_nRight - level.m_nLeft, h = level.m_nBottom - level.m_nTop;
    if (!dst->Allocate(w, h, 1)) return false;
    // The 16-bit case uses the shared row converter. The generic loop below serves only the 8-bit
    // path, reading channel 0 through the level's channel stride.
    if constexpr (std::is_same<P, Path16>::value) {
        ShortLevelToByteRows(level, dst);
        return true;
    }
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const auto* s = level.GetRow(y);
        uint8_t* d = dst->GetRow(y);
        for (int x = 0; x < w; ++x) d[x] = (uint8_t)P::ToByte(s[(int64_t)x * level.m_nDim]);
    });
    return true;
}

// The stop rule: building ends once 2^nTopLevel reaches the width or height of the source level.
inline bool StopAfter(const DecompositionParams& p, int w, int h) {
    // For example, nTopLevel = 1 gives top = 2. A 3 x 2 source then stops the pyramid because 2 >=
    // 2, while a 5 x 4 source does not.
    const int64_t top = (int64_t)1 << p.nTopLevel;
    return top >= w || top >= h;
}

// Levels from..to of a pyramid whose level l is levels[l * stride], each halved from the one
// below, until the stop rule holds.
template <class P, class Img>
bool BuildLevels(CGaussianPyramid2* k, const DecompositionParams& p, Img* levels, int stride, int from, int to) {
    // The stop rule is tested on the source level after level l is built. Level l therefore always
    // exists, and only the levels above it are skipped. CheckFrames ensures the rule cannot hold
    // for sources 0..L-1, so levels 1..L+1 are all built.
    for (int l = from; l <= to; ++l) {
        // The stride lets the same loop walk the exposure-interleaved chroma arrays, where level l
        // of exposure e sits l x kMaxExposures entries past &array[e].
        const Img& prev = levels[(l - 1) * stride];
        if (!P::Down(k, prev, &levels[l * stride])) return false;
        if (StopAfter(p, prev.m_nWidth, prev.m_nHeight)) break;
    }
    return true;
}

// (Y, chroma pair) of the ghost level in 8-bit units, converted to colour in place.
template <class P>
bool FillGhostRGB(const typename P::Level& yL, const typename P::UVLevel& uvL, CRGBYUVImage* rgb, int uvOrder,
                  bool timed) {
    // The ghost-level luma and chroma must be equal in size, because each luma sample is paired
    // with the chroma pair at the same x.
    const int gw = yL.m_nWidth, gh = yL.m_nHeight;
    if (uvL.m_nWidth != gw || uvL.m_nHeight != gh) {
        printf("DownScaleImageHF: luma and chroma of the ghost level differ in size\n");
        return false;
    }
    StageTimer lineTimer("---yuvline---", timed);
    if (!rgb->Allocate(gw, gh, 3)) return false;
    // The buffer is packed as Y, first chroma, second chroma per pixel in 8-bit units. YUVToRGB
    // then converts it in place, with uvOrder selecting which chroma comes first.
    rgb->m_bYUV = false;
    for (int y = 0; y < gh; ++y) {
        const auto* ys = yL.GetRow(y);
        const auto* cs = uvL.GetRow(y);
        uint8_t* o = rgb->GetRow(y);
        for (int x = 0; x < gw; ++x) {
            o[3 * x] = (uint8_t)P::ToByte(ys[x]);
            o[3 * x + 1] = (uint8_t)P::ToByte(cs[2 * x]);
            o[3 * x + 2] = (uint8_t)P::ToByte(cs[2 * x + 1]);
        }
    }
    lineTimer.Stop();
    StageTimer rgbTimer("---YCbCr2RGB---", timed);
    const bool ok = YUVToRGB(rgb, nullptr, false, uvOrder);
    rgbTimer.Stop();
    return ok;
}

// One exposure: half-size luma, full-scale high frequency, Y pyramid 0..L+1 with its bands and
// the shadow-detail gain, weight- and ghost-level luma, chroma pyramid and bands, ghost colour.
template <class P>
bool DecomposeOne(CGaussianPyramid2* k, const DecompositionParams& p, const typename P::Arrays& a, int L, int e,
                  bool renderThread, const int32_t gainLUT[512]) {
    constexpr bool k16 = std::is_same<P, Path16>::value;
    const CYUV420Image& f = a.frames[e];
    const int W = f.m_nRight - f.m_nLeft, H = f.m_nBottom - f.m_nTop;
    const bool dump = p.bDebugDumpEnable != 0;
    const bool timed = renderThread;
    CGrayImage& half = a.HalfSizeY[e];
    // This fills HalfSizeY[e] and FullScaleHFY[e], which the rest of the function does not use
    // again except as level 0's source.
    if (!HalfSizeAndFullScaleHF(k, p, f, half, a.FullScaleHFY[e], renderThread, k16, e)) return false;
    WorkPyramid<P> ylf;
    StageTimer extendTimer(k16 ? "---Y Extend---" : "---Y memcpy---", timed);
    {
        auto& l0 = ylf.level[0];
        if (!l0.Allocate(half.m_nWidth, half.m_nHeight, 1)) return false;
        if constexpr (k16) {
            // ExtendByteToShortRows walks h/2 rows and w/2 columns, so it is given twice the
            // half-size dimensions to cover the whole image. Each byte becomes v x 64.
            ExtendByteToShortRows(half, &l0, 2 * half.m_nWidth, 2 * half.m_nHeight);
        } else {
            for (int y = 0; y < half.m_nHeight; ++y) memcpy(l0.GetRow(y), half.GetRow(y), (size_t)half.m_nWidth);
        }
    }
    extendTimer.Stop();
    StageTimer yDownTimer(k16 ? "---Y DownScaleShortImage---" : "---Y DownScaleImage---", timed);
    // This builds levels 1..L+1. L + 1 is needed only as the low-pass partner of band L.
    if (!BuildLevels<P>(k, p, ylf.level, 1, 1, L + 1)) return false;
    yDownTimer.Stop();
    StageTimer weightTimer(k16 ? "---Y WeightLevelY---" : "---weightlevel---", timed);
    // The weight level is capped at the ghost level: nDownScaleLevel_Weight = 3 with L = 2 gives
    // level 2. Level 0 is taken straight from the 8-bit half-size image.
    const int wl = p.nDownScaleLevel_Weight < L ? p.nDownScaleLevel_Weight : L;
    if (renderThread || k16) printf("weightlevel = %d \n", wl);
    if (!(wl > 0 ? LevelToBytes<P>(ylf.level[wl], &a.WeightLevelY[e]) : CopyGrayImage(&a.WeightLevelY[e], half)))
        return false;
    weightTimer.Stop();
    StageTimer ghostTimer("---Y ShortDownY---", timed);
    // The ghost-level luma is also saved in 8-bit units. The 16-bit path additionally keeps the
    // full-precision level in GhostLevelYLF, which DownScaleImageLFY restarts from.
    if (!LevelToBytes<P>(ylf.level[L], &a.GhostLevelY[e])) return false;
    if constexpr (k16) {
        if (!a.GhostLevelYLF[e].CopyFrom(ylf.level[L])) return false;
    }
    ghostTimer.Stop();
    StageTimer yBandTimer(k16 ? "---Y UpScaleShortImage2---" : "---Y UpScaleByteImage---", timed);
    // This makes bands 0..L: band l = level l minus the doubled level l + 1, stored at PyrIndex(l,
    // e).
    for (int l = 0; l <= L; ++l) {
        typename P::Level G;
        if (!P::Up(k, ylf.level[l + 1], &G)) return false;
        CMultiChannelImage& hf = a.YHFPyramid[PyrIndex(l, e)];
        if (!SubtractCrop(ylf.level[l], G, &hf)) return false;
        // Only bands 0..10 take the shadow-detail gain. The doubled coarser level G goes with the
        // band, together with the level's nLevelSharpen entry (index l + 1) and the 512-entry
        // table built by DecomposeRange.
        if (l <= 10 && p.bShadowDetailEnhanceEnable == 1) {
            if constexpr (k16)
                ScaleByLUT(&hf, &G, p.nLevelSharpen[l + 1], gainLUT, 512, 1, 64);
            else
                ScaleByLUTByte(&hf, &G, p.nLevelSharpen[l + 1], gainLUT, 512, 1);
        }
        if (dump) DumpLF(G, "FusionDump/Y_LF_lv%i_ev%d_UpScaled.bmp", l, e);
    }
    yBandTimer.Stop();
    StageTimer uvExtendTimer(k16 ? "---UV Extend---" : "---UV memcpy---", timed);
    auto& uv0 = a.UVLFPyramid[PyrIndex(0, e)];
    // The chroma pyramid starts at half resolution, the same size as the luma's level 0, with two
    // interleaved channels.
    if (!uv0.Allocate(W / 2, H / 2, 2)) return false;
    if constexpr (k16) {
        ExtendUVToShortRows(f, &uv0, W, H);
    } else {
        // Each half-height chroma row holds W bytes (W/2 pairs). The column offset (m_nLeft/2)*2
        // equals m_nLeft because CheckFrames requires an even left edge.
        for (int j = 0; j < H / 2; ++j)
            memcpy(uv0.GetRow(j), f.m_pUV + (int64_t)(f.m_nTop / 2 + j) * f.m_nUVStride + (f.m_nLeft / 2) * 2, (size_t)W);
    }
    uvExtendTimer.Stop();
    StageTimer uvDownTimer(k16 ? "---UV DownScaleByteImage2_opt---" : "---UV DownScaleByteImage---", timed);
    printf("DownScaleUVLevel = %d \n", L);
    // Chroma is reduced only up to level L and has bands only for 0..L-1. Level L stays as low
    // frequency, which the ghost colour image and the completion stages read.
    if (!BuildLevels<P>(k, p, &a.UVLFPyramid[e], kMaxExposures, 1, L)) return false;
    uvDownTimer.Stop();
    StageTimer uvBandTimer(k16 ? "---UV UpScaleShortImage---" : "---UV UpScaleByteImage---", timed);
    for (int l = 0; l < L; ++l) {
        typename P::UVLevel G;
        if (!P::Up(k, a.UVLFPyramid[PyrIndex(l + 1, e)], &G)) return false;
        if (!SubtractCrop(a.UVLFPyramid[PyrIndex(l, e)], G, &a.UVHFPyramid[PyrIndex(l, e)])) return false;
    }
    uvBandTimer.Stop();
    // The ghost colour image combines Y level L and chroma level L of this exposure.
    if (!FillGhostRGB<P>(ylf.level[L], a.UVLFPyramid[PyrIndex(L, e)], &a.GhostLevelRGB[e], p.bUVOrder, timed))
        return false;
    if (!dump) return true;
    // Dumps of the exposure's levels, its level-0 colour image and its ghost-level colour image.
    const int hfRange = k16 ? 16320 : 255;
    for (int l = 0; l <= L; ++l) {
        DumpLF(ylf.level[l], "FusionDump/Y_LF_lv%i_ev%d.bmp", l, e);
        fusiondump::ShortChannel(a.YHFPyramid[PyrIndex(l, e)], hfRange, 128, 0, "FusionDump/Y_HF_lv%i_ev%d.bmp", l, e);
        if constexpr (k16) {
            const CMultiChannelImage& uv = a.UVLFPyramid[PyrIndex(l, e)];
            fusiondump::ShortChannel(uv, 16320, 0, 0, "FusionDump/UV_LF_CH0_lv%i_ev%d.bmp", l, e);
            fusiondump::ShortChannel(uv, 16320, 0, 1, "FusionDump/UV_LF_CH1_lv%i_ev%d.bmp", l, e);
        }
    }
    for (int l = 0; l < L; ++l) {
        const CMultiChannelImage& uv = a.UVHFPyramid[PyrIndex(l, e)];
        fusiondump::ShortChannel(uv, 255, 128, 0, "FusionDump/UV_HF_CH0_lv%i_ev%d.bmp", l, e);
        fusiondump::ShortChannel(uv, 255, 128, 1, "FusionDump/UV_HF_CH1_lv%i_ev%d.bmp", l, e);
    }
    CRGBYUVImage level0;
    char path[512];
    // The level-0 colour image exists only for the dumps. It is written to both dump folders.
    if (FillGhostRGB<P>(ylf.level[0], a.UVLFPyramid[PyrIndex(0, e)], &level0, p.bUVOrder, false)) {
        if (fusiondump::FormatPath(path, sizeof(path), "Dump/Aligned_%i_DownScaled.bmp", e)) level0.SaveBMP(path);
        if (fusiondump::FormatPath(path, sizeof(path), "FusionDump/Aligned_%i_DownScaled.bmp", e)) level0.SaveBMP(path);
    }
    if (fusiondump::FormatPath(path, sizeof(path), "Dump/DownScaled_%d_Lv%i.bmp", e, L)) a.GhostLevelRGB[e].SaveBMP(path);
    return true;
}

template <class P>
bool DecomposeRange(CGaussianPyramid2* k, const DecompositionParams& p, const typename P::Arrays& a, int L, int first,
                    int last, bool renderThread) {
    // The gain table is built once per call and shared by every exposure in the range.
    int32_t gainLUT[512];
    BuildShadowDetailGainLUT(p, gainLUT);
    printf("m_nHighFreqAddBackMode = %d \n", p.nHighFreqAddBackMode);
    bool ok = true;
    // A failed exposure does not stop the loop. The remaining exposures are still decomposed, and
    // the overall result is false if any one failed.
    for (int e = first; e <= last; ++e) {
        if (!DecomposeOne<P>(k, p, a, L, e, renderThread, gainLUT)) {
            printf("DownScaleImageHF: exposure %d could not be decomposed (out of memory)\n", e);
            ok = false;
        }
    }
    return ok;
}

// Input check of the completion stages; gw x gh is the ghost-level size.
template <class UVLevel>
bool CheckGhostLevel(const char* who, const DecompositionParams& p, const CRGBYUVImage* rgb, const CGrayImage* gy,
                     const UVLevel* uvLF, int* pL, int n, int* gw, int* gh) {
    // A ghost level above kMaxGhostLevel is clamped and written back through pL, so the caller
    // continues with the clamped value.
    if (rgb == nullptr || gy == nullptr || uvLF == nullptr || n < 1 || n > kMaxExposures || *pL < 0 ||
        p.nTopLevel < 0 || p.nTopLevel > 16) {
        printf("%s: refused (exposure count %d, ghost level %d, nTopLevel %d)\n", who, n, *pL, p.nTopLevel);
        return false;
    }
    if (*pL > kMaxGhostLevel) {
        printf("%s: ghost level %d clamped to %d\n", who, *pL, kMaxGhostLevel);
        *pL = kMaxGhostLevel;
    }
    *gw = rgb[0].m_nRight - rgb[0].m_nLeft;
    *gh = rgb[0].m_nBottom - rgb[0].m_nTop;
    // Every exposure's colour image, 8-bit luma and chroma level L must have the size of exposure
    // 0's colour image region. Otherwise nothing is touched.
    for (int e = 0; e < n; ++e) {
        const CRGBYUVImage& g = rgb[e];
        const UVLevel& uv = uvLF[PyrIndex(*pL, e)];
        if (g.m_pData == nullptr || g.m_nDim != 3 || g.m_nRight - g.m_nLeft != *gw || g.m_nBottom - g.m_nTop != *gh ||
            gy[e].m_pData == nullptr || gy[e].m_nWidth != *gw || gy[e].m_nHeight != *gh || uv.m_pData == nullptr ||
            uv.m_nDim != 2 || uv.m_nWidth != *gw || uv.m_nHeight != *gh || *gw < 1 || *gh < 1) {
            printf("%s: ghost-level images of exposure %d missing or of another size\n", who, e);
            return false;
        }
    }
    return true;
}

// Continues the pyramid of one exposure from level L to its top (the first level whose source
// meets the stop rule, at most 15), copies the top into YLFTop and writes the bands L..top-1.
template <class P>
bool ContinueToTop(CGaussianPyramid2* k, const DecompositionParams& p, WorkPyramid<P>& pyr, int L,
                   typename P::Level* top, CMultiChannelImage* YHFPyramid, int e, int* pTop) {
    constexpr bool k16 = std::is_same<P, Path16>::value;
    const bool dump = p.bDebugDumpEnable != 0;
    StageTimer downTimer("---Y DownScaleShortImage---");
    int t = -1;
    // This rebuilds level L + 1 and above from level L, which the callers have just replaced. The
    // levels built earlier by DecomposeOne are not reused above L.
    for (int l = L + 1; l < kPyrLevels; ++l) {
        if (!P::Down(k, pyr.level[l - 1], &pyr.level[l])) return false;
        if (dump) DumpLF(pyr.level[l], "FusionDump/Y_LF_lv%d_ev%d.bmp", l, e);
        // The last level held ends the pyramid even when the stop test never holds.
        if (StopAfter(p, pyr.level[l - 1].m_nWidth, pyr.level[l - 1].m_nHeight) || l == kPyrLevels - 1) {
            t = l;
            break;
        }
    }
    // t is the first level whose source meets the stop rule. If the rule never holds, t is the
    // last index of the array.
    if (!P::Copy(top, pyr.level[t])) return false;
    printf("nLevel = %d\n", t);
    downTimer.Stop();
    StageTimer bandTimer("---Y UpScaleByteImage2_opt---");
    // Only bands L..t-1 are rewritten. Bands below L keep the values written during decomposition.
    for (int l = L; l < t; ++l) {
        typename P::Level G;
        if (!P::Up(k, pyr.level[l + 1], &G)) return false;
        if (!SubtractCrop(pyr.level[l], G, &YHFPyramid[PyrIndex(l, e)])) return false;
        if (dump) {
            if (k16) DumpLF(G, "FusionDump/Y_LF_lv%i_ev%d_UpScaled.bmp", l, e);
            fusiondump::ShortChannel(YHFPyramid[PyrIndex(l, e)], k16 ? 16320 : 255, 128, 0,
                                     "FusionDump/Y_HF_lv%d_ev%d.bmp", l, e);
        }
    }
    bandTimer.Stop();
    *pTop = t;
    return true;
}

}  // namespace

// w and h are the doubled output size: h/2 rows and w/2 columns are converted, and each byte
// becomes v x 64. For example, 200 becomes 12800.
void ExtendByteToShortRows(const CGrayImage& src, CMultiChannelImage* dst, int w, int h) {
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h / 2, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint8_t* s = src.GetRow(y);
        int16_t* d = dst->GetRow(y);
        for (int x = 0; x < w / 2; ++x) d[(int64_t)x * dst->m_nDim] = (int16_t)(s[(int64_t)x * src.m_nDim] * 64);
    });
}

void ShortLevelToByteRows(const CMultiChannelImage& level, CGrayImage* dst) {
    const int w = level.m_nRight - level.m_nLeft, h = level.m_nBottom - level.m_nTop;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const int16_t* s = level.GetRow(y);
        uint8_t* d = dst->GetRow(y);
        // This divides by 64 with truncation, the inverse of the byte-to-short extension: 12863
        // gives 200.
        for (int x = 0; x < w; ++x) d[(int64_t)x * dst->m_nDim] = (uint8_t)(s[(int64_t)x * level.m_nDim] / 64);
    });
}

void ExtendUVToShortRows(const CYUV420Image& f, CMultiChannelImage* dst, int w, int h) {
    // Each chroma row j comes from chroma plane row m_nTop/2 + j (the clamp against m_nHeight - 1
    // keeps it inside the plane). The target row is clamped to the destination height.
    const int rows = (h + 1) / 2;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, rows, [&](int64_t j_, int) {
        const int j = (int)j_;
        const int srcRow = f.m_nTop / 2 + std::min(2 * j, f.m_nHeight - 1) / 2;
        const uint8_t* s = f.m_pUV + (int64_t)srcRow * f.m_nUVStride + f.m_nLeft;
        int16_t* d = dst->GetRow(std::min(j, dst->m_nHeight - 1));
        // w interleaved chroma bytes are scaled by 64, which matches the 16-bit luma units.
        for (int x = 0; x < w; ++x) d[x] = (int16_t)(s[x] * 64);
    });
}

void BuildShadowDetailGainLUT(const int32_t thList[8], const int32_t wList[8], int32_t table[512]) {
    // Each of the 512 entries is evaluated by InterpolateNodes over the eight threshold and weight
    // pairs.
    for (int i = 0; i < 512; ++i) table[i] = InterpolateNodes(thList, wList, 8, i);
}
void BuildShadowDetailGainLUT(const DecompositionParams& p, int32_t table[512]) {
    BuildShadowDetailGainLUT(p.nSharpenYThList, p.nSharpenYWList, table);
}

namespace {

bool CheckFrames(const char* who, const DecompositionParams& p, const CYUV420Image* frames, bool arraysPresent,
                 int* pL, int n) {
    // At least two exposures are required, since the decomposition splits them into 0..n-2 on the
    // render thread and n-1 on the worker.
    if (n < 2 || n > kMaxExposures) {
        printf("%s: exposure count %d outside 2..%d\n", who, n, kMaxExposures);
        return false;
    }
    if (frames == nullptr || !arraysPresent) {
        printf("%s: missing output array\n", who);
        return false;
    }
    const CYUV420Image* a_frames = frames;
    if (p.nTopLevel < 0 || p.nTopLevel > 16 || p.nHighFreqAddBackMode < 0 || p.nHighFreqAddBackMode > 2 ||
        p.nDownScaleLevel_Weight < 0) {
        printf("%s: nTopLevel %d, nHighFreqAddBackMode %d or nDownScaleLevel_Weight %d out of range\n", who, p.nTopLevel,
               p.nHighFreqAddBackMode, p.nDownScaleLevel_Weight);
        return false;
    }
    int L = *pL;
    if (L < 0) {
        printf("%s: ghost level %d below 0\n", who, L);
        return false;
    }
    if (L > kMaxGhostLevel) {
        printf("%s: ghost level %d clamped to %d\n", who, L, kMaxGhostLevel);
        L = kMaxGhostLevel;
    }
    const int W = a_frames[0].m_nRight - a_frames[0].m_nLeft, H = a_frames[0].m_nBottom - a_frames[0].m_nTop;
    for (int e = 0; e < n; ++e) {
        const CYUV420Image& f = a_frames[e];
        // The left and top edges must be even, so the chroma offsets m_nLeft/2 and m_nTop/2 land
        // exactly on a chroma sample pair. The chroma layout must be 0 or 1.
        if (f.m_pY == nullptr || f.m_pUV == nullptr || f.m_nRight - f.m_nLeft != W || f.m_nBottom - f.m_nTop != H ||
            (f.m_nChromaLayout != 0 && f.m_nChromaLayout != 1) || f.m_nLeft % 2 != 0 || f.m_nTop % 2 != 0) {
            printf("%s: frame %d missing, of another size than frame 0 or without interleaved chroma\n", who, e);
            return false;
        }
    }
    if (W <= 0 || H <= 0 || W % 2 != 0 || H % 2 != 0) {
        printf("%s: frame size %d x %d must be even\n", who, W, H);
        return false;
    }
    // Levels 0..L-1 must be wider and taller than 2^nTopLevel for levels up to L + 1 to exist.
    int64_t w = W / 2, h = H / 2;
    const int64_t top = (int64_t)1 << p.nTopLevel;
    // This mirrors BuildLevels' stop rule on sizes rounded up at each halving. For example, W =
    // 64, H = 48, nTopLevel = 1 and L = 3 check 32 x 24, 16 x 12 and 8 x 6 against 2, and pass.
    for (int l = 0; l < L; ++l) {
        if (top >= w || top >= h) {
            printf("%s: frame %d x %d too small for %d levels (nTopLevel %d)\n", who, W, H, L + 2, p.nTopLevel);
            return false;
        }
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    *pL = L;
    return true;
}

}  // namespace

bool CheckDecompositionInput(const char* who, const DecompositionParams& p, const DecompositionArraysByte& a, int* pL,
                             int n) {
    const bool arrays = a.FullScaleHFY != nullptr && a.HalfSizeY != nullptr && a.WeightLevelY != nullptr &&
                        a.GhostLevelY != nullptr && a.YHFPyramid != nullptr && a.UVLFPyramid != nullptr &&
                        a.UVHFPyramid != nullptr && a.GhostLevelRGB != nullptr;
    return CheckFrames(who, p, a.frames, arrays, pL, n);
}

bool CheckDecompositionInput(const char* who, const DecompositionParams& p, const DecompositionArraysShort& a, int* pL,
                             int n) {
    // The 16-bit arrays also need GhostLevelYLF, which keeps the full-precision ghost level for
    // DownScaleImageLFY.
    const bool arrays = a.FullScaleHFY != nullptr && a.HalfSizeY != nullptr && a.WeightLevelY != nullptr &&
                        a.GhostLevelY != nullptr && a.YHFPyramid != nullptr && a.GhostLevelYLF != nullptr &&
                        a.UVLFPyramid != nullptr && a.UVHFPyramid != nullptr && a.GhostLevelRGB != nullptr;
    return CheckFrames(who, p, a.frames, arrays, pL, n);
}

bool DownScaleImageHFByte(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a, int L,
                          int n) {
    // L is clamped in this local copy only. Exposures 0..n-2 are decomposed with the render-thread
    // settings: timers, the in-place 5-tap reduction and the weight-level log.
    if (k == nullptr || !CheckDecompositionInput("DownScaleImageHFByte", p, a, &L, n)) return false;
    return DecomposeRange<Path8>(k, p, a, L, 0, n - 2, true);
}

bool DownScaleImageHFLastByte(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a,
                              int L, int n) {
    if (k == nullptr || !CheckDecompositionInput("DownScaleImageHFLastByte", p, a, &L, n)) return false;
    // Only the last exposure is decomposed here, with renderThread false, so it goes through the
    // kernel object. This is the job DownHFWorker runs beside the render thread.
    return DecomposeRange<Path8>(k, p, a, L, n - 1, n - 1, false);
}

bool DownHFWorker::Launch(std::function<bool()> job, bool bFirstClusterFaster) {
    // Any earlier thread is joined first, because assigning a new thread to a joinable std::thread
    // calls std::terminate.
    Join();
    m_bResult = true;
    try {
        m_thread = std::thread([this, job, bFirstClusterFaster]() {
            // The worker uses four OpenMP threads. A real-time scheduling policy is only logged;
            // otherwise the thread's nice value is set to -19.
            omp_set_num_threads(4);
            int policy = 0, priority = 0;
            if (xlqplat::GetThreadPolicy(&policy, &priority) && policy != 0)
                XlqLogInfo("tid(%d) policy(Real-Time:%d) priority(%d)", (int)gettid(), policy, priority);
            else
                xlqplat::SetThreadNice(-19);
            // The worker is pinned to CPUs 4..7 when bFirstClusterFaster is set, and to CPUs 0..3
            // otherwise.
            xlqplat::SetThreadAffinityMask(bFirstClusterFaster ? 0xF0u : 0x0Fu);
            m_bResult = job();
        });
    } catch (const std::exception&) {
        printf("DownHFWorker: the worker could not be started; decomposing on the calling thread\n");
        // If std::thread cannot start, the job runs synchronously and the result is stored. False
        // reports that no thread was started, and Join then returns the stored result.
        m_bResult = job();
        return false;
    }
    return true;
}

bool DownHFWorker::Start(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a, int L,
                         int n, bool bFirstClusterFaster) {
    // k, p, a, L and n are captured by value, so the arrays struct is copied into the job. The
    // arrays it points to must stay alive until Join.
    return Launch([k, p, a, L, n]() { return DownScaleImageHFLastByte(k, p, a, L, n); }, bFirstClusterFaster);
}

bool DownHFWorker::Start(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a, int L,
                         int n, bool bFirstClusterFaster) {
    return Launch([k, p, a, L, n]() { return DownScaleImageHFLast(k, p, a, L, n); }, bFirstClusterFaster);
}

// If no thread is joinable, the last stored result is returned: true after a reset, or the
// synchronous result.
bool DownHFWorker::Join() {
    if (m_thread.joinable()) m_thread.join();
    return m_bResult;
}

bool DownScaleImageLFYByte(CGaussianPyramid2* k, const DecompositionParams& p, CGrayImage* YLFTop,
                           CGrayImage* GhostLevelY, CMultiChannelImage* YHFPyramid, CGrayImage* UVLFPyramid,
                           CRGBYUVImage* GhostLevelRGB, int L, int n, uint8_t bDeghost, int* pTop) {
    int gw, gh;
    if (k == nullptr || YLFTop == nullptr || YHFPyramid == nullptr ||
        !CheckGhostLevel("DownScaleImageLFYByte", p, GhostLevelRGB, GhostLevelY, UVLFPyramid, &L, n, &gw, &gh))
        return false;
    StageTimer pyramidTimer("---Y ShortImagePyramid---");
    printf("bDeghost = %d \n", bDeghost);
    // The ghost colour images were changed outside this stage. They are converted back to Y and
    // chroma in place, row by row.
    for (int e = 0; e < n; ++e)
        if (!RGBToYUVRows(&GhostLevelRGB[e], false, p.bUVOrder != 0)) return false;
    std::vector<WorkPyramid<Path8>> ylf((size_t)n);
    // Level L of every exposure is taken from the converted colour image, ghosts or not.
    for (int e = 0; e < n; ++e) {
        CGrayImage& lv = ylf[e].level[L];
        if (!lv.Allocate(gw, gh, 1)) return false;
        for (int y = 0; y < gh; ++y) {
            const uint8_t* s = GhostLevelRGB[e].GetRow(y);
            uint8_t* dy = lv.GetRow(y);
            uint8_t* gy = GhostLevelY[e].GetRow(y);
            uint8_t* uv = UVLFPyramid[PyrIndex(L, e)].GetRow(y);
            for (int x = 0; x < gw; ++x) {
                // Level L, the 8-bit ghost luma and chroma level L of every exposure are all
                // overwritten from the converted image at every pixel.
                dy[x] = gy[x] = s[3 * x];
                uv[2 * x] = s[3 * x + 1];
                uv[2 * x + 1] = s[3 * x + 2];
            }
        }
    }
    pyramidTimer.Stop();
    int top = -1;
    // Each exposure writes pTop in turn, so the value reported is the top of the last exposure.
    for (int e = 0; e < n; ++e)
        if (!ContinueToTop<Path8>(k, p, ylf[e], L, &YLFTop[e], YHFPyramid, e, &top)) return false;
    if (pTop != nullptr) *pTop = top;
    return true;
}

bool DownScaleImageHF(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a, int L,
                      int n) {
    if (k == nullptr || !CheckDecompositionInput("DownScaleImageHF", p, a, &L, n)) return false;
    // This is the same split as the 8-bit path: exposures 0..n-2 here, and the last one through
    // DownScaleImageHFLast.
    return DecomposeRange<Path16>(k, p, a, L, 0, n - 2, true);
}

bool DownScaleImageHFLast(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a,
                          int L, int n) {
    if (k == nullptr || !CheckDecompositionInput("DownScaleImageHFLast", p, a, &L, n)) return false;
    return DecomposeRange<Path16>(k, p, a, L, n - 1, n - 1, false);
}

bool DownScaleImageLFY(CGaussianPyramid2* k, const DecompositionParams& p, CMultiChannelImage* YLFTop,
                       CGrayImage* GhostLevelY, CMultiChannelImage* YHFPyramid, CMultiChannelImage* UVLFPyramid,
                       CMultiChannelImage* GhostLevelYLF, CRGBYUVImage* GhostLevelRGB, int L, int n, uint8_t bDeghost,
                       const CGrayImage* LabelWeight, int* pTop) {
    const char* who = "DownScaleImageLFY";
    int gw, gh;
    if (k == nullptr || YLFTop == nullptr || YHFPyramid == nullptr || GhostLevelYLF == nullptr ||
        !CheckGhostLevel(who, p, GhostLevelRGB, GhostLevelY, UVLFPyramid, &L, n, &gw, &gh))
        return false;
    for (int e = 0; e < n; ++e) {
        const CMultiChannelImage& lf = GhostLevelYLF[e];
        if (lf.m_pData == nullptr || lf.m_nDim != 1 || lf.m_nWidth != gw || lf.m_nHeight != gh) {
            printf("%s: 16-bit ghost level of exposure %d missing or of another size\n", who, e);
            return false;
        }
    }
    StageTimer pyramidTimer("---Y ShortImagePyramid---");
    printf("bDeghost = %d \n", bDeghost);
    for (int e = 0; e < n; ++e)
        if (!RGBToYUVRows(&GhostLevelRGB[e], false, p.bUVOrder != 0)) return false;
    std::vector<WorkPyramid<Path16>> ylf((size_t)n);
    // Level L starts from the full-precision 16-bit ghost level rather than from the converted
    // 8-bit image. Pixels the deghost step leaves alone keep that precision.
    for (int e = 0; e < n; ++e)
        if (!ylf[e].level[L].CopyFrom(GhostLevelYLF[e])) return false;
    pyramidTimer.Stop();
    if (bDeghost) {
        // A missing label-weight image reads as 0 everywhere.
        auto weight = [&](int e, int x, int y) -> int {
            if (LabelWeight == nullptr) return 0;
            const CGrayImage& lw = LabelWeight[e];
            if (lw.m_pData == nullptr || lw.m_nWidth < 1 || lw.m_nHeight < 1) return 0;
            // Columns beyond the label-weight width read the last column.
            return lw.GetRow(y)[x < lw.m_nWidth ? x : lw.m_nWidth - 1];
        };
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x) {
                // For each pixel, the reference exposure A is the one with a nonzero weight
                // closest to mid-range, with ties going to the earlier exposure. For example,
                // weights 0, 200 and 100 score 0, 55 and 100, so A = 2. If every weight is 0 or
                // 255, no exposure scores above 0 and the pixel is left unchanged.
                int A = -1, best = 0;
                for (int e = 0; e < n; ++e) {
                    const int v = weight(e, x, y);
                    const int m = v < 255 - v ? v : 255 - v;
                    if (v != 0 && m > best) {
                        best = m;
                        A = e;
                    }
                }
                if (A < 0) continue;
                const uint8_t* pa = GhostLevelRGB[A].GetRow(y) + 3 * x;
                // A's own values stay as they are. The other exposures are rebuilt around A's
                // 16-bit level.
                const int16_t base = GhostLevelYLF[A].GetRow(y)[x];
                for (int e = 0; e < n; ++e) {
                    if (e == A) continue;
                    const uint8_t* pe = GhostLevelRGB[e].GetRow(y) + 3 * x;
                    GhostLevelY[e].GetRow(y)[x] = pe[0];
                    // The 16-bit level is A's full-precision value plus 64 times the converted
                    // luma difference. For example, base 6400, e's Y 110 and A's Y 100 give 6400 +
                    // 640 = 7040.
                    ylf[e].level[L].GetRow(y)[x] = (int16_t)(base + 64 * ((int)pe[0] - (int)pa[0]));
                    int16_t* uv = UVLFPyramid[PyrIndex(L, e)].GetRow(y) + 2 * x;
                    // Chroma is taken from the converted colour image in 16-bit units (x 64). The
                    // 8-bit ghost luma is also replaced, but only at pixels that have a reference
                    // exposure.
                    uv[0] = (int16_t)(pe[1] * 64);
                    uv[1] = (int16_t)(pe[2] * 64);
                }
            }
    }
    if (p.bDebugDumpEnable)
        for (int e = 0; e < n; ++e) DumpLF(ylf[e].level[L], "FusionDump/Y_LF_lv%d_ev%d.bmp", L, e);
    int top = -1;
    // The pyramid is completed from the possibly rewritten level L for every exposure. Bands L and
    // up are replaced and the top is copied into YLFTop.
    for (int e = 0; e < n; ++e)
        if (!ContinueToTop<Path16>(k, p, ylf[e], L, &YLFTop[e], YHFPyramid, e, &top)) return false;
    if (pTop != nullptr) *pTop = top;
    return true;
}
