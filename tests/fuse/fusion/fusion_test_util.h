// Small image builders and naive references for the fusion tests.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <functional>
#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "tests/ScratchDir.h"

// A compact w x h x dim 16-bit image filled by f(x, y, c).
inline void FillShort(CMultiChannelImage* img, int w, int h, int dim, const std::function<int(int, int, int)>& f) {
    img->Allocate(w, h, dim);
    img->m_nBitDepth = 8;
    img->m_nMaxValue = 255;
    img->m_nMinValue = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < dim; ++c) img->GetRow(y)[(size_t)x * dim + c] = (short)f(x, y, c);
}
template <typename Img>
void FillByte(Img* img, int w, int h, int dim, const std::function<int(int, int, int)>& f) {
    img->Allocate(w, h, dim);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < dim; ++c) img->GetRow(y)[(size_t)x * dim + c] = (uint8_t)f(x, y, c);
}

template <typename T>
int Sample(const CBasicImageArray<T>& img, int x, int y, int c) {
    return img.GetRow(y)[(size_t)x * img.m_nDim + c];
}

// Runs f with an OpenMP team of `team` threads, restoring the previous setting.
template <typename F>
void WithTeam(int team, F f) {
    const int old = omp_get_max_threads();
    omp_set_num_threads(team);
    f();
    omp_set_num_threads(old);
}

// Weighted mean of samples with integer rounding term `bias(W)` and scale, written with 64-bit sums,
// truncation toward zero; 0 when every weight is 0.
inline int NaiveFuse(const int* xs, const int* ws, int n, int scale, int bias) {
    int64_t S = 0, W = 0;
    for (int k = 0; k < n; ++k) {
        S += (int64_t)xs[k] * ws[k];
        W += ws[k];
    }
    if (W == 0) return 0;
    const int64_t num = S * scale + bias;
    const int64_t q = (num < 0 ? -((-num) / W) : num / W);
    return (int)(int16_t)q;
}

// Channel 0 of every region pixel, row by row.
inline std::vector<int> Level(const CMultiChannelImage& a) {
    std::vector<int> r;
    for (int y = 0; y < a.m_nHeight; ++y)
        for (int x = 0; x < a.m_nWidth; ++x) r.push_back(Sample(a, x, y, 0));
    return r;
}
// Every sample of the region, row by row.
template <typename T>
std::vector<int> Samples(const CBasicImageArray<T>& a) {
    std::vector<int> r;
    for (int y = 0; y < a.m_nHeight; ++y)
        for (int x = 0; x < a.m_nWidth * a.m_nDim; ++x) r.push_back(a.GetRow(y)[x]);
    return r;
}

// Runs f inside a fresh scratch folder (under $TMPDIR) holding the dump folders of the fusion
// stages; returns the files written there (relative paths, sorted). The folder is removed.
template <typename F>
std::vector<std::string> FilesWrittenBy(F f) {
    xlqtest::ScratchDir dir;
    if (dir.Path().empty()) return {"<no temporary directory>"};
    std::vector<std::string> files;
    {
        xlqtest::WorkingDir in(dir.Path());
        if (!in.ok()) return {"<no temporary directory>"};
        for (const char* d : {"Dump", "FusionDump", "GhostDump", "ClusterDump", "WeightDump", "ReLinearizeDump"})
            std::filesystem::create_directory(d);
        f();
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
        if (e.is_regular_file()) files.push_back(e.path().lexically_relative(dir.Path()).string());
    std::sort(files.begin(), files.end());
    return files;
}
