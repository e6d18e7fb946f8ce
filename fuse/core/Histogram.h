// Level histograms, cumulative distributions, histogram matching and level tables of 8-bit
// images.
//
// Level histogram: 256 signed 32-bit counters, entry v = number of samples of value v.
// Cumulative distribution: 256 floats, entry v = (counts of levels 0..v) / (all counts).
// Level table: 256 signed 32-bit entries per channel (768 for three channels, channel k at
// 256 k); applying a table stores the low 8 bits of the entry, unclamped (256 -> 0, -1 -> 255).
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// The histograms of an image and the application of level tables are members of the 8-bit image
// container: CBasicImageArray<unsigned char>::CalcHistogram, CalcHistogramRect, ApplyLUT and
// CopyRGBImage.

// Binned histogram over an integer range; bin i covers [m_nMin + i w, m_nMin + (i + 1) w).
// The counters are filled by the code that uses the object. One entry beyond the last bin is
// allocated but neither cleared nor read here.
class CHistogram {
public:
    CHistogram();
    ~CHistogram();
    // The object owns its counter table.
    CHistogram(const CHistogram&) = delete;
    CHistogram& operator=(const CHistogram&) = delete;

    // (max - min) / binWidth bins (truncating). False, nothing changed, when min >= max,
    // binWidth <= 0, fewer than one bin results or the table cannot be allocated.
    bool Init(int min, int max, int binWidth);
    // Zeroes the counters of the bins.
    void Clear();
    // Replaces the table by one of n + 1 counters with the first m_nBinCount cleared; the other
    // fields stay. False (table kept) when n + 1 is below m_nBinCount or allocation fails.
    bool Reallocate(uint32_t n);
    // One line "bin<TAB>lower level<TAB>count" per bin. False without table or bins, when the
    // file cannot be opened, or after a failed write ("Write File Error %s!!!").
    bool WriteToFile(const char* path) const;
    // Sum of the bins in unsigned 32-bit arithmetic.
    uint32_t GetTotalCount() const;
    // Lower level of the first bin from the bottom whose running count reaches n (unsigned);
    // m_nMin + m_nBinCount * m_nBinWidth when none does; m_nMin without bins.
    int32_t GetLevelAtCount(uint32_t n) const;
    // The same walk from the top bin down; m_nMin - m_nBinWidth when no bin reaches n.
    int32_t GetLevelAtCountFromTop(uint32_t n) const;

    int32_t m_nBinCount;
    int32_t m_nMin;
    int32_t m_nMax;
    int32_t m_nBinWidth;
    int32_t* m_pBins;
};

// Mean level of a 256-level histogram (single precision, summed in level order). NaN when empty.
float HistogramMean(const int32_t hist[256]);

// Normalised cumulative distribution of a 256-level histogram. NaN everywhere when empty.
void CumulativeHistogram(const int32_t hist[256], float cdf[256]);

// Level table that carries the distribution srcCdf onto dstCdf: for each target level j (in
// increasing order) the source level whose cumulative value is closest (first one on ties; NaN
// never wins) becomes the end of the run of source levels mapped to j. Entries beyond the last
// written run keep what the table held: callers clear it before the call. A first target level
// whose best source level is 0 writes nothing, so lut[0] gets the first target level whose best
// source level lies above 0. NaN distributions write nothing.
void MatchHistogramCurve(const float srcCdf[256], const float dstCdf[256], int32_t lut[256]);
