// 8-bit multi-frame (ghost-aware) NLM kernels after temporal fusion, 7x7 and 5x5 windows: the
// filtered Y, U, V (or luma) of the 8-bit level, shifted left by Shift, are added with 16-bit wrap
// to a luma remainder image and a U, V remainder image. Weights follow the noise-coefficient map;
// the add-backs ramp with it. Rows are split into bands over the calling thread's team, each band
// with its own distance rows and copy of the filter object; results do not depend on the team.
#include <cstdint>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/NLMAccumulateSimd.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMFrame8.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/denoise/NLMPatchSimd.h"

using namespace nlmkernel;

namespace {

inline int16_t AddWrap(int16_t o, int32_t r) { return (int16_t)(uint16_t)((uint32_t)(uint16_t)o + (uint32_t)r); }

// Checks of the multi-frame kernels: a source of `channels` channels and at least minW x minH, a
// one-channel Y output, a two-channel U, V output when given, maps as wide as the region (rows
// below a shorter map repeat its last row), Shift 0..9. False with a log line.
bool CheckMulti8(const CBasicImageArray<unsigned char>& src, int channels, int minW, int minH,
                 const CGrayImage& dirMap, const CGrayImage& noiseMap, const CMultiChannelImage& yOut,
                 const CMultiChannelImage* uvOut, int shift, const char* name) {
    const int w = RegionW(src), h = RegionH(src);
    if (!Covers(src, channels, w, h) || w < minW || h < minH) {
        XlqLogError("%s: source %d x %d x %d refused (%d channel%s, at least %d x %d)", name, w, h, src.m_nDim,
                    channels, channels == 1 ? "" : "s", minW, minH);
        return false;
    }
    if (shift < 0 || shift > 9) {
        XlqLogError("%s: Shift %d outside 0..9", name, shift);
        return false;
    }
    if (!Covers(yOut, 1, w, h) || (uvOut != nullptr && !Covers(*uvOut, 2, w, h))) {
        XlqLogError("%s: remainder images do not cover the %d x %d region (Y 1 channel, U, V 2 channels)", name, w, h);
        return false;
    }
    if (!CheckDirMap(dirMap, w, name)) return false;
    if (!CheckNoiseMap(noiseMap, w, name)) return false;
    return true;
}

// Bands of rows over the team; C bytes per source pixel, window radius R. A direction map shorter
// than the source is rewritten row after row in one band.
template <int R, int C, typename RowFn>
bool RunMulti8(CNLMDNSFilter7x7& f, const CBasicImageArray<unsigned char>& src, const CGrayImage& dirMap, RowFn row,
               const char* name) {
    const int w = RegionW(src), h = RegionH(src);
    const int bands = MapRowsShared(dirMap, h) ? 1 : BandCount(h, 16);
    std::vector<Frame8<R>> frames((size_t)bands);
    for (Frame8<R>& fr : frames)
        if (!fr.Init(w, C, name)) return false;
    xlqpar::ParallelRegion(bands, [&](int i, int) {
        CNLMDNSFilter7x7 local(f);
        frames[(size_t)i].Run(
            h, [&](int r) { return src.GetRow(r); },
            [&](int y, const uint8_t* const* rows, const uint16_t* dist) { row(local, y, rows, dist, w); },
            BandStart(i, bands, h), BandStart(i + 1, bands, h));
    });
    return true;
}

}  // namespace

void CNLMDNSFilter7x7::DNSYUV8Image3D_LRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                           const uint8_t* noiseRow, int16_t* yOut, int16_t* uvOut, int width,
                                           int shift, int rowCoord) {
    // Weights readable past the 49 cells for the window sums read a window row at a time.
    int32_t weights[49 + 8] = {};
    // Y, U, V of the seven window rows as padded contiguous rows for the window sums.
    nlmfast::PaddedRows<uint8_t> py, pu, pv;
    const uint8_t* ru[7];
    const uint8_t* rv[7];
    for (int j = 0; j < 7; ++j) {
        ru[j] = rows[j] + 1;
        rv[j] = rows[j] + 2;
    }
    const bool padded = py.Fill(rows + 3, 3, 3, width) && pu.Fill(ru + 3, 3, 3, width) && pv.Fill(rv + 3, 3, 3, width);
    nlmfast::Yuv8Window win;
    win.Y = py.pad;
    win.U = pu.pad;
    win.V = pv.pad;
    for (int x = 0; x < width; ++x) {
        AdvanceWindow<3, 3>(m_nWindow7x7, rows, x, width);
        int32_t d = 0, s = 0, res[3];
        NLMWeights7x7Fusion(dist + (size_t)x * 49, dirRow + x, m_nWindow7x7[3][3][0], noiseRow[x], &d, &s, weights,
                            x << shift, rowCoord);
        if (padded) {
            win.x = x;
            nlmfast::AccumulateYUV7x7GhostRows(*this, win, weights, d, s, res, noiseRow[x], shift);
        } else {
            AccumulateYUV7x7Ghost(weights, d, s, res, noiseRow[x], shift);
        }
        yOut[x] = AddWrap(yOut[x], res[0]);
        uvOut[2 * x] = AddWrap(uvOut[2 * x], res[1]);
        uvOut[2 * x + 1] = AddWrap(uvOut[2 * x + 1], res[2]);
        dirRow[x] = (uint8_t)(s | (d << 6));
    }
}

void CNLMDNSFilter7x7::DNSYUV8Image3D_5x5Rows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                             const uint8_t* noiseRow, int16_t* yOut, int16_t* uvOut, int width,
                                             int shift, int rowCoord) {
    int32_t weights[25];
    for (int x = 0; x < width; ++x) {
        AdvanceWindow<2, 3>(m_nWindow5x5, rows, x, width);
        int32_t d = 0, s = 0, res[3];
        NLMWeights5x5Fusion(dist + (size_t)x * 25, dirRow + x, m_nWindow5x5[2][2][0], noiseRow[x], &d, &s, weights,
                            x << shift, rowCoord);
        AccumulateYUV5x5Ghost(weights, d, s, res, noiseRow[x], shift);
        yOut[x] = AddWrap(yOut[x], res[0]);
        uvOut[2 * x] = AddWrap(uvOut[2 * x], res[1]);
        uvOut[2 * x + 1] = AddWrap(uvOut[2 * x + 1], res[2]);
        dirRow[x] = (uint8_t)(s | (d << 6));
    }
}

void CNLMDNSFilter7x7::DNSY8Image3DRows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                       const uint8_t* noiseRow, int16_t* yOut, int width, int shift, int rowCoord) {
    int32_t weights[49];
    for (int x = 0; x < width; ++x) {
        AdvanceWindow<3, 1>(m_nWindowY, rows, x, width);
        int32_t d = 0, s = 0;
        NLMWeights7x7Fusion(dist + (size_t)x * 49, dirRow + x, m_nWindowY[3][3], noiseRow[x], &d, &s, weights,
                            x << shift, rowCoord);
        const int32_t r = AccumulateY7x7Ghost(weights, d, s, noiseRow[x]);
        yOut[x] = AddWrap(yOut[x], r << shift);
        dirRow[x] = (uint8_t)(s | (d << 6));
    }
}

void CNLMDNSFilter7x7::DNSY8Image3D_5x5Rows(const uint8_t* const* rows, const uint16_t* dist, uint8_t* dirRow,
                                           const uint8_t* noiseRow, int16_t* yOut, int width, int shift, int rowCoord) {
    int32_t weights[25];
    for (int x = 0; x < width; ++x) {
        AdvanceWindow<2, 1>(m_nWindowY5x5, rows, x, width);
        int32_t d = 0, s = 0;
        NLMWeights5x5Fusion(dist + (size_t)x * 25, dirRow + x, m_nWindowY5x5[2][2], noiseRow[x], &d, &s, weights,
                            x << shift, rowCoord);
        const int32_t r = AccumulateY5x5Ghost(weights, d, s, noiseRow[x]);
        yOut[x] = AddWrap(yOut[x], r << shift);
        dirRow[x] = (uint8_t)(s | (d << 6));
    }
}

bool CNLMDNSFilter7x7::DNSYUV8Image3D_L(const CRGBYUVImage& src, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                        CMultiChannelImage& yOut, CMultiChannelImage& uvOut, int shift) {
    const char* name = "DNSYUV8Image3D_L";
    if (!CheckMulti8(src, 3, 4, 7, dirMap, noiseMap, yOut, &uvOut, shift, name)) return false;
    return RunMulti8<3, 3>(*this, src, dirMap,
                           [&](CNLMDNSFilter7x7& t, int y, const uint8_t* const* rows, const uint16_t* dist, int w) {
                               t.DNSYUV8Image3D_LRows(rows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), yOut.GetRow(y),
                                                      uvOut.GetRow(y), w, shift, y << shift);
                           },
                           name);
}

bool CNLMDNSFilter7x7::DNSYUV8Image3D_5x5(const CRGBYUVImage& src, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                          CMultiChannelImage& yOut, CMultiChannelImage& uvOut, int shift) {
    const char* name = "DNSYUV8Image3D_5x5";
    if (!CheckMulti8(src, 3, 3, 5, dirMap, noiseMap, yOut, &uvOut, shift, name)) return false;
    return RunMulti8<2, 3>(*this, src, dirMap,
                           [&](CNLMDNSFilter7x7& t, int y, const uint8_t* const* rows, const uint16_t* dist, int w) {
                               t.DNSYUV8Image3D_5x5Rows(rows, dist, MapRow(dirMap, y), MapRow(noiseMap, y),
                                                        yOut.GetRow(y), uvOut.GetRow(y), w, shift, y << shift);
                           },
                           name);
}

bool CNLMDNSFilter7x7::DNSY8Image3D(const CBasicImageArray<unsigned char>& src, CGrayImage& dirMap,
                                    const CGrayImage& noiseMap, CMultiChannelImage& yOut, int shift) {
    const char* name = "DNSY8Image3D";
    if (!CheckMulti8(src, 1, 4, 7, dirMap, noiseMap, yOut, nullptr, shift, name)) return false;
    return RunMulti8<3, 1>(*this, src, dirMap,
                           [&](CNLMDNSFilter7x7& t, int y, const uint8_t* const* rows, const uint16_t* dist, int w) {
                               t.DNSY8Image3DRows(rows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), yOut.GetRow(y), w,
                                                  shift, y << shift);
                           },
                           name);
}

bool CNLMDNSFilter7x7::DNSY8Image3D_5x5(const CBasicImageArray<unsigned char>& src, CGrayImage& dirMap,
                                        const CGrayImage& noiseMap, CMultiChannelImage& yOut, int shift) {
    const char* name = "DNSY8Image3D_5x5";
    if (!CheckMulti8(src, 1, 3, 5, dirMap, noiseMap, yOut, nullptr, shift, name)) return false;
    return RunMulti8<2, 1>(*this, src, dirMap,
                           [&](CNLMDNSFilter7x7& t, int y, const uint8_t* const* rows, const uint16_t* dist, int w) {
                               t.DNSY8Image3D_5x5Rows(rows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), yOut.GetRow(y),
                                                      w, shift, y << shift);
                           },
                           name);
}
