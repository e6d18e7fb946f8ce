// Small-window separable and median filters with replicated edges.
#include "fuse/core/SmallFilters.h"
#include "fuse/core/FilterImageUtil.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

const int kMaxRadius = 4;
const int kMaxTaps = 2 * kMaxRadius + 1;

// Weighted sum of a window in two's complement 32-bit arithmetic (wraps like the int32 sums of
// the filters, without signed overflow).
inline int32_t WindowSum(const int32_t* kernel, const int32_t* win, int taps) {
    uint32_t acc = 0;
    for (int k = 0; k < taps; ++k) acc += (uint32_t)kernel[k] * (uint32_t)win[k];
    return (int32_t)acc;
}

// Truncating division; 0 for a zero divisor; the one overflowing case wraps.
inline int32_t DivideSum(int32_t s, int32_t d) {
    if (d == 0) return 0;
    if (d == -1) return (int32_t)(0u - (uint32_t)s);
    return s / d;
}

using xlqfilt::SaturateShort;

inline uint8_t ClampByte(int32_t v) {
    if (v < 0) return 0;
    if (v > 255) return 255;
    return (uint8_t)v;
}

inline int16_t LowShort(int32_t v) { return (int16_t)(uint16_t)((uint32_t)v & 0xFFFFu); }

// Partial selection sort: the element of rank m / 2 of v[0..m).
inline int32_t SelectMiddle(int32_t* v, int m) {
    for (int j = 0; j <= m / 2; ++j)
        for (int l = j + 1; l < m; ++l)
            if (v[l] < v[j]) {
                const int32_t t = v[j];
                v[j] = v[l];
                v[l] = t;
            }
    return v[m / 2];
}

// Slides a window of 2r + 1 samples along a line of n samples with replicated ends and calls
// out(i, window) for every position. Sample i + r is read before output i is produced and no
// later read lies before i, so the output may overwrite the line it reads.
template <typename T, typename Out>
void SlideWindow(const T* src, int n, int srcStep, int r, Out out) {
    int32_t win[kMaxTaps];
    auto sample = [&](int j) -> int32_t {
        if (j < 0) j = 0;
        if (j > n - 1) j = n - 1;
        return (int32_t)src[(ptrdiff_t)j * srcStep];
    };
    for (int k = 0; k < 2 * r; ++k) win[k] = sample(k - r);
    for (int i = 0; i < n; ++i) {
        win[2 * r] = sample(i + r);
        out(i, win);
        for (int k = 0; k < 2 * r; ++k) win[k] = win[k + 1];
    }
}

bool LineArgsOk(const void* src, const void* dst, int r, const char* name) {
    if (src == nullptr || dst == nullptr || r < 0 || r > kMaxRadius) {
        printf("%s: invalid arguments (radius %d)\n", name, r);
        return false;
    }
    return true;
}

// Ring of 2r + 1 interleaved row slots of `width` 16-bit values; row j lives in slot j mod (2r + 1).
class RowRing {
public:
    RowRing(int r, int width) : m_nTaps(2 * r + 1), m_nRadius(r) {
        m_pData = new (std::nothrow) int16_t[(size_t)m_nTaps * (size_t)(width > 0 ? width : 1)];
    }
    ~RowRing() { delete[] m_pData; }
    RowRing(const RowRing&) = delete;
    RowRing& operator=(const RowRing&) = delete;

    bool Ok() const { return m_pData != nullptr; }
    int Step() const { return m_nTaps; }
    int16_t* Slot(int row) { return m_pData + (row % m_nTaps); }
    // Window of output row y of an image of h rows (rows outside repeat the first / last row).
    void Window(int y, int h, const int16_t** rows) {
        for (int k = 0; k < m_nTaps; ++k) {
            int j = y - m_nRadius + k;
            if (j < 0) j = 0;
            if (j > h - 1) j = h - 1;
            rows[k] = Slot(j);
        }
    }

private:
    int m_nTaps;
    int m_nRadius;
    int16_t* m_pData;
};

// Runs the vertical stage of every in-place image filter: `load(j, slot, step)` fills the ring
// slot of image row j (step is the distance between the columns of one slot), `emit(y, rows,
// step)` produces output row y from the 2r + 1 slots of its window. Each image row is loaded once, before any output row at or below
// the row it affects is written.
template <typename Load, typename Emit>
bool RunColumnPass(int r, int width, int height, Load load, Emit emit) {
    RowRing ring(r, width);
    if (!ring.Ok()) {
        printf("small filter: cannot allocate a ring of %d x %d values\n", 2 * r + 1, width);
        return false;
    }
    const int16_t* rows[kMaxTaps];
    int loaded = -1;
    for (int y = 0; y < height; ++y) {
        const int need = y + r < height - 1 ? y + r : height - 1;
        while (loaded < need) {
            ++loaded;
            load(loaded, ring.Slot(loaded), ring.Step());
        }
        ring.Window(y, height, rows);
        emit(y, rows, ring.Step());
    }
    return true;
}

bool ImageArgsOk(const CMultiChannelImage& img, int channel, int r, const char* name) {
    if (img.m_pData == nullptr || channel < 0 || channel >= img.m_nDim || r < 0 || r > kMaxRadius) {
        printf("%s: invalid arguments (channel %d of %d, radius %d)\n", name, channel, img.m_nDim, r);
        return false;
    }
    return true;
}

inline int ClampRadius(int r) { return r < 0 ? 0 : (r > kMaxRadius ? kMaxRadius : r); }

// One channel of an image filtered along its rows in place: line(row start, width, sample step).
// argsOk adds the caller's own checks to the image's.
template <typename Line>
bool RowPassInPlace(CMultiChannelImage& img, int channel, int r, bool argsOk, const char* name, Line line) {
    if (!ImageArgsOk(img, channel, r, name) || !argsOk) return false;
    for (int y = 0; y < img.m_nHeight; ++y) line(img.GetRow(y) + channel, img.m_nWidth, img.m_nDim);
    return true;
}

// One channel of an image filtered along its columns in place: across(window rows, output row
// start, width, slot step, output sample step) over a ring of the channel's rows.
template <typename Across>
bool ColumnPassInPlace(CMultiChannelImage& img, int channel, int r, bool argsOk, const char* name, Across across) {
    if (!ImageArgsOk(img, channel, r, name) || !argsOk) return false;
    const int w = img.m_nWidth;
    const int h = img.m_nHeight;
    const int dim = img.m_nDim;
    if (w <= 0 || h <= 0) return true;
    return RunColumnPass(
        r, w, h,
        [&](int j, int16_t* slot, int step) {
            const int16_t* s = img.GetRow(j) + channel;
            for (int x = 0; x < w; ++x) slot[(ptrdiff_t)x * step] = s[(ptrdiff_t)x * dim];
        },
        [&](int y, const int16_t* const* rows, int step) { across(rows, img.GetRow(y) + channel, w, step, dim); });
}

}  // namespace

void FilterLineByteToShort(const uint8_t* src, int16_t* dst, int n, const int32_t* kernel, int r, int divisor,
                           int dstStep) {
    if (!LineArgsOk(src, dst, r, "FilterLineByteToShort") || kernel == nullptr || n <= 0) return;
    const int taps = 2 * r + 1;
    SlideWindow(src, n, 1, r, [&](int i, const int32_t* win) {
        dst[(ptrdiff_t)i * dstStep] = SaturateShort(DivideSum(WindowSum(kernel, win, taps), divisor));
    });
}

void FilterAcrossRowsShortToByte(const int16_t* const* rows, uint8_t* dst, int n, const int32_t* kernel, int r,
                                 int divisor, int rowStep) {
    if (!LineArgsOk(rows, dst, r, "FilterAcrossRowsShortToByte") || kernel == nullptr) return;
    const int taps = 2 * r + 1;
    int32_t win[kMaxTaps];
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < taps; ++k) win[k] = rows[k][(ptrdiff_t)i * rowStep];
        dst[i] = ClampByte(DivideSum(WindowSum(kernel, win, taps), divisor));
    }
}

void FilterLineShort(const int16_t* src, int16_t* dst, const int32_t* kernel, int r, int divisor, int n,
                     int srcStep, int dstStep) {
    if (!LineArgsOk(src, dst, r, "FilterLineShort") || kernel == nullptr || n <= 0) return;
    const int taps = 2 * r + 1;
    SlideWindow(src, n, srcStep, r, [&](int i, const int32_t* win) {
        dst[(ptrdiff_t)i * dstStep] = LowShort(DivideSum(WindowSum(kernel, win, taps), divisor));
    });
}

void FilterAcrossRowsShort(const int16_t* const* rows, int16_t* dst, const int32_t* kernel, int r, int divisor,
                           int n, int rowStep, int dstStep) {
    if (!LineArgsOk(rows, dst, r, "FilterAcrossRowsShort") || kernel == nullptr) return;
    const int taps = 2 * r + 1;
    int32_t win[kMaxTaps];
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < taps; ++k) win[k] = rows[k][(ptrdiff_t)i * rowStep];
        dst[(ptrdiff_t)i * dstStep] = LowShort(DivideSum(WindowSum(kernel, win, taps), divisor));
    }
}

int32_t MedianOfValues(const int32_t* values, int n) {
    if (values == nullptr || n < 1 || n > 82) {
        printf("MedianOfValues: %d values (1 to 82 allowed)\n", n);
        return 0;
    }
    int32_t v[82];
    memcpy(v, values, (size_t)n * sizeof(int32_t));
    return SelectMiddle(v, n);
}

void MedianFilterLineShort(const int16_t* src, int16_t* dst, int r, int n, int srcStep, int dstStep) {
    if (!LineArgsOk(src, dst, r, "MedianFilterLineShort") || n <= 0) return;
    const int taps = 2 * r + 1;
    SlideWindow(src, n, srcStep, r, [&](int i, const int32_t* win) {
        int32_t v[kMaxTaps];
        memcpy(v, win, (size_t)taps * sizeof(int32_t));
        dst[(ptrdiff_t)i * dstStep] = (int16_t)SelectMiddle(v, taps);
    });
}

void MedianAcrossRowsShort(const int16_t* const* rows, int16_t* dst, int r, int n, int rowStep, int dstStep) {
    if (!LineArgsOk(rows, dst, r, "MedianAcrossRowsShort")) return;
    const int taps = 2 * r + 1;
    int32_t v[kMaxTaps];
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < taps; ++k) v[k] = rows[k][(ptrdiff_t)i * rowStep];
        dst[(ptrdiff_t)i * dstStep] = (int16_t)SelectMiddle(v, taps);
    }
}

template <>
bool CBasicImageArray<unsigned char>::SeparableFilterGrayInPlace(const int32_t* hKernel, int hRadius, int hDivisor,
                                                                 const int32_t* vKernel, int vRadius, int vDivisor) {
    if (m_pData == nullptr || hKernel == nullptr || vKernel == nullptr || m_nDim != 1 ||
        m_nLeft != 0 || m_nTop != 0 || m_nStride != m_nWidth) {
        printf("SeparableFilterGrayInPlace: needs a compact one-channel image and two kernels\n");
        return false;
    }
    const int rx = ClampRadius(hRadius);
    const int ry = ClampRadius(vRadius);
    const int w = m_nWidth;
    const int h = m_nHeight;
    if (w <= 0 || h <= 0) return true;
    return RunColumnPass(
        ry, w, h,
        [&](int j, int16_t* slot, int step) {
            FilterLineByteToShort(GetRow(j), slot, w, hKernel, rx, hDivisor, step);
        },
        [&](int y, const int16_t* const* rows, int step) {
            FilterAcrossRowsShortToByte(rows, GetRow(y), w, vKernel, ry, vDivisor, step);
        });
}

bool CMultiChannelImage::FilterRowsInPlace(int channel, const int32_t* kernel, int r, int divisor) {
    return RowPassInPlace(*this, channel, r, kernel != nullptr, "FilterRowsInPlace",
                          [&](int16_t* line, int n, int dim) {
                              FilterLineShort(line, line, kernel, r, divisor, n, dim, dim);
                          });
}

bool CMultiChannelImage::FilterColumnsInPlace(int channel, const int32_t* kernel, int r, int divisor) {
    return ColumnPassInPlace(*this, channel, r, kernel != nullptr, "FilterColumnsInPlace",
                             [&](const int16_t* const* rows, int16_t* dst, int n, int step, int dim) {
                                 FilterAcrossRowsShort(rows, dst, kernel, r, divisor, n, step, dim);
                             });
}

bool CMultiChannelImage::SeparableFilterInPlace(int channel, const int32_t* hKernel, int hRadius, int hDivisor,
                                                const int32_t* vKernel, int vRadius, int vDivisor) {
    if (!ImageArgsOk(*this, channel, hRadius, "SeparableFilterInPlace") ||
        !ImageArgsOk(*this, channel, vRadius, "SeparableFilterInPlace") || hKernel == nullptr || vKernel == nullptr)
        return false;
    const int w = m_nWidth;
    const int h = m_nHeight;
    const int dim = m_nDim;
    if (w <= 0 || h <= 0) return true;
    return RunColumnPass(
        vRadius, w, h,
        [&](int j, int16_t* slot, int step) {
            FilterLineShort(GetRow(j) + channel, slot, hKernel, hRadius, hDivisor, w, dim, step);
        },
        [&](int y, const int16_t* const* rows, int step) {
            FilterAcrossRowsShort(rows, GetRow(y) + channel, vKernel, vRadius, vDivisor, w, step, dim);
        });
}

bool CMultiChannelImage::MedianFilterRows(int channel, int r) {
    return RowPassInPlace(*this, channel, r, true, "MedianFilterRows", [&](int16_t* line, int n, int dim) {
        MedianFilterLineShort(line, line, r, n, dim, dim);
    });
}

bool CMultiChannelImage::MedianFilterColumns(int channel, int r) {
    return ColumnPassInPlace(*this, channel, r, true, "MedianFilterColumns",
                             [&](const int16_t* const* rows, int16_t* dst, int n, int step, int dim) {
                                 MedianAcrossRowsShort(rows, dst, r, n, step, dim);
                             });
}
