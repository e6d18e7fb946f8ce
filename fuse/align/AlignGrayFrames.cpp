// Warp of single-channel frames onto the reference with the driver's homographies: padding to
// the warp patch size, half-size masks, per-frame warp and crop back.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/align/AlignDump.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"

namespace {

// Rebuilds the region of `f` at W x H (W, H at least its size): each row continued by its last
// pixel, the rows below repeating the last row. False (frame unchanged) when the pool fails.
bool ResizeGray(CGrayImage* f, int W, int H, bool pad) {
    // Source rows past the last are clamped to h - 1. With pad false and a smaller W x H, only the
    // top-left block is copied; that is how padded frames are cropped back.
    const int w = f->m_nRight - f->m_nLeft, h = f->m_nBottom - f->m_nTop;
    CGrayImage tmp;
    if (!tmp.Allocate(W, H, 1)) return false;
    for (int y = 0; y < H; ++y) {
        const uint8_t* s = f->m_pData + (ptrdiff_t)(f->m_nTop + std::min(y, h - 1)) * f->m_nStride + f->m_nLeft;
        uint8_t* d = tmp.m_pData + (ptrdiff_t)y * W;
        const int n = std::min(w, W);
        memcpy(d, s, (size_t)n);
        if (pad)
            for (int x = n; x < W; ++x) d[x] = s[w - 1];
    }
    // The copy goes through tmp because reallocating f may replace the buffer it is read from.
    if (!f->Allocate(W, H, 1)) return false;
    memcpy(f->m_pData, tmp.m_pData, (size_t)W * (size_t)H);
    return true;
}

}  // namespace

// Pads every frame to a multiple of the warp patch size. It turns each homography into a centred
// inverse, builds half-size masks against an all-255 reference mask, warps each non-reference
// frame in place, and crops all frames back. A frame that cannot be warped is left unwarped, and
// the call still returns true.
bool CMultipleImagesAlignFilter::AlignGrayFrames(CGrayImage* frames, int count, int ref, CGrayImage* masks,
                                                 int32_t translationDivisor) {
    if (frames == nullptr || masks == nullptr || count < 1 || count > kAlignMaxFrames || ref < 0 || ref >= count) {
        printf("AlignGrayFrames: refused (count %d, ref %d)\n", count, ref);
        XlqLogError("AlignGrayFrames: refused (count %d, ref %d)", count, ref);
        return false;
    }
    const int w0 = frames[0].m_nRight - frames[0].m_nLeft, h0 = frames[0].m_nBottom - frames[0].m_nTop;
    for (int i = 0; i < count; ++i)
        if (frames[i].m_pData == nullptr || frames[i].m_nDim != 1 || frames[i].m_nRight - frames[i].m_nLeft != w0 ||
            frames[i].m_nBottom - frames[i].m_nTop != h0 || w0 < 2 || h0 < 2) {
            printf("AlignGrayFrames: frame %d is not a one-channel %d x %d image\n", i, w0, h0);
            XlqLogError("AlignGrayFrames: frame %d is not a one-channel %d x %d image", i, w0, h0);
            return false;
        }
    const int P = m_HomographMappingFilter.mPatchSize;
    // For example, P = 16 and w0 = 1000 give 1000 % 16 = 8, so padX = 8 and w = 1008. A P of 0 or
    // less pads nothing.
    const int padX = (P > 0 && w0 % P > 0) ? P - w0 % P : 0;
    const int padY = (P > 0 && h0 % P > 0) ? P - h0 % P : 0;
    const bool padded = padX > 0 || padY > 0;
    const int w = w0 + padX, h = h0 + padY;
    if (padded)
        for (int k = 0; k < count; ++k)
            if (!ResizeGray(&frames[k], w, h, true)) {
                printf("AlignGrayFrames: no buffer to pad frame %d\n", k);
                XlqLogError("AlignGrayFrames: no buffer to pad frame %d", k);
                // Frames padded before the failure are cropped back, so all frames return at w0 x
                // h0.
                for (int j = 0; j < k; ++j) ResizeGray(&frames[j], w0, h0, false);
                return false;
            }
    CMatrix sH[kAlignMaxFrames];
    for (int i = 0; i < count; ++i) {
        sH[i].Resize(3, 3);
        sH[i].SetIdentity();
        if (i == ref) continue;
        if (!aligndump::InvertFinite(m_HomographyMatrix[i], sH[i])) {
            printf("AlignGrayFrames: frame %d keeps the identity, singular homography\n", i);
            sH[i].SetIdentity();
        }
        // Normalized so element [2][2] is 1. A positive divisor then scales the translation by 1 /
        // (2 * divisor); a divisor of 2 divides tx by 4.
        sH[i] /= sH[i][2][2];
        if (translationDivisor > 0) {
            sH[i][0][2] /= 2.0 * translationDivisor;
            sH[i][1][2] /= 2.0 * translationDivisor;
        }
        printf("sH[%d]=\n\n", i);
    }
    CGrayImage& refMask = masks[ref];
    // Half size, rounded up: w = 1008 gives 504 columns, h = 1001 gives 501 rows.
    bool ok = refMask.Allocate((w + 1) / 2, (h + 1) / 2, 1);
    if (ok) memset(refMask.m_pData, 255, (size_t)((w + 1) / 2) * (size_t)((h + 1) / 2));
    const bool dump = DumpsOn();
    char path[256];
    const float hw = (float)w * 0.5f, hh = (float)h * 0.5f;
    for (int j = 0; ok && j < count; ++j) {
        if (j == ref) continue;
        CMatrix T1(3, 3), T2(3, 3);
        T1.SetIdentity();
        T2.SetIdentity();
        T1[0][2] = hw;
        T1[1][2] = hh;
        T2[0][2] = -hw;
        T2[1][2] = -hh;
        // T2 moves the image centre to the origin and T1 moves it back, so sH[j] acts about the
        // centre.
        CMatrix M = T1 * sH[j] * T2;
        CMatrix Mh = M;
        // The same map for half-size pixels, equal to S M S^-1 with S = diag(0.5, 0.5, 1):
        // translations are halved and the projective row is doubled.
        Mh[0][2] *= 0.5;
        Mh[1][2] *= 0.5;
        Mh[2][0] *= 2.0;
        Mh[2][1] *= 2.0;
        BuildAlignedMask((w + 1) / 2, (h + 1) / 2, Mh, &masks[j], &refMask);
        if (dump && aligndump::FormatPath(path, sizeof path, "AlignDump/AlginedMask_%d.bmp", j))
            masks[j].SaveGrayBMP(path);
        CMatrix G;
        CGrayImage warped;
        // The inverse of M goes to ProcessImage. When inversion or a buffer fails, the frame keeps
        // its padded, unwarped pixels.
        if (!aligndump::InvertFinite(M, G) || !warped.Allocate(w, h, 1)) {
            printf("AlignGrayFrames: frame %d not warped\n", j);
            continue;
        }
        Tic();
        const bool warpedOk = m_HomographMappingFilter.ProcessImage(&frames[j], &warped, G);
        Toc("----m_HomographMappingFilter.ProcessImage----");
        if (!warpedOk || !frames[j].Allocate(w, h, 1)) {
            printf("AlignGrayFrames: frame %d not warped\n", j);
            continue;
        }
        memcpy(frames[j].m_pData, warped.m_pData, (size_t)w * (size_t)h);
        if (dump && aligndump::FormatPath(path, sizeof path, "AlignDump/Aligned_%d.bmp", j))
            frames[j].SaveGrayBMP(path);
    }
    // Cropping happens before the reference-mask check, so the frames have their input size on
    // both the true and the false return.
    if (padded)
        for (int k = 0; k < count; ++k) ResizeGray(&frames[k], w0, h0, false);
    if (!ok) {
        printf("AlignGrayFrames: no buffer for the reference mask\n");
        XlqLogError("AlignGrayFrames: no buffer for the reference mask");
        return false;
    }
    if (dump) {
        if (aligndump::FormatPath(path, sizeof path, "AlignDump/AlginedMask_%d.bmp", ref)) refMask.SaveGrayBMP(path);
        if (aligndump::FormatPath(path, sizeof path, "AlignDump/Algined_%d.bmp", ref)) frames[ref].SaveGrayBMP(path);
    }
    puts("Global Alignement Done!!!");
    return true;
}
