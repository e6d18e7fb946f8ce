// Low (dark) and high (bright) tone levels found as percentiles of a luma histogram, limited by
// configured bounds, optionally pulled towards the most populated bin, and smoothed from render to
// render. The keys are those of the HDR flow; the levels live in the caller's state record.
//
// Level range: bins 0..N with N = nMaxHighLevel - nMinLowLevel; bin i stands for level
// nMinLowLevel + i; values below nMinLowLevel count in bin 0, above nMaxHighLevel in bin N.
// Percentages are Q16 fractions of a pixel count. A configuration with nMaxHighLevel below
// nMinLowLevel has no bins and is refused (log line, false, nothing changed).
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/ToneLevelKeys.h"

struct HistLevelParams : ToneLevelKeys {
    int32_t nHistStatType = 0;  // luma proxy: 0 max, 1 min, 2 mean, 3 (9 G + 2 B + 5 R + 8) / 16, else G
    int32_t bAddHighFrequency = 1;
    int32_t nDarkPointRefineWithEV0 = 0;

    // N + 1, or 0 when nMaxHighLevel < nMinLowLevel.
    int BinCount() const { return nMaxHighLevel >= nMinLowLevel ? nMaxHighLevel - nMinLowLevel + 1 : 0; }
};

// The levels carried from render to render (values of a freshly initialised flow).
struct HistLevelState {
    int32_t m_nLowLevel = 0;
    int32_t m_nHighLevel = 255;
    int32_t m_nRawLowLevel = 0;
};

// Luma proxy of a blue, green, red triple by nHistStatType.
int32_t HistLumaProxy(int32_t type, int32_t b, int32_t g, int32_t r);

// Histogram of the 16-bit image's region over the level range into table (tableLen >= N + 1
// bins): more than two channels count the luma proxy of channels 0..2, otherwise channel 0.
// Team of 4 threads with one partial table each.
bool HistogramPerChannel(const HistLevelParams& p, const CMultiChannelImage& img, int32_t* table, int tableLen);
// Single-threaded histogram (six channels low + high frequency with bAddHighFrequency) followed
// by the search of FindHistLevelBright.
bool LevelStatFromImage(const HistLevelParams& p, HistLevelState* s, const CMultiChannelImage& img);
// Percentile searches on a histogram of N + 1 bins with `count` pixels, updating the state.
bool FindHistLevelBright(const HistLevelParams& p, HistLevelState* s, const int32_t* hist, int64_t count);
bool FindHistLevelDark(const HistLevelParams& p, HistLevelState* s, const int32_t* hist, int64_t count,
                       bool keepHigh, bool keepLow, bool face);
bool FindHistLevelPeak(const HistLevelParams& p, HistLevelState* s, const int32_t* hist, int64_t count, bool face,
                       bool night);
// Masked statistics: the value image's pixels counted into a dark histogram where the guide image
// is dark (at most guideScale x the guide histogram's dark level) and a bright one where it is
// bright, then the end points of both set m_nRawLowLevel and move the levels. Both images are read
// through channel 0 of their regions (the guide at the value image's row and column).
bool HistStatDarkBrightLegacy(const HistLevelParams& p, HistLevelState* s, const int32_t* guideHist,
                              const CMultiChannelImage& guide, const CMultiChannelImage& value,
                              const int32_t* secondHist, int64_t count, bool face, bool night, int32_t guideScale);
// Sets the low level from a second histogram and the raw low level of the last masked statistics.
bool RefineLowLevelWithEV0(const HistLevelParams& p, HistLevelState* s, const int32_t* hist, int64_t count,
                           bool face, bool night);
// dst (one channel, bit depth 8, 255 / 0) = table[clamp(v, low, high) - low] for each sample of the
// one-channel source region; the table holds high - low + 1 entries (tableLen at least that).
bool ApplyLevelLUT(const CMultiChannelImage& src, CMultiChannelImage* dst, const int16_t* table, int tableLen,
                   int32_t low, int32_t high);
