// Image container: allocation sizes and reuse, views, release, row clamping, GetMinMax, Clip,
// and the image classes' own fields and row access.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "image_test_util.h"

using imgtest::PoolFailureScope;

TEST(ImageContainer, AllocateRequestsSamplesPlusSlackAndReusesLargerBuffers) {
    CBasicImageArray<unsigned char> img;
    ASSERT_TRUE(img.Allocate(100, 50, 3));
    EXPECT_EQ(img.m_nBufferSize, 15128u);
    unsigned char* first = img.m_pData;
    first[0] = 77;
    ASSERT_TRUE(img.Allocate(50, 50, 3));
    EXPECT_EQ(img.m_pData, first);  // kept, with its contents
    EXPECT_EQ(img.m_pData[0], 77);
    EXPECT_EQ(img.m_nBufferSize, 15128u);
    EXPECT_EQ(img.m_nStride, 50);
    EXPECT_EQ(img.m_nAllocHeight, 50);
    EXPECT_EQ(img.m_nLeft, 0);
    EXPECT_EQ(img.m_nTop, 0);
    EXPECT_EQ(img.m_nRight, 50);
    EXPECT_EQ(img.m_nBottom, 50);
    ASSERT_TRUE(img.Allocate(200, 50, 3));
    EXPECT_EQ(img.m_nBufferSize, 30128u);

    CBasicImageArray<float> f;
    ASSERT_TRUE(f.Allocate(100, 50, 3));
    EXPECT_EQ(f.m_nBufferSize, 60128u);
}

TEST(ImageContainer, AllocateOnAViewMakesAnOwnedBufferAndLeavesTheViewedMemory) {
    unsigned char foreign[64];
    memset(foreign, 9, sizeof(foreign));
    CGrayImage img;
    img.SetExternal(foreign, 8, 8, 1, 8);
    EXPECT_TRUE(img.m_bExternal);
    EXPECT_EQ(img.m_nBufferSize, 0u);
    ASSERT_TRUE(img.Allocate(4, 4, 1));
    EXPECT_NE(img.m_pData, foreign);
    EXPECT_FALSE(img.m_bExternal);
    memset(img.m_pData, 1, 16);
    for (unsigned char c : foreign) EXPECT_EQ(c, 9);
    // Releasing a view never touches the memory it looks at.
    CGrayImage view;
    view.SetExternal(foreign, 8, 8, 1, 8);
    EXPECT_TRUE(view.Release());
    EXPECT_EQ(foreign[0], 9);
}

namespace {

// The released state: no buffer, width and height 2, region (-1, -1, 1, 1), dim 0, the stride
// kept; a second release changes nothing.
template <typename T>
void ExpectReleases(CBasicImageArray<T>* img, int keptStride) {
    EXPECT_TRUE(img->Release());
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(img->m_pData, nullptr);
        EXPECT_EQ(img->m_nWidth, 2);
        EXPECT_EQ(img->m_nHeight, 2);
        EXPECT_EQ(img->m_nDim, 0);
        EXPECT_EQ(img->m_nLeft, -1);
        EXPECT_EQ(img->m_nTop, -1);
        EXPECT_EQ(img->m_nRight, 1);
        EXPECT_EQ(img->m_nBottom, 1);
        EXPECT_EQ(img->m_nStride, keptStride);
        EXPECT_EQ(img->m_nBufferSize, 0u);
        EXPECT_TRUE(img->Release());  // again: nothing changes
    }
}

}  // namespace

TEST(ImageContainer, ReleaseLeavesTheReleasedState) {
    CBasicImageArray<short> img;
    ASSERT_TRUE(img.Allocate(7, 5, 2));
    ExpectReleases(&img, 7);
    EXPECT_EQ(img.m_nWidth, 2);
    ASSERT_TRUE(img.Allocate(3, 3, 1));  // a released image allocates anew
    EXPECT_NE(img.m_pData, nullptr);
}

TEST(ImageContainer, ImpossibleSizesAreRefusedAndLeaveTheImageEmpty) {
    struct Case {
        int w, h, d;
    } cases[] = {{-1, 4, 1}, {4, -2, 1}, {4, 4, -3}, {1 << 16, 1 << 16, 1}, {46341, 46341, 1}, {40000, 40000, 3}};
    for (const Case& c : cases) {
        CBasicImageArray<int> img;
        ASSERT_TRUE(img.Allocate(8, 8, 1));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(img.Allocate(c.w, c.h, c.d)) << c.w << "x" << c.h << "x" << c.d;
        EXPECT_NE(imgtest::CaptureEnd().find("invalid image size"), std::string::npos);
        EXPECT_EQ(img.m_pData, nullptr);
        EXPECT_EQ(img.m_nWidth, 0);
        EXPECT_EQ(img.m_nHeight, 0);
        EXPECT_EQ(img.m_nBufferSize, 0u);
    }
}

TEST(ImageContainer, PoolFailureLeavesTheImageEmptyAndIsReported) {
    CBasicImageArray<unsigned char> img;
    ASSERT_TRUE(img.Allocate(16, 16, 1));
    {
        PoolFailureScope fail;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(img.Allocate(imgtest::kHugeSide, imgtest::kHugeSide, 1));
        EXPECT_NE(imgtest::CaptureEnd().find("out of memory"), std::string::npos);
    }
    EXPECT_EQ(img.m_pData, nullptr);
    EXPECT_EQ(img.m_nWidth, 0);
    EXPECT_EQ(img.m_nDim, 0);
}

TEST(ImageContainer, GetRowClampsRowsAndAddressesThroughTheRegion) {
    CBasicImageArray<unsigned short> img;
    ASSERT_TRUE(img.Allocate(6, 5, 2));
    for (int i = 0; i < 6 * 5 * 2; ++i) img.m_pData[i] = (unsigned short)i;
    img.m_nLeft = 1;
    img.m_nTop = 2;
    img.m_nRight = 5;
    img.m_nBottom = 5;
    img.m_nWidth = 4;
    img.m_nHeight = 3;
    // Sample ch of pixel (x, y) is element dim * ((top + y) * stride + left + x) + ch.
    EXPECT_EQ(img.GetRow(0)[0], 2 * (2 * 6 + 1));
    EXPECT_EQ(img.GetRow(1)[3], 2 * (3 * 6 + 1 + 1) + 1);
    EXPECT_EQ(img.GetRow(-3), img.GetRow(0));
    EXPECT_EQ(img.GetRow(3 + 7), img.GetRow(2));
}

TEST(ImageContainer, GetMinMaxAndClipVisitTheFirstSamplesOfTheBufferNotTheRegion) {
    CBasicImageArray<unsigned char> img;
    ASSERT_TRUE(img.Allocate(4, 4, 1));
    const unsigned char vals[16] = {5, 9, 7, 6, 1, 200, 3, 4, 0, 0, 0, 0, 250, 0, 0, 0};
    memcpy(img.m_pData, vals, 16);
    img.m_nLeft = img.m_nTop = 1;
    img.m_nRight = img.m_nBottom = 3;
    img.m_nWidth = img.m_nHeight = 2;
    unsigned char lo = 0, hi = 0;
    img.GetMinMax(&lo, &hi);
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 9);

    CBasicImageArray<short> s;
    ASSERT_TRUE(s.Allocate(3, 1, 1));
    s.m_pData[0] = -300;
    s.m_pData[1] = 12;
    s.m_pData[2] = 4;
    short smin = 0, smax = 0;
    s.GetMinMax(&smin, &smax);
    EXPECT_EQ(smin, -300);  // signed comparison
    EXPECT_EQ(smax, 12);
    s.Clip(10, 5);  // lo > hi: every sample ends as hi
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.m_pData[i], 5);

    CBasicImageArray<float> f;
    ASSERT_TRUE(f.Allocate(4, 1, 1));
    const float fv[4] = {-1.5f, 0.25f, 3.0f, 9.0f};
    memcpy(f.m_pData, fv, sizeof(fv));
    f.Clip(0.0f, 2.0f);
    EXPECT_EQ(f.m_pData[0], 0.0f);
    EXPECT_EQ(f.m_pData[1], 0.25f);
    EXPECT_EQ(f.m_pData[3], 2.0f);

    CBasicImageArray<int> empty;
    int a = 17, b = 18;
    empty.GetMinMax(&a, &b);  // no buffer: outputs untouched
    EXPECT_EQ(a, 17);
    EXPECT_EQ(b, 18);
}

// GetMinMax, Clip and Release on every element type the container is made for. The samples hold
// the type's top-bit pattern, which is the largest value for the unsigned types and the most
// negative for the signed ones; samples past width x height x dim (and the region) are not looked at.
template <typename T>
struct MinMaxCase;
template <>
struct MinMaxCase<unsigned char> {
    static constexpr unsigned char v[5] = {5, 0x80, 2, 0x7F, 9}, mn = 2, mx = 0x80, clipped[5] = {5, 7, 3, 7, 7};
};
template <>
struct MinMaxCase<unsigned short> {
    static constexpr unsigned short v[5] = {5, 0x8000, 2, 0x7FFF, 9}, mn = 2, mx = 0x8000, clipped[5] = {5, 7, 3, 7, 7};
};
template <>
struct MinMaxCase<short> {
    static constexpr short v[5] = {5, -32768, 2, 32767, 9}, mn = -32768, mx = 32767, clipped[5] = {5, 3, 3, 7, 7};
};
template <>
struct MinMaxCase<unsigned int> {
    static constexpr unsigned int v[5] = {5, 0x80000000u, 2, 0x7FFFFFFFu, 9}, mn = 2, mx = 0x80000000u,
                                  clipped[5] = {5, 7, 3, 7, 7};
};
template <>
struct MinMaxCase<int> {
    static constexpr int v[5] = {5, INT32_MIN, 2, INT32_MAX, 9}, mn = INT32_MIN, mx = INT32_MAX,
                         clipped[5] = {5, 3, 3, 7, 7};
};
template <>
struct MinMaxCase<float> {
    static constexpr float v[5] = {5.0f, -1e30f, 2.5f, 3e38f, 9.0f}, mn = -1e30f, mx = 3e38f,
                           clipped[5] = {5.0f, 3.0f, 3.0f, 7.0f, 7.0f};
};

template <typename T>
class ImageContainerTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<unsigned char, unsigned short, short, unsigned int, int, float>;
TYPED_TEST_SUITE(ImageContainerTyped, ElementTypes);

TYPED_TEST(ImageContainerTyped, MinMaxClipAndReleaseCompareAsTheElementType) {
    using T = TypeParam;
    using C = MinMaxCase<T>;
    CBasicImageArray<T> img;
    ASSERT_TRUE(img.Allocate(4, 2, 1));
    // Five samples as a 5 x 1 image; the three after them are larger and smaller than all five.
    for (int i = 0; i < 5; ++i) img.m_pData[i] = C::v[i];
    img.m_pData[5] = T(0);
    img.m_pData[6] = T(100);
    img.m_pData[7] = T(1);
    img.m_nWidth = 5;
    img.m_nHeight = 1;
    img.m_nLeft = 1;  // the region is not looked at
    img.m_nRight = 2;
    T lo = T(0), hi = T(0);
    img.GetMinMax(&lo, &hi);
    EXPECT_EQ(lo, C::mn);
    EXPECT_EQ(hi, C::mx);
    img.Clip(T(3), T(7));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(img.m_pData[i], C::clipped[i]) << i;
    EXPECT_EQ(img.m_pData[6], T(100));  // past the five samples: untouched
    img.Clip(T(10), T(4));  // lo above hi: every sample ends as hi
    for (int i = 0; i < 5; ++i) EXPECT_EQ(img.m_pData[i], T(4)) << i;

    ExpectReleases(&img, 4);
    // A view's memory stays as it was.
    T foreign[4] = {T(1), T(2), T(3), T(4)};
    CBasicImageArray<T> view;
    view.m_pData = foreign;
    view.m_bExternal = true;
    EXPECT_TRUE(view.Release());
    EXPECT_EQ(foreign[3], T(4));
    EXPECT_FALSE(view.m_bExternal);
}

TEST(ImageClasses, SemiPlanarFrameLayoutAndRowAccess) {
    MemUsageEnable();  // counting on from 0, whatever the cases before this one left
    const size_t before = (size_t)MemUsageCurrent();
    CYUV420Image f;
    EXPECT_EQ(f.m_pY, nullptr);
    EXPECT_EQ(f.m_nChromaLayout, 0);
    ASSERT_TRUE(f.AllocateSemiPlanar(6, 4));
    EXPECT_EQ(f.m_nBufferSize, 36u);
    EXPECT_EQ(f.m_pY, f.m_pData);
    EXPECT_EQ(f.m_pUV, f.m_pData + 24);
    EXPECT_EQ(f.m_nYStride, 6);
    EXPECT_EQ(f.m_nUVStride, 6);
    EXPECT_EQ(f.m_nChromaLayout, 1);
    EXPECT_EQ(f.m_nDim, 0);
    EXPECT_EQ((size_t)MemUsageCurrent(), before + 36);
    EXPECT_EQ(f.GetUVRow(0), f.GetUVRow(1));
    EXPECT_EQ(f.GetUVRow(2), f.m_pUV + 6);
    EXPECT_EQ(f.GetUVRow(3), f.GetUVRow(2));
    EXPECT_EQ(f.GetYRow(-1), f.m_pY);
    EXPECT_EQ(f.GetYRow(9), f.m_pY + 18);
    EXPECT_TRUE(f.IsYUV());
    unsigned char* buf = f.m_pData;
    ASSERT_TRUE(f.AllocateSemiPlanar(4, 4));
    EXPECT_EQ(f.m_pData, buf);
    EXPECT_EQ(f.m_nBufferSize, 36u);
    EXPECT_EQ(f.m_pUV, f.m_pData + 16);
    f.Release();
    MemUsageSub(36);
}

TEST(ImageClasses, SemiPlanarFailureLeavesAnEmptyFrame) {
    // A failed 4:2:0 allocation (pool failure, or a size no frame may have) leaves no buffer and
    // a 0 x 0 frame, not the size that was asked for.
    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(8, 8));
    {
        PoolFailureScope fail;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(f.AllocateSemiPlanar(imgtest::kHugeSide, imgtest::kHugeSide));
        imgtest::CaptureEnd();
    }
    EXPECT_EQ(f.m_pData, nullptr);
    EXPECT_EQ(f.m_pY, nullptr);
    EXPECT_EQ(f.m_pUV, nullptr);
    EXPECT_EQ(f.m_nWidth, 0);
    EXPECT_EQ(f.m_nHeight, 0);
    ASSERT_TRUE(f.AllocateSemiPlanar(8, 8));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.AllocateSemiPlanar(-2, 4));
    EXPECT_FALSE(f.AllocateSemiPlanar(1 << 16, 1 << 16));
    imgtest::CaptureEnd();
    EXPECT_EQ(f.m_pData, nullptr);
    EXPECT_EQ(f.m_nWidth, 0);
    EXPECT_EQ(f.m_nHeight, 0);
}

TEST(ImageClasses, RgbYuvImageAddressesItsBufferAsAPlanarPicture) {
    CRGBYUVImage img;
    EXPECT_FALSE(img.m_bYUV);
    EXPECT_FALSE(img.IsYUV());
    ASSERT_TRUE(img.Allocate(4, 3, 3));
    img.m_bYUV = true;
    EXPECT_TRUE(img.IsYUV());
    EXPECT_EQ(img.GetYRow(1), img.m_pData + 4);
    EXPECT_EQ(img.GetUVRow(1), img.m_pData + 12 + 8);
    EXPECT_EQ(img.GetYRow(-5), img.m_pData);
    EXPECT_EQ(img.GetYRow(7), img.m_pData + 8);
}

TEST(ImageClasses, MosaicFieldsShareTheirTwoNames) {
    CCFAImage c;
    EXPECT_EQ(c.m_nCFAPattern, 0);
    EXPECT_EQ(c.m_nMAXS, 0);
    c.m_nWhiteLevel = 1023;
    EXPECT_EQ(c.m_nMAXS, 1023);
    c.m_nBLC = 64;
    EXPECT_EQ(c.m_nBlackLevel, 64);
    c.m_nCFACode = 5;
    EXPECT_EQ(c.m_nCFAPattern, 5);
    c.m_nFlip = 2;
    EXPECT_EQ(c.m_nCFAPhase, 2);
}

TEST(ImageClasses, AttachHandsOverPlanesAndBuffer) {
    CYUV420Image a, b;
    ASSERT_TRUE(a.AllocateSemiPlanar(8, 4));
    ASSERT_TRUE(b.AllocateSemiPlanar(4, 2));
    unsigned char* buf = b.m_pData;
    b.m_nChromaLayout = 0;
    a.Attach(&b);
    EXPECT_EQ(a.m_pData, buf);
    EXPECT_EQ(a.m_pY, buf);
    EXPECT_EQ(a.m_pUV, buf + 8);
    EXPECT_EQ(a.m_nWidth, 4);
    EXPECT_EQ(a.m_nHeight, 2);
    EXPECT_EQ(a.m_nChromaLayout, 0);
    EXPECT_EQ(a.m_nBufferSize, 12u);
    EXPECT_FALSE(a.m_bExternal);
    // The source is left empty, as a new image: no plane pointer, stride or region survives
    // to make a later hand-over or read reach the buffer it no longer owns.
    EXPECT_EQ(b.m_pData, nullptr);
    EXPECT_EQ(b.m_nBufferSize, 0u);
    EXPECT_EQ(b.m_nWidth, 0);
    EXPECT_EQ(b.m_nHeight, 0);
    EXPECT_EQ(b.m_pY, nullptr);
    EXPECT_EQ(b.m_pUV, nullptr);
    EXPECT_EQ(b.m_pV, nullptr);
    EXPECT_EQ(b.m_pPlane3, nullptr);
    EXPECT_EQ(b.m_nYStride, 0);
    EXPECT_EQ(b.m_nUVStride, 0);
    EXPECT_EQ(b.m_nVStride, 0);
    EXPECT_EQ(b.m_nPlane3Stride, 0);
    EXPECT_EQ(b.m_nLeft, 0);
    EXPECT_EQ(b.m_nTop, 0);
    EXPECT_EQ(b.m_nRight, 0);
    EXPECT_EQ(b.m_nBottom, 0);
    EXPECT_FALSE(b.m_bExternal);
    // Handing the emptied source over again gives an empty image, not a view of freed memory.
    CYUV420Image c;
    c.Attach(&b);
    EXPECT_EQ(c.m_pData, nullptr);
    EXPECT_EQ(c.m_pUV, nullptr);
    EXPECT_EQ(c.m_nWidth, 0);
    EXPECT_EQ(c.m_nHeight, 0);
    // A view handed over stays a view: the receiving image never frees foreign memory.
    unsigned char foreign[24] = {};
    CYUV420Image v;
    v.m_pData = v.m_pY = foreign;
    v.m_pUV = foreign + 16;
    v.m_bExternal = true;
    v.m_nRight = 4;
    v.m_nBottom = 4;
    a.Attach(&v);
    EXPECT_TRUE(a.m_bExternal);
    EXPECT_EQ(a.m_pData, foreign);
}

namespace {

// Byte offset of a virtual operation in the table (Itanium C++ ABI on x86_64: a pointer to a
// virtual member holds 1 + its offset in the table).
template <typename PMF>
long VirtualSlot(PMF f) {
    struct Rep {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    static_assert(sizeof(PMF) == sizeof(Rep), "pointer-to-member layout");
    memcpy(&rep, &f, sizeof(rep));
    return (rep.ptr & 1) ? (long)((rep.ptr - 1) / sizeof(void*)) : -1;
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
TEST(ImageContainer, VirtualOperationsAndFieldsAreInTheirOrder) {
    using A = CBasicImageArray<unsigned char>;
    EXPECT_EQ(VirtualSlot(&A::GetMinMax), 0);
    EXPECT_EQ(VirtualSlot(&A::Clip), 1);
    EXPECT_EQ(VirtualSlot(&A::FlipHorizontal), 2);
    EXPECT_EQ(VirtualSlot(&A::FlipVertical), 3);
    EXPECT_EQ(VirtualSlot(&A::Transpose), 4);
    EXPECT_EQ(VirtualSlot(&A::Rotate90), 5);
    EXPECT_EQ(VirtualSlot(&A::Rotate270), 6);
    EXPECT_EQ(VirtualSlot(&A::RotateMinus90), 7);
    EXPECT_EQ(VirtualSlot(&A::Rotate180), 8);
    EXPECT_EQ(VirtualSlot(&A::Crop), 9);
    EXPECT_EQ(VirtualSlot(&A::Release), 10);
    EXPECT_EQ(VirtualSlot(&CYUVImageBasic::IsYUV), 11);
    EXPECT_EQ(VirtualSlot(&CYUVImageBasic::GetYRow), 12);
    EXPECT_EQ(VirtualSlot(&CYUVImageBasic::GetUVRow), 13);
    EXPECT_EQ(VirtualSlot(&CCFAImage::FlipHorizontal), 2);

    // Fields follow the table pointer in declaration order.
    CBasicImageArray<float> img;
    const char* base = reinterpret_cast<const char*>(&img);
    const char* fields[] = {reinterpret_cast<const char*>(&img.m_nStride),
                            reinterpret_cast<const char*>(&img.m_nAllocHeight),
                            reinterpret_cast<const char*>(&img.m_nLeft),
                            reinterpret_cast<const char*>(&img.m_nTop),
                            reinterpret_cast<const char*>(&img.m_nRight),
                            reinterpret_cast<const char*>(&img.m_nBottom),
                            reinterpret_cast<const char*>(&img.m_bExternal),
                            reinterpret_cast<const char*>(&img.m_nWidth),
                            reinterpret_cast<const char*>(&img.m_nHeight),
                            reinterpret_cast<const char*>(&img.m_nDim),
                            reinterpret_cast<const char*>(&img.m_pData),
                            reinterpret_cast<const char*>(&img.m_nBufferSize)};
    EXPECT_EQ(fields[0] - base, (ptrdiff_t)sizeof(void*));
    for (size_t i = 1; i < sizeof(fields) / sizeof(fields[0]); ++i) EXPECT_LT(fields[i - 1], fields[i]) << i;
    CYUV420Image f;
    EXPECT_LT(reinterpret_cast<const char*>(&f.m_nBufferSize), reinterpret_cast<const char*>(&f.m_pY));
    EXPECT_LT(reinterpret_cast<const char*>(&f.m_pPlane3), reinterpret_cast<const char*>(&f.m_nYStride));
    EXPECT_LT(reinterpret_cast<const char*>(&f.m_nPlane3Stride), reinterpret_cast<const char*>(&f.m_nChromaLayout));
}
#endif
