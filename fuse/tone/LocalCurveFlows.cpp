// The flows of CLocalAutoCurveFilter: grid set-up, histograms, curve update, application and face
// hand-back in order, with their timing lines and debug dumps; and the histogram-only steps.
#include <stdio.h>
#include <string.h>

#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/tone/LocalAutoCurveFilter.h"

namespace {


// True only when the picture has a buffer, a non-empty region in both directions and at least
// minDim channels per pixel; every flow below checks this before reading any pixel.
template <typename T>
bool HasPixels(const CBasicImageArray<T>& p, int32_t minDim) {
    return p.m_pData != nullptr && p.m_nRight - p.m_nLeft > 0 && p.m_nBottom - p.m_nTop > 0 && p.m_nDim >= minDim;
}

// Opening of the face flows: grid, histograms and curve update, each timed.
template <typename Histogram>
bool TimedCurveUpdate(CLocalAutoCurveFilter& f, int32_t w, int32_t h, Histogram histogram) {
    printf("Process FaceIntensity\n");
    Tic();
    const bool grid = f.SetupTileGrid(w, h);
    Toc("----StartFrame----");
    // A failed grid set-up stops here, so the histogram and curve steps never run on an unset
    // grid, and the caller returns false in turn.
    if (!grid) return false;
    Tic();
    // The histogram step is passed in as a callable, so each face flow can choose its own routine
    // while sharing the same timing and order.
    histogram();
    Toc("----GetHistogram----");
    Tic();
    // The curve update reads the tile histograms that the callable just filled, so it must run
    // after it.
    f.UpdateCurve(f.nCurveStep);
    Toc("----UpdateCurve----");
    return true;
}

}  // namespace

// Writes nothing when dumps are off; a single-channel picture is saved as a grayscale BMP, and any
// other channel count goes through SaveBMP.
void CLocalAutoCurveFilter::DumpPicture(const CBasicImageArray<unsigned char>& picture, const char* name) const {
    if (!DumpEnabled()) return;
    if (picture.m_nDim == 1)
        picture.SaveGrayBMP(name);
    else
        picture.SaveBMP(name);
}

void CLocalAutoCurveFilter::DumpShortPicture(const CBasicImageArray<short>& picture, const char* name,
                                             bool bHalf) const {
    if (!DumpEnabled()) return;
    // Only the first channel of each pixel is dumped, since samples are read with a step of
    // m_nDim.
    const int32_t w = picture.m_nRight - picture.m_nLeft, h = picture.m_nBottom - picture.m_nTop;
    CGrayImage g;
    // A failed allocation skips the dump without reporting it.
    if (!g.Allocate(w, h, 1)) return;
    for (int32_t y = 0; y < h; ++y) {
        const short* s = picture.GetRow(y);
        unsigned char* d = g.GetRow(y);
        for (int32_t x = 0; x < w; ++x) {
            int32_t v = s[(int64_t)x * picture.m_nDim];
            // Halving comes before the clamp, so a sample of 400 is written as 200 instead of
            // saturating at 255; negative samples become 0.
            if (bHalf) v /= 2;
            d[x] = (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
    g.SaveGrayBMP(name);
}

// Needs at least three channels and positive tile sizes, which SetupTileGrid is expected to have
// set. GetHistogram runs between two MixTileHistograms calls, with false before and true after,
// and the short and gray variants keep the same order.
bool CLocalAutoCurveFilter::UpdateTileHistograms(const CBasicImageArray<unsigned char>& picture) {
    if (!HasPixels(picture, 3) || m_nTileWidth <= 0 || m_nTileHeight <= 0) return false;
    const int32_t w = picture.m_nRight - picture.m_nLeft, h = picture.m_nBottom - picture.m_nTop;
    MixTileHistograms(w, h, false);
    GetHistogram(picture, w, h);
    MixTileHistograms(w, h, true);
    return true;
}

void CLocalAutoCurveFilter::GetHistogramShort(const CBasicImageArray<short>& picture, int32_t width, int32_t height,
                                              int32_t lowLevel, int32_t highLevel) {
    const int32_t th = m_nTileHeight, tw = m_nTileWidth;
    // The level range is split into 64 bins: with lowLevel 0 and highLevel 1024 the step is 16, so
    // a sample of 500 lands in bin 31. A range narrower than 64 gives a step of 0, and every
    // sample then goes to bin 0.
    const int32_t step = (highLevel - lowLevel) / 64;
    const int32_t tileRows = height / th;
    // Each task handles one tile row, so tasks write only to their own m_nTileHist[ty] and need no
    // locking between them.
    xlqpar::ParallelForDynamic(4, 0, tileRows, 4, [&](int64_t ty_, int) {
        const int32_t ty = (int32_t)ty_;
        for (int32_t y = ty * th; y < (ty + 1) * th && y < height; ++y) {
            const short* p = picture.GetRow(y);
            for (int32_t x = 0; x < width; ++x) {
                // Only the first channel of each pixel is binned, since samples are read with a
                // step of m_nDim.
                int32_t b = step != 0 ? (p[(int64_t)x * picture.m_nDim] - lowLevel) / step : 0;
                b = b < 0 ? 0 : (b > 63 ? 63 : b);  // samples below the low level count as the darkest bin
                // Columns past the last grid tile are counted in the last tile column.
                int32_t tx = x / tw;
                m_nTileHist[ty][tx < XLQ_TILE_GRID ? tx : XLQ_TILE_GRID - 1][b]++;
            }
        }
    });
}

bool CLocalAutoCurveFilter::UpdateTileHistogramsShort(const CBasicImageArray<short>& picture, int32_t lowLevel,
                                                      int32_t highLevel) {
    // Unlike the 8-bit colour variant, any channel count from one up is accepted.
    if (!HasPixels(picture, 1) || m_nTileWidth <= 0 || m_nTileHeight <= 0) return false;
    const int32_t w = picture.m_nRight - picture.m_nLeft, h = picture.m_nBottom - picture.m_nTop;
    MixTileHistograms(w, h, false);
    GetHistogramShort(picture, w, h, lowLevel, highLevel);
    MixTileHistograms(w, h, true);
    return true;
}

// Runs serially. Rows and columns past the grid fold into the last tile, and each first-channel
// value is shifted right by two to give 64 bins, so 200 falls in bin 50.
void CLocalAutoCurveFilter::GetHistogramGray(const CBasicImageArray<unsigned char>& picture, int32_t width,
                                             int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        int32_t ty = y / m_nTileHeight;
        if (ty >= XLQ_TILE_GRID) ty = XLQ_TILE_GRID - 1;
        const unsigned char* p = picture.GetRow(y);
        for (int32_t x = 0; x < width; ++x) {
            int32_t tx = x / m_nTileWidth;
            m_nTileHist[ty][tx < XLQ_TILE_GRID ? tx : XLQ_TILE_GRID - 1][p[(int64_t)x * picture.m_nDim] >> 2]++;
        }
    }
}

// Accepts single-channel pictures and bins only the first channel of each pixel.
bool CLocalAutoCurveFilter::UpdateTileHistogramsGray(const CBasicImageArray<unsigned char>& picture) {
    if (!HasPixels(picture, 1) || m_nTileWidth <= 0 || m_nTileHeight <= 0) return false;
    const int32_t w = picture.m_nRight - picture.m_nLeft, h = picture.m_nBottom - picture.m_nTop;
    MixTileHistograms(w, h, false);
    GetHistogramGray(picture, w, h);
    MixTileHistograms(w, h, true);
    return true;
}

bool CLocalAutoCurveFilter::ProcessLocalCurves(CRGBYUVImage& picture) {
    if (!HasPixels(picture, 3)) {
        printf("ProcessLocalCurves: empty picture, left unchanged\n");
        return false;
    }
    const int32_t w = picture.m_nRight - picture.m_nLeft, h = picture.m_nBottom - picture.m_nTop;
    // In-place application needs a whole picture with its own buffer of W x H x 3 + 128 bytes.
    if (picture.m_nLeft != 0 || picture.m_nTop != 0 || picture.m_nStride != w || picture.m_nHeight != h ||
        picture.m_nDim != 3 || picture.m_nBufferSize < (uint64_t)w * h * 3 + 128) {
        printf("ProcessLocalCurves: picture is not a whole image with its own buffer, left unchanged\n");
        return false;
    }
    // A failed grid set-up returns false before any histogram is counted.
    if (!SetupTileGrid(w, h)) return false;
    Tic();
    UpdateTileHistograms(picture);
    Toc("----GetHistogram----");
    UpdateCurve(nCurveStep);
    // The before dump has to be taken here, because the in-place apply below overwrites these
    // pixels.
    DumpPicture(picture, "LocalContrastDump\\before.bmp");
    Tic();
    // Source and destination are the same picture, which is why the whole-image and buffer checks
    // above must pass first.
    const bool ok = ApplyImage(picture, picture);
    Toc("----ApplyImage----");
    DumpPicture(picture, "LocalContrastDump\\after.bmp");
    return ok;
}

bool CLocalAutoCurveFilter::ProcessLocalCurvesFace(CRGBYUVImage& picture, void* /*pUnused*/, const ToneFaceRect& face,
                                                   const CBasicImageArray<unsigned char>& mask, bool bMask) {
    if (!HasPixels(picture, 3)) {
        printf("ProcessLocalCurvesFace: empty picture, left unchanged\n");
        return false;
    }
    const int32_t w = picture.m_nRight - picture.m_nLeft, h = picture.m_nBottom - picture.m_nTop;
    // Grid set-up, histograms and curve update run through the shared timed opening; a failed grid
    // leaves the picture untouched.
    if (!TimedCurveUpdate(*this, w, h, [&] { UpdateTileHistograms(picture); })) return false;
    // The curve result goes into this separate image, so the original pixels stay readable for the
    // face step.
    CRGBYUVImage output;
    DumpPicture(picture, "LocalContrastDump\\before.bmp");
    Tic();
    const bool ok = ApplyImage(picture, output);
    Toc("----ApplyImage----");
    // A false result is reported as a missing work picture, and the picture is left as it was.
    if (!ok) {
        printf("ProcessLocalCurvesFace: no work picture, left unchanged\n");
        return false;
    }
    DumpPicture(output, "LocalContrastDump\\after.bmp");
    Tic();
    // Face protection runs before the handover, while both the curved output and the untouched
    // original are still available.
    FacePostProtect(output, picture, face, mask, bMask);
    // The picture takes over the output's buffer and geometry.
    unsigned char* data = output.m_pData;
    const uint64_t size = output.m_nBufferSize;
    // The old buffer goes back to MemPool only when the picture owns it; an external buffer is
    // simply no longer referenced.
    if (!picture.m_bExternal && picture.m_pData != nullptr) MemPool::Free(picture.m_pData);
    picture.m_pData = data;
    picture.m_nBufferSize = size;
    picture.m_bExternal = false;
    picture.m_nWidth = output.m_nWidth;
    picture.m_nHeight = output.m_nHeight;
    picture.m_nDim = output.m_nDim;
    picture.m_nStride = output.m_nStride;
    picture.m_nAllocHeight = output.m_nAllocHeight;
    picture.m_nLeft = output.m_nLeft;
    picture.m_nTop = output.m_nTop;
    picture.m_nRight = output.m_nRight;
    picture.m_nBottom = output.m_nBottom;
    // The output is cleared so it no longer refers to the buffer the picture now holds, leaving
    // one owner.
    output.m_pData = nullptr;
    output.m_nBufferSize = 0;
    output.m_nWidth = output.m_nHeight = output.m_nStride = output.m_nAllocHeight = 0;
    output.m_nRight = output.m_nBottom = 0;
    // This timing covers the face protection together with the buffer handover.
    Toc("----FacePostProtect----");
    DumpPicture(picture, "LocalContrastDump\\after_faceprotect.bmp");
    return true;
}

bool CLocalAutoCurveFilter::ProcessLocalCurvesStretch(CBasicImageArray<unsigned char>& picture) {
    if (!HasPixels(picture, 1)) {
        printf("ProcessLocalCurvesStretch: empty picture, left unchanged\n");
        return false;
    }
    const int32_t w = picture.m_nRight - picture.m_nLeft, h = picture.m_nBottom - picture.m_nTop;
    // A failed grid set-up returns false before any histogram is counted.
    if (!SetupTileGrid(w, h)) return false;
    UpdateTileHistogramsGray(picture);
    UpdateCurve(nCurveStep);
    CGrayImage copy;
    if (!copy.Allocate(w, h, 1)) {
        printf("ProcessLocalCurvesStretch: no work picture, left unchanged\n");
        return false;
    }
    // The first channel is copied into a compact single-channel image that serves as the source,
    // while the curve result is written back into the picture itself.
    for (int32_t y = 0; y < h; ++y) {
        const unsigned char* s = picture.GetRow(y);
        unsigned char* d = copy.GetRow(y);
        for (int32_t x = 0; x < w; ++x) d[x] = s[(int64_t)x * picture.m_nDim];
    }
    DumpPicture(copy, "LocalContrastDump/before.bmp");
    Tic();
    const bool ok = ApplyImageGray(copy, picture);
    Toc("==== ==== ==== ApplyImage");
    DumpPicture(picture, "LocalContrastDump\\after.bmp");
    return ok;
}

bool CLocalAutoCurveFilter::ProcessLocalCurvesFaceCopy(CRGBYUVImage& picture, int32_t /*nUnused*/,
                                                       const ToneFaceRect& face) {
    if (!HasPixels(picture, 3)) {
        printf("ProcessLocalCurvesFaceCopy: empty picture, left unchanged\n");
        return false;
    }
    const int32_t w = picture.m_nRight - picture.m_nLeft, h = picture.m_nBottom - picture.m_nTop;
    // The histograms come from the picture before any pixel changes.
    if (!TimedCurveUpdate(*this, w, h, [&] { UpdateTileHistograms(picture); })) return false;
    CRGBYUVImage copy;
    if (!copy.Allocate(w, h, 3)) {
        printf("ProcessLocalCurvesFaceCopy: no work picture, left unchanged\n");
        return false;
    }
    // The copy takes the picture's colour-space flag as well as its bytes.
    copy.m_bYUV = picture.m_bYUV;
    // Each row copies w * 3 bytes, that is three bytes per pixel.
    for (int32_t y = 0; y < h; ++y) memcpy(copy.GetRow(y), picture.GetRow(y), (size_t)w * 3);
    DumpPicture(picture, "LocalContrastDump\\before.bmp");
    Tic();
    // The copy keeps the original pixels, and the curve result is written into the picture.
    const bool ok = ApplyImage(copy, picture);
    Toc("----ApplyImage----");
    if (!ok) return false;
    DumpPicture(picture, "LocalContrastDump\\after.bmp");
    // Face protection receives the curved picture together with the original copy.
    FacePostProtectSerial(picture, copy, face);
    DumpPicture(picture, "LocalContrastDump\\after_faceprotect.bmp");
    return true;
}

bool CLocalAutoCurveFilter::ProcessLocalCurvesShort(CMultiChannelImage& picture, int32_t lowLevel, int32_t highLevel,
                                                    bool bFace, int32_t /*nUnused*/, const ToneFaceRect& face) {
    if (!HasPixels(picture, 1)) {
        printf("ProcessLocalCurvesShort: empty picture, left unchanged\n");
        return false;
    }
    const int32_t w = picture.m_nRight - picture.m_nLeft, h = picture.m_nBottom - picture.m_nTop;
    // The histograms bin samples between lowLevel and highLevel into 64 levels before the curve
    // update.
    if (!TimedCurveUpdate(*this, w, h, [&] { UpdateTileHistogramsShort(picture, lowLevel, highLevel); }))
        return false;
    CMultiChannelImage copy;
    if (!copy.Allocate(w, h, picture.m_nDim)) {
        printf("ProcessLocalCurvesShort: no work picture, left unchanged\n");
        return false;
    }
    for (int32_t y = 0; y < h; ++y)
        memcpy(copy.GetRow(y), picture.GetRow(y), (size_t)w * picture.m_nDim * sizeof(short));
    // The copy keeps the picture's value range and bit depth as well as its samples.
    copy.m_nMaxValue = picture.m_nMaxValue;
    copy.m_nMinValue = picture.m_nMinValue;
    copy.m_nBitDepth = picture.m_nBitDepth;
    // Each dump shows the first channel twice, once as it is and once halved to fit larger values
    // into 8 bits.
    DumpShortPicture(picture, "LocalContrastDump\\before_V.bmp", false);
    DumpShortPicture(picture, "LocalContrastDump\\before_V_Half.bmp", true);
    Tic();
    const bool ok = ApplyImageShort(copy, picture);
    Toc("----ApplyImage----");
    if (!ok) return false;
    DumpShortPicture(picture, "LocalContrastDump\\after_V.bmp", false);
    DumpShortPicture(picture, "LocalContrastDump\\after_V_Half.bmp", true);
    // Face protection runs only when the caller asks for it and bContrastFaceProtect is set;
    // otherwise the picture keeps the plain curve result.
    if (bFace && bContrastFaceProtect != 0) {
        FacePostProtectShort(picture, copy, face);
        DumpShortPicture(picture, "LocalContrastDump\\after_faceprotect_V.bmp", false);
        DumpShortPicture(picture, "LocalContrastDump\\after_faceprotect_V_Half.bmp", true);
    }
    return true;
}
