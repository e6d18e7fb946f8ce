/*
 * Smooths 8-bit luma planes with separable binomial kernels. Each row is first filtered
 * horizontally into 16-bit line buffers, and a vertical pass then combines neighbouring lines and
 * brings the result back to 8 bits. The 5x5 version splits the rows into one contiguous band per
 * OpenMP thread. Each thread keeps its own ring of five filtered lines and rotates it by swapping
 * pointers. The 3x3 version runs on the calling thread and keeps three filtered lines interleaved
 * in one buffer.
 */
#include "scene/LumaSmooth.h"

#include <omp.h>
#include <stddef.h>

#include <new>

namespace xlqscene {

namespace {

// Source row of the 5x5 filter for row r: reflected above the plane, two rows up below it.
int Row5(int r, int h) {
    // Example for h = 10: rows -1 and -2 map to 1 and 2, row 10 maps to 8 and row 11 to 9. The two
    // clamps below only take effect when h is 1 or 2.
    if (r < 0) r = -r;
    if (r >= h) r -= 2;
    if (r >= h) r = h - 1;
    if (r < 0) r = 0;
    return r;
}

int Row3(int r, int h) { return r < 0 ? 0 : (r >= h ? h - 1 : r); }

}  // namespace

void HFilterLineMask5(const uint8_t* src, uint16_t* dst, int width, int step) {
    const int s = step;
    for (int x = 0; x < width; ++x) {
        const unsigned c = src[x];
        unsigned l1, l2, r1, r2;
        if (x - s < 0) {
            l1 = l2 = c;
        } else {
            l1 = src[x - s];
            l2 = x - 2 * s < 0 ? l1 : src[x - 2 * s];
        }
        if (x + s >= width) {
            r1 = r2 = c;
        } else {
            r1 = src[x + s];
            r2 = x + 2 * s >= width ? r1 : src[x + 2 * s];
        }
        // The weights sum to 16, so the 16-bit result is at most 16 x 255 = 4080.
        dst[x] = static_cast<uint16_t>(l2 + 4 * l1 + 6 * c + 4 * r1 + r2);
    }
}

void VFilterLineMask5(uint16_t* const* lines, uint8_t* dst, int width, int /*step*/) {
    const uint16_t* l0 = lines[0];
    const uint16_t* l1 = lines[1];
    const uint16_t* l2 = lines[2];
    const uint16_t* l3 = lines[3];
    const uint16_t* l4 = lines[4];
    for (int x = 0; x < width; ++x) {
        // The vertical weights also sum to 16, which makes 256 in all, so adding 128 before the
        // shift by 8 rounds to nearest.
        const unsigned v = (l0[x] + 4u * l1[x] + 6u * l2[x] + 4u * l3[x] + l4[x] + 128u) >> 8;
        dst[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
}

bool SmoothYImagex5(const uint8_t* src, uint8_t* dst, int width, int height) {
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return false;
    int team = omp_get_max_threads();
    if (team < 1) team = 1;
    const size_t ringLen = static_cast<size_t>(width) * 5;
    uint16_t* rings = new (std::nothrow) uint16_t[ringLen * static_cast<size_t>(team) + 16];
    if (rings == nullptr) return false;
    const size_t pitch = static_cast<size_t>(width);

#pragma omp parallel num_threads(team)
    {
        const int nt = omp_get_num_threads();
        const int tid = omp_get_thread_num();
        // Example: height 10 over 4 threads gives the bands 0-2, 3-5, 6-7 and 8-9.
        // omp_get_num_threads never exceeds the requested team, so every ring lies inside the
        // allocation.
        const int base = height / nt;
        const int extra = height % nt;
        const int start = tid * base + (tid < extra ? tid : extra);
        const int count = base + (tid < extra ? 1 : 0);
        if (count > 0) {
            uint16_t* ring = rings + static_cast<size_t>(tid) * ringLen;
            uint16_t* lines[5];
            for (int k = 0; k < 5; ++k) lines[k] = ring + static_cast<size_t>(k) * pitch;
            // Primes the ring with the filtered rows start-2 to start+1. Each band recomputes its
            // own border rows instead of sharing them, so the threads only read src and write
            // disjoint dst rows.
            for (int k = 0; k < 4; ++k) {
                HFilterLineMask5(src + static_cast<size_t>(Row5(start - 2 + k, height)) * pitch,
                                 lines[k], width, 1);
            }
            for (int r = start; r < start + count; ++r) {
                HFilterLineMask5(src + static_cast<size_t>(Row5(r + 2, height)) * pitch, lines[4],
                                 width, 1);
                VFilterLineMask5(lines, dst + static_cast<size_t>(r) * pitch, width, 1);
                // Rotating the pointers turns the oldest line into the slot for the next row
                // without copying.
                uint16_t* oldest = lines[0];
                for (int k = 0; k < 4; ++k) lines[k] = lines[k + 1];
                lines[4] = oldest;
            }
        }
    }
    delete[] rings;
    return true;
}

void HSmooth3Line(const uint8_t* src, uint16_t* dst, int width) {
    if (width == 1) {
        dst[0] = src[0];
        return;
    }
    for (int x = 0; x < width; ++x) {
        const unsigned l = src[x > 0 ? x - 1 : 0];
        const unsigned r = src[x + 1 < width ? x + 1 : width - 1];
        dst[3 * static_cast<size_t>(x)] = static_cast<uint16_t>((l + 2u * src[x] + r + 2u) >> 2);
    }
}

void VSmooth3Line(uint16_t* const* lines, uint8_t* dst, int width) {
    const uint16_t* u = lines[0];
    const uint16_t* m = lines[1];
    const uint16_t* d = lines[2];
    for (int x = 0; x < width; ++x) {
        const size_t i = 3 * static_cast<size_t>(x);
        dst[x] = static_cast<uint8_t>((u[i] + 2u * m[i] + d[i]) >> 2);
    }
}

bool SmoothYImagex3(const uint8_t* src, uint8_t* dst, int width, int height) {
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return false;
    uint16_t* buf = new (std::nothrow) uint16_t[static_cast<size_t>(width) * 3];
    if (buf == nullptr) return false;
    const size_t pitch = static_cast<size_t>(width);
    // Row r lives in the interleaved slot r % 3.
    auto slot = [&](int r) { return buf + (r % 3); };
    // Rows 0 and 1 are filtered up front. The loop then filters row r+1 into the slot of row r-2,
    // which no row from r onward needs.
    HSmooth3Line(src, slot(0), width);
    if (height > 1) HSmooth3Line(src + pitch, slot(1), width);
    for (int r = 0; r < height; ++r) {
        if (r >= 1 && r + 1 < height) {
            HSmooth3Line(src + static_cast<size_t>(r + 1) * pitch, slot(r + 1), width);
        }
        // At the edges Row3 points the missing neighbour at row r itself, and with height 1 all
        // three lines are row 0.
        uint16_t* lines[3] = {slot(Row3(r - 1, height)), slot(r), slot(Row3(r + 1, height))};
        VSmooth3Line(lines, dst + static_cast<size_t>(r) * pitch, width);
    }
    delete[] buf;
    return true;
}

}  // namespace xlqscene
