/*
 * Tests for the ComImage API, run against a private ComHeap arena. They check format codes and
 * names, the byte counts from ComImage_layoutInfo, the format family predicates, creating and
 * relaying out images that own heap memory or use external memory, views into a parent's planes,
 * copies, fills and the channel-order tables. Each image must be set up with ComImage_construct
 * and a heap before ComImage_create or ComImage_setLayout. The fixture's TearDown needs
 * ComHeap_finalize to return 0, so every heap-backed image has to be destroyed inside its test.
 * Refusals come back as 0x80000001 for bad sizes, formats or destinations, and as 0x80000010 where
 * the format does not suit the operation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "motion/common/ComImage.h"

namespace {

// Gives each TEST_F a fresh heap over its own buffer, so the used-byte counts checked in the tests
// start from zero.
struct ImageFixture : ::testing::Test {
    // 8 << 20 is 8388608 bytes, enough for the largest image here, 640x480 at 1.5 bytes a pixel.
    std::vector<uint8_t> buf = std::vector<uint8_t>(8 << 20);
    ComHeap heap{};
    // An ASSERT inside SetUp stops the test before its body runs, so no test works on a heap that
    // failed to start.
    void SetUp() override { ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u); }
    void TearDown() override { EXPECT_EQ(ComHeap_finalize(&heap), 0u); }
};

// Name lookup is exact and case-sensitive. An unknown name, "NONE" and null all give 0. Codes
// outside 0..71, including negative ones, give "(unknown)". The round-trip loop proves that codes
// 0..71 each have a name that maps back to that same code.
TEST(ImageFormat, NamesAndCodes) {
    EXPECT_EQ(ComImage_formatFromName("NONE"), 0);
    EXPECT_EQ(ComImage_formatFromName("NOPE"), 0);
    EXPECT_EQ(ComImage_formatFromName(nullptr), 0);
    EXPECT_EQ(ComImage_formatFromName("YUV420_SEMIPLANAR"), 27);
    EXPECT_EQ(ComImage_formatFromName("yuv420_semiplanar"), 0);
    EXPECT_STREQ(ComImage_formatName(72), "(unknown)");
    EXPECT_STREQ(ComImage_formatName(-1), "(unknown)");
    for (int32_t f = 0; f < 72; ++f) EXPECT_EQ(ComImage_formatFromName(ComImage_formatName(f)), f);
    EXPECT_STREQ(ComImage_formatName(48), "BAYER10_M8L2PACKED_RGGB");
    EXPECT_STREQ(ComImage_formatName(71), "YUV9_44_VU");
}

TEST(ImageFormat, LayoutQueries) {
    // Query 0 is the total byte count. For 640x480 NV12 it is 640*480*3/2 = 460800. Query 8 is 0
    // here because this format has only two planes.
    EXPECT_EQ(ComImage_layoutInfo(640, 480, 27, 0), 460800u);
    EXPECT_EQ(ComImage_layoutInfo(640, 480, 27, 4), 640u);
    EXPECT_EQ(ComImage_layoutInfo(640, 480, 27, 6), 240u);
    EXPECT_EQ(ComImage_layoutInfo(640, 480, 27, 8), 0u);
    // The 101x75 total of 11628 equals 102*76 + 102*38. This fits the width and height being
    // rounded up to even before sizing. The planar code 26 and the semiplanar code 27 give the
    // same total.
    EXPECT_EQ(ComImage_layoutInfo(101, 75, 26, 0), 11628u);
    EXPECT_EQ(ComImage_layoutInfo(101, 75, 27, 0), 11628u);
    EXPECT_EQ(ComImage_layoutInfo(101, 75, 27, 4), 102u);
    EXPECT_EQ(ComImage_layoutInfo(101, 75, 27, 7), 102u);
    EXPECT_EQ(ComImage_layoutInfo(101, 75, 27, 1), 76u);
    EXPECT_EQ(ComImage_layoutInfo(101, 75, 27, 12), 38u);
    EXPECT_EQ(ComImage_layoutInfo(5, 1, 51, 4), 10u);
    EXPECT_EQ(ComImage_layoutInfo(7, 9, 39, 4), 16u);  // 4 bytes per 3 pixels, width rounded to 12
    EXPECT_EQ(ComImage_layoutInfo(16, 16, 70, 7), 8u);   // chroma 2 bytes per 4x4 block
    EXPECT_EQ(ComImage_layoutInfo(16, 16, 70, 6), 4u);
    // Format 0 reports zero for every query from 0 to 13. Query 14, a negative width and code 72
    // also give 0 rather than failing.
    for (int32_t q = 0; q < 14; ++q) EXPECT_EQ(ComImage_layoutInfo(64, 64, 0, q), 0u);
    EXPECT_EQ(ComImage_layoutInfo(64, 64, 60, 14), 0u);
    EXPECT_EQ(ComImage_layoutInfo(-1, 64, 60, 0), 0u);
    EXPECT_EQ(ComImage_layoutInfo(64, 64, 72, 0), 0u);
    // The total is the sum of the planes, and rows do not depend on the width.
    for (int32_t f = 1; f < 72; ++f)
        for (int32_t w : {1, 2, 3, 17, 64})
            for (int32_t h : {1, 2, 5, 16}) {
                // These sweeps check two things over all formats and several odd sizes. Queries 2,
                // 5 and 8 sum to the total. Query 1 does not change with the width.
                uint32_t total = ComImage_layoutInfo(w, h, f, 0);
                EXPECT_EQ(total, ComImage_layoutInfo(w, h, f, 2) + ComImage_layoutInfo(w, h, f, 5) +
                                     ComImage_layoutInfo(w, h, f, 8));
                EXPECT_EQ(ComImage_layoutInfo(w, h, f, 1), ComImage_layoutInfo(1, h, f, 3));
                EXPECT_EQ(ComImage_layoutInfo(w, h, f, 5), ComImage_layoutInfo(w, h, f, 11));
            }
    // The size would wrap a uint32_t, so the function has to detect overflow and return 0 instead
    // of a wrapped value.
    EXPECT_EQ(ComImage_layoutInfo(0x7FFFFFFF, 0x7FFFFFFF, 63, 0), 0u);  // does not fit 32 bits
}

// The predicates overlap and are not nested by name. Code 28 is YUV and 4:2:2 semiplanar VU, yet
// isYuv422 is false for it.
TEST(ImageFormat, FamilyPredicates) {
    EXPECT_FALSE(ComImage_isYuv422(28));
    EXPECT_TRUE(ComImage_isYuv(28));
    EXPECT_TRUE(ComImage_isYvu422Semiplanar(28));
    EXPECT_TRUE(ComImage_isBayerWide(44));
    EXPECT_FALSE(ComImage_isBayerWide(48));
    EXPECT_TRUE(ComImage_isBayerWide(59));
    int count = 0;
    // Running from -2 to 74 also shows that negative and out-of-range codes are never counted as
    // RGBA.
    for (int32_t f = -2; f < 75; ++f) count += ComImage_isRgba(f);
    EXPECT_EQ(count, 12);
    EXPECT_TRUE(ComImage_isPlanarYuv(36));
    EXPECT_TRUE(ComImage_isSemiplanarVu(29));
    EXPECT_TRUE(ComImage_isYuv10Packed(39));
}

// An image created without external planes takes one heap block. The luma plane comes first and
// plane1 starts 640*480 = 307200 bytes into it.
TEST_F(ImageFixture, CreateAndRelayout) {
    ComImage img;
    ComImage_construct(&img, &heap);
    ASSERT_EQ(ComImage_create(&img, 640, 480, nullptr, 27), 0u);
    // The extra 16 bytes are the heap's own overhead for the single block.
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 460800u + 16u);
    EXPECT_EQ(img.plane1, img.plane0 + 307200);
    EXPECT_EQ(img.stride0, 640);
    EXPECT_EQ(img.stride1, 640);
    EXPECT_EQ(img.stride2, 0);
    EXPECT_EQ(img.plane2, nullptr);
    EXPECT_EQ(img.external, 0);
    uint8_t* block = img.plane0;
    // Swapping the width and height keeps the total at 460800, so setLayout reuses the block in
    // place.
    ASSERT_EQ(ComImage_setLayout(&img, 480, 640, nullptr, 27), 0u);
    EXPECT_EQ(img.plane0, block);  // same total size: same block
    // Width 641 is padded to 642, and 642*480*3/2 = 462240. The used-byte count afterwards shows
    // that the old block was released, not leaked.
    ASSERT_EQ(ComImage_setLayout(&img, 641, 480, nullptr, 27), 0u);
    EXPECT_EQ(ComImage_layoutInfo(641, 480, 27, 0), 462240u);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 462240u + 16u);
    // A failed create returns 0x80000001 and leaves the earlier layout in place, which the destroy
    // below then frees.
    EXPECT_EQ(ComImage_create(&img, -1, 4, nullptr, 27), 0x80000001u);
    EXPECT_EQ(ComImage_create(&img, 4, 4, nullptr, 72), 0x80000001u);
    EXPECT_EQ(ComImage_destroy(&img), 0u);
    // ComImage_destroy clears the heap pointer and returns every byte to the heap.
    EXPECT_EQ(img.heap, nullptr);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);
}

// With caller-supplied planes, create takes nothing from the heap and sets external. Destroy then
// returns 0 without freeing that memory.
TEST_F(ImageFixture, ExternalPlanesAreNeverFreed) {
    std::vector<uint8_t> y(64 * 8), uv(64 * 4);
    ComImage img;
    ComImage_construct(&img, &heap);
    // A two-plane format takes an array of plane pointers. The single-plane format 60 below takes
    // the buffer pointer itself.
    uint8_t* planes[2] = {y.data(), uv.data()};
    ASSERT_EQ(ComImage_create(&img, 64, 8, planes, 27), 0u);
    EXPECT_EQ(img.external, 1);
    EXPECT_EQ(img.plane1, uv.data());
    EXPECT_EQ(img.stride1, 64);
    ComImage g;
    ComImage_construct(&g, &heap);
    ASSERT_EQ(ComImage_create(&g, 64, 8, y.data(), 60), 0u);
    EXPECT_EQ(g.plane0, y.data());
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);
    EXPECT_EQ(ComImage_destroy(&img), 0u);
    EXPECT_EQ(ComImage_destroy(&g), 0u);
}

// A view borrows its parent's memory and is marked external, so it must not outlive the parent.
TEST_F(ImageFixture, ViewsAddressTheParentPlanes) {
    ComImage img, v;
    ComImage_construct(&img, &heap);
    ComImage_construct(&v, &heap);
    ASSERT_EQ(ComImage_create(&img, 32, 16, nullptr, 27), 0u);
    ASSERT_EQ(ComImage_createView(&v, &img, 3, 5, 10, 4), 0u);
    // For a view at (3,5) in NV12, the chroma offset is row 5/2 = 2 and byte 2. The x of 3 is
    // rounded down to an even UV pair.
    EXPECT_EQ(v.plane0, img.plane0 + 5 * img.stride0 + 3);
    EXPECT_EQ(v.plane1, img.plane1 + 2 * img.stride1 + 2);
    EXPECT_EQ(v.stride0, img.stride0);
    EXPECT_EQ(v.external, 1);
    ComImage p;
    ComImage_construct(&p, &heap);
    ASSERT_EQ(ComImage_create(&p, 32, 16, nullptr, 16), 0u);
    ASSERT_EQ(ComImage_createView(&v, &p, 3, 5, 10, 4), 0u);
    // In format 16 (packed 4:2:2, two bytes a pixel), x = 3 rounds down to pixel 2, which is byte
    // 4.
    EXPECT_EQ(v.plane0, p.plane0 + 5 * p.stride0 + 4);
    // A zero-width view succeeds with a null plane0.
    EXPECT_EQ(ComImage_createView(&v, &p, 3, 5, 0, 4), 0u);
    EXPECT_EQ(v.plane0, nullptr);
    // x + width must not pass the parent's width: 23 + 10 = 33 > 32 is refused, while 22 + 10 = 32
    // fits.
    EXPECT_EQ(ComImage_createView(&v, &p, 23, 0, 10, 4), 0x80000001u);  // one past the right edge
    EXPECT_EQ(ComImage_createView(&v, &p, 22, 0, 10, 4), 0u);
    ComImage k;
    ComImage_construct(&k, &heap);
    ASSERT_EQ(ComImage_create(&k, 12, 4, nullptr, 39), 0u);
    // Format 39 does not support views.
    EXPECT_EQ(ComImage_createView(&v, &k, 0, 0, 3, 2), 0x80000010u);
    // Single-plane views.
    ASSERT_EQ(ComImage_createChromaView(&v, &img, 3, 5, 10, 4), 0u);
    // The chroma view is a single plane of the parent's plane1, at half the size (10x4 becomes
    // 5x2) and the same offset as the full view's chroma.
    EXPECT_EQ(v.format, 67);
    EXPECT_EQ(v.width, 5);
    EXPECT_EQ(v.height, 2);
    EXPECT_EQ(v.plane0, img.plane1 + 2 * img.stride1 + 2);
    ASSERT_EQ(ComImage_createLumaView(&v, &img, 3, 5, 10, 4), 0u);
    EXPECT_EQ(v.format, 60);
    // A U-only view needs separate U data, which the interleaved NV12 chroma does not have.
    EXPECT_EQ(ComImage_createUView(&v, &img, 0, 0, 2, 2), 0x80000010u);
    for (ComImage* i : {&img, &v, &p, &k}) EXPECT_EQ(ComImage_destroy(i), 0u);
}

// ComImage_copy sizes a heap-backed destination to match the source. Copying an image onto itself
// returns 0.
TEST_F(ImageFixture, CopyAndCopyRect) {
    ComImage a, b;
    ComImage_construct(&a, &heap);
    ComImage_construct(&b, &heap);
    ASSERT_EQ(ComImage_create(&a, 9, 7, nullptr, 27), 0u);
    for (uint32_t i = 0; i < ComImage_layoutInfo(9, 7, 27, 0); ++i) a.plane0[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(ComImage_copy(&a, &a), 0u);
    ASSERT_EQ(ComImage_copy(&b, &a), 0u);
    EXPECT_EQ(b.width, 9);
    for (int y = 0; y < 7; ++y) EXPECT_EQ(memcmp(b.plane0 + y * b.stride0, a.plane0 + y * a.stride0, 9), 0);
    // Chroma rows are 10 bytes, which is the width 9 rounded up to a whole UV pair, and there are
    // 4 rows, which is ceil(7/2).
    for (int y = 0; y < 4; ++y) EXPECT_EQ(memcmp(b.plane1 + y * b.stride1, a.plane1 + y * a.stride1, 10), 0);
    std::vector<uint8_t> ext(100);
    ComImage e;
    ComImage_construct(&e, &heap);
    ComImage_create(&e, 10, 10, ext.data(), 60);
    // An external destination cannot be reallocated, so a mismatched size or format is refused.
    EXPECT_EQ(ComImage_copy(&e, &a), 0x80000001u);  // external of another size and format
    // The rect is {x0, y0, x1, y1}, where x1 and y1 are exclusive. The two numbers after the
    // source give the destination spot for the rect's top-left corner.
    int32_t rect[4] = {2, 2, 6, 6};
    // In 4:2:0 a destination x of 1 would split a chroma pair.
    EXPECT_EQ(ComImage_copyRect(&b, &a, 1, 2, rect), 0x80000001u);  // odd dx in 4:2:0
    ComImage c;
    ComImage_construct(&c, &heap);
    ASSERT_EQ(ComImage_create(&c, 9, 7, nullptr, 27), 0u);
    memset(c.plane0, 0, ComImage_layoutInfo(9, 7, 27, 0));
    ASSERT_EQ(ComImage_copyRect(&c, &a, 0, 2, rect), 0u);
    // Source (2,2) lands at destination (0,2), and source (5,5) lands at (3,5). Column 4 stays 0
    // because the source's exclusive x1 of 6 ends the copy at source column 5.
    EXPECT_EQ(c.plane0[2 * c.stride0 + 0], a.plane0[2 * a.stride0 + 2]);
    EXPECT_EQ(c.plane0[5 * c.stride0 + 3], a.plane0[5 * a.stride0 + 5]);
    EXPECT_EQ(c.plane0[5 * c.stride0 + 4], 0);
    // Chroma follows at half scale: source row 2/2 = 1, byte 2 goes to destination row 1, byte 0.
    EXPECT_EQ(c.plane1[1 * c.stride1 + 0], a.plane1[1 * a.stride1 + 2]);
    for (ComImage* i : {&a, &b, &c, &e}) ComImage_destroy(i);
}

// Fills write only each row's pixels and never touch the stride padding, which is pre-set to 0xEE
// here.
TEST_F(ImageFixture, FillsLeavePaddingAlone) {
    std::vector<uint8_t> mem(16 * 3, 0xEE);
    ComImage img;
    ComImage_construct(&img, &heap);
    // ComImagePlanes holds three plane pointers and then three strides. Unused planes are null
    // with stride 0.
    ComImagePlanes pl = {{mem.data(), nullptr, nullptr}, {16, 0, 0}};
    ASSERT_EQ(ComImage_setLayout(&img, 5, 3, &pl, 60), 0u);
    ComImage_fillAll(&img, 7);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(mem[y * 16 + x], x < 5 ? 7 : 0xEE);
    // 4:2:0 planar 5 x 3: 3 chroma bytes in each of 2 rows.
    std::vector<uint8_t> y(8 * 3, 0xEE), u(8 * 2, 0xEE), v(8 * 2, 0xEE);
    ComImagePlanes p3 = {{y.data(), u.data(), v.data()}, {8, 8, 8}};
    ASSERT_EQ(ComImage_setLayout(&img, 5, 3, &p3, 26), 0u);
    ComImage_fillYuv420Planar(&img, 1, 2, 3);
    for (int r = 0; r < 2; ++r)
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(u[r * 8 + x], x < 3 ? 2 : 0xEE);
            EXPECT_EQ(v[r * 8 + x], x < 3 ? 3 : 0xEE);
        }
    // Packed 4:2:2, 3 pixels wide: two whole groups (8 bytes).
    std::vector<uint8_t> pk(12, 0xEE);
    ComImagePlanes pp = {{pk.data(), nullptr, nullptr}, {12, 0, 0}};
    ASSERT_EQ(ComImage_setLayout(&img, 3, 1, &pp, 16), 0u);
    ComImage_fillYuv422Packed(&img, 1, 2, 3, 4);
    EXPECT_EQ(std::vector<uint8_t>(pk.begin(), pk.end()),
              (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
    std::vector<uint8_t> px(8, 0);
    ComImagePlanes p4 = {{px.data(), nullptr, nullptr}, {8, 0, 0}};
    // The byte order of an RGBA fill depends on the format: format 15 stores the four arguments
    // reversed compared with format 4.
    ASSERT_EQ(ComImage_setLayout(&img, 2, 1, &p4, 15), 0u);
    ComImage_fillRgba(&img, 1, 2, 3, 4);
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    ASSERT_EQ(ComImage_setLayout(&img, 2, 1, &p4, 4), 0u);
    ComImage_fillRgba(&img, 1, 2, 3, 4);
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // The 32-bit fill writes the value's own memory image, so reading it back with memcpy gives
    // the same word on any byte order.
    ComImage_fillPlane(&img, 0x11223344u);
    uint32_t w;
    memcpy(&w, px.data() + 4, 4);
    EXPECT_EQ(w, 0x11223344u);
    ComImage_destroy(&img);
}

// The 32-bit plane fill writes one element of the format's pixel size per pixel and stays inside the
// row: a 12x9 UINT8 image taken from the heap leaves the heap intact.
TEST_F(ImageFixture, FillPlaneStaysInsideItsRows) {
    ComImage img;
    ComImage_construct(&img, &heap);
    // A heap-backed image is filled here, so ComHeap_check would catch any write that ran past the
    // block.
    ASSERT_EQ(ComImage_create(&img, 12, 9, nullptr, COM_FMT_UINT8), 0u);
    ASSERT_EQ(ComImage_fillPlane(&img, 0x5A), 0u);
    EXPECT_EQ(ComHeap_check(&heap), 0u);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) ASSERT_EQ(img.plane0[y * img.stride0 + x], 0x5A) << x << "," << y;
    EXPECT_EQ(ComImage_destroy(&img), 0u);
    EXPECT_EQ(ComHeap_check(&heap), 0u);

    // External planes with a guard after each tight row: element bytes per format and the bytes written.
    struct Case {
        int32_t format;
        int bytesPerPixel;
    };
    const Case cases[] = {{COM_FMT_UINT8, 1}, {COM_FMT_UINT16, 2}, {COM_FMT_INT16, 2}, {COM_FMT_INT32, 4},
                          {COM_FMT_FLOAT, 4}, {COM_FMT_RGBA8888, 4}, {COM_FMT_YUV420_PLANAR, 1}};
    const uint32_t value = 0x11223344u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // Each row is exactly w*bytesPerPixel bytes, followed by an 8-byte guard that must stay
        // 0xEE.
        const int w = 12, h = 9, guard = 8, stride = w * c.bytesPerPixel + guard;
        std::vector<uint8_t> mem(static_cast<size_t>(stride) * h, 0xEE);
        ComImage e;
        ComImage_construct(&e, &heap);
        // All three planes alias the same memory, so for the planar case the check covers the luma
        // write in every row.
        uint8_t* planes[3] = {mem.data(), mem.data(), mem.data()};
        ComImagePlanes pl = {{planes[0], planes[1], planes[2]}, {stride, stride, stride}};
        ASSERT_EQ(ComImage_setLayout(&e, w, h, &pl, c.format), 0u);
        ASSERT_EQ(ComImage_fillPlane(&e, value), 0u);
        uint8_t expect[4];
        memcpy(expect, &value, 4);
        for (int y = 0; y < h; ++y)
            for (int b = 0; b < stride; ++b) {
                // Each pixel gets the first bytesPerPixel bytes of the value's in-memory form,
                // repeated across the row.
                int inRow = b < w * c.bytesPerPixel;
                ASSERT_EQ(mem[y * stride + b], inRow ? expect[b % c.bytesPerPixel] : 0xEE) << y << "," << b;
            }
        ComImage_destroy(&e);
    }
}

// Fills whose element is wider than the format's pixel write only whole elements inside the row.
TEST_F(ImageFixture, WideFillsOnNarrowFormatsStayInsideTheRow) {
    // The stride equals the row width, so a 4-, 6- or 3-byte element at the row's end would spill
    // into the next row or the 16-byte tail. Only the tail is checked after all three fills.
    const int w = 6, h = 2, stride = 6;
    std::vector<uint8_t> mem(stride * h + 16, 0xEE);
    ComImage e;
    ComImage_construct(&e, &heap);
    ComImagePlanes pl = {{mem.data(), nullptr, nullptr}, {stride, 0, 0}};
    ASSERT_EQ(ComImage_setLayout(&e, w, h, &pl, COM_FMT_UINT8), 0u);
    ComImage_fillFloat(&e, 1.0f);
    ComImage_fillRgb161616(&e, 1, 2, 3);
    ComImage_fillRgb(&e, 1, 2, 3);
    for (size_t i = stride * h; i < mem.size(); ++i) ASSERT_EQ(mem[i], 0xEE) << i;
    // RGB888 3 bytes per pixel: the byte fill covers every pixel.
    ASSERT_EQ(ComImage_setLayout(&e, 2, 2, &pl, COM_FMT_RGB888), 0u);
    ComImage_fillRgb(&e, 1, 2, 3);
    EXPECT_EQ(std::vector<uint8_t>(mem.begin(), mem.begin() + 6), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3}));
    ComImage_destroy(&e);
}

// The order getters return the byte index of each channel within a pixel or pixel pair, and refuse
// formats outside their family.
TEST(ImageOrder, ChannelTables) {
    int32_t y0, y1, u, v, b, g, r, a;
    // In format 21 (UYVY) the two lumas sit at bytes 1 and 3, U at byte 0 and V at byte 2.
    ASSERT_EQ(ComImage_getYuv422Order(&y0, &y1, &u, &v, 21), 0u);
    EXPECT_EQ(y0, 1);
    EXPECT_EQ(y1, 3);
    EXPECT_EQ(u, 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(ComImage_getYuv422Order(&y0, &y1, &u, &v, 24), 0x80000010u);
    EXPECT_EQ(ComImage_getRgbaOrder(&b, &g, &r, &a, 2), 0x80000010u);
    ASSERT_EQ(ComImage_getRgbaOrder(&b, &g, &r, &a, 9), 0u);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(g, 1);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(a, 3);
    // Every RGBA order is a permutation of the four bytes.
    for (int32_t f = 4; f <= 15; ++f) {
        ComImage_getRgbaOrder(&b, &g, &r, &a, f);
        // OR-ing 1 << index gives 15 only when the four indices are 0..3 and all different.
        EXPECT_EQ((1 << b) | (1 << g) | (1 << r) | (1 << a), 15) << f;
    }
    int32_t yy, uu, vv;
    ASSERT_EQ(ComImage_getYuv444Order(&yy, &uu, &vv, 34), 0u);
    EXPECT_EQ(yy, 2);
    EXPECT_EQ(uu, 0);
    EXPECT_EQ(vv, 1);
    ComImage img{};
    img.format = 9;
    // Before this call, b, g and r hold three different indices from the last loop pass, so their
    // sum is at least 3. A sum of 0 proves that a refused call sets its outputs to 0.
    EXPECT_EQ(ComImage_getChannelOrder(&img, &r, &g, &b), 0x80000010u);
    EXPECT_EQ(r + g + b, 0);
}

}  // namespace
