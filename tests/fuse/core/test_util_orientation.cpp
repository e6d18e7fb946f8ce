// Deep copy of three-channel images and orientation rotation.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

#include "fuse/core/MemPool.h"
#include "fuse/core/RgbOrientation.h"
#include "image_test_util.h"

using imgtest::ToMat;
using imgtest::WithThreads;

namespace {

// Detector settings record of the face detector with the given angle in its ninth field.
struct Settings {
    // The ten fields are passed to RotateByOrientation as a plain int array through f; only the
    // ninth, the angle, varies between uses here.
    int32_t f[10] = {256, 256, 256, 256, 16, 1, 16, 128, 0, 16};
    explicit Settings(int angle) { f[8] = angle; }
};

// 3 x 2 image whose pixel i has the three samples i, 10 + i, 20 + i.
void Numbered(CRGBYUVImage* img, int w, int h) {
    // Sample k of pixel i is i + 10k cast to a byte, so on images of more than 256 pixels the
    // values wrap around. Pixels are written in buffer order, so this assumes a compact
    // allocation.
    ASSERT_TRUE(img->Allocate(w, h, 3));
    for (int i = 0; i < w * h; ++i)
        for (int k = 0; k < 3; ++k) img->m_pData[3 * i + k] = (uint8_t)(i + 10 * k);
}

std::vector<int> FirstChannel(const CRGBYUVImage& img) {
    std::vector<int> v;
    for (int y = 0; y < img.m_nHeight; ++y)
        for (int x = 0; x < img.m_nWidth; ++x) v.push_back(img.m_pData[3 * ((size_t)y * img.m_nStride + x)]);
    return v;
}

class PoolExhausted {
public:
    // Installs the failing allocator so the pool cannot obtain more memory. It then takes blocks
    // of 16 MiB, 4 MiB, and so on down to 64 bytes until each size fails, leaving no free block of
    // 64 bytes or more.
    PoolExhausted() {
        MemPool::SetAllocator(&imgtest::FailingMalloc, &DefaultFree);
        for (size_t size = (size_t)1 << 24; size >= 64; size >>= 2)
            for (;;) {
                void* p = MemPool::Alloc(size);
                if (p == nullptr) break;
                m_hog.push_back(p);
            }
    }
    ~PoolExhausted() {
        // Every block taken is returned to the pool before the allocator is reset.
        for (void* p : m_hog) MemPool::Free(p);
        MemPool::SetAllocator(nullptr, nullptr);
    }

private:
    std::vector<void*> m_hog;
};

}  // namespace

TEST(UtilOrientation, CopyFromReshapesAndReusesTheBuffer) {
    CRGBYUVImage src;
    Numbered(&src, 4, 2);
    src.m_bYUV = true;
    CRGBYUVImage dst;
    ASSERT_TRUE(dst.CopyFrom(src));
    EXPECT_EQ(dst.m_nWidth, 4);
    EXPECT_EQ(dst.m_nHeight, 2);
    EXPECT_EQ(dst.m_nStride, 4);
    EXPECT_EQ(dst.m_nRight, 4);
    EXPECT_EQ(dst.m_nBottom, 2);
    EXPECT_EQ(dst.m_nDim, 3);
    // The test expects this buffer size for a 4 x 2 x 3 copy; the pixel bytes themselves are only
    // 24.
    EXPECT_EQ(dst.m_nBufferSize, 152u);
    EXPECT_TRUE(dst.m_bYUV);
    EXPECT_EQ(0, memcmp(dst.m_pData, src.m_pData, 24));
    uint8_t* first = dst.m_pData;
    src.m_bYUV = false;
    src.m_pData[5] = 99;
    // A second copy of the same shape keeps the same buffer pointer, takes the source's m_bYUV
    // flag, and picks up the changed byte.
    ASSERT_TRUE(dst.CopyFrom(src));
    EXPECT_EQ(dst.m_pData, first);
    EXPECT_FALSE(dst.m_bYUV);
    EXPECT_EQ(dst.m_pData[5], 99);
}

TEST(UtilOrientation, CopyFromRefusesWhatItWouldReadWrongly) {
    CRGBYUVImage src;
    Numbered(&src, 6, 4);
    CRGBYUVImage view;
    view.SetExternal(src.m_pData, 6, 4, 3, 6);
    // The view shares the source buffer but starts at column 1 with a stride of 6 pixels. CopyFrom
    // must refuse it rather than copy it.
    view.m_nLeft = 1, view.m_nRight = 5, view.m_nWidth = 4;
    CRGBYUVImage dst;
    Numbered(&dst, 2, 2);
    xlqtest::StdoutCapture capture1;
    EXPECT_FALSE(dst.CopyFrom(view));
    CYUV420Image frame;
    ASSERT_TRUE(frame.AllocateSemiPlanar(4, 4));
    // A 4:2:0 frame is refused too. The destination keeps its 2 x 2 size and content, for example
    // m_pData[3] = 1, the first sample of pixel 1.
    EXPECT_FALSE(dst.CopyFrom(frame));
    imgtest::CaptureEnd(capture1);
    EXPECT_EQ(dst.m_nWidth, 2);
    EXPECT_EQ(dst.m_pData[3], 1);

    CRGBYUVImage empty;
    testing::internal::CaptureStdout();
    {
        // The exhausted pool is released when this scope closes; inside it, the copy cannot get a
        // buffer and leaves the empty image with no data and a buffer size of 0.
        PoolExhausted full;
        EXPECT_FALSE(empty.CopyFrom(src));
    }
    imgtest::CaptureEnd();
    EXPECT_EQ(empty.m_pData, nullptr);
    EXPECT_EQ(empty.m_nBufferSize, 0u);
}

TEST(UtilOrientation, RotationCasesOfASmallImage) {
    struct Case {
        int angle, w, h;
        std::vector<int> pixels;
    } cases[] = {
        {90, 2, 3, {3, 0, 4, 1, 5, 2}},
        {270, 2, 3, {2, 5, 1, 4, 0, 3}},
        {180, 3, 2, {5, 4, 3, 2, 1, 0}},
        {0, 3, 2, {0, 1, 2, 3, 4, 5}},
        {45, 3, 2, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        CRGBYUVImage img;
        Numbered(&img, 3, 2);
        img.m_bYUV = true;
        Settings s(c.angle);
        ASSERT_TRUE(RotateByOrientation(img, s.f));
        ASSERT_EQ(img.m_nWidth, c.w) << c.angle;
        ASSERT_EQ(img.m_nHeight, c.h) << c.angle;
        EXPECT_EQ(FirstChannel(img), c.pixels) << c.angle;
        // Each pixel moves as three bytes; a real rotation marks the result RGB.
        for (int i = 0; i < c.w * c.h; ++i) {
            EXPECT_EQ(img.m_pData[3 * i + 1], img.m_pData[3 * i] + 10);
            EXPECT_EQ(img.m_pData[3 * i + 2], img.m_pData[3 * i] + 20);
        }
        EXPECT_EQ(img.m_bYUV, c.angle != 90 && c.angle != 180 && c.angle != 270);
    }
}

TEST(UtilOrientation, RotationsAgreeWithOpenCvAndRoundTrip) {
    const int angles[4] = {0, 90, 180, 270};
    // Angle 0 has no OpenCV code (-1), so its expected result is the unchanged clone.
    const int cvCodes[4] = {-1, cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE};
    for (int a = 0; a < 4; ++a)
        for (int threads : {1, 2, 3, 4}) {
            // A region of a larger buffer.
            CRGBYUVImage buf;
            ASSERT_TRUE(buf.Allocate(41, 30, 3));
            imgtest::FillRandom(&buf, 100 + a);
            CRGBYUVImage img;
            ASSERT_TRUE(img.Allocate(41, 30, 3));
            // The byte copy makes img equal to buf, and the region 37 x 25 at (3, 2) is then cut
            // out of it, so the rotation must honour a region inside a larger buffer.
            memcpy(img.m_pData, buf.m_pData, 41 * 30 * 3);
            img.m_nLeft = 3, img.m_nTop = 2, img.m_nRight = 40, img.m_nBottom = 27;
            img.m_nWidth = 37, img.m_nHeight = 25;
            const cv::Mat orig = ToMat(&img);
            Settings s(angles[a]);
            WithThreads(threads, [&] { ASSERT_TRUE(RotateByOrientation(img, s.f)); });
            cv::Mat want = orig.clone();
            if (cvCodes[a] >= 0) cv::rotate(orig, want, cvCodes[a]);
            EXPECT_TRUE(imgtest::SameAsMat(&img, want)) << angles[a] << " " << threads;
            if (cvCodes[a] >= 0) {
                // After a real rotation the image is compact: the stride equals the new width and
                // the region starts at 0.
                EXPECT_EQ(img.m_nStride, img.m_nWidth);
                EXPECT_EQ(img.m_nLeft, 0);
            }
            // The inverse angle brings the original back.
            Settings back((360 - angles[a]) % 360);
            ASSERT_TRUE(RotateByOrientation(img, back.f));
            EXPECT_TRUE(imgtest::SameAsMat(&img, orig)) << angles[a];
        }
}

TEST(UtilOrientation, RotationFailuresAreReported) {
    CRGBYUVImage img;
    Numbered(&img, 64, 48);
    const std::vector<int> before = FirstChannel(img);
    Settings s(90);
    xlqtest::StdoutCapture capture2;
    // A null settings pointer is refused.
    EXPECT_FALSE(RotateByOrientation(img, nullptr));
    {
        PoolExhausted full;
        // With the pool exhausted, the rotation has no room for its temporary copy and reports
        // failure.
        EXPECT_FALSE(RotateByOrientation(img, s.f));  // no temporary: image unchanged
    }
    CRGBYUVImage one;
    ASSERT_TRUE(one.Allocate(4, 4, 1));
    // A one-channel image is refused by the three-channel rotation.
    EXPECT_FALSE(RotateByOrientation(one, s.f));
    imgtest::CaptureEnd(capture2);
    EXPECT_EQ(img.m_nWidth, 64);
    EXPECT_EQ(FirstChannel(img), before);
}
