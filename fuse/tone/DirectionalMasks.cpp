/*
 * Widens an 8-bit mask by directional means, and takes the pixel-wise maximum of several masks in
 * a window around a face. FaceDirectionMask runs a horizontal pass and then a vertical pass. Each
 * pass builds running sums in one shared buffer, writes the window means into two zeroed direction
 * images and folds them into channel 0 of the mask with MaxInto. The vertical pass reads the
 * horizontally widened mask, so the order of the passes matters. MaxMasksInFaceWindow uses
 * MaxTwoRowsVector when exactly two single-channel masks feed a single-channel output, and a
 * strided loop otherwise.
 */
#include "fuse/tone/DirectionalMasks.h"

#include <stdio.h>
#include <string.h>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/MemPool.h"
#include "fuse/tone/ToneInternal.h"

namespace {

// Raises channel 0 of each mask pixel to the larger of a and b; where both are 0 the pixel keeps
// its value.
void MaxInto(CBasicImageArray<unsigned char>& mask, const CGrayImage& a, const CGrayImage& b, int32_t W, int32_t H) {
    for (int32_t y = 0; y < H; ++y) {
        unsigned char* m = mask.GetRow(y);
        const unsigned char* pa = a.GetRow(y);
        const unsigned char* pb = b.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            unsigned char& v = m[(size_t)x * mask.m_nDim];
            const unsigned char c = pa[x] > pb[x] ? pa[x] : pb[x];
            if (c > v) v = c;
        }
    }
}

}  // namespace

bool FaceDirectionMask(int32_t bDebugDumpEnable, CBasicImageArray<unsigned char>& mask, uint32_t d) {
    const int32_t W = RegionW(mask), H = RegionH(mask);
    if (mask.m_pData == nullptr || W <= 0 || H <= 0) {
        printf("FaceDirectionMask: empty mask\n");
        return false;
    }
    uint32_t* sums = static_cast<uint32_t*>(MemPool::Alloc((size_t)W * (size_t)H * sizeof(uint32_t)));
    CGrayImage left, right, up, down;
    bool ok = sums != nullptr;
    CGrayImage* dirs[4] = {&left, &right, &up, &down};
    for (CGrayImage* m : dirs) {
        ok = ok && ReallocGrayImage(m, W, H);
        // Pixels near the edges get no mean, and the 0 left there by this zeroing keeps the mask
        // unchanged under the maximum.
        if (ok) memset(m->m_pData, 0, (size_t)W * (size_t)H);
    }
    if (!ok) {
        printf("FaceDirectionMask: no working buffers, mask kept\n");
        if (sums != nullptr) MemPool::Free(sums);
        return false;
    }
    const size_t stride = (size_t)W;
    // Row prefix sums and the horizontal means.
    for (int32_t y = 0; y < H; ++y) {
        const unsigned char* m = mask.GetRow(y);
        uint32_t* S = sums + (size_t)y * stride;
        uint32_t run = 0;
        for (int32_t x = 0; x < W; ++x) S[x] = run += m[(size_t)x * mask.m_nDim];
        if (d == 0 || d >= (uint32_t)W) continue;
        unsigned char* L = left.GetRow(y);
        unsigned char* R = right.GetRow(y);
        for (int32_t x = 0; x + (int32_t)d < W; ++x) {
            // This is the mean of pixels x + 1 .. x + d. With d = 3 it is stored at x in left and
            // at x + 3 in right, so the right image's window for a pixel includes that pixel
            // itself.
            const unsigned char v = (unsigned char)((S[x + d] - S[x]) / d);
            L[x] = v;
            R[x + d] = v;
        }
    }
    MaxInto(mask, left, right, W, H);
    if (bDebugDumpEnable) {
        mask.SaveGrayBMP("Dump/Mask.bmp");
        left.SaveGrayBMP("Dump/LeftMask.bmp");
        right.SaveGrayBMP("Dump/RightMask.bmp");
        mask.SaveGrayBMP("Dump/LeftAndRightMask.bmp");
    }
    // Column prefix sums of the widened mask and the vertical means.
    for (int32_t y = 0; y < H; ++y) {
        const unsigned char* m = mask.GetRow(y);
        uint32_t* T = sums + (size_t)y * stride;
        const uint32_t* above = y > 0 ? T - stride : nullptr;
        // The column prefix sums overwrite the row sums in the same buffer and read the mask after
        // the horizontal maximum.
        for (int32_t x = 0; x < W; ++x) T[x] = (above ? above[x] : 0u) + m[(size_t)x * mask.m_nDim];
    }
    if (d != 0 && d < (uint32_t)H) {
        for (int32_t y = 0; y + (int32_t)d < H; ++y) {
            const uint32_t* T0 = sums + (size_t)y * stride;
            const uint32_t* T1 = sums + (size_t)(y + (int32_t)d) * stride;
            unsigned char* U = up.GetRow(y);
            unsigned char* D = down.GetRow(y + (int32_t)d);
            for (int32_t x = 0; x < W; ++x) {
                // This is the mean of rows y + 1 .. y + d, stored at row y in up and at row y + d
                // in down.
                const unsigned char v = (unsigned char)((T1[x] - T0[x]) / d);
                U[x] = v;
                D[x] = v;
            }
        }
    }
    MaxInto(mask, up, down, W, H);
    if (bDebugDumpEnable) {
        up.SaveGrayBMP("Dump/UpMask.bmp");
        down.SaveGrayBMP("Dump/DownMask.bmp");
        mask.SaveGrayBMP("Dump/ExpandedMask.bmp");
    }
    MemPool::Free(sums);
    return true;
}

void MaxTwoRowsScalar(const uint8_t* a, const uint8_t* b, uint8_t* o, int32_t n) {
    for (int32_t x = 0; x < n; ++x) o[x] = a[x] > b[x] ? a[x] : b[x];
}

void MaxTwoRowsVector(const uint8_t* a, const uint8_t* b, uint8_t* o, int32_t n) {
    int32_t x = 0;
    // Handles sixteen pixels per step through a small buffer, then applies the scalar rule to the
    // remaining n mod 16.
    for (; x + 16 <= n; x += 16) {
        uint8_t t[16];
        for (int k = 0; k < 16; ++k) t[k] = a[x + k] > b[x + k] ? a[x + k] : b[x + k];
        memcpy(o + x, t, 16);
    }
    MaxTwoRowsScalar(a + x, b + x, o + x, n - x);
}

bool MaxMasksInFaceWindow(const CBasicImageArray<unsigned char>* masks, CBasicImageArray<unsigned char>& out,
                          int32_t first, int32_t last, const int32_t face[4]) {
    const int32_t W = RegionW(out), H = RegionH(out);
    // Only 1 to 8 masks are accepted, which keeps rows[8] below large enough. Each mask must also
    // cover out's region.
    bool ok = masks != nullptr && face != nullptr && out.m_pData != nullptr && first >= 0 && last - first >= 1 &&
              last - first <= 8;
    for (int32_t k = first; ok && k < last; ++k) ok = CoversRegion(masks[k], W, H, 1);
    if (!ok) {
        printf("MaxMasksInFaceWindow: %d..%d masks refused (count outside 1..8 or masks smaller than the output)\n",
               first, last);
        return false;
    }
    const int32_t x1 = face[0], y1 = face[1], x2 = face[2], y2 = face[3];
    // The window reaches one face width beyond each side: with x1 = 100 and x2 = 150 the columns
    // are 50..200, cut to 0..W - 1. An empty window returns true with nothing written.
    const int32_t c0 = 2 * x1 - x2 < 0 ? 0 : 2 * x1 - x2, c1 = 2 * x2 - x1 > W - 1 ? W - 1 : 2 * x2 - x1;
    const int32_t r0 = 2 * y1 - y2 < 0 ? 0 : 2 * y1 - y2, r1 = 2 * y2 - y1 > H - 1 ? H - 1 : 2 * y2 - y1;
    if (c0 > c1 || r0 > r1) return true;
    const int32_t n = c1 - c0 + 1;
    // The fast path needs channel stride 1 in the output and in both sources, since
    // MaxTwoRowsVector reads and writes contiguous bytes.
    const bool packed =
        out.m_nDim == 1 && masks[first].m_nDim == 1 && (last - first < 2 || masks[first + 1].m_nDim == 1);
    for (int32_t y = r0; y <= r1; ++y) {
        unsigned char* o = out.GetRow(y) + (size_t)c0 * out.m_nDim;
        if (last - first == 2 && packed) {
            MaxTwoRowsVector(masks[first].GetRow(y) + c0, masks[first + 1].GetRow(y) + c0, o, n);
            continue;
        }
        const unsigned char* rows[8];
        for (int32_t k = first; k < last; ++k) rows[k - first] = masks[k].GetRow(y) + (size_t)c0 * masks[k].m_nDim;
        for (int32_t x = 0; x < n; ++x) {
            // Channel 0 of each mask is read at that mask's own stride.
            unsigned char v = rows[0][(size_t)x * masks[first].m_nDim];
            for (int32_t k = 1; k < last - first; ++k) {
                const unsigned char c = rows[k][(size_t)x * masks[first + k].m_nDim];
                if (c > v) v = c;
            }
            o[(size_t)x * out.m_nDim] = v;
        }
    }
    return true;
}
