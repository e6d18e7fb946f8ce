// Row-band frame of the in-place 16-bit NLM kernels with a (2R + 1)^2 window: each band of rows
// keeps unfiltered copies of its rows y - R - 1 .. y + R + 1 in a ring (row a in slot a % (2R + 3)),
// the rows of neighbouring bands being copied before any band writes, so every output row is
// computed from unfiltered input whatever the team.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/NLMKernelUtil.h"

namespace nlmkernel {

// Unfiltered copies of the `edge` rows on each side of one band [y0, y1) (rows y0 - edge .. y0 - 1
// and y1 .. y1 + edge - 1 inside the image), taken before any band writes.
struct BandEdge {
    int16_t* rows = nullptr;
    int n = 0;
    BandEdge() = default;
    BandEdge(const BandEdge&) = delete;
    BandEdge& operator=(const BandEdge&) = delete;
    BandEdge(BandEdge&& o) noexcept : rows(o.rows), n(o.n) { o.rows = nullptr; }
    ~BandEdge() { delete[] rows; }
    bool Init(int64_t rowLen, int edge) {
        n = edge;
        rows = new (std::nothrow) int16_t[(size_t)(2 * edge * rowLen)];
        return rows != nullptr;
    }
    template <typename FillFn>
    void Take(int y0, int y1, int h, int64_t rowLen, FillFn fill) {
        for (int k = 0; k < n; ++k) {
            if (y0 - n + k >= 0) fill(y0 - n + k, rows + k * rowLen);
            if (y1 + k < h) fill(y1 + k, rows + (n + k) * rowLen);
        }
    }
    // Copy of row a outside [y0, y1).
    const int16_t* Row(int a, int y0, int y1, int64_t rowLen) const {
        return a < y0 ? rows + (a - (y0 - n)) * rowLen : rows + (n + a - y1) * rowLen;
    }
};

// fill(a, dst) writes image row a (rowLen samples) to dst; distances from the first sample of each
// `step`-sample pixel, squares shifted right by `shift`; row(filter, y, rows, dist) filters image
// row y with the band's own copy of the filter object. A direction map shorter than the image has
// rows that share its rewritten last row: then one band runs every row after the one above it.
// False (logged) when scratch is missing.
template <int R, typename FillFn, typename RowFn>
bool InPlaceBands(CNLMDNSFilter7x7& f, int w, int h, int64_t rowLen, int step, int shift, FillFn fill, RowFn row,
                  const char* name, const CGrayImage& dirMap) {
    constexpr int kSlots = 2 * R + 3, kEdge = R + 1;
    const int bands = MapRowsShared(dirMap, h) ? 1 : BandCount(h, 16);
    struct Band {
        NlmRingPipeline<R> pipe;
        int16_t* ring = nullptr;
        BandEdge edge;
        ~Band() { delete[] ring; }
    };
    std::vector<Band> band((size_t)bands);
    for (Band& b : band) {
        b.ring = new (std::nothrow) int16_t[(size_t)(kSlots * rowLen)];
        if (b.ring == nullptr || !b.edge.Init(rowLen, kEdge) || !b.pipe.Init(w, false)) {
            XlqLogError("%s: no memory for the row ring", name);
            return false;
        }
    }
    for (int i = 0; i < bands; ++i)
        band[(size_t)i].edge.Take(BandStart(i, bands, h), BandStart(i + 1, bands, h), h, rowLen, fill);
    xlqpar::ParallelRegion(bands, [&](int i, int) {
        Band& b = band[(size_t)i];
        CNLMDNSFilter7x7 local(f);
        const int y0 = BandStart(i, bands, h), y1 = BandStart(i + 1, bands, h);
        auto copyRow = [&](int a) {
            if (a < 0 || a >= h) return;
            int16_t* dst = b.ring + (a % kSlots) * rowLen;
            if (a < y0 || a >= y1)
                memcpy(dst, b.edge.Row(a, y0, y1, rowLen), (size_t)rowLen * sizeof(int16_t));
            else
                fill(a, dst);
        };
        b.pipe.Run(
            h, [&](int a) { return (const int16_t*)(b.ring + (a % kSlots) * rowLen); }, 1, step, shift,
            [](int) { return (const int16_t*)nullptr; }, 0,
            [&](int y) {
                if (y < y0)
                    for (int a = y0 - kEdge; a <= y0 + kEdge; ++a) copyRow(Reflect(a, h));
                else
                    copyRow(y + kEdge);
            },
            [&](int y, const int16_t* const* rows, const int16_t* const*, const uint16_t* dist) {
                row(local, y, rows, dist);
            },
            y0, y1);
    });
    return true;
}

}  // namespace nlmkernel
