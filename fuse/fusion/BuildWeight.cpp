// Weight maps and the weight pyramid.
#include "fuse/fusion/BuildWeight.h"

#include <cstdio>
#include <cstring>

#include "fuse/core/BoxSmooth.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/filters/MorphologyFilter.h"
#include "fuse/fusion/FusionDump.h"
#include "fuse/fusion/MaskFit.h"
#include "fuse/pyramid/FlowImageOps.h"

namespace {

constexpr int kMaxLevel = 14;  // a level above it has no room for the next level of the 16
// This team size also sizes the totals slots in GhostLevelLoop, so the two must stay equal.
constexpr int kTotalsTeam = 4;

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// One row of an image with its width; reads clamp the column (fitted masks can be narrower than
// a level) and an image without pixels reads as 0.
struct RowRef {
    const uint8_t* p = nullptr;
    int w = 0;
    void Set(const CBasicImageArray<unsigned char>* img, int y) {
        if (img == nullptr || img->m_pData == nullptr || img->m_nWidth < 1 || img->m_nHeight < 1) {
            p = nullptr;
            w = 0;
        } else {
            p = img->GetRow(y);  // row clamped to the image
            w = img->m_nWidth;
        }
    }
    int operator[](int x) const { return p == nullptr ? 0 : p[x < w ? x : w - 1]; }
};

// What a per-pixel loop applies.
struct LoopKind {
    bool skin;          // a skin mask is read
    bool boost;         // the skin boost (rate other than 100) applies
    bool boostClamped;  // boost limited to m0..F (else stored as computed)
    bool open;          // ramp interval open
    bool twoDivisions;  // ramp with two divisions
    bool ghost;         // ghost rules and label-weight adjustments
    bool totals;        // per-exposure totals
};

struct LoopData {
    const BuildWeightParams* p;
    const CGrayImage* luma;  // [n]
    const CBasicImageArray<unsigned char>* skin;
    const CBasicImageArray<unsigned char>* label;
    const CGrayImage* labelWeight;  // [n] or null
    // Each exposure has one 256-entry row, indexed directly by an 8-bit luma sample.
    int32_t (*lut)[256];
    // ch is at least n, and channels n..ch-1 of each pixel are written as 0.
    int n, ch, r, favoured;
};

// The rows one output row reads.
struct LoopRows {
    RowRef luma[8], labelWeight[8], skin, label;
    // Only the rows of the first n exposures are refreshed, since only those are read.
    void Set(const LoopData& d, int y) {
        for (int e = 0; e < d.n; ++e) {
            luma[e].Set(&d.luma[e], y);
            labelWeight[e].Set(d.labelWeight != nullptr ? &d.labelWeight[e] : nullptr, y);
        }
        skin.Set(d.skin, y);
        label.Set(d.label, y);
    }
};

// One pixel: table lookup, skin rules, ghost rules, normalisation, label-weight adjustments.
void WeightPixel(const LoopKind& kind, const LoopData& d, const LoopRows& rows, int x, int32_t* W, uint8_t* out,
                 int64_t* totals) {
    const BuildWeightParams& p = *d.p;
    const int32_t m0 = p.weights.m_nMinWeight, F = p.weights.m_nMaxWeight;
    const int n = d.n;
    int Y[8];
    for (int e = 0; e < n; ++e) {
        Y[e] = rows.luma[e][x];
        // The sample indexes the table directly, so luma at these levels must be 8-bit.
        W[e] = d.lut[e][Y[e]];
    }
    if (kind.skin) {
        const int s = rows.skin[x];
        if (s != 0) {
            const int kf = d.favoured;
            const int32_t rate = p.nSkinWeightBoostRate;
            if (rate != 100) {
                if (kind.boost) {
                    // For example, W = 60, s = 128 and rate 20 give 153600 / 1280 = 120.
                    const int32_t v = (W[kf] * (128 - s) * 10 + W[kf] * s * rate) / 1280;
                    if (kind.boostClamped)
                        W[kf] = Clamp(v, m0, F);
                    else if (p.weights.bNormalizeWeightEnable != 0)
                        W[kf] = v < 0 ? 0 : v;  // normalised with the others; a negative weight has no meaning
                    else
                        W[kf] = Clamp(v, 0, 255);  // written as it is: kept within the byte
                }
            } else {
                // With rate 100, the favoured exposure's luma Yk decides. Inside Ls..Hs, every
                // weight ramps from its table weight at Ls toward a target that mixes its table
                // weight at Hs with the forced value (F for the favoured exposure, m0 for the
                // others) by s/128. Above Hs, the current weight is mixed the same way. Below Ls,
                // nothing changes.
                const int Ls = p.nSkinWeightBrightnessThresLow, Hs = p.nSkinWeightBrightnessThresHigh;
                // The thresholds are clamped only for indexing the table; the ramp arithmetic uses
                // the raw values.
                const int LsI = Clamp(Ls, 0, 255), HsI = Clamp(Hs, 0, 255);
                const int Yk = Y[kf];
                // Thresholds with Ls >= Hs have no ramp: a step at Hs.
                const bool inside = Ls < Hs && (kind.open ? (Ls < Yk && Yk < Hs) : (Ls <= Yk && Yk <= Hs));
                // An open interval counts Yk == Hs as above, while a closed one counts it as
                // inside.
                const bool above = kind.open ? Yk >= Hs : Yk > Hs;
                for (int j = 0; j < n; ++j) {
                    const int32_t Ej = j == kf ? F : m0;
                    if (inside) {
                        const int32_t target = (d.lut[j][HsI] * (128 - s) + s * Ej) / 128;
                        int32_t v;
                        // Two divisions truncate each term separately, which can lose a unit. For
                        // Ls = 0, Hs = 3, Yk = 1 and both table weights 1, two divisions give 0 +
                        // 0 = 0, while one division gives 3 / 3 = 1.
                        if (kind.twoDivisions)
                            v = (d.lut[j][LsI] * (Hs - Yk)) / (Hs - Ls) + (target * (Yk - Ls)) / (Hs - Ls);
                        else
                            v = (target * (Yk - Ls) + d.lut[j][LsI] * (Hs - Yk)) / (Hs - Ls);
                        W[j] = Clamp(v, 0, 255);
                    } else if (above) {
                        W[j] = Clamp((W[j] * (128 - s) + s * Ej) / 128, m0, F);
                    }
                }
            }
        }
    }
    int q = -1;
    if (kind.ghost) {
        const int g = rows.label[x];
        if (g != 0 && g - 1 < n) q = g - 1;
        if (q >= 0) {
            if (p.nGhostRefBoostRate != 100) {
                W[q] = Clamp(W[q] * p.nGhostRefBoostRate / 10, m0, F);
            } else {
                for (int e = 0; e < n; ++e) W[e] = m0;
                W[q] = F;
            }
            // A labelled exposure whose own luma is beyond the saturated or dark thresholds is
            // forced to F whatever the boost rate.
            if (p.bSatRegRefSet == 1 && (Y[q] > p.nGhostRefBoostSaturated || Y[q] < p.nGhostRefBoostDark)) {
                for (int e = 0; e < n; ++e) W[e] = m0;
                W[q] = F;
            }
        }
    }
    NormalizeExposureWeights(p.weights, W, out, n, d.r);
    if (q >= 0) {
        // Without label weights, the row reads 0, so the first transit moves the labelled weight
        // fully to F.
        const int v = rows.labelWeight[q][x];
        if (p.nGhostHistogramMapTransit[0] > 0 && v < 128)
            out[q] = (uint8_t)Clamp((out[q] * v + (128 - v) * F) / 128, 0, 255);
        if (p.nGhostHistogramMapTransit[1] > 0 && v > 128)
            out[q] = (uint8_t)Clamp(out[q] + (((v - 128) * F) >> 7), 0, 255);
    }
    // The channels past the exposure count are zeroed so that the halving and enlarging steps read
    // defined bytes.
    for (int c = n; c < d.ch; ++c) out[c] = 0;
    if (kind.totals)
        for (int e = 0; e < n; ++e) totals[e] += out[e];
}

// Ghost-level loops: team of 4, rows in chunks on demand, one slot of totals per member
// (integer totals: how the rows were shared does not change their sum).
void GhostLevelLoop(const LoopKind& kind, const LoopData& d, CBasicImageArray<unsigned char>* map, int64_t total[8]) {
    const int w = map->m_nWidth, h = map->m_nHeight;
    int64_t slots[kTotalsTeam][8] = {};
    // Each member has its own row buffer and its own slot of totals.
    xlqpar::ParallelRegion(kTotalsTeam, [&](int member, int team) {
        int32_t W[8];
        int64_t* mine = slots[member];
        LoopRows rows;
        xlqpar::TeamLoopDynamic(0, h, xlqpar::BalancedChunk(h, team), [&](int64_t y_) {
            const int y = (int)y_;
            uint8_t* row = map->GetRow(y);
            rows.Set(d, y);
            for (int x = 0; x < w; ++x) WeightPixel(kind, d, rows, x, W, row + (int64_t)x * d.ch, mine);
        });
    });
    // All 8 entries are written, and entries at or beyond n stay 0.
    for (int e = 0; e < 8; ++e) {
        total[e] = 0;
        for (int t = 0; t < kTotalsTeam; ++t) total[e] += slots[t][e];
    }
}

// Finer-level loops: default team, dynamic chunks of 8 rows.
void FineLevelLoop(const LoopKind& kind, const LoopData& d, CBasicImageArray<unsigned char>* map) {
    const int w = map->m_nWidth, h = map->m_nHeight;
    xlqpar::ParallelRegion(xlqpar::DefaultTeamSize(), [&](int, int) {
        int32_t W[8];
        // The loop kinds passed here have totals off, so this buffer only serves as a write
        // target.
        int64_t unused[8] = {};
        LoopRows rows;
        xlqpar::TeamLoopDynamic(0, h, 8, [&](int64_t y_) {
            const int y = (int)y_;
            uint8_t* row = map->GetRow(y);
            rows.Set(d, y);
            for (int x = 0; x < w; ++x) WeightPixel(kind, d, rows, x, W, row + (int64_t)x * d.ch, unused);
        });
    });
}

// Reduces levels from+1..to from level `from` (odd sizes extended first); true when all built.
bool ReduceLevels(CGaussianPyramid2* k, CBasicImageArray<unsigned char>* WP, int from, int to) {
    // Levels from+1..to are built, and from >= to builds nothing and returns true.
    for (int l = from; l < to; ++l)
        if (!DownScaleImage2x(k, WP[l], &WP[l + 1], false, true)) return false;
    return true;
}

bool EnlargeLevels(CGaussianPyramid2* k, CBasicImageArray<unsigned char>* WP, int from) {
    // Levels from-1 down to 0 are each enlarged from the level above, and from = 0 does nothing.
    for (int l = from; l >= 1; --l) {
        if (!UpScaleImage2x(k, WP[l], &WP[l - 1], false, true)) return false;
        printf("Build Weight Pyramid: Level%d size=[%dx%d]\n", l - 1, WP[l - 1].m_nWidth, WP[l - 1].m_nHeight);
    }
    return true;
}

// Dilation chain and box smoothing of one label-weight image, written back into it.
bool SmoothLabelWeight(CGrayImage* lw, int S) {
    CMorphologyFilter morph;
    CGrayImage a, b;
    bool ok;
    // The smoothing size also picks the dilation chain: size 1 uses one 3x3 dilation, sizes 2..3
    // use the ring and two crosses, and larger sizes use two 3x3 dilations and two crosses.
    if (S == 1) {
        ok = morph.Dilate3x3(lw, &a);
    } else if (S <= 3) {
        ok = morph.Dilate3x3Ring(lw, &a) && morph.DilateCross_opt(&a, &b) && morph.DilateCross_opt(&b, &a);
    } else {
        // The longer chain ends in b, so b is copied back into a, which is what the smoothing
        // reads.
        ok = morph.Dilate3x3(lw, &a) && morph.Dilate3x3(&a, &b) && morph.DilateCross(&b, &a) &&
             morph.DilateCross(&a, &b) && CopyGrayImage(&a, b);
    }
    if (!ok) return false;
    CGrayImage sm;
    // An S x S box smooth is applied, and the result replaces the caller's image.
    return SmoothImage(a, sm, S, S, 0) && CopyGrayImage(lw, sm);
}

// Blends the label weights (U[j] at the level's coordinates) into one level.
void ApplyLabelWeights(CBasicImageArray<unsigned char>* level, const CGrayImage* U, int n, int ch) {
    const int w = level->m_nWidth, h = level->m_nHeight;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        uint8_t* row = level->GetRow(y);
        RowRef u[8];
        for (int j = 0; j < n; ++j) u[j].Set(&U[j], y);
        for (int x = 0; x < w; ++x) {
            int best = -1, d = 0;
            for (int j = 0; j < n; ++j) {
                const int v = u[j][x];
                const int dj = v < 256 - v ? v : 256 - v;
                if (dj > d) {
                    d = dj;
                    best = j;
                }
            }
            // A pixel where every label weight scores 0 keeps its weights.
            if (best < 0) continue;
            uint8_t* px = row + (int64_t)x * ch;
            // Each pixel is pulled toward one-hot on the best exposure with strength d/128,
            // rounded. With px 100 and d 64, the best channel becomes (6400 + 8192 + 64) / 128 =
            // 114 and every other channel becomes 6464 / 128 = 50.
            for (int i = 0; i < ch; ++i)
                px[i] = (uint8_t)((px[i] * (128 - d) + (i == best ? 128 * d : 0) + 64) / 128);
        }
    });
}

// The table weight of every exposure at the weight level, before any rule: "Dump/EV%d_Weight_Raw.bmp".
void DumpRawWeights(const BuildWeightInputs& in, int n, int wm, int hm) {
    for (int e = 0; e < n; ++e) {
        CGrayImage raw;
        // An allocation failure ends the dump, and later exposures are not dumped.
        if (!raw.Allocate(wm, hm, 1)) return;
        const CGrayImage& Y = in.WeightLevelY[e];
        xlqpar::ParallelForChunked(4, 0, hm, [&](int64_t y_, int) {
            const int y = (int)y_;
            const uint8_t* s = Y.GetRow(y);
            uint8_t* o = raw.GetRow(y);
            for (int x = 0; x < wm; ++x) o[x] = (uint8_t)in.ExposureWeightLUT[e][s[x]];
        });
        fusiondump::ByteChannel(raw, 0, "Dump/EV%d_Weight_Raw.bmp", e);
    }
}

bool SameSizes(const CGrayImage* imgs, int n, int* w, int* h) {
    *w = imgs[0].m_nWidth;
    *h = imgs[0].m_nHeight;
    // Every image must be one-channel and match the first image's size exactly.
    for (int e = 0; e < n; ++e)
        if (imgs[e].m_pData == nullptr || imgs[e].m_nDim != 1 || imgs[e].m_nWidth != *w ||
            imgs[e].m_nHeight != *h)
            return false;
    return *w > 0 && *h > 0;
}

}  // namespace

bool BuildWeight(CGaussianPyramid2* k, const BuildWeightParams& p, const BuildWeightInputs& in,
                 CBasicImageArray<unsigned char>* WP, int n, int ch, int r, int* pDominant, int nDownScaleLevel_Weight,
                 bool bDeghost, int nDownScaleLevel_Ghost, bool bPortrait, int favoured, int* pTotalLevels) {
    const char* who = "BuildWeight";
    if (k == nullptr || WP == nullptr || pDominant == nullptr || pTotalLevels == nullptr ||
        in.WeightLevelY == nullptr || in.GhostLevelY == nullptr || in.ExposureWeightLUT == nullptr) {
        printf("%s: missing argument\n", who);
        return false;
    }
    // Up to 8 channels are allowed because every per-pixel array holds 8 entries. nTopLevel up to
    // 16 keeps the shift for stopSize small.
    if (n < 1 || ch < n || ch > 8 || r < 0 || r >= n || favoured < 0 || favoured >= n || p.nTopLevel < 0 ||
        p.nTopLevel > 16 || nDownScaleLevel_Ghost < 0 || nDownScaleLevel_Weight < 0) {
        printf("%s: refused (exposures %d, channels %d, reference %d, favoured %d, nTopLevel %d, levels %d/%d)\n", who,
               n, ch, r, favoured, p.nTopLevel, nDownScaleLevel_Weight, nDownScaleLevel_Ghost);
        return false;
    }
    int G = nDownScaleLevel_Ghost;
    // G is clamped to 14 so that level G + 1 can still be built.
    if (G > kMaxLevel) {
        printf("%s: nDownScaleLevel_Ghost %d clamped to %d\n", who, G, kMaxLevel);
        G = kMaxLevel;
    }
    // m is the weight level, never finer-indexed than G: the smaller of the two levels.
    int m = nDownScaleLevel_Weight < G ? nDownScaleLevel_Weight : G;
    int wG, hG, wm, hm;
    if (!SameSizes(in.GhostLevelY, n, &wG, &hG) || !SameSizes(in.WeightLevelY, n, &wm, &hm)) {
        printf("%s: ghost-level or weight-level luma missing or of different sizes\n", who);
        return false;
    }
    // Labels are used only when deghosting in paste mode 0 or 2, and the label map must then have
    // the ghost-level size.
    const bool useLabels = bDeghost && (p.nGhostPasteImage == 0 || p.nGhostPasteImage == 2);
    if (useLabels && (in.GhostLabel == nullptr || in.GhostLabel->m_pData == nullptr ||
                      in.GhostLabel->m_nWidth != wG || in.GhostLabel->m_nHeight != hG)) {
        printf("%s: ghost label map missing or not of the ghost-level size %d x %d\n", who, wG, hG);
        return false;
    }
    const bool dump = p.weights.bDebugDumpEnable != 0;
    // 1. Re-flatten the end rows of the table.
    FlattenEndRows(in.ExposureWeightLUT, n);
    // 2-4. Level G map, skin masks, label image.
    if (!WP[G].Allocate(wG, hG, ch)) return false;
    StageTimer mapsTimer("---BuildWeight 1---");
    CGrayImage Sm, SG, Lb;
    const bool haveSkin = in.SkinMask != nullptr && in.SkinMask->m_pData != nullptr;
    // The skin mask is fitted to the weight-level width first and then to the ghost-level width.
    // Otherwise zero masks are made, so no skin rule fires.
    if (bPortrait && p.nSkinWeightBoostRate != 10 && haveSkin) {
        if (!FitMaskToWidth(*in.SkinMask, wm, &Sm) || !FitMaskToWidth(Sm, wG, &SG)) return false;
    } else {
        if (!ReallocGrayImage(&Sm, wm, hm) || !ReallocGrayImage(&SG, wG, hG)) return false;
        memset(Sm.m_pData, 0, (size_t)wm * hm);
        memset(SG.m_pData, 0, (size_t)wG * hG);
    }
    if (useLabels) {
        if (!CopyGrayImage(&Lb, *in.GhostLabel)) return false;
    } else {
        if (!ReallocGrayImage(&Lb, wG, hG)) return false;
        memset(Lb.m_pData, 0, (size_t)wG * hG);
    }
    // 5. Ghost-level weight map with the per-exposure totals and the dominant exposure.
    LoopData d{&p, in.GhostLevelY, &SG, &Lb, in.LabelWeight, in.ExposureWeightLUT, n, ch, r, favoured};
    // The two kinds differ in the ghost rules, in clamping the boost to m0..F, and in whether the
    // ramp interval is open. Both use two divisions and collect totals.
    const LoopKind ghostLoop{true, true, true, true, true, true, true};
    const LoopKind noLabelLoop{true, true, false, false, true, false, true};
    int64_t total[8];
    mapsTimer.Stop();
    StageTimer ghostLevelTimer("---BuildWeight 2---");
    GhostLevelLoop(bDeghost ? ghostLoop : noLabelLoop, d, &WP[G], total);
    *pDominant = (r + 1 < n && total[r + 1] > total[r]) ? r + 1 : r;
    ghostLevelTimer.Stop();
    StageTimer downTimer("---DownScaleImage---");
    // 6. Coarser levels.
    int top = G + 1;
    // At least level G + 1 is always built, because the stop test checks level l after building l
    // + 1. For example, with G = 2, nTopLevel 4 and level 2 20 wide, levels 3 and 4 are built and
    // top is 4.
    for (int l = G; l <= kMaxLevel; ++l) {
        if (!DownScaleImage2x(k, WP[l], &WP[l + 1], false, true)) return false;
        const int64_t stop = (int64_t)1 << p.nTopLevel;
        top = l + 1;
        if (stop >= WP[l].m_nWidth || stop >= WP[l].m_nHeight) break;
    }
    *pTotalLevels = top;
    downTimer.Stop();
    // 7. Finer levels.
    if (G > 0) {
        // When the weight level equals G, the finer levels are enlarged from the ghost-level map
        // alone. Otherwise weight level m is computed, halved up to G - 1 and enlarged down to 0,
        // and level G keeps the ghost-level map.
        if (m == G) {
            StageTimer upTimer("---UpScaleImage---");
            if (!EnlargeLevels(k, WP, G)) return false;
            upTimer.Stop();
        } else {
            if (!WP[m].Allocate(wm, hm, ch)) return false;
            printf("bPortraitMode = %d \n", bPortrait ? 1 : 0);
            // At level 0 the caller's unfitted skin mask is read, while coarser weight levels use
            // the fitted one.
            LoopData dm{&p, in.WeightLevelY, m > 0 ? &Sm : in.SkinMask, &Lb, nullptr, in.ExposureWeightLUT,
                        n, ch, r, favoured};
            LoopKind kind{false, false, false, false, false, false, false};
            // The skin rules run only in portrait mode. The rate boost is applied only when m > 0,
            // so at level 0 only the rate-100 ramp can change weights.
            if (bPortrait && (m > 0 || haveSkin)) {
                kind.skin = true;
                kind.boost = m > 0;  // the level-0 loop applies the ramp only
            }
            StageTimer fineTimer("---BuildWeight 3---");
            FineLevelLoop(kind, dm, &WP[m]);
            printf("Build Weight Pyramid: Level%d size=[%dx%d]\n", 0, wm, hm);
            fineTimer.Stop();
            StageTimer levelsTimer(m > 0 ? "---UpScaleImage---" : "---DownScaleImage---");
            // This builds levels m+1..G-1 and leaves level G untouched.
            if (!ReduceLevels(k, WP, m, G - 1)) return false;
            if (m > 0 && !EnlargeLevels(k, WP, m)) return false;
            levelsTimer.Stop();
            if (dump) DumpRawWeights(in, n, wm, hm);
        }
    }
    // 8. Ghost label weights: smoothed (and dumped) whenever ghosts are handled, blended into the
    // finer levels when there are any.
    if (bDeghost && in.LabelWeight != nullptr) {
        // A smoothing size of 0 or less leaves the label weights unsmoothed.
        const int S = p.nGhostBoxFilterSmoothSize;
        CGrayImage U[8];
        for (int e = 0; e < n; ++e) {
            CGrayImage& lw = in.LabelWeight[e];
            if (lw.m_pData == nullptr) continue;  // reads as all zero
            if (S > 0 && !SmoothLabelWeight(&lw, S)) return false;
            // A label weight is dumped when it was smoothed, or unsmoothed when the weight level
            // equals G.
            if (dump && (S > 0 || m == G)) fusiondump::ByteChannel(lw, 0, "Dump/EV_%i_LabelWeightSmooth.bmp", e);
        }
        StageTimer labelTimer("---bGhostProcess---");
        // The first pass doubles the label weights at the ghost-level size, and each later pass
        // doubles again. With G = 0 no level is blended.
        for (int l = G - 1; l >= 0; --l) {
            for (int e = 0; e < n; ++e) {
                const CGrayImage& src = l == G - 1 ? in.LabelWeight[e] : U[e];
                if (src.m_pData == nullptr) continue;
                CGrayImage tmp;
                if (!UpScaleImage2xReplicate(src, &tmp) || !CopyGrayImage(&U[e], tmp)) return false;
            }
            ApplyLabelWeights(&WP[l], U, n, ch);
        }
        labelTimer.Stop();
    }
    printf("Total Levels=%d\n", top);
    return true;
}
