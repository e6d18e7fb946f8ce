// Helpers shared by the image tests: random images, OpenCV wrappers, temporary folders, pool hooks.
#pragma once

#include "tests/CaptureGuard.h"
#include <gtest/gtest.h>
#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"

namespace imgtest {

template <typename T>
struct CvDepth;
template <>
struct CvDepth<unsigned char> { static const int value = CV_8U; };
template <>
struct CvDepth<unsigned short> { static const int value = CV_16U; };
template <>
struct CvDepth<short> { static const int value = CV_16S; };
// OpenCV has no 32-bit unsigned type; the geometric operations only move bits, so the signed
// type stands in for it.
template <>
struct CvDepth<unsigned int> { static const int value = CV_32S; };
template <>
struct CvDepth<int> { static const int value = CV_32S; };
template <>
struct CvDepth<float> { static const int value = CV_32F; };

// Fills every sample of the buffer with random bit patterns (floats get finite random values).
template <typename T>
void FillRandom(CBasicImageArray<T>* img, uint32_t seed) {
    std::mt19937 rng(seed);
    const int64_t n = (int64_t)img->m_nStride * img->m_nAllocHeight * img->m_nDim;
    for (int64_t i = 0; i < n; ++i) {
        if (std::is_floating_point<T>::value)
            img->m_pData[i] = (T)((int)(rng() % 200001) - 100000) / (T)7;
        else
            img->m_pData[i] = (T)rng();
    }
}

// Fills the whole buffer of a frame (its planes) with random bytes.
inline void FillFrame(CYUV420Image* f, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint64_t i = 0; i < f->m_nBufferSize; ++i) f->m_pData[i] = (uint8_t)rng();
}

// The ROI of an image as an OpenCV matrix (copied).
template <typename T>
cv::Mat ToMat(CBasicImageArray<T>* img) {
    cv::Mat m(img->m_nHeight, img->m_nWidth, CV_MAKETYPE(CvDepth<T>::value, img->m_nDim));
    for (int y = 0; y < img->m_nHeight; ++y)
        memcpy(m.ptr(y), img->GetRow(y), (size_t)img->m_nWidth * img->m_nDim * sizeof(T));
    return m;
}

// Compares an image's ROI with a matrix, byte for byte.
template <typename T>
::testing::AssertionResult SameAsMat(CBasicImageArray<T>* img, const cv::Mat& m) {
    if (img->m_nWidth != m.cols || img->m_nHeight != m.rows || img->m_nDim != m.channels())
        return ::testing::AssertionFailure() << "size " << img->m_nWidth << "x" << img->m_nHeight << "x"
                                             << img->m_nDim << " vs " << m.cols << "x" << m.rows << "x"
                                             << m.channels();
    for (int y = 0; y < m.rows; ++y)
        if (memcmp(m.ptr(y), img->GetRow(y), (size_t)m.cols * m.channels() * sizeof(T)) != 0)
            return ::testing::AssertionFailure() << "row " << y << " differs";
    return ::testing::AssertionSuccess();
}

// A temporary folder removed with its files at the end of the test.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/xlq_image_test_XXXXXX";
        char* p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        m_path = p != nullptr ? p : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + m_path + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_path.c_str());
    }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(fp);
    return out;
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    }
    fclose(fp);
}

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs f with an OpenMP default team of `threads`, restoring the previous setting.
template <typename F>
void WithThreads(int threads, F f) {
    const int old = omp_get_max_threads();
    omp_set_num_threads(threads);
    f();
    omp_set_num_threads(old);
}

// Pool hooks whose allocation always fails, to drive the out-of-memory paths.
inline void* FailingMalloc(size_t) { return nullptr; }

class PoolFailureScope {
public:
    PoolFailureScope() { MemPool::SetAllocator(&FailingMalloc, &DefaultFree); }
    ~PoolFailureScope() { MemPool::SetAllocator(nullptr, nullptr); }
};

// A frame request far larger than any chunk a test leaves behind, so that it must extend the pool.
const int kHugeSide = 40000;

// Captured standard output without the pool's own growth lines.
inline std::string WithoutPoolGrowthLines(std::string out) {
    const std::string grow = "Alllocate MemPool extend !!!!\n";
    for (size_t pos; (pos = out.find(grow)) != std::string::npos;) out.erase(pos, grow.size());
    return out;
}

inline std::string CaptureEnd() {
    fflush(stdout);
    return WithoutPoolGrowthLines(::testing::internal::GetCapturedStdout());
}

inline std::string CaptureEnd(xlqtest::StdoutCapture& capture) {
    fflush(stdout);
    return WithoutPoolGrowthLines(capture.Take());
}

}  // namespace imgtest
