// The render driver's decomposition arrays, owned by value, for the fusion tests and benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "fuse/fusion/Decomposition.h"

// Both paths' arrays; View8 / View16 hand out the pointers the stages take.
struct DecompositionStore {
    CYUV420Image frames[8];
    CMultiChannelImage FullScaleHFY[8], GhostLevelYLF[8], YLFTop16[8];
    CGrayImage HalfSizeY[8], WeightLevelY[8], GhostLevelY[8], YLFTop[8], LabelWeight[8];
    CMultiChannelImage YHFPyramid[128], UVHFPyramid[128], UVLFPyramid16[128];
    CGrayImage UVLFPyramid[128];
    CRGBYUVImage GhostLevelRGB[8];

    DecompositionArraysByte View8() {
        DecompositionArraysByte a;
        a.frames = frames;
        a.FullScaleHFY = FullScaleHFY;
        a.HalfSizeY = HalfSizeY;
        a.WeightLevelY = WeightLevelY;
        a.GhostLevelY = GhostLevelY;
        a.YHFPyramid = YHFPyramid;
        a.UVLFPyramid = UVLFPyramid;
        a.UVHFPyramid = UVHFPyramid;
        a.GhostLevelRGB = GhostLevelRGB;
        return a;
    }
    DecompositionArraysShort View16() {
        DecompositionArraysShort a;
        a.frames = frames;
        a.FullScaleHFY = FullScaleHFY;
        a.HalfSizeY = HalfSizeY;
        a.WeightLevelY = WeightLevelY;
        a.GhostLevelY = GhostLevelY;
        a.YHFPyramid = YHFPyramid;
        a.GhostLevelYLF = GhostLevelYLF;
        a.UVLFPyramid = UVLFPyramid16;
        a.UVHFPyramid = UVHFPyramid;
        a.GhostLevelRGB = GhostLevelRGB;
        return a;
    }
    // Frame e views packed or padded planes (no buffer of its own), interleaved chroma.
    void UsePlanes(int e, uint8_t* y, int yStride, uint8_t* uv, int uvStride, int w, int h, int layout) {
        CYUV420Image& d = frames[e];
        d.m_pY = y;
        d.m_nYStride = yStride;
        d.m_pUV = uv;
        d.m_nUVStride = uvStride;
        d.m_nChromaLayout = layout;
        d.m_nLeft = d.m_nTop = 0;
        d.m_nRight = d.m_nWidth = w;
        d.m_nBottom = d.m_nHeight = h;
    }
};

// Luma and interleaved chroma planes of w x h with rows of w + pad bytes: a smooth ramp with noise
// and chroma around neutral. The same seed gives the same picture whatever the padding.
struct TestPlanes {
    std::vector<uint8_t> y, uv;
    int w, h, stride;
    TestPlanes(int w_, int h_, uint32_t seed, int pad) : w(w_), h(h_), stride(w_ + pad) {
        y.assign((size_t)stride * h, 0);
        uv.assign((size_t)stride * (h / 2 > 0 ? h / 2 : 1), 0);
        std::mt19937 rng(seed);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) y[(size_t)r * stride + c] = (uint8_t)((r * 3 + c * 2 + (int)(rng() % 40)) & 255);
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < w; ++c) uv[(size_t)r * stride + c] = (uint8_t)(96 + rng() % 64);
    }
    int Y(int c, int r) const { return y[(size_t)r * stride + c]; }
    // Frame e of the store views these planes.
    void View(DecompositionStore* s, int e) const {
        s->UsePlanes(e, const_cast<uint8_t*>(y.data()), stride, const_cast<uint8_t*>(uv.data()), stride, w, h, 1);
    }
};
