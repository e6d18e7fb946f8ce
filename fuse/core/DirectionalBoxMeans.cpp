// Raising an 8-bit plane to its directional box means.
#include "fuse/core/DirectionalBoxMeans.h"

#include <cstdio>
#include <cstring>

#include "fuse/core/ImageSize.h"
#include "fuse/core/MemPool.h"

namespace {

// Pool buffers of one call, given back on every exit.
struct PoolBuffers {
    // Slot 0 holds the int32 prefix sums; slots 1 to 4 hold the mean planes A, B, U and V.
    void* p[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    ~PoolBuffers() {
        for (void* q : p) MemPool::Free(q);
    }
};

}  // namespace

bool RaiseToBoxMeans(CBasicImageArray<unsigned char>& img, uint32_t n) {
    if (img.m_pData == nullptr || img.m_nDim != 1) {
        printf("RaiseToBoxMeans: needs a one-channel image with a buffer (dim %d)\n", img.m_nDim);
        return false;
    }
    const int W = img.m_nWidth;
    const int H = img.m_nHeight;
    // An empty ROI has nothing to raise and is reported as success.
    if (W <= 0 || H <= 0) return true;
    uint64_t sumBytes = 0, planeBytes = 0;
    if (!ImageBufferBytes(W, H, 1, sizeof(int32_t), 128, &sumBytes) ||
        !ImageBufferBytes(W, H, 1, 1, 128, &planeBytes)) {
        printf("RaiseToBoxMeans: invalid size %d x %d\n", W, H);
        return false;
    }
    PoolBuffers buf;
    buf.p[0] = MemPool::Alloc((size_t)sumBytes);
    for (int i = 1; i < 5; ++i) buf.p[i] = MemPool::Alloc((size_t)planeBytes);
    for (void* q : buf.p)
        if (q == nullptr) {
            printf("RaiseToBoxMeans: cannot allocate working buffers for %d x %d\n", W, H);
            return false;
        }
    for (int i = 1; i < 5; ++i) {
        // The zeroing matters: a pixel with no full window keeps mean 0, which never raises
        // anything in the max passes.
        memset(buf.p[i], 0, (size_t)W * (size_t)H);
        MemUsageAdd((size_t)planeBytes);
    }
    int32_t* P = static_cast<int32_t*>(buf.p[0]);
    uint8_t* A = static_cast<uint8_t*>(buf.p[1]);
    uint8_t* B = static_cast<uint8_t*>(buf.p[2]);
    uint8_t* U = static_cast<uint8_t*>(buf.p[3]);
    uint8_t* V = static_cast<uint8_t*>(buf.p[4]);
    const size_t stride = (size_t)W;

    // Row pass: A[x] is the mean of the n pixels after x, B[x + n] the mean of the n pixels that
    // end at x + n.
    for (int y = 0; y < H; ++y) {
        const uint8_t* row = img.GetRow(y);
        int32_t* p = P + (size_t)y * stride;
        int32_t run = 0;
        for (int x = 0; x < W; ++x) {
            run += row[x];
            p[x] = run;
        }
        if (n != 0 && (uint64_t)n < (uint64_t)W) {
            uint8_t* a = A + (size_t)y * stride;
            uint8_t* b = B + (size_t)y * stride;
            for (int x = 0; x < W - (int)n; ++x) {
                // p[x + n] - p[x] is the sum of row[x + 1 .. x + n]. So a[x] is the mean of the n
                // pixels right of x, and b[x + n] is the mean of the n pixels ending at x + n,
                // itself included. Example with n = 2 and row 0, 10, 20: p is 0, 10, 30, and a[0]
                // = b[2] = 15.
                const uint8_t m = (uint8_t)((uint32_t)(p[x + n] - p[x]) / n);
                a[x] = m;
                b[x + n] = m;
            }
        }
    }
    // All row means are finished before any pixel is raised, so every window reads the original
    // values.
    for (int y = 0; y < H; ++y) {
        uint8_t* row = img.GetRow(y);
        const uint8_t* a = A + (size_t)y * stride;
        const uint8_t* b = B + (size_t)y * stride;
        for (int x = 0; x < W; ++x) {
            uint8_t v = row[x];
            if (a[x] > v) v = a[x];
            if (b[x] > v) v = b[x];
            row[x] = v;
        }
    }

    // Column pass on the result of the row pass.
    for (int y = 0; y < H; ++y) {
        const uint8_t* row = img.GetRow(y);
        int32_t* p = P + (size_t)y * stride;
        const int32_t* above = y > 0 ? P + (size_t)(y - 1) * stride : nullptr;
        // P is rebuilt as running column sums of the row-raised image, each row adding its own
        // values to the sums of the row above.
        for (int x = 0; x < W; ++x) p[x] = (above != nullptr ? above[x] : 0) + row[x];
    }
    // The same window logic runs down the columns. The last n rows get no u and the first n rows
    // get no v, so those entries keep 0.
    if (n != 0 && (uint64_t)n < (uint64_t)H) {
        for (int y = 0; y < H - (int)n; ++y) {
            const int32_t* p0 = P + (size_t)y * stride;
            const int32_t* p1 = P + (size_t)(y + n) * stride;
            uint8_t* u = U + (size_t)y * stride;
            uint8_t* v = V + (size_t)(y + n) * stride;
            for (int x = 0; x < W; ++x) {
                const uint8_t m = (uint8_t)((uint32_t)(p1[x] - p0[x]) / n);
                u[x] = m;
                v[x] = m;
            }
        }
    }
    for (int y = 0; y < H; ++y) {
        uint8_t* row = img.GetRow(y);
        const uint8_t* u = U + (size_t)y * stride;
        const uint8_t* v = V + (size_t)y * stride;
        for (int x = 0; x < W; ++x) {
            uint8_t t = row[x];
            if (u[x] > t) t = u[x];
            if (v[x] > t) t = v[x];
            row[x] = t;
        }
    }
    return true;
}
