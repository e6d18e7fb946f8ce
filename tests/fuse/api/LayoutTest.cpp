// The exported records: the C view (checked at compile time in
// RecordLayout.c) and the C++ view agree, and values land on the bytes the
// host expects.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include "fuse/api/XlqHdrApi.h"

// Both functions come from the C view of the records; index i must name the same record as entry i
// of the arrays built below.
extern "C" size_t XlqRecordSizeC(int which);
extern "C" size_t XlqRecordLastFieldC(int which);

namespace {

TEST(RecordLayout, CAndCxxAgree) {
    const size_t sizes[] = {sizeof(XlqHdrInitParam), sizeof(XlqHdrImage), sizeof(XLQHDRFaceRect),
                            sizeof(XlqHdrRenderParam), sizeof(XlqHdrVersion)};
    // Checking each record's last field as well as its size catches padding or field-order
    // differences that leave the total size unchanged.
    const size_t last[] = {offsetof(XlqHdrInitParam, szUserCfgPath), offsetof(XlqHdrImage, nEV),
                           offsetof(XLQHDRFaceRect, y1), offsetof(XlqHdrRenderParam, bReservedFlag),
                           offsetof(XlqHdrVersion, pCfgVersion)};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sizes[i], XlqRecordSizeC(i)) << i;
        EXPECT_EQ(last[i], XlqRecordLastFieldC(i)) << i;
    }
    // Absolute sizes fix the layout the host compiles against, beyond agreement between the C and
    // C++ views.
    EXPECT_EQ(88u, sizeof(XlqHdrImage));
    EXPECT_EQ(328u, sizeof(XlqHdrRenderParam));
    EXPECT_EQ(40u, sizeof(XlqHdrVersion));
}

// Values written through the record appear little-endian at the fixed offsets.
TEST(RecordLayout, ImageFieldsAtTheirBytes) {
    XlqHdrImage img;
    memset(&img, 0, sizeof(img));
    img.nFormat = 0x01020304u;
    img.nWidth = 0x0A0B0C0D;
    img.nYStride = 0x11121314;
    img.nUVStride = 0x21222324;
    img.adrcGain = 1.5f;  // 0x3FC00000
    img.nExpo = 0x31323334;
    img.nISO = 0x41424344;
    // As a 32-bit two's-complement value, -2 is stored as FE FF FF FF at offset 76.
    img.nEV = -2;
    uint8_t b[sizeof(img)];
    memcpy(b, &img, sizeof(img));
    const struct {
        size_t off;
        uint8_t bytes[4];
    } cases[] = {
        {0, {4, 3, 2, 1}},           {4, {0x0D, 0x0C, 0x0B, 0x0A}}, {48, {0x14, 0x13, 0x12, 0x11}},
        {52, {0x24, 0x23, 0x22, 0x21}}, {64, {0, 0, 0xC0, 0x3F}},   {68, {0x34, 0x33, 0x32, 0x31}},
        {72, {0x44, 0x43, 0x42, 0x41}}, {76, {0xFE, 0xFF, 0xFF, 0xFF}},
    };
    // Each field is compared as four bytes, least significant first, so a shifted offset or a
    // big-endian layout fails here.
    for (const auto& c : cases) EXPECT_EQ(0, memcmp(b + c.off, c.bytes, 4)) << "offset " << c.off;
}

TEST(RecordLayout, RenderFaceRectanglesAndFlags) {
    XlqHdrRenderParam rp;
    memset(&rp, 0, sizeof(rp));
    rp.stFaceRect[15].y1 = 0x01020304;
    rp.nFaceRectNum = 7;
    rp.bFaceEnable = 1;
    rp.bReservedFlag = 0xAB;
    uint8_t b[sizeof(rp)];
    memcpy(b, &rp, sizeof(rp));
    const uint8_t y1[4] = {4, 3, 2, 1};
    // The face array starts at byte 20 with 16 bytes per rectangle and y1 at 12, so element 15's
    // y1 begins at 20 + 240 + 12 = 272.
    EXPECT_EQ(0, memcmp(b + 20 + 15 * 16 + 12, y1, 4));
    // The count follows the 16-rectangle array directly: 20 + 16 * 16 = 276.
    EXPECT_EQ(7, b[276]);
    // bReservedFlag sits right after bFaceEnable, at 321.
    EXPECT_EQ(1, b[320]);
    EXPECT_EQ(0xAB, b[321]);
}

}  // namespace
