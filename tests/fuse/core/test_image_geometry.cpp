// Flips, transposition, rotations and cropping against OpenCV, for the six element types, several
// channel counts, odd sizes and regions of interest inside a larger buffer.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "fuse/core/ImageClasses.h"
#include "image_test_util.h"

using imgtest::SameAsMat;
using imgtest::ToMat;

namespace {

// An image whose ROI (w x h, d channels) sits at (2, 1) inside a buffer 5 columns and 3 rows larger.
template <typename T>
void MakeRoiImage(CBasicImageArray<T>* img, int w, int h, int d, uint32_t seed) {
    // The buffer is allocated 5 columns and 3 rows larger than the region, but m_nWidth and
    // m_nHeight are then set to the region size, so region rows are not contiguous. Any kernel
    // that ignores the offsets or the row length reads margin samples and fails the OpenCV
    // comparison. For example, w = 7 and h = 5 give a 12 x 8 buffer.
    ASSERT_TRUE(img->Allocate(w + 5, h + 3, d));
    imgtest::FillRandom(img, seed);
    img->m_nLeft = 2;
    img->m_nTop = 1;
    // Right and bottom are exclusive bounds, so width = right - left. With w = 7 the region spans
    // columns 2..8 and m_nRight is 9.
    img->m_nRight = 2 + w;
    img->m_nBottom = 1 + h;
    img->m_nWidth = w;
    img->m_nHeight = h;
}

template <typename T>
cv::Mat FirstChannel(const cv::Mat& m) {
    cv::Mat c0;
    cv::extractChannel(m, c0, 0);
    return c0;
}

struct Shape {
    int w, h, d;
};
// The shapes cover a single pixel, odd sizes, wide and tall images, channel counts 1 to 4, and one
// larger image.
const Shape kShapes[] = {{1, 1, 1}, {7, 5, 1}, {5, 7, 3}, {13, 4, 4}, {3, 11, 2}, {64, 33, 3}};

}  // namespace

template <typename T>
class ImageGeometryTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<unsigned char, unsigned short, short, unsigned int, int, float>;
// Each TYPED_TEST below runs once for each of the six element types.
TYPED_TEST_SUITE(ImageGeometryTyped, ElementTypes);

TYPED_TEST(ImageGeometryTyped, RotationsIntoADestinationMatchOpenCV) {
    using T = TypeParam;
    // The seed advances for every shape and thread count, so each run fills the buffer with
    // different data.
    uint32_t seed = 1;
    for (const Shape& s : kShapes) {
        for (int threads : {1, 2, 3, 4}) {
            // The same checks repeat for one to four threads, so the result must not depend on how
            // the work is split.
            imgtest::WithThreads(threads, [&] {
                CBasicImageArray<T> src;
                MakeRoiImage(&src, s.w, s.h, s.d, seed++);
                const cv::Mat ref = ToMat(&src);
                // A table of member pointers lets one loop run every rotation. Rotate270 and
                // RotateMinus90 both map to the counterclockwise code, so the two must give
                // identical results.
                struct Op {
                    bool (CBasicImageArray<T>::*fn)(CBasicImageArray<T>*, bool);
                    int code;
                } ops[] = {{&CBasicImageArray<T>::Rotate90, cv::ROTATE_90_CLOCKWISE},
                           {&CBasicImageArray<T>::Rotate270, cv::ROTATE_90_COUNTERCLOCKWISE},
                           {&CBasicImageArray<T>::RotateMinus90, cv::ROTATE_90_COUNTERCLOCKWISE},
                           {&CBasicImageArray<T>::Rotate180, cv::ROTATE_180}};
                for (const Op& op : ops) {
                    cv::Mat expect;
                    cv::rotate(ref, expect, op.code);
                    CBasicImageArray<T> dst;
                    // With false every channel is kept. The destination starts empty and must come
                    // back packed, with stride equal to width, even though the source has margins.
                    ASSERT_TRUE((src.*op.fn)(&dst, false));
                    EXPECT_TRUE(SameAsMat(&dst, expect)) << s.w << "x" << s.h << "x" << s.d << " code " << op.code;
                    EXPECT_EQ(dst.m_nStride, dst.m_nWidth);
                    CBasicImageArray<T> dst1;
                    // With true only the first channel reaches the destination.
                    ASSERT_TRUE((src.*op.fn)(&dst1, true));
                    EXPECT_TRUE(SameAsMat(&dst1, FirstChannel<T>(expect)));
                }
                EXPECT_TRUE(SameAsMat(&src, ref));  // the source is unchanged
            });
        }
    }
}

TYPED_TEST(ImageGeometryTyped, InPlaceOperationsMatchOpenCV) {
    using T = TypeParam;
    uint32_t seed = 100;
    for (const Shape& s : kShapes) {
        // Every operation starts from a fresh image, so one operation's result never feeds the
        // next.
        for (int op = 0; op < 6; ++op) {
            CBasicImageArray<T> img;
            MakeRoiImage(&img, s.w, s.h, s.d, seed++);
            const cv::Mat ref = ToMat(&img);
            cv::Mat expect;
            bool ok = false;
            switch (op) {
                case 0: ok = img.FlipHorizontal(); cv::flip(ref, expect, 1); break;
                case 1: ok = img.FlipVertical(); cv::flip(ref, expect, 0); break;
                case 2: ok = img.Transpose(); cv::transpose(ref, expect); break;
                // A null destination makes the rotation replace the image's own buffer.
                case 3: ok = img.Rotate90(nullptr, false); cv::rotate(ref, expect, cv::ROTATE_90_CLOCKWISE); break;
                case 4: ok = img.Rotate270(nullptr, false); cv::rotate(ref, expect, cv::ROTATE_90_COUNTERCLOCKWISE); break;
                case 5: ok = img.Rotate180(nullptr, false); cv::rotate(ref, expect, cv::ROTATE_180); break;
            }
            ASSERT_TRUE(ok);
            EXPECT_TRUE(SameAsMat(&img, expect)) << "op " << op << " " << s.w << "x" << s.h << "x" << s.d;
            // Flips (ops 0 and 1) may keep the region inside its old buffer, so their offsets and
            // stride are not checked.
            if (op >= 2) {  // operations that make a new packed buffer
                EXPECT_EQ(img.m_nLeft, 0);
                EXPECT_EQ(img.m_nTop, 0);
                EXPECT_EQ(img.m_nStride, img.m_nWidth);
                EXPECT_FALSE(img.m_bExternal);
            }
        }
    }
}

// The margins in Crop(2, 1, 3, 0) leave a region 10 - 2 - 3 = 5 columns wide and 6 - 1 - 0 = 5
// rows high, starting at (2, 1) of the old region.
TYPED_TEST(ImageGeometryTyped, CropKeepsTheRegionMinusClampedMargins) {
    using T = TypeParam;
    CBasicImageArray<T> img;
    MakeRoiImage(&img, 10, 6, 2, 7);
    const cv::Mat ref = ToMat(&img);
    ASSERT_TRUE(img.Crop(2, 1, 3, 0));
    EXPECT_TRUE(SameAsMat(&img, ref(cv::Rect(2, 1, 5, 5)).clone()));
    // The cropped image is repacked exactly: 5 * 5 * 2 samples, so 200 bytes for float.
    EXPECT_EQ(img.m_nBufferSize, (uint64_t)5 * 5 * 2 * sizeof(T));

    CBasicImageArray<T> b;
    MakeRoiImage(&b, 10, 6, 1, 8);
    const cv::Mat refb = ToMat(&b);
    T* before = b.m_pData;
    // With zero margins there is nothing to cut, so the same buffer is kept.
    EXPECT_TRUE(b.Crop(0, 0, 0, 0));
    EXPECT_EQ(b.m_pData, before);  // no allocation
    // Margins of 6 + 6 reach past the width of 10, so Crop refuses and leaves the image as it was.
    EXPECT_FALSE(b.Crop(6, 0, 6, 0));
    EXPECT_TRUE(SameAsMat(&b, refb));
    ASSERT_TRUE(b.Crop(-5, 0, 20, 0));  // margins clamp to 0 and 9: one column left
    EXPECT_TRUE(SameAsMat(&b, refb(cv::Rect(0, 0, 1, 6)).clone()));
}

TEST(ImageGeometry, TwoByTwoExamples) {
    // Rows (p, q) and (r, s).
    const unsigned char p = 1, q = 2, r = 3, s = 4;
    // Samples are written straight into m_pData as two packed rows of two.
    auto make = [&](CGrayImage* g) {
        ASSERT_TRUE(g->Allocate(2, 2, 1));
        g->m_pData[0] = p;
        g->m_pData[1] = q;
        g->m_pData[2] = r;
        g->m_pData[3] = s;
    };
    struct Case {
        int op;
        unsigned char expect[4];
    } cases[] = {{0, {r, p, s, q}}, {1, {q, s, p, r}}, {2, {s, r, q, p}}, {3, {p, r, q, s}}, {4, {q, s, p, r}}};
    for (const Case& c : cases) {
        CGrayImage g, d;
        make(&g);
        switch (c.op) {
            case 0: ASSERT_TRUE(g.Rotate90(&d, false)); break;
            case 1: ASSERT_TRUE(g.Rotate270(&d, false)); break;
            case 2: ASSERT_TRUE(g.Rotate180(&d, false)); break;
            case 3: ASSERT_TRUE(g.Transpose()); break;
            case 4: ASSERT_TRUE(g.RotateMinus90(&d, false)); break;
        }
        // Transpose works in place, so its result is read from g; every rotation writes into d.
        const unsigned char* out = c.op == 3 ? g.m_pData : d.m_pData;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.expect[i]) << "op " << c.op << " sample " << i;
    }
}

TEST(ImageGeometry, BufferSizesOfRotations) {
    CBasicImageArray<unsigned char> src, dst;
    ASSERT_TRUE(src.Allocate(4, 3, 3));
    imgtest::FillRandom(&src, 3);
    // With true a 4 x 3 x 3 source becomes a 3 x 4 destination with one channel.
    ASSERT_TRUE(src.Rotate90(&dst, true));
    EXPECT_EQ(dst.m_nWidth, 3);
    EXPECT_EQ(dst.m_nHeight, 4);
    EXPECT_EQ(dst.m_nDim, 1);
    EXPECT_GE(dst.m_nBufferSize, 140u);
    // The same conversion done in place reshapes the source itself.
    ASSERT_TRUE(src.Rotate90(nullptr, true));
    EXPECT_EQ(src.m_nWidth, 3);
    EXPECT_EQ(src.m_nHeight, 4);
    EXPECT_EQ(src.m_nDim, 1);

    CBasicImageArray<float> f;
    ASSERT_TRUE(f.Allocate(10, 4, 3));
    // A half turn in place keeps width, height and channel count.
    ASSERT_TRUE(f.Rotate180(nullptr, false));
    EXPECT_EQ(f.m_nBufferSize, 528u);
    EXPECT_EQ(f.m_nWidth, 10);
    EXPECT_EQ(f.m_nHeight, 4);
    EXPECT_EQ(f.m_nDim, 3);
}

TEST(ImageGeometry, OperationsOnImagesWithoutABufferFail) {
    CBasicImageArray<int> img;
    ASSERT_TRUE(img.Allocate(3, 3, 1));
    // Release leaves the image with no buffer, so every operation that follows must report
    // failure.
    img.Release();
    EXPECT_FALSE(img.FlipHorizontal());
    EXPECT_FALSE(img.FlipVertical());
    EXPECT_FALSE(img.Transpose());
    EXPECT_FALSE(img.Crop(0, 0, 1, 0));
    CBasicImageArray<int> dst;
    EXPECT_FALSE(img.Rotate90(&dst, false));
    CBasicImageArray<int> self;
    ASSERT_TRUE(self.Allocate(3, 2, 1));
    EXPECT_FALSE(self.Rotate180(&self, false));  // a rotation into itself is refused

    // Flipping a single column horizontally, or a single row vertically, changes nothing but still
    // succeeds.
    CGrayImage one;
    ASSERT_TRUE(one.Allocate(1, 4, 1));
    EXPECT_TRUE(one.FlipHorizontal());
    CGrayImage row;
    ASSERT_TRUE(row.Allocate(5, 1, 1));
    EXPECT_TRUE(row.FlipVertical());
}

TEST(ImageGeometry, PoolFailureLeavesTheImageUnchanged) {
    CGrayImage img;
    ASSERT_TRUE(img.Allocate(30, 20, 1));
    imgtest::FillRandom(&img, 5);
    const cv::Mat ref = ToMat(&img);
    {
        // The pool is drained inside this scope so that every operation needing a new buffer is
        // refused.
        imgtest::PoolFailureScope fail;
        // Fill the pool so that nothing fits, then every new buffer needs a chunk.
        std::vector<void*> hog;
        // Sizes run from 16 MiB down by a factor of four to 64 bytes, and each size is allocated
        // until Alloc returns null.
        for (size_t size = (size_t)1 << 24; size >= 64; size >>= 2) {
            for (;;) {
                void* p = MemPool::Alloc(size);
                if (p == nullptr) break;
                hog.push_back(p);
            }
        }
        // Transpose, Crop and both rotations each need a fresh buffer, so each must fail.
        EXPECT_FALSE(img.Transpose());
        EXPECT_FALSE(img.Crop(1, 1, 1, 1));
        EXPECT_FALSE(img.Rotate90(nullptr, false));
        CGrayImage dst;
        EXPECT_FALSE(img.Rotate180(&dst, false));
        // A failed rotation into a destination leaves that destination without a buffer.
        EXPECT_EQ(dst.m_pData, nullptr);
        // The hoarded blocks go back before the scope closes.
        for (void* p : hog) MemPool::Free(p);
    }
    // None of the failed calls touched the source samples.
    EXPECT_TRUE(SameAsMat(&img, ref));
}

TEST(ImageGeometry, MosaicFlipsFollowTheColourFilterPhase) {
    CCFAImage c;
    ASSERT_TRUE(c.Allocate(4, 2, 1));
    // The samples are 0, 1000, …, 7000, in two rows of four.
    for (int i = 0; i < 8; ++i) c.m_pData[i] = (unsigned short)(i * 1000);
    c.m_nCFACode = 0;
    // The horizontal flip reverses row 0, so sample 0 becomes 3000. The code goes from 0 to 1.
    ASSERT_TRUE(c.FlipHorizontal());
    EXPECT_EQ(c.m_nCFACode, 1);
    EXPECT_EQ(c.m_pData[0], 3000);
    // The vertical flip brings up the reversed row 1, so sample 0 becomes 7000. The code becomes
    // 3, consistent with a horizontal flip toggling 1 and a vertical flip toggling 2.
    ASSERT_TRUE(c.FlipVertical());
    EXPECT_EQ(c.m_nCFACode, 3);
    EXPECT_EQ(c.m_pData[0], 7000);
    ASSERT_TRUE(c.FlipHorizontal());
    ASSERT_TRUE(c.FlipVertical());
    EXPECT_EQ(c.m_nCFACode, 0);
    EXPECT_EQ(c.m_pData[0], 0);

    // For this code the code itself stays put and m_nCFAPhase takes the same 0, 1, 3 steps.
    c.m_nCFACode = 20;
    c.m_nCFAPhase = 0;
    ASSERT_TRUE(c.FlipHorizontal());
    EXPECT_EQ(c.m_nCFACode, 20);
    EXPECT_EQ(c.m_nCFAPhase, 1);
    ASSERT_TRUE(c.FlipVertical());
    EXPECT_EQ(c.m_nCFAPhase, 3);

    CCFAImage empty;
    empty.m_nCFACode = 2;
    // An image with no buffer fails the flip and keeps its code.
    EXPECT_FALSE(empty.FlipHorizontal());
    EXPECT_EQ(empty.m_nCFACode, 2);
}
