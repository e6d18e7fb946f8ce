/*
 * Stretches, in place, the chroma of several exposures. The chroma is either one level of an 8-bit
 * chroma pyramid or the interleaved chroma planes of the frames. Both entry points check counts,
 * reference and sizes first; on any misfit they print a message, return true and leave the chroma
 * as it was. They then build the E and S tables once and hand them to StretchRows, which derives a
 * per-pixel gain and applies it to both chroma bytes. ChromaRows lets one row kernel and one
 * colour dump serve both chroma layouts. The after-stretch dumps must follow StretchRows because
 * they read the stretched chroma.
 */
#include "fuse/tone/ChromaStretchLegacy.h"

#include <stdio.h>
#include <string.h>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/tone/ToneDumps.h"
#include "fuse/tone/ToneInternal.h"
#include "fuse/tone/YPostProcess.h"

namespace {

// Nothing is saved when FormatDumpName reports failure.
void SaveGrayNamed(const CBasicImageArray<unsigned char>& img, const char* fmt, int32_t i) {
    char name[96];
    if (FormatDumpName(name, sizeof(name), fmt, i)) img.SaveGrayBMP(name);
}

void SaveChannelNamed(const CBasicImageArray<unsigned char>& img, int32_t k, const char* fmt, int32_t i) {
    char name[96];
    if (FormatDumpName(name, sizeof(name), fmt, i)) SaveChannelAsGray(img, k, name);
}

// Per-pixel access to the chroma pairs of one exposure: a two-channel image or a frame plane.
struct ChromaRows {
    CGrayImage* uv = nullptr;
    CYUV420Image* frame = nullptr;
    // For a frame, chroma row y is the UV row of luma row 2y, so W x H here is at chroma
    // resolution.
    unsigned char* Row(int32_t y) const { return uv != nullptr ? uv->GetRow(y) : frame->GetUVRow(2 * y); }
    // Bytes between pixels: the image's channel count, or 2 for a frame's interleaved pairs.
    int32_t Step() const { return uv != nullptr ? uv->m_nDim : 2; }
};

// The stretch of all exposures over W x H with rows split statically; fy: fused luma at the
// working size.
void StretchRows(const UVStretchParams& p, const int16_t* E, const int16_t* S,
                 const CBasicImageArray<unsigned char>& fy, const CGrayImage* ys, const ChromaRows* ch,
                 const CBasicImageArray<unsigned char>& skin, int32_t count, int32_t ref, int32_t W, int32_t H) {
    // Each task writes only the chroma rows of its own y, and every other image is only read, so
    // the row split does not change the result.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        const unsigned char* f = fy.GetRow(y);
        const unsigned char* sk = skin.GetRow(y);
        const unsigned char* yr = ys[ref].GetRow(y);
        for (int32_t e = 0; e < count; ++e) {
            const unsigned char* ye = ys[e].GetRow(y);
            unsigned char* c = ch[e].Row(y);
            const int32_t step = ch[e].Step();
            for (int32_t x = 0; x < W; ++x) {
                // One gain serves both chroma bytes, so the two offsets from 128 scale alike. For
                // example, g 384 turns 160 into 176 and 96 into 80.
                const int32_t g = UVStretchGain(p, E, S, ye[(size_t)x * ys[e].m_nDim], yr[(size_t)x * ys[ref].m_nDim],
                                                f[(size_t)x * fy.m_nDim], sk[(size_t)x * skin.m_nDim]);
                unsigned char* q = c + (size_t)x * step;
                q[0] = StretchChromaByte(q[0], g);
                q[1] = StretchChromaByte(q[1], g);
            }
        }
    });
}

// Colour dump of every exposure: (Y g + 128) / 256 and the stretched chroma, as RGB.
void ColourDump(const UVStretchParams& p, const int16_t* E, const int16_t* S, const CBasicImageArray<unsigned char>& fy,
                const CGrayImage* ys, const ChromaRows* ch, const CBasicImageArray<unsigned char>& skin, int32_t count,
                int32_t ref, int32_t W, int32_t H) {
    for (int32_t e = 0; e < count; ++e) {
        CRGBYUVImage img;
        // A failed allocation ends the dump for this and all later exposures, after the chroma is
        // already stretched.
        if (!img.Allocate(W, H, 3)) return;
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
            const int32_t y = (int32_t)y_;
            const unsigned char* f = fy.GetRow(y);
            const unsigned char* sk = skin.GetRow(y);
            const unsigned char* yr = ys[ref].GetRow(y);
            const unsigned char* ye = ys[e].GetRow(y);
            const unsigned char* c = ch[e].Row(y);
            unsigned char* o = img.GetRow(y);
            for (int32_t x = 0; x < W; ++x) {
                const int32_t Y = ye[(size_t)x * ys[e].m_nDim];
                // The gain is recomputed with the same inputs as in StretchRows, so it matches
                // that kernel pixel for pixel.
                const int32_t g = UVStretchGain(p, E, S, Y, yr[(size_t)x * ys[ref].m_nDim], f[(size_t)x * fy.m_nDim],
                                                sk[(size_t)x * skin.m_nDim]);
                // Luma is scaled by the gain with rounding: Y 100 and g 384 give (38400 + 128) /
                // 256 = 150.
                o[3 * x] = (unsigned char)ClampTo((Y * g + 128) / 256, 0, 255);
                o[3 * x + 1] = c[(size_t)x * ch[e].Step()];
                o[3 * x + 2] = c[(size_t)x * ch[e].Step() + 1];
            }
        });
        // The conversion works in place with the chroma order flag, and the file is written only
        // when it succeeds.
        if (YUVToRGB(&img, nullptr, false, p.bUVOrder)) {
            char name[64];
            if (FormatDumpName(name, sizeof(name), "Dump/UVStretched_EV%i.bmp", e)) img.SaveBMP(name);
        }
    }
}

// Odd (V) or even (U) bytes of a frame's chroma rows as a W x H gray image.
void SaveFramePlane(CYUV420Image& frame, int32_t W, int32_t H, int32_t odd, const char* fmt, int32_t i) {
    CGrayImage g;
    if (!ReallocGrayImage(&g, W, H)) return;
    for (int32_t y = 0; y < H; ++y) {
        const unsigned char* c = frame.GetUVRow(2 * y);
        unsigned char* o = g.GetRow(y);
        // odd selects the second (1) or first (0) byte of each interleaved pair.
        for (int32_t x = 0; x < W; ++x) o[x] = c[2 * x + odd];
    }
    SaveGrayNamed(g, fmt, i);
}

}  // namespace

bool StretchUVByteLegacy(const UVStretchParams& p, const CGrayImage& fusedY, const CGrayImage* levelY,
                         CGrayImage* uvPyramid, void* /*spare*/, int32_t count, int32_t refIndex, int32_t L,
                         int32_t /*spareIndex*/, uint8_t bFace, const CGrayImage& skin) {
    // Neutral rates return before any check or allocation.
    if (UVStretchRatesNeutral(p)) return true;
    // The limits match eight exposures per level, the eight entries of rows below and the sixteen
    // pyramid levels.
    bool ok = levelY != nullptr && uvPyramid != nullptr && count >= 1 && count <= 8 && refIndex >= 0 &&
              refIndex < count && L >= 0 && L <= 15;
    const int32_t W = ok ? RegionW(levelY[0]) : 0, H = ok ? RegionH(levelY[0]) : 0;
    // Level L starts at element L * 8 of the flat [16][8] array.
    CGrayImage* uv = ok ? uvPyramid + (size_t)L * 8 : nullptr;
    // One exposure whose luma or chroma falls short of W x H refuses the whole call.
    for (int32_t e = 0; ok && e < count; ++e) ok = CoversRegion(levelY[e], W, H, 1) && CoversRegion(uv[e], W, H, 2);
    if (!ok || fusedY.m_pData == nullptr || (bFace && skin.m_pData == nullptr)) {
        printf("StretchUVByteLegacy: %d exposures, reference %d, level %d or image sizes refused, chroma kept\n", count,
               refIndex, L);
        // The return value is true here too, so callers cannot tell from it that nothing was
        // stretched.
        return true;
    }
    CGrayImage skinL, fyL;
    // The fused luma arrives at level 0 and is halved L times to the working size. Failure or a
    // short result is caught by the check below.
    ok = HalveGrayTimes(fusedY, L, fyL);
    if (ok && bFace) {
        ok = HalveGrayTimes(skin, L, skinL);
    } else if (ok) {
        // Without faces the skin weight is 0 at every pixel, so the kernel reads one weight image
        // in both cases.
        ok = ReallocGrayImage(&skinL, W, H);
        if (ok) memset(skinL.m_pData, 0, (size_t)W * (size_t)H);
    }
    if (!ok || !CoversRegion(fyL, W, H, 1) || !CoversRegion(skinL, W, H, 1)) {
        printf("StretchUVByteLegacy: working images not available or smaller than %d x %d, chroma kept\n", W, H);
        return true;
    }
    if (p.bDebugDumpEnable)
        for (int32_t e = 0; e < count; ++e) {
            // Channel 0 is dumped as V and channel 1 as U.
            SaveChannelNamed(uv[e], 0, "UVDump/UVStretched_V_EV%i_Before.bmp", e);
            SaveChannelNamed(uv[e], 1, "UVDump/UVStretched_U_EV%i_Before.bmp", e);
            SaveGrayNamed(levelY[e], "UVDump/UVStretched_Y_EV%i_Before.bmp", e);
        }
    int16_t E[256], S[256];
    // The tables are built once and shared read-only by all rows and exposures.
    BuildUVStretchTables(p, E, S);
    ChromaRows rows[8];
    for (int32_t e = 0; e < count; ++e) rows[e].uv = &uv[e];
    StretchRows(p, E, S, fyL, levelY, rows, skinL, count, refIndex, W, H);
    if (p.bDebugDumpEnable) {
        for (int32_t e = 0; e < count; ++e) {
            SaveChannelNamed(uv[e], 0, "UVDump/UVStretched_V_EV%i.bmp", e);
            SaveChannelNamed(uv[e], 1, "UVDump/UVStretched_U_EV%i.bmp", e);
        }
        ColourDump(p, E, S, fyL, levelY, rows, skinL, count, refIndex, W, H);
    }
    return true;
}

bool StretchFrameUVLegacy(const UVStretchParams& p, const CGrayImage& fusedY, const CGrayImage* expY,
                          CYUV420Image* frames, void* /*spare*/, int32_t count, int32_t refIndex,
                          int32_t /*spareIndex*/, uint8_t bFace, CGrayImage& skin) {
    const int32_t W = RegionW(fusedY), H = RegionH(fusedY);
    // skin is checked only with faces, because without them it is rebuilt below.
    bool ok = fusedY.m_pData != nullptr && expY != nullptr && frames != nullptr && count >= 1 && count <= 8 &&
              refIndex >= 0 && refIndex < count && (!bFace || CoversRegion(skin, W, H, 1));
    for (int32_t e = 0; ok && e < count; ++e) {
        const CYUV420Image& f = frames[e];
        // Chroma size is half the frame's, rounded up: a frame 1001 wide has 501 chroma columns,
        // which must reach W.
        ok = CoversRegion(expY[e], W, H, 1) && f.m_pUV != nullptr && f.m_nChromaLayout != 2 &&
             (RegionW(f) + 1) / 2 >= W && (RegionH(f) + 1) / 2 >= H;
    }
    if (!ok) {
        printf("StretchFrameUVLegacy: %d exposures, reference %d or frame sizes refused, frames kept\n", count,
               refIndex);
        return true;
    }
    if (p.bDebugDumpEnable)
        for (int32_t e = 0; e < count; ++e) {
            SaveFramePlane(frames[e], W, H, 1, "UVDump/UVStretched_V_EV%i_Before.bmp", e);
            SaveFramePlane(frames[e], W, H, 0, "UVDump/UVStretched_U_EV%i_Before.bmp", e);
            SaveGrayNamed(expY[e], "UVDump/UVStretched_Y_EV%i_Before.bmp", e);
        }
    int16_t E[256], S[256];
    BuildUVStretchTables(p, E, S);
    if (!bFace) {
        // The caller's skin image is reallocated and zeroed, so its former contents are lost.
        if (!ReallocGrayImage(&skin, W, H)) {
            printf("StretchFrameUVLegacy: no skin weight image, frames kept\n");
            return true;
        }
        memset(skin.m_pData, 0, (size_t)W * (size_t)H);
    }
    ChromaRows rows[8];
    for (int32_t e = 0; e < count; ++e) rows[e].frame = &frames[e];
    // fusedY and expY are already at chroma resolution, so unlike the pyramid path nothing is
    // halved.
    StretchRows(p, E, S, fusedY, expY, rows, skin, count, refIndex, W, H);
    if (p.bDebugDumpEnable) {
        for (int32_t e = 0; e < count; ++e) {
            SaveFramePlane(frames[e], W, H, 1, "UVDump/UVStretched_V_EV%i.bmp", e);
            SaveFramePlane(frames[e], W, H, 0, "UVDump/UVStretched_U_EV%i.bmp", e);
        }
        ColourDump(p, E, S, fusedY, expY, rows, skin, count, refIndex, W, H);
    }
    return true;
}
