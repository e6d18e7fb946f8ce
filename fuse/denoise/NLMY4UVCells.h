// Shared parts of the Y4UV cell kernels: input and map checks, the parameter block of the Y4UV
// wrappers, the output set-up, the cell-row addressing and the writing of one filtered cell.
#pragma once

#include <cstdint>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMKernelUtil.h"

namespace y4uv {

// A cell image with a buffer, 4 or 6 bytes a cell, a region of at least minW x minH cells inside
// its buffer. False with a log line.
inline bool CheckCells(const CY4UVImage& in, int minW, int minH, const char* name) {
    const int w = nlmkernel::RegionW(in), h = nlmkernel::RegionH(in);
    if (in.m_nDim != 4 && in.m_nDim != 6) {
        XlqLogError("%s: %d bytes a cell refused (4 or 6)", name, in.m_nDim);
        return false;
    }
    if (!nlmkernel::Covers(in, in.m_nDim, w, h) || in.m_nLeft < 0 || in.m_nTop < 0 || w < minW || h < minH) {
        XlqLogError("%s: cell image %d x %d refused (at least %d x %d cells inside its buffer)", name, w, h, minW,
                    minH);
        return false;
    }
    return true;
}

// A one-byte map covering the w x h cell grid; a null map is refused too.
inline bool CheckMap(const CGrayImage* map, int w, int h, const char* name, const char* what) {
    if (map == nullptr || !nlmkernel::Covers(*map, 1, w, h) || map->m_nLeft < 0 || map->m_nTop < 0) {
        XlqLogError("%s: %s map does not cover the %d x %d cell grid", name, what, w, h);
        return false;
    }
    return true;
}

// Row r (0..h-1) of the cell region, through the stride.
inline const uint8_t* CellRow(const CY4UVImage& in, int r) {
    return in.m_pData + (int64_t)in.m_nDim * ((int64_t)(in.m_nTop + r) * in.m_nStride + in.m_nLeft);
}

// Sizes the output to 2w x 2h (see nlmkernel::PrepareYuvOutput). A new chroma plane that a
// luma-only cell image leaves unwritten is set to 128.
inline bool PrepareOutput(CYUV420Image& out, int w, int h, int dim) {
    bool fresh = false;
    if (!nlmkernel::PrepareYuvOutput(out, w, h, &fresh)) return false;
    if (fresh && dim <= 4) memset(out.m_pUV, 128, (size_t)(2 * w) * (size_t)h);
    return true;
}

// Parameter block of the Y4UV wrappers. A missing UVNoise pair is refused before anything is
// stored. fusionCoef: the multi-frame forms also store the fusion noise and lower the ghost
// add-backs to the plain ones (then at least 0).
inline bool StoreParams(CNLMDNSFilter7x7& f, const char* name, int minYNoise, int maxYNoise, const int* fusionCoef,
                        const int* uvNoise, int alpha, int addBackY, int addBackUV) {
    if (uvNoise == nullptr) {
        XlqLogError("%s: no UVNoise values", name);
        return false;
    }
    f.m_nMaxY = 255;
    f.m_nMinYNoise = minYNoise;
    f.m_nMaxYNoise = maxYNoise;
    for (int i = 0; i < 2; ++i) {
        f.m_nUVNoise[i] = uvNoise[i];
        f.m_nUVNoiseRecip[i] = uvNoise[i] != 0 ? 0x8000 / uvNoise[i] : 0;
    }
    f.m_nAddBackYCoef = addBackY;
    f.m_nAddBackUVCoef = addBackUV;
    f.m_nAlpha = alpha;
    if (fusionCoef != nullptr) {
        f.m_nFusionMinYNoise = (int32_t)(((int64_t)minYNoise * *fusionCoef + 8) >> 4);
        f.m_nFusionMaxYNoise = (int32_t)(((int64_t)maxYNoise * *fusionCoef + 8) >> 4);
        if (addBackY < f.m_nGhostAddBack[0]) f.m_nGhostAddBack[0] = addBackY;
        if (addBackUV < f.m_nGhostAddBack[1]) f.m_nGhostAddBack[1] = addBackUV;
        for (int i = 0; i < 2; ++i)
            if (f.m_nGhostAddBack[i] < 0) f.m_nGhostAddBack[i] = 0;
    }
    return true;
}

inline void PrintParams(const CNLMDNSFilter7x7& f, bool ghost, int minYNoise, int maxYNoise, const int* uvNoise,
                        int alpha, int addBackY, int addBackUV) {
    if (ghost)
        printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackYUV=[%d,%d] GhostAddBack=[%d,%d]\n",
               minYNoise, maxYNoise, uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV, f.m_nGhostAddBack[0],
               f.m_nGhostAddBack[1]);
    else
        printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackYUV=[%d,%d]\n", minYNoise, maxYNoise,
               uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV);
}

inline uint8_t Byte(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Writes one cell's Y0..Y3 to its 2x2 block and, with chroma, U and V to the chroma row.
inline void WriteCell(const int32_t* v, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int x, int dim) {
    yRow0[2 * x] = Byte(v[0]);
    yRow0[2 * x + 1] = Byte(v[1]);
    yRow1[2 * x] = Byte(v[2]);
    yRow1[2 * x + 1] = Byte(v[3]);
    if (dim > 4) {
        uvRow[2 * x] = Byte(v[4]);
        uvRow[2 * x + 1] = Byte(v[5]);
    }
}

// Mean of the four luma values of a window cell, limited to 0..255.
inline int32_t CellLuma(const int32_t* c) {
    const int32_t m = (c[0] + c[1] + c[2] + c[3]) >> 2;
    return m < 0 ? 0 : (m > 255 ? 255 : m);
}

// Plain add-back moved toward the ghost add-back as the noise coefficient g rises from thr to 128
// (truncating; g outside that range extrapolates). Off at thr >= 128.
inline int32_t GhostRamp(int32_t plain, int32_t ghost, int32_t g, int32_t thr) {
    if (thr >= 128) return plain;
    return (int32_t)(((int64_t)plain * (128 - g) + (int64_t)(g - thr) * ghost) / (128 - thr));
}

}  // namespace y4uv
