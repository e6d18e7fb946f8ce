/*
 * Refines a 0..128 portrait mask against a three-channel guide and supplies the operators the
 * refinement chains together. RefineMaskImage blurs and erodes the mask, builds a guide pyramid
 * from the context's kernel base, and fits the mask to the coarsest level used. There it smooths
 * the mask with a colour-guided mean near its edges and cleans it with blended opening, closing
 * and erosion. It then walks back to the finest level, each time doubling mask and edge map,
 * re-guiding, sharpening, blurring and truncating. It ends by dropping small regions and opening.
 * Most row loops run in parallel, one output row per task.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "fuse/ai/PortraitMask.h"
#include "fuse/core/BoxSmooth.h"
#include "fuse/core/DebugLog.h"
#include "fuse/filters/MorphologyFilter.h"
#include "fuse/filters/SmoothFilter5x5.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/core/ParallelFor.h"

namespace {

inline int W(const CBasicImageArray<unsigned char>& i) { return i.m_nWidth; }
inline int H(const CBasicImageArray<unsigned char>& i) { return i.m_nHeight; }

bool Usable(const CBasicImageArray<unsigned char>& i) { return i.m_pData && i.m_nWidth > 0 && i.m_nHeight > 0; }

// dst = src cropped or edge-extended (last column and row repeated) to w x h.
bool FitTo(const CGrayImage& src, int w, int h, CGrayImage* pDst) {
    // Example: a 5 x 3 source fitted to 6 x 4 repeats column 4 in column 5 and row 2 in row 3. A
    // larger source is simply cropped to its top-left w x h.
    if (!Usable(src) || !pDst->Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) {
        const unsigned char* s = src.GetRow(std::min(y, H(src) - 1));
        unsigned char* d = pDst->GetRow(y);
        for (int x = 0; x < w; ++x) d[x] = s[std::min(x, W(src) - 1)];
    }
    return true;
}

bool FitInPlace(CGrayImage* pMask, int w, int h) {
    // Equal sizes skip the copy. Otherwise the fitted copy replaces the mask, which then has
    // exactly w x h.
    if (W(*pMask) == w && H(*pMask) == h) return true;
    CGrayImage t;
    return FitTo(*pMask, w, h, &t) && CopyGrayImage(pMask, t);
}

// Opening/closing passes (plus shapes for even passes, squares for odd) blended back by weight.
bool Mofo(CGrayImage* pMask, int passes, int weight) {
    // Each pass ping-pongs between a and b: erode then dilate, then dilate then erode, so b ends
    // holding the closing of the opening. That result is blended in with a weight out of 128 (128
    // replaces the mask outright) and feeds the next pass, so shapes alternate cross, square,
    // cross.
    CMorphologyFilter m;
    for (int i = 0; i < passes; ++i) {
        CGrayImage a, b, blended;
        const bool even = (i & 1) == 0;
        const bool ok = even ? (m.ErodeCross(pMask, &a) && m.DilateCross(&a, &b) && m.DilateCross(&b, &a) &&
                                m.ErodeCross(&a, &b))
                             : (m.Erode3x3(pMask, &a) && m.Dilate3x3(&a, &b) && m.Dilate3x3(&b, &a) &&
                                m.Erode3x3(&a, &b));
        if (!ok || !BlendMaskImage(b, *pMask, &blended, weight) || !CopyGrayImage(pMask, blended)) return false;
    }
    return true;
}

bool FarErosion(CGrayImage* pMask, int passes, int weight) {
    // Erosion only: each pass erodes once (cross on even passes, 3 x 3 square on odd) and blends
    // the result back with a weight out of 128. A weight of 16 moves each pixel an eighth of the
    // way toward its eroded value.
    CMorphologyFilter m;
    for (int i = 0; i < passes; ++i) {
        CGrayImage f, blended;
        const bool ok = (i & 1) == 0 ? m.ErodeCross(pMask, &f) : m.Erode3x3(pMask, &f);
        if (!ok || !BlendMaskImage(f, *pMask, &blended, weight) || !CopyGrayImage(pMask, blended)) return false;
    }
    return true;
}

}  // namespace

bool MaskHasVariation(const CGrayImage* pImage) {
    if (pImage == nullptr || pImage->m_pData == nullptr) return false;
    // The size comes from the region-of-interest bounds. The scan stops at the first pixel that
    // differs from the first one.
    const int w = pImage->m_nRight - pImage->m_nLeft, h = pImage->m_nBottom - pImage->m_nTop;
    if (w <= 0 || h <= 0) return false;
    const unsigned char first = pImage->GetRow(0)[0];
    for (int y = 0; y < h; ++y) {
        const unsigned char* r = pImage->GetRow(y);
        for (int x = 0; x < w; ++x)
            if (r[x] != first) return true;
    }
    return false;
}

bool ExtractEdgeMaskImage(const CGrayImage& src, CGrayImage* pDst, int threshold) {
    if (!Usable(src) || !pDst || pDst == &src || !pDst->Allocate(W(src), H(src), 1)) return false;
    const int w = W(src), h = H(src);
    // Rows are handed to workers in chunks of 8. Each task writes only its own output row while
    // reading src's neighbouring rows, so pDst and src must be separate images.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        const unsigned char* u = src.GetRow(std::max(y - 1, 0));
        const unsigned char* c = src.GetRow(y);
        const unsigned char* d = src.GetRow(std::min(y + 1, h - 1));
        unsigned char* o = pDst->GetRow(y);
        for (int x = 0; x < w; ++x) {
            // Rows above and below are clamped, so on row 0 the upper neighbour is the pixel
            // itself. Example: a 0 next to a 128 gives e = 128, while with threshold 8 a spread of
            // 7 gives 0.
            int lo = std::min({c[x], u[x], d[x]}), hi = std::max({c[x], u[x], d[x]});
            if (x > 0) lo = std::min<int>(lo, c[x - 1]), hi = std::max<int>(hi, c[x - 1]);
            if (x + 1 < w) lo = std::min<int>(lo, c[x + 1]), hi = std::max<int>(hi, c[x + 1]);
            const int e = hi - lo;
            o[x] = static_cast<unsigned char>(e < threshold ? 0 : e);
        }
    });
    return true;
}

bool BilateralUpScaleMaskImage_Opt(const CRGBYUVImage& guide, const CGrayImage& edge, const CGrayImage& maskIn,
                                   CGrayImage* pMaskOut, int r) {
    const int w = W(maskIn), h = H(maskIn);
    // pMaskOut must be a separate image, because tasks read maskIn's neighbouring rows while other
    // rows of the output are being written.
    if (!Usable(guide) || guide.m_nDim < 3 || !Usable(maskIn) || !Usable(edge) || W(edge) < w || H(edge) < h ||
        W(guide) < w || H(guide) < h || !pMaskOut || pMaskOut == &maskIn || r < 0) {
        XlqLogError("BilateralUpScaleMaskImage_Opt: guide or edge map smaller than the %d x %d mask", w, h);
        return false;
    }
    if (!pMaskOut->Allocate(w, h, 1)) return false;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        unsigned char* o = pMaskOut->GetRow(y);
        for (int x = 0; x < w; ++x) {
            // Pixels off the edge map are copied unchanged; only edge pixels pay for the
            // colour-weighted window.
            if (edge.GetRow(y)[x] == 0) {
                o[x] = maskIn.GetRow(y)[x];
                continue;
            }
            const unsigned char* cp = guide.GetRow(y) + 3 * x;
            int f[3];
            for (int k = 0; k < 3; ++k) {
                int64_t sum = 0;
                int count = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                        const int d = guide.GetRow(ny)[3 * nx + k] - cp[k];
                        sum += d * d;
                        ++count;
                    }
                // Interior: eight neighbours, a shift by 3; border: the mean over those inside.
                int v = count == 8 ? static_cast<int>(sum >> 3) : static_cast<int>(sum / count);
                v = std::min(v, 32767);  // saturated: the factor stays positive
                // f is a per-channel sharpness. A flat neighbourhood (mean squared difference up
                // to 255) gets 128, a busier one gets 32768 / v. For example, v = 1024 gives 32,
                // so colour differences there weigh less.
                f[k] = v <= 255 ? 128 : 32768 / v;
            }
            uint64_t A = 0, B = 0;
            for (int ny = std::max(y - r, 0); ny <= std::min(y + r, h - 1); ++ny) {
                const unsigned char* g = guide.GetRow(ny);
                const unsigned char* e = edge.GetRow(ny);
                const unsigned char* m = maskIn.GetRow(ny);
                for (int nx = std::max(x - r, 0); nx <= std::min(x + r, w - 1); ++nx) {
                    int sh = 8;
                    for (int k = 0; k < 3; ++k) {
                        const int d = g[3 * nx + k] - cp[k];
                        // Each channel lowers the weight exponent from 8 by d^2 * f / 2^15. With f
                        // = 128, a difference of 16 costs one step, and a neighbour whose exponent
                        // drops below 0 is left out.
                        sh -= (d * d * f[k]) >> 15;
                    }
                    if (sh < 0) continue;
                    // Neighbours on a strong edge count less: s = 128 - edge below 128, else 1.
                    // The centre pixel always has exponent 8 and s >= 1, so B is never zero.
                    const uint64_t s = e[nx] < 128 ? 128u - e[nx] : 1u;
                    A += (s * m[nx]) << sh;
                    B += s << sh;
                }
            }
            // Rounded weighted mean of the mask, capped at 128.
            o[x] = static_cast<unsigned char>(std::min<uint64_t>((A + B / 2) / B, 128));
        }
    });
    return true;
}

bool EnhanceMaskEdge(CGrayImage* pMask, int gainP, int threP, int gainN, int threN) {
    if (!pMask || !Usable(*pMask)) return false;
    CSmoothFilter5x5 sm;
    CGrayImage s1, s2;
    if (!sm.SmoothGrayImage_opt(pMask, &s1, false) || !sm.SmoothGrayImage_opt(&s1, &s2, false)) return false;
    const int w = W(*pMask), h = H(*pMask);
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        unsigned char* m = pMask->GetRow(y);
        const unsigned char* a = s1.GetRow(y);
        const unsigned char* b = s2.GetRow(y);
        for (int x = 0; x < w; ++x) {
            // s1 is one 5 x 5 smoothing and s2 is two, so d is a band-pass of the mask. Both are
            // finished before this loop, so the in-place write reads no altered values.
            const int64_t d = int64_t(a[x]) - b[x];
            int64_t v = m[x];
            // Example with gains 64 and thresholds 0: d = 10 adds 5 and d = -10 subtracts 5. The
            // positive side shifts (rounding down), while the negative side divides (rounding
            // toward zero).
            if (d >= threP)
                v += ((d - threP) * gainP) >> 7;
            else if (d < -threN)
                v += ((d + threN) * gainN) / 128;
            m[x] = static_cast<unsigned char>(std::min<int64_t>(std::max<int64_t>(v, 0), 128));
        }
    });
    return true;
}

bool BlendMaskImage(const CGrayImage& filtered, const CGrayImage& in, CGrayImage* pOut, int w) {
    if (!Usable(filtered) || !Usable(in) || W(in) < W(filtered) || H(in) < H(filtered) || !pOut) return false;
    // The output has filtered's size; in may be larger, and only its top-left part is read. The
    // blend goes into a temporary first, so pOut may be one of the inputs. Example: w = 64, in
    // 128, filtered 0 gives 64.
    const int ww = W(filtered), hh = H(filtered);
    CGrayImage t;
    if (!t.Allocate(ww, hh, 1)) return false;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, hh, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        const unsigned char* f = filtered.GetRow(y);
        const unsigned char* i = in.GetRow(y);
        unsigned char* o = t.GetRow(y);
        for (int x = 0; x < ww; ++x) o[x] = static_cast<unsigned char>(((128 - w) * i[x] + w * f[x]) >> 7);
    });
    return CopyGrayImage(pOut, t);
}

bool MaskTruncate(const CGrayImage& src, CGrayImage* pDst, int lowPercent, int max) {
    if (!Usable(src) || !pDst || pDst == &src || !pDst->Allocate(W(src), H(src), 1)) return false;
    const int hi = max;
    // Example with the defaults nRefine_binary 45 and nRefineMAX 70: (70 * 256) / 100 = 179 and
    // (45 * 179) >> 8 = 31. Values therefore ramp from 31 to 70, and g = 50 gives (19 * 128) / 39
    // = 62.
    int lo = (lowPercent * ((hi * 256) / 100)) >> 8;
    lo = std::min(std::max(lo, 0), std::max(hi - 1, 0));
    for (int y = 0; y < H(src); ++y) {
        const unsigned char* s = src.GetRow(y);
        unsigned char* o = pDst->GetRow(y);
        for (int x = 0; x < W(src); ++x) {
            const int g = s[x];
            // Values below lo come out negative and clamp to 0. With max <= 0, lo clamps to 0 and
            // every pixel meets g >= hi, giving 128.
            const int l = g >= hi ? 128 : hi == lo ? 0 : ((g - lo) * 128) / (hi - lo);
            o[x] = static_cast<unsigned char>(std::min(std::max(l, 0), 255));
        }
    }
    return true;
}

bool CWaveFrontMask_U(const CGrayImage& src, CGrayImage* pDst, int ratio, int tolerance) {
    if (!Usable(src) || !pDst || pDst == &src) return false;
    const int w = W(src), h = H(src);
    // Coordinates go on the stack as uint16_t, which holds 0..65535, the largest index of a
    // 65536-wide image.
    if (w > 65536 || h > 65536) {
        XlqLogError("CWaveFrontMask_U: %d x %d is past 16-bit coordinates", w, h);
        return false;
    }
    const int64_t n = int64_t(w) * h;
    std::vector<int32_t> label, size(1, 0);
    std::vector<uint16_t> stack;
    try {
        label.assign(static_cast<size_t>(n), 0);
        // Two entries per pixel suffice: a pixel is labelled when it is pushed, so each is pushed
        // at most once.
        stack.resize(static_cast<size_t>(2 * n));
    } catch (const std::bad_alloc&) {
        XlqLogError("CWaveFrontMask_U: no working arrays for %d x %d", w, h);
        return false;
    }
    if (!pDst->Allocate(w, h, 1)) return false;
    // Any non-zero pixel is class 128, otherwise 0. With the tolerance of 32 the refinement
    // passes, zero pixels never join a region; a tolerance of 128 or more would let them join.
    auto cls = [&](int x, int y) { return src.GetRow(y)[x] ? 128 : 0; };
    int32_t nmax = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Label 0 means not yet visited; size[0] stays 0 for unlabelled pixels.
            if (!src.GetRow(y)[x] || label[size_t(y) * w + x]) continue;
            int32_t j = 0;
            try {
                size.push_back(0);
            } catch (const std::bad_alloc&) {
                return false;
            }
            j = static_cast<int32_t>(size.size() - 1);
            int64_t top = 0, count = 0;
            label[size_t(y) * w + x] = j;
            stack[0] = static_cast<uint16_t>(x);
            stack[1] = static_cast<uint16_t>(y);
            top = 1;
            while (top > 0) {
                --top;
                // Pops go depth first, and each pop counts one pixel, so count ends as the
                // region's size.
                const int qx = stack[2 * top], qy = stack[2 * top + 1];
                ++count;
                const int qc = cls(qx, qy);
                const int nb[4][2] = {{qx, qy + 1}, {qx, qy - 1}, {qx + 1, qy}, {qx - 1, qy}};
                for (const auto& p : nb) {
                    if (p[0] < 0 || p[1] < 0 || p[0] >= w || p[1] >= h) continue;
                    int32_t& l = label[size_t(p[1]) * w + p[0]];
                    if (l || std::abs(cls(p[0], p[1]) - qc) > tolerance) continue;
                    l = j;
                    stack[2 * top] = static_cast<uint16_t>(p[0]);
                    stack[2 * top + 1] = static_cast<uint16_t>(p[1]);
                    ++top;
                }
            }
            size[j] = static_cast<int32_t>(count);
            nmax = std::max(nmax, size[j]);
        }
    // Example: 640 x 480 with ratio 7 gives o = 2150. A region survives with more than 2150 pixels
    // or when it ties the largest, and survivors keep their source values.
    const int o = static_cast<int>(static_cast<float>(int64_t(w) * ratio * h) / 1000.0f);
    for (int y = 0; y < h; ++y) {
        const unsigned char* s = src.GetRow(y);
        unsigned char* d = pDst->GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int32_t sz = size[label[size_t(y) * w + x]];
            d[x] = (sz >= nmax || sz > o) ? s[x] : 0;
        }
    }
    return true;
}

bool RefineMaskImage(void* pContext, CRGBYUVImage* pGuide, CGrayImage* pMask, int nMatchLevel, int nUpScaleWinW,
                     int nSigmaSw, int nKSize, int nBinary, int nErosionWeight, int nMax) {
    (void)nSigmaSw;
    (void)nErosionWeight;
    // The context supplies the pyramid's kernel base and the stage parameters; the guide must have
    // exactly three channels.
    GetMaskContext* ctx = static_cast<GetMaskContext*>(pContext);
    if (!ctx || !ctx->pPyramid || !pGuide || !Usable(*pGuide) || pGuide->m_nDim != 3 || !pMask || !Usable(*pMask)) {
        XlqLogError("RefineMaskImage: missing context, guide or mask");
        return false;
    }
    const PortraitMaskParams& p = ctx->params;
    // The level count is clamped to 1..4 to fit G. With 1, the loop in step 7 never runs and the
    // mask ends at the guide's own size.
    const int N = std::min(std::max(nMatchLevel, 1), 4);
    const int K = std::max(nKSize, 0), R = std::max(nUpScaleWinW, 0);
    CMorphologyFilter morph;
    const bool D = p.bDebugDumpEnable != 0;
    char path[64];

    // 1-2: box blur, then 3 x 3 erosion back into the mask.
    {
        CGrayImage s;
        StageTimer blurTimer("--BoxFilter--");
        if (!SmoothImage(*pMask, s, K, K, 0)) return false;
        blurTimer.Stop();
        if (D) s.SaveGrayBMP("MaskDump/Boxfiltered.bmp"), pMask->SaveGrayBMP("MaskDump/pFarMaskImage.bmp");
        StageTimer erodeTimer("--Min3x3_Square--");
        if (!morph.Erode3x3(&s, pMask)) return false;
        erodeTimer.Stop();
        if (D) pMask->SaveGrayBMP("MaskDump/Min3x3_Square.bmp");
    }
    // 3-4: guide pyramid G0 .. G(N - 1).
    StageTimer guideTimer("--YCbCr2RGB--");
    CRGBYUVImage G[4];
    if (!G[0].Allocate(W(*pGuide), H(*pGuide), 3)) return false;
    for (int y = 0; y < H(*pGuide); ++y)
        std::copy(pGuide->GetRow(y), pGuide->GetRow(y) + 3 * W(*pGuide), G[0].GetRow(y));
    G[0].m_bYUV = pGuide->m_bYUV;
    guideTimer.Stop();
    StageTimer pyramidTimer("--DownScaleImage--");
    // Example: a 1000 x 752 guide with N = 3 gives levels of 1000 x 752, 500 x 376 and 250 x 188.
    for (int k = 1; k < N; ++k)
        if (!DownScaleImage2x(ctx->pPyramid, G[k - 1], &G[k], false, false)) return false;
    pyramidTimer.Stop();
    if (D) G[0].SaveBMP("MaskDump/YUVPyramid_0.bmp");
    // The mask enters at about the match level's size (halvings round up): fit it exactly.
    if (!FitInPlace(pMask, W(G[N - 1]), H(G[N - 1]))) return false;

    // 5: guided smoothing at the match level.
    StageTimer earlyTimer("--BilateralUpScaleMaskImage_Opt1--");
    // Uses the same edge threshold of 8 as step 7: only pixels whose neighbourhood spread is at
    // least 8 are re-weighted.
    if (p.bEarlyMaskBilateral) {
        CGrayImage e, t;
        if (!ExtractEdgeMaskImage(*pMask, &e, 8) || !BilateralUpScaleMaskImage_Opt(G[N - 1], e, *pMask, &t, R) ||
            !CopyGrayImage(pMask, t))
            return false;
    }
    earlyTimer.Stop();
    if (D) pMask->SaveGrayBMP("MaskDump/pFarMaskImage.bmp"), G[N - 1].SaveBMP("MaskDump/MatchLevelRGB.bmp");
    // 6: cleaning at the match level when the mask is not uniform.
    if (MaskHasVariation(pMask)) {
        if (D) pMask->SaveGrayBMP("MaskDump/FarMaskIn.bmp");
        if (p.nMatchLevelMofoOption > 0) {
            StageTimer mofoTimer("--MofoFilter Far--");
            if (!Mofo(pMask, p.nMatchLevelMofoOption, p.nMatchLevelMofoWeight)) return false;
            mofoTimer.Stop();
            if (D) pMask->SaveGrayBMP("MaskDump/Mofo_FarMask.bmp");
        }
        if (p.nMatchLevelFarErosionOption > 0) {
            StageTimer farTimer("--Far Erosion--");
            if (!FarErosion(pMask, p.nMatchLevelFarErosionOption, p.nMatchLevelCloseErosionWeight)) return false;
            farTimer.Stop();
            if (D) pMask->SaveGrayBMP("MaskDump/Erosion_FarMask.bmp");
        }
    }
    // 7: coarse to fine, each doubling fitted to the next finer guide level.
    for (int k = N - 2; k >= 0; --k) {
        CGrayImage e, e2, m2, t, s;
        StageTimer edgeTimer("--ExtractEdgeMaskImage--");
        if (!ExtractEdgeMaskImage(*pMask, &e, 8)) return false;
        edgeTimer.Stop();
        StageTimer edgeUpTimer("--UpScaleImage--");
        // The edge map is taken from the coarse mask and doubled alongside it, so the guided mean
        // at the finer level re-weights only where the coarse mask had edges.
        if (!UpScaleImage2x(ctx->pPyramid, e, &t, false, false) || !FitTo(t, W(G[k]), H(G[k]), &e2)) return false;
        edgeUpTimer.Stop();
        StageTimer maskUpTimer("--UpScaleImage--");
        if (!UpScaleImage2x(ctx->pPyramid, *pMask, &t, false, false) || !FitTo(t, W(G[k]), H(G[k]), &m2)) return false;
        if (D) m2.SaveGrayBMP("MaskDump/UpScaleImage.bmp");
        maskUpTimer.Stop();
        StageTimer bilateralTimer("--BilateralUpScaleMaskImage_Opt--");
        if (!BilateralUpScaleMaskImage_Opt(G[k], e2, m2, &t, R) || !CopyGrayImage(pMask, t)) return false;
        bilateralTimer.Stop();
        if (p.nUpScaleMofoOption > 0) {
            StageTimer upMofoTimer("--UpScale Mofo--");
            if (!Mofo(pMask, p.nUpScaleMofoOption, p.nUpScaleMofoWeight)) return false;
            upMofoTimer.Stop();
        }
        if (p.nSharpMaskP || p.nSharpMaskN || p.nSharpThreP || p.nSharpThreN) {
            StageTimer enhanceTimer("--EnhanceMaskEdge--");
            if (!EnhanceMaskEdge(pMask, p.nSharpMaskP, p.nSharpThreP, p.nSharpMaskN, p.nSharpThreN)) return false;
            enhanceTimer.Stop();
        }
        StageTimer smoothTimer("--BoxFilter--");
        if (!SmoothImage(*pMask, s, K, K, 0)) return false;
        smoothTimer.Stop();
        if (D) s.SaveGrayBMP("MaskDump/BoxFiltered_MaskOut.bmp");
        StageTimer truncateTimer("--MaskTruncate--");
        // The blurred copy s is truncated back into the mask, giving a ramp from nBinary percent
        // of nMax up to nMax.
        if (!MaskTruncate(s, pMask, nBinary, nMax)) return false;
        truncateTimer.Stop();
        if (D) {
            pMask->SaveGrayBMP("MaskDump/Truncated_MaskOut.bmp");
            // The level number has at most one digit: every name fits.
            if (std::snprintf(path, sizeof(path), "MaskDump/Level%d_RGB.bmp", k) < int(sizeof(path)))
                G[k].SaveBMP(path);
            if (std::snprintf(path, sizeof(path), "MaskDump/UpScale%d_RGB.bmp", k) < int(sizeof(path)))
                G[k].SaveBMP(path);
            if (std::snprintf(path, sizeof(path), "MaskDump/UpScale%d_EdgeMask.bmp", k) < int(sizeof(path)))
                e2.SaveGrayBMP(path);
            if (std::snprintf(path, sizeof(path), "MaskDump/UpScale%d_MaskIn.bmp", k) < int(sizeof(path)))
                m2.SaveGrayBMP(path);
            if (std::snprintf(path, sizeof(path), "MaskDump/UpScale%d_MaskOut.bmp", k) < int(sizeof(path)))
                pMask->SaveGrayBMP(path);
        }
    }
    // 8: small separate regions dropped (a failure keeps the mask).
    if (p.bConnectionDetection == 1) {
        CGrayImage t;
        Tic();
        // Tolerance 32 keeps zero pixels out of every region. A failure, or a failed copy, leaves
        // the mask as it was.
        if (CWaveFrontMask_U(*pMask, &t, p.nConnectionRatio, 32)) CopyGrayImage(pMask, t);
        Toc("--CWaveFrontMask_U--");
    }
    // 9: opening.
    CGrayImage t;
    // Opening: a 3 x 3 erosion into t, then a 3 x 3 dilation back into the mask, which removes
    // bright details narrower than the square.
    if (!morph.Erode3x3(pMask, &t) || !morph.Dilate3x3(&t, pMask)) return false;
    if (p.bDebugDumpEnable) pMask->SaveGrayBMP("MaskDump/CWaveFrontMask_U.bmp");
    return true;
}
