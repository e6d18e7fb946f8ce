// BMP files: header bytes, row order and padding, round trips, OpenCV reading our files and
// us reading OpenCV's, the "_opt.bmp" name rule and refusal of malformed files.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>

#include "fuse/core/BmpFile.h"
#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageClasses.h"
#include "image_test_util.h"

using imgtest::TempDir;

namespace {

// Reads the little-endian 32-bit header field that starts at byte off, lowest byte first; off + 3
// must lie inside b.
uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
    return (uint32_t)b[off] | ((uint32_t)b[off + 1] << 8) | ((uint32_t)b[off + 2] << 16) | ((uint32_t)b[off + 3] << 24);
}
// The 16-bit counterpart of Le32, used for the planes and bits-per-pixel fields at offsets 26 and
// 28.
uint32_t Le16(const std::vector<uint8_t>& b, size_t off) { return (uint32_t)b[off] | ((uint32_t)b[off + 1] << 8); }

// Overwrites four bytes at off with v, lowest byte first, so any header field can be set to any
// value; the vector must already hold off + 4 bytes.
void Put32(std::vector<uint8_t>* b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[off + i] = (uint8_t)(v >> (8 * i));
}

// A valid 24-bit file of w x h made by our writer.
std::vector<uint8_t> MakeBmpBytes(const TempDir& dir, int w, int h) {
    CRGBYUVImage img;
    EXPECT_TRUE(img.Allocate(w, h, 3));
    imgtest::FillRandom(&img, 77);
    // The writer stores the file under the given name with its last four characters replaced by
    // "_opt.bmp", which is why src_opt.bmp is read back. That file stays in the folder, and the
    // malformed-file test later loads it as its reference picture.
    EXPECT_TRUE(img.SaveBMP(dir.File("src.bmp").c_str()));
    return imgtest::ReadFileBytes(dir.File("src_opt.bmp"));
}

}  // namespace

TEST(BmpFile, HeaderRowOrderAndZeroPadding) {
    TempDir dir;
    CBasicImageArray<unsigned char> img;
    ASSERT_TRUE(img.Allocate(3, 2, 3));
    // Samples 1..18 fill the buffer in order, so row 0 holds 1..9 and row 1 holds 10..18, and the
    // stored row order shows directly in the bytes.
    for (int i = 0; i < 18; ++i) img.m_pData[i] = (uint8_t)(i + 1);
    ASSERT_TRUE(img.SaveBMP(dir.File("h.bmp").c_str()));
    const std::vector<uint8_t> b = imgtest::ReadFileBytes(dir.File("h_opt.bmp"));
    const uint32_t rowSize = 12;  // 9 pixel bytes + 3 pad bytes
    // The 14-byte file header plus the 40-byte info header plus two padded rows: 54 + 2 * 12 = 78
    // bytes.
    ASSERT_EQ(b.size(), 54u + rowSize * 2);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    // The fields checked, in order: total size, reserved word, pixel-data offset 54, info-header
    // size 40, width 3, height 2 (positive, so rows are stored bottom-up), one plane, 24 bits per
    // pixel, no compression and an image-size field of 0.
    EXPECT_EQ(Le32(b, 2), 54u + rowSize * 2);
    EXPECT_EQ(Le32(b, 6), 0u);
    EXPECT_EQ(Le32(b, 10), 54u);
    EXPECT_EQ(Le32(b, 14), 40u);
    EXPECT_EQ(Le32(b, 18), 3u);
    EXPECT_EQ(Le32(b, 22), 2u);
    EXPECT_EQ(Le16(b, 26), 1u);
    EXPECT_EQ(Le16(b, 28), 24u);
    EXPECT_EQ(Le32(b, 30), 0u);
    EXPECT_EQ(Le32(b, 34), 0u);
    // Both resolution fields hold 75, and the colour-count fields at 46 and 50 stay 0.
    EXPECT_EQ(Le32(b, 38), 75u);
    EXPECT_EQ(Le32(b, 42), 75u);
    EXPECT_EQ(Le32(b, 46), 0u);
    EXPECT_EQ(Le32(b, 50), 0u);
    // First stored row is the image's last row; channels 0, 1, 2 in that order; pads are zero.
    const uint8_t expect[24] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
    EXPECT_EQ(0, memcmp(b.data() + 54, expect, 24));
}

TEST(BmpFile, RowSizesOfNarrowImagesAndEmptyImages) {
    TempDir dir;
    struct Case {
        int w, h;
        size_t bytes;
    } cases[] = {{1, 1, 54 + 4}, {4, 2, 54 + 24}, {5, 1, 54 + 16}, {7, 0, 54}, {0, 0, 54}};
    // Each row holds 3 bytes per pixel, rounded up to a multiple of 4. Width 1 gives 4; width 4
    // gives 12, or 24 for two rows; width 5 gives 15, rounded to 16. A side of 0 leaves only the
    // 54 header bytes.
    for (const Case& c : cases) {
        CRGBYUVImage img;
        ASSERT_TRUE(img.Allocate(c.w, c.h, 3));
        if (c.w * c.h > 0) imgtest::FillRandom(&img, 1);
        const std::string path = dir.File("r" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".bmp");
        ASSERT_TRUE(img.SaveBMP(path.c_str()));
        EXPECT_EQ(imgtest::ReadFileBytes(path.substr(0, path.size() - 4) + "_opt.bmp").size(), c.bytes);
        // The gray writer gives a file of the same size; an image without pixels needs no buffer
        // (a default image with only its size set).
        CGrayImage g;
        if (c.w * c.h > 0) {
            ASSERT_TRUE(g.Allocate(c.w, c.h, 1));
            imgtest::FillRandom(&g, 2);
        } else {
            // Width with right edge and height with bottom edge are set together. No buffer is
            // allocated, so the gray writer must succeed on the sizes alone.
            g.m_nWidth = g.m_nRight = c.w;
            g.m_nHeight = g.m_nBottom = c.h;
            ASSERT_EQ(g.m_pData, nullptr);
        }
        const std::string gray = dir.File("g" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".bmp");
        ASSERT_TRUE(g.SaveGrayBMP(gray.c_str())) << c.w << "x" << c.h;
        const std::vector<uint8_t> b = imgtest::ReadFileBytes(gray.substr(0, gray.size() - 4) + "_opt.bmp");
        ASSERT_EQ(b.size(), c.bytes);
        // The width and height fields at offsets 18 and 22 carry the declared sides even when one
        // of them is 0.
        EXPECT_EQ(Le32(b, 18), (uint32_t)c.w);
        EXPECT_EQ(Le32(b, 22), (uint32_t)c.h);
    }
}

TEST(BmpFile, RoundTripsAreByteExactAndOpenCVReadsTheSamePixels) {
    TempDir dir;
    const int sizes[][2] = {{1, 1}, {2, 3}, {3, 2}, {5, 7}, {64, 17}, {33, 40}};
    uint32_t seed = 5;
    for (const auto& s : sizes) {
        CRGBYUVImage img;
        // The buffer is 3 columns and 2 rows larger than the saved region. The region starts at
        // column 2, row 1 and leaves one spare column and one spare row, so the writer must follow
        // the region's origin and size rather than the buffer's.
        ASSERT_TRUE(img.Allocate(s[0] + 3, s[1] + 2, 3));
        imgtest::FillRandom(&img, seed++);
        // Save a region of interest: rows and columns count from its origin.
        img.m_nLeft = 2;
        img.m_nTop = 1;
        img.m_nRight = 2 + s[0];
        img.m_nBottom = 1 + s[1];
        img.m_nWidth = s[0];
        img.m_nHeight = s[1];
        const cv::Mat expect = imgtest::ToMat(&img);
        ASSERT_TRUE(img.SaveBMP(dir.File("rt.bmp").c_str()));
        const std::string file = dir.File("rt_opt.bmp");
        CRGBYUVImage back;
        // m_bYUV is set beforehand so that the check below shows LoadBMP clearing it on success.
        back.m_bYUV = true;
        ASSERT_TRUE(back.LoadBMP(file.c_str()));
        EXPECT_FALSE(back.m_bYUV);
        EXPECT_TRUE(imgtest::SameAsMat(&back, expect)) << s[0] << "x" << s[1];
        // OpenCV returns channels in stored order, and the writer stores channel 0 first. An
        // infinity norm of 0 therefore means both readers agree on every byte.
        const cv::Mat cvRead = cv::imread(file, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(cvRead.empty());
        EXPECT_EQ(cv::norm(cvRead, expect, cv::NORM_INF), 0.0) << s[0] << "x" << s[1];
    }
}

TEST(BmpFile, ReadsFilesWrittenByOpenCV) {
    TempDir dir;
    // 13 rows of 7 pixels give 21 pixel bytes and 3 pad bytes per row, so the reader must skip
    // OpenCV's padding as well as its own.
    cv::Mat m(13, 7, CV_8UC3);
    cv::randu(m, 0, 256);
    ASSERT_TRUE(cv::imwrite(dir.File("cv.bmp"), m));
    CRGBYUVImage img;
    ASSERT_TRUE(img.LoadBMP(dir.File("cv.bmp").c_str()));
    EXPECT_TRUE(imgtest::SameAsMat(&img, m));
}

TEST(BmpFile, GrayRoundTrip) {
    TempDir dir;
    CGrayImage g;
    ASSERT_TRUE(g.Allocate(9, 6, 1));
    imgtest::FillRandom(&g, 3);
    ASSERT_TRUE(g.SaveGrayBMP(dir.File("g.bmp").c_str()));
    CGrayImage back;
    ASSERT_TRUE(back.LoadGrayBMP(dir.File("g_opt.bmp").c_str()));
    EXPECT_TRUE(imgtest::SameAsMat(&back, imgtest::ToMat(&g)));
    // Reading our gray file with OpenCV's gray mode must give the same samples.
    const cv::Mat cvRead = cv::imread(dir.File("g_opt.bmp"), cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(cv::norm(cvRead, imgtest::ToMat(&g), cv::NORM_INF), 0.0);
    // The gray reader keeps the integer mean of the three channels.
    CRGBYUVImage c;
    ASSERT_TRUE(c.Allocate(1, 1, 3));
    c.m_pData[0] = 10;
    c.m_pData[1] = 20;
    c.m_pData[2] = 32;
    ASSERT_TRUE(c.SaveBMP(dir.File("c.bmp").c_str()));
    ASSERT_TRUE(back.LoadGrayBMP(dir.File("c_opt.bmp").c_str()));
    // (10 + 20 + 32) / 3 = 62 / 3, which truncates to 20.
    EXPECT_EQ(back.m_pData[0], 20);
}

TEST(BmpFile, OutputNameRule) {
    char name[kBmpNameCapacity];
    struct Case {
        std::string path;
        const char* expect;  // nullptr: refused
    } cases[] = {
        {"GhostDump/mask.bmp", "GhostDump/mask_opt.bmp"},
        {"a.bmp", "a_opt.bmp"},
        {"dump", "_opt.bmp"},
        {"ab", "ab_opt.bmp"},  // shorter than four characters: suffix appended
        {"", "_opt.bmp"},
        {std::string(251, 'x'), ""},
        {std::string(252, 'x'), nullptr},
        {std::string(4000, 'x'), nullptr},
    };
    // Refused cases must return false and leave an empty string in name. "dump" shows that the
    // last four characters are replaced whatever they are.
    for (const Case& c : cases) {
        const bool ok = BuildBmpOutputName(c.path.c_str(), name, sizeof(name));
        if (c.expect == nullptr) {
            EXPECT_FALSE(ok) << c.path.size();
            EXPECT_EQ(name[0], '\0');
        } else if (c.path.size() == 251) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(std::string(name), std::string(247, 'x') + "_opt.bmp");
        } else {
            EXPECT_TRUE(ok) << c.path;
            EXPECT_STREQ(name, c.expect);
        }
    }
    // A null path is refused as well.
    EXPECT_FALSE(BuildBmpOutputName(nullptr, name, sizeof(name)));

    TempDir dir;
    CRGBYUVImage img;
    ASSERT_TRUE(img.Allocate(2, 2, 3));
    imgtest::FillRandom(&img, 2);
    // The 260-character file name alone exceeds the name limit, so SaveBMP prints a message
    // containing "does not fit" and returns false.
    const std::string longPath = dir.Path() + "/" + std::string(260, 'y') + ".bmp";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(img.SaveBMP(longPath.c_str()));
    EXPECT_NE(imgtest::CaptureEnd().find("does not fit"), std::string::npos);
}

TEST(BmpFile, WriterFailures) {
    TempDir dir;
    CRGBYUVImage img;
    ASSERT_TRUE(img.Allocate(2, 2, 3));
    imgtest::FillRandom(&img, 2);
    // A path through folders that do not exist cannot be opened. SaveBMP returns false and prints
    // exactly the line checked below, errcode=0 included.
    const std::string missing = dir.File("no/such/dir/x.bmp");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(img.SaveBMP(missing.c_str()));
    EXPECT_EQ(imgtest::CaptureEnd(), "Open file " + missing + " fail!!! errcode=0\n");
    CGrayImage one;
    ASSERT_TRUE(one.Allocate(2, 2, 1));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(one.SaveBMP(dir.File("one.bmp").c_str()));  // a 1-channel image goes through SaveGrayBMP
    imgtest::CaptureEnd();
    // The refused one-channel image leaves no output file behind.
    EXPECT_FALSE(imgtest::FileExists(dir.File("one_opt.bmp")));
    CGrayImage released;
    ASSERT_TRUE(released.Allocate(2, 2, 1));
    // After Release, the gray writer refuses the image.
    released.Release();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(released.SaveGrayBMP(dir.File("rel.bmp").c_str()));
    imgtest::CaptureEnd();
}

TEST(BmpFile, MalformedFilesAreRefusedWithoutACrash) {
    TempDir dir;
    // Width 5 gives 15 pixel bytes padded to 16 per row; there are four rows after the 54 header
    // bytes.
    const std::vector<uint8_t> good = MakeBmpBytes(dir, 5, 4);
    ASSERT_EQ(good.size(), 54u + 16 * 4);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;  // expected in the output, or nullptr for a silent refusal
    };
    std::vector<Case> cases;
    // Copies the valid file with one 32-bit field replaced, so each case differs from a loadable
    // file in one place only.
    auto with32 = [&](size_t off, uint32_t v) {
        std::vector<uint8_t> b = good;
        Put32(&b, off, v);
        return b;
    };
    std::vector<uint8_t> sig = good;
    sig[0] = 'X';
    std::vector<uint8_t> bpp8 = good;
    // Byte 28 is the low byte of the bits-per-pixel field; both 8 and 32 are refused silently.
    bpp8[28] = 8;
    std::vector<uint8_t> bpp32 = good;
    bpp32[28] = 32;
    cases.push_back({"empty", {}, nullptr});
    cases.push_back({"short header", std::vector<uint8_t>(good.begin(), good.begin() + 30), nullptr});
    cases.push_back({"signature", sig, nullptr});
    cases.push_back({"8-bit", bpp8, nullptr});
    cases.push_back({"32-bit", bpp32, nullptr});
    // An info header of 108 bytes instead of 40 is refused without a message, like a bad signature
    // or bit depth.
    cases.push_back({"info size", with32(14, 108), nullptr});
    cases.push_back({"zero width", with32(18, 0), "unsupported size"});
    // 0xFFFFFFFB reads as -5 and 0xFFFFFFFC as -4; negative sides are refused as unsupported, like
    // zero ones.
    cases.push_back({"negative width", with32(18, 0xFFFFFFFBu), "unsupported size"});
    cases.push_back({"zero height", with32(22, 0), "unsupported size"});
    cases.push_back({"negative height", with32(22, 0xFFFFFFFCu), "unsupported size"});
    // Sides whose byte counts exceed the reader's limits are refused with a "too large" message.
    cases.push_back({"overflowing size", with32(18, 0x40000000u), "too large"});
    cases.push_back({"huge height", with32(22, 0x7FFFFFFFu), "too large"});
    // Sides the file does not hold: refused before the image is sized (4 rows of 16 bytes held).
    cases.push_back({"width past the data", with32(18, 100000), "truncated (0 of 4 rows)"});
    // Width 100000 needs 300000 bytes per row, far more than the 64 bytes held, so no row is
    // complete. Height 1000000 finds its 4 stored rows and no more.
    cases.push_back({"height past the data", with32(22, 1000000), "truncated (4 of 1000000 rows)"});
    // Dropping 20 of the 64 pixel bytes leaves 44: two whole 16-byte rows and part of a third.
    cases.push_back({"truncated rows", std::vector<uint8_t>(good.begin(), good.end() - 20), "truncated (2 of 4 rows)"});
    // A pixel offset near 2^31 points past the end of the file, so no row can be read.
    cases.push_back({"pixel offset past the end", with32(10, 0x7FFFFFF0u), "truncated"});
    for (const Case& c : cases) {
        imgtest::WriteFileBytes(dir.File("bad.bmp"), c.bytes);
        CRGBYUVImage img;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(img.LoadBMP(dir.File("bad.bmp").c_str())) << c.what;
        const std::string out = imgtest::CaptureEnd();
        if (c.message == nullptr)
            EXPECT_EQ(out, "") << c.what;
        else
            EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        // Each case is also offered to the gray reader, which must refuse it too; its output is
        // discarded.
        CGrayImage g;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(g.LoadGrayBMP(dir.File("bad.bmp").c_str())) << c.what;
        imgtest::CaptureEnd();
    }
    // A truncated file is refused before the image is resized: it keeps what it held.
    CRGBYUVImage ref;
    // ref holds the valid picture, used as the comparison for the compression case below.
    ASSERT_TRUE(ref.LoadBMP(dir.File("src_opt.bmp").c_str()));
    // 54 + 32 + 5 bytes: two whole rows and five bytes of the third.
    imgtest::WriteFileBytes(dir.File("cut.bmp"), std::vector<uint8_t>(good.begin(), good.begin() + 54 + 16 * 2 + 5));
    CRGBYUVImage cut;
    ASSERT_TRUE(cut.Allocate(2, 2, 3));
    // 2 x 2 pixels of 3 channels are 12 bytes, all set to 0x33 so that any write by the failed
    // load would show.
    memset(cut.m_pData, 0x33, 12);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cut.LoadBMP(dir.File("cut.bmp").c_str()));
    imgtest::CaptureEnd();
    EXPECT_EQ(cut.m_nWidth, 2);
    EXPECT_EQ(cut.m_pData[11], 0x33);
    // Any side the file holds is read: one row of 20000 pixels, and 20000 rows of one pixel
    // (rows padded to 4 bytes), each exactly as long as its rows.
    for (auto [w, h] : {std::pair{20000, 1}, std::pair{1, 20000}}) {
        std::vector<uint8_t> big = with32(18, (uint32_t)w);
        Put32(&big, 22, (uint32_t)h);
        // Cutting back to the headers drops the old pixel data, so every new pixel byte is filled
        // with 0x5A.
        big.resize(54);
        // Width 20000 gives one row of 60000 bytes. Width 1 gives 3 bytes padded to 4, so 20000
        // rows need 80000 bytes.
        const size_t rowSize = ((size_t)w * 3 + 3) / 4 * 4;
        big.resize(54 + rowSize * h, 0x5A);
        big[54] = 0x11;  // first byte of the bottom row
        imgtest::WriteFileBytes(dir.File("big.bmp"), big);
        CRGBYUVImage bigImg;
        ASSERT_TRUE(bigImg.LoadBMP(dir.File("big.bmp").c_str())) << w;
        EXPECT_EQ(w, bigImg.m_nWidth);
        EXPECT_EQ(h, bigImg.m_nHeight);
        // Rows are stored bottom-up, so the file's first pixel byte lands in image row h - 1. The
        // last pixel byte of row 0 comes from the file's last stored row.
        EXPECT_EQ(0x11, bigImg.GetRow(h - 1)[0]);
        EXPECT_EQ(0x5A, bigImg.GetRow(0)[3 * w - 1]);
        // One byte short of the last row: refused.
        big.pop_back();
        imgtest::WriteFileBytes(dir.File("big.bmp"), big);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(bigImg.LoadBMP(dir.File("big.bmp").c_str())) << w;
        EXPECT_NE(imgtest::CaptureEnd().find("truncated"), std::string::npos);
    }
    // A file that declares compression is read as if it were not compressed.
    CRGBYUVImage comp;
    // Offset 30 is the compression field. Setting it to 1 still loads, and the 5 x 4 x 3 samples
    // match those of the untouched file.
    imgtest::WriteFileBytes(dir.File("comp.bmp"), with32(30, 1));
    ASSERT_TRUE(comp.LoadBMP(dir.File("comp.bmp").c_str()));
    EXPECT_EQ(0, memcmp(comp.m_pData, ref.m_pData, 5 * 4 * 3));
    testing::internal::CaptureStdout();
    // A file that does not exist gives the same open-failure line as the writer.
    EXPECT_FALSE(comp.LoadBMP(dir.File("missing.bmp").c_str()));
    EXPECT_EQ(imgtest::CaptureEnd(), "Open file " + dir.File("missing.bmp") + " fail!!! errcode=0\n");
}

TEST(BmpFile, FrameIsSavedAsItsRgbConversion) {
    TempDir dir;
    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(8, 6));
    imgtest::FillFrame(&f, 31);
    for (int swap : {0, 1}) {
        CRGBYUVImage expect;
        // The expected picture is the frame converted to full-resolution YUV, then to RGB with the
        // same swap flag. Saving without a flag must match swap 0.
        ASSERT_TRUE(f.ToYUV444(&expect));
        ASSERT_TRUE(YUVToRGB(&expect, nullptr, false, swap));
        const std::string path = dir.File("frame" + std::to_string(swap) + ".bmp");
        ASSERT_TRUE(swap ? f.SaveBMP(path.c_str(), swap) : f.SaveBMP(path.c_str()));
        CRGBYUVImage back;
        ASSERT_TRUE(back.LoadBMP((path.substr(0, path.size() - 4) + "_opt.bmp").c_str()));
        EXPECT_TRUE(imgtest::SameAsMat(&back, imgtest::ToMat(&expect))) << swap;
    }
    // An empty frame expands to an empty picture: a file of the two headers alone.
    CYUV420Image empty;
    // A default frame has no pixels, yet saving it still succeeds.
    EXPECT_TRUE(empty.SaveBMP(dir.File("e.bmp").c_str()));
    EXPECT_EQ(imgtest::ReadFileBytes(dir.File("e_opt.bmp")).size(), 54u);
    // An odd-sized frame is refused and writes nothing.
    CYUV420Image odd;
    ASSERT_TRUE(odd.AllocateSemiPlanar(8, 6));
    // A width of 7, with the right edge matching, makes the frame odd-sized. SaveBMP refuses it
    // before any file is created.
    odd.m_nWidth = 7;
    odd.m_nRight = 7;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(odd.SaveBMP(dir.File("o.bmp").c_str()));
    imgtest::CaptureEnd();
    EXPECT_FALSE(imgtest::FileExists(dir.File("o_opt.bmp")));
}

TEST(BmpFile, RandomlyDamagedHeadersNeverCrashTheReader) {
    // Header fields overwritten with random values and files cut at random lengths: every load
    // either succeeds with the declared size or fails; the sanitizer build checks the memory use.
    TempDir dir;
    const std::vector<uint8_t> good = MakeBmpBytes(dir, 6, 5);
    std::mt19937 rng(2024);
    // The offsets are file size, pixel offset, info size, width, height, planes (its four bytes
    // also cover bits per pixel), bits per pixel, compression and image size.
    const size_t fields[] = {2, 10, 14, 18, 22, 26, 28, 30, 34};
    for (int iter = 0; iter < 300; ++iter) {
        std::vector<uint8_t> b = good;
        // Each file gets one to three field edits. Half the values are cut below 64, so sides and
        // offsets are often small enough to pass the early checks.
        const int edits = 1 + (int)(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const size_t off = fields[rng() % (sizeof(fields) / sizeof(fields[0]))];
            uint32_t v = rng();
            if (rng() % 2) v %= 64;  // small values hit the interesting cases more often
            Put32(&b, off, v);
        }
        // One file in three is also cut to a random length from 0 up to its full size.
        if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
        imgtest::WriteFileBytes(dir.File("m.bmp"), b);
        CRGBYUVImage img;
        testing::internal::CaptureStdout();
        const bool ok = img.LoadBMP(dir.File("m.bmp").c_str());
        imgtest::CaptureEnd();
        // A successful load must report positive sides, three channels, and exactly the width and
        // height found in the damaged header.
        if (ok) {
            EXPECT_GT(img.m_nWidth, 0);
            EXPECT_GT(img.m_nHeight, 0);
            EXPECT_EQ(img.m_nDim, 3);
            EXPECT_EQ((int32_t)Le32(b, 18), img.m_nWidth);
            EXPECT_EQ((int32_t)Le32(b, 22), img.m_nHeight);
        }
    }
}
