// Camera raw files through the raw decoder (LibRaw, thread-safe build): the decoder driver,
// the DNG calibration beside it, and the CFA image that receives the raw frame.
#include <libraw/libraw.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/rawio/DngCalibration.h"
#include "platform/file/RegularFile.h"

namespace {

// Decoder settings gathered from the command line by RawDecoderMain and applied in DecodeOne
// before the file is opened.
struct DecoderOptions {
    bool useCameraWb = false;
    // +M gives 3 and -M gives 0; -1 leaves the decoder's own setting untouched.
    int useCameraMatrix = -1;  // -1: not given on the command line
    int quality = 3;
    bool tiff = false;
};

// Reads up to `len` bytes of a file from `offset`; empty on failure.
std::vector<uint8_t> ReadFileRange(const char* path, int64_t offset, size_t len) {
    // Returns fewer than len bytes when the file ends first. A negative offset or a failed seek
    // gives an empty vector.
    std::vector<uint8_t> out;
    FILE* fp = xlqplat::OpenRegularFile(path);
    if (fp == nullptr) return out;
    if (offset >= 0 && fseek(fp, (long)offset, SEEK_SET) == 0) {
        out.resize(len);
        out.resize(fread(out.data(), 1, len, fp));
    }
    fclose(fp);
    return out;
}

// Empty for an empty file or a failed seek or ftell; otherwise trimmed to the bytes actually read.
std::vector<uint8_t> ReadWholeFile(const char* path) {
    std::vector<uint8_t> out;
    FILE* fp = xlqplat::OpenRegularFile(path);
    if (fp == nullptr) return out;
    if (fseek(fp, 0, SEEK_END) == 0) {
        const long len = ftell(fp);
        if (len > 0 && fseek(fp, 0, SEEK_SET) == 0) {
            out.resize((size_t)len);
            out.resize(fread(out.data(), 1, out.size(), fp));
        }
    }
    fclose(fp);
    return out;
}

bool AnyNonZero(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (v[i] != 0.0f) return true;
    return false;
}

// The DNG colour tags as the decoder read them. This decoder version leaves the parsed-field
// bits clear, so a tag counts as present when its values are not all zero (a colour matrix or
// camera calibration of zeros is unusable anyway); an absent BaselineExposure reads -999.
DngColorTags TagsOf(const LibRaw& lr, const char* path) {
    // Fills both DNG colour sets, k = 0 and 1, from the decoder's parsed data.
    const libraw_colordata_t& color = lr.imgdata.color;
    DngColorTags t;
    memset(&t, 0, sizeof(t));
    t.colors = lr.imgdata.idata.colors;
    for (int k = 0; k < 2; ++k) {
        const libraw_dng_color_t& dc = color.dng_color[k];
        // colormatrix holds 4 x 3 floats, so all 12 of them are tested.
        t.hasMatrix[k] = (dc.parsedfields & LIBRAW_DNGFM_COLORMATRIX) != 0 || AnyNonZero(&dc.colormatrix[0][0], 12);
        t.matrixCount += t.hasMatrix[k] ? 1 : 0;
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < 3; ++i) t.colorMatrix[k][c][i] = dc.colormatrix[c][i];
        t.hasCalibration[k] = (dc.parsedfields & LIBRAW_DNGFM_CALIBRATION) != 0 || AnyNonZero(&dc.calibration[0][0], 16);
        for (int c = 0; c < 4; ++c)
            for (int j = 0; j < 4; ++j)
                t.calibration[k][c][j] = t.hasCalibration[k] ? dc.calibration[c][j] : (c == j ? 1.0 : 0.0);
        t.illuminant[k] = dc.illuminant;
    }
    const libraw_dng_levels_t& lv = color.dng_levels;
    t.hasAsShotNeutral = (lv.parsedfields & LIBRAW_DNGFM_ASSHOTNEUTRAL) != 0 || AnyNonZero(lv.asshotneutral, 4);
    for (int c = 0; c < 4; ++c) t.asShotNeutral[c] = t.hasAsShotNeutral ? lv.asshotneutral[c] : 0.0;
    t.hasBaselineExposure =
        (lv.parsedfields & LIBRAW_DNGFM_BASELINEEXPOSURE) != 0 || (lv.baseline_exposure > -999.0f && lv.baseline_exposure != 0.0f);
    t.baselineExposure = t.hasBaselineExposure ? lv.baseline_exposure : 0.0f;
    // The white point as chromaticity is parsed here from the raw file bytes, and only for DNG
    // files, which costs a second full read of the file.
    if (lr.imgdata.idata.dng_version != 0) {
        const std::vector<uint8_t> file = ReadWholeFile(path);
        t.hasWhiteXY = ReadAsShotWhiteXY(file.data(), file.size(), &t.whiteX, &t.whiteY);
    }
    return t;
}

// Black level: the decoder's common level plus the smallest per-channel addition.
unsigned BlackLevel(const libraw_colordata_t& c) {
    // Example: black = 512, per-channel additions {2, 0, 1, 3} give 0, and a 2 x 2 pattern block
    // {4, 5, 6, 7} gives 4, so the result is 516.
    unsigned add = c.cblack[0];
    for (int i = 1; i < 4; ++i)
        if (c.cblack[i] < add) add = c.cblack[i];
    const unsigned pw = c.cblack[4], ph = c.cblack[5];
    // cblack[4] and cblack[5] give the pattern block's size, and the block starts at cblack[6]. It
    // is used only when it fits inside the array, so the reads stay in bounds.
    if (pw > 0 && ph > 0 && pw * ph <= LIBRAW_CBLACK_SIZE - 6) {
        unsigned m = c.cblack[6];
        for (unsigned i = 1; i < pw * ph; ++i)
            if (c.cblack[6 + i] < m) m = c.cblack[6 + i];
        add += m;
    }
    return c.black + add;
}

// Prints the decoder's metadata for one file to stdout. The timestamp is shown in UTC, and
// asctime_r's text already ends in a newline.
void PrintFileInfo(const LibRaw& lr, const char* path) {
    const libraw_data_t& d = lr.imgdata;
    printf("\nFilename: %s\n", path);
    char text[64] = "";
    struct tm tmv;
    const time_t ts = d.other.timestamp;
    // If the time cannot be converted, an empty line is printed in its place.
    if (gmtime_r(&ts, &tmv) == nullptr || asctime_r(&tmv, text) == nullptr) snprintf(text, sizeof(text), "\n");
    printf("Timestamp: %s", text);
    printf("Camera: %s %s\n", d.idata.make, d.idata.model);
    if (d.other.artist[0] != 0) printf("Owner: %s\n", d.other.artist);
    if (d.idata.dng_version != 0) {
        printf("DNG Version: ");
        // The version is packed one byte per part with the highest part first, so 0x01040000
        // prints as 1.4.0.0.
        for (int i = 24; i >= 0; i -= 8) printf("%d%c", (int)(d.idata.dng_version >> i & 255), i ? '.' : '\n');
    }
    printf("ISO speed: %d\n", (int)d.other.iso_speed);
    printf("Shutter: ");
    // Times under a second are shown as reciprocals, for example 0.004 prints as 1/250.0 sec.
    if (d.other.shutter > 0 && d.other.shutter < 1)
        printf("1/%0.1f sec\n", 1 / d.other.shutter);
    else
        printf("%0.1f sec\n", d.other.shutter);
    printf("Aperture: f/%0.1f\n", d.other.aperture);
    printf("Focal length: %0.1f mm\n", d.other.focal_len);
    printf("Embedded ICC profile: %s\n", d.color.profile_length ? "yes" : "no");
    printf("Number of raw images: %d\n", (int)d.idata.raw_count);
    if (d.sizes.pixel_aspect != 1) printf("Pixel Aspect Ratio: %0.6f\n", d.sizes.pixel_aspect);
    if (d.thumbnail.twidth) printf("Thumb size:  %4d x %d\n", d.thumbnail.twidth, d.thumbnail.theight);
    printf("raw size:   %4d x %d\n", d.sizes.raw_width, d.sizes.raw_height);
}

// Decodes one file and exports its calibration; 1 on success.
int DecodeOne(const char* path, const DecoderOptions& opt, RawDecodeResult* result) {
    // Opening the file once first gives the system's error text for a missing or unreadable path
    // before the decoder is involved.
    FILE* probe = xlqplat::OpenRegularFile(path);
    if (probe == nullptr) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return 0;
    }
    fclose(probe);
    // Allocated without throwing, so an allocation failure takes the out-of-memory message path.
    std::unique_ptr<LibRaw> lr(new (std::nothrow) LibRaw(LIBRAW_OPTIONS_NONE));
    if (!lr) {
        fprintf(stderr, "%s: Out of memory in %s\n", path, "main()");
        return 0;
    }
    libraw_output_params_t& p = lr->imgdata.params;
    p.use_camera_wb = opt.useCameraWb ? 1 : 0;
    if (opt.useCameraMatrix >= 0) p.use_camera_matrix = opt.useCameraMatrix;
    p.user_qual = opt.quality;
    p.output_tiff = opt.tiff ? 1 : 0;
    // Calibration is computed only for a file that opened. File information is still printed for
    // one that failed, whenever the decoder found a make.
    const int rc = lr->open_file(path);
    RawDecoderState st;
    memset(&st, 0, sizeof(st));
    const bool opened = rc == LIBRAW_SUCCESS;
    double preMul[4];
    if (opened) {
        const DngColorTags tags = TagsOf(*lr, path);
        st.isDng = lr->imgdata.idata.dng_version != 0;
        // When ComputeDngCalibration gives no result, the decoder's own rgb_cam matrix is used.
        if (!ComputeDngCalibration(tags, st.isDng, &st.dual, st.rgbCam, preMul, &st.exposureGain)) {
            for (int i = 0; i < 3; ++i)
                for (int c = 0; c < 4; ++c) st.rgbCam[i][c] = lr->imgdata.color.rgb_cam[i][c];
        }
    }
    if (lr->imgdata.idata.make[0] != 0) PrintFileInfo(*lr, path);
    if (!opened) {
        fprintf(stderr, "Cannot decode file %s\n", path);
        return 0;
    }
    // The embedded camera matrix, when in use and plausible, replaces the decoder's matrix.
    const bool useCm = p.use_camera_matrix == 3 || (p.use_camera_matrix == 1 && p.use_camera_wb);
    if (useCm && lr->imgdata.color.cmatrix[0][0] > 0.25)
        for (int i = 0; i < 3; ++i)
            for (int c = 0; c < 4; ++c) st.rgbCam[i][c] = lr->imgdata.color.cmatrix[i][c];
    // Unpacking comes after the matrices are chosen; the sizes, levels and raw buffer read below
    // are valid only after it succeeds.
    const int urc = lr->unpack();
    if (urc != LIBRAW_SUCCESS) {
        if (urc == LIBRAW_UNSUFFICIENT_MEMORY || urc == LIBRAW_MEMPOOL_OVERFLOW)
            fprintf(stderr, "%s: Out of memory in %s\n", path, "main()");
        else
            fprintf(stderr, "Cannot decode file %s\n", path);
        return 0;
    }
    const libraw_data_t& d = lr->imgdata;
    st.colors = d.idata.colors;
    for (int c = 0; c < 4; ++c) st.camMul[c] = d.color.cam_mul[c];
    st.black = BlackLevel(d.color);
    st.maximum = d.color.maximum;
    st.flip = d.sizes.flip;
    // Only non-DNG lossless-JPEG raws get their stored precision. It is read from at most 64 KiB
    // of the file, starting at the compressed data.
    const char* fn = lr->unpack_function_name();
    if (!st.isDng && fn != nullptr && strstr(fn, "lossless_jpeg_load_raw") != nullptr) {
        const int64_t off = lr->get_internal_data_pointer()->unpacker_data.data_offset;
        const std::vector<uint8_t> head = ReadFileRange(path, off, 1 << 16);
        st.ljpegPrecision = ReadLosslessJpegPrecision(head.data(), head.size(), 0);
    }
    // The colour index of each cell of the top-left 2 x 2 block.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) st.cellColor[r][c] = lr->COLOR(r, c);
    st.rawWidth = d.sizes.raw_width;
    st.rawHeight = d.sizes.raw_height;
    st.width = d.sizes.width;
    st.height = d.sizes.height;
    st.topMargin = d.sizes.top_margin;
    st.leftMargin = d.sizes.left_margin;
    // This points into the decoder's buffer. ExportCalibration runs below, before lr is destroyed
    // on return, so the pointer is still live while it is used.
    st.raw = d.rawdata.raw_image;
    // raw_pitch counts bytes, and halving it gives the pitch in 16-bit samples.
    st.rawPitch = (int)(d.sizes.raw_pitch / 2);
    st.iso = d.other.iso_speed;
    st.shutter = d.other.shutter;
    st.aperture = d.other.aperture;
    st.focalLength = d.other.focal_len;
    snprintf(st.make, sizeof(st.make), "%s", d.idata.make);
    snprintf(st.model, sizeof(st.model), "%s", d.idata.model);
    return ExportCalibration(st, result) == 1 ? 1 : 0;
}

}  // namespace

// argv[0] is skipped. Options run until the first argument that starts with neither '-' nor '+',
// and any unknown option returns 0. Every remaining path is decoded into the same result, and the
// return value is that of the last path.
int RawDecoderMain(int argc, char* argv[], RawDecodeResult* result) {
    if (argc < 1 || argv == nullptr || result == nullptr) return 0;
    DecoderOptions opt;
    int i = 1;
    for (; i < argc && argv[i] != nullptr && (argv[i][0] == '-' || argv[i][0] == '+'); ++i) {
        const std::string a = argv[i];
        if (a == "-w") {
            opt.useCameraWb = true;
        } else if (a == "+M" || a == "-M") {
            opt.useCameraMatrix = a[0] == '+' ? 3 : 0;
        } else if (a == "-q" && i + 1 < argc && argv[i + 1] != nullptr) {
            // -q takes the next argument as the quality; atoi gives 0 for text that is not a
            // number. Without a following argument, -q falls through to the unknown-option error.
            opt.quality = atoi(argv[++i]);
        } else if (a == "-T") {
            opt.tiff = true;
        } else {
            fprintf(stderr, "Unknown option \"%s\".\n", a.c_str());
            return 0;
        }
    }
    int last = 0;
    for (; i < argc; ++i)
        if (argv[i] != nullptr) last = DecodeOne(argv[i], opt, result);
    return last;
}

namespace {

// Runs the decoder as if from the command line, with camera white balance, quality 3 and TIFF
// output, and the one path as its only file. It then copies the frame and its metadata into img.
int LoadCameraRawFile(CCFAImage& img, const char* path) {
    std::vector<std::string> args = {"", "-w", "-q", "3", "-T", path};
    std::vector<char*> argv;
    // The argv pointers point into the strings held by args, which outlive the call; the list ends
    // in a null pointer as a C argv does.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    RawDecodeResult res;
    if (RawDecoderMain((int)args.size(), argv.data(), &res) != 1) return 0;
    // The raw frame is copied into the image's own pool buffer.
    if (!img.Allocate(res.nRawWidth, res.nRawHeight, 1)) return 0;
    memcpy(img.m_pData, res.raw.data(), res.raw.size() * sizeof(uint16_t));
    img.m_nBitDepth = res.nBitDepth;
    img.m_nLeftMargin = res.nLeftMargin;
    img.m_nTopMargin = res.nTopMargin;
    img.m_nActiveWidth = res.nWidth;
    img.m_nActiveHeight = res.nHeight;
    img.m_nMAXS = (int32_t)res.nMaxS;
    img.m_nBLC = res.nBLC;
    img.SetCFAPattern(res.nCFAPattern);
    // The colour count is set to 3 whatever the decoder reported.
    img.m_nColors = 3;
    printf("nCFAPattern=%d\n", res.nCFAPattern);
    memcpy(img.m_nAWBGain, res.nAWBGain, sizeof(img.m_nAWBGain));
    img.m_nCameraGain = res.nCameraGain;
    memcpy(img.m_nCCM, res.nCCM, sizeof(img.m_nCCM));
    img.m_nGainBits = 8;
    img.m_nFlip = res.nFlip;
    img.m_fISO = res.fISO;
    img.m_fShutter = res.fShutter;
    img.m_fAperture = res.fAperture;
    img.m_fFocalLength = res.fFocalLength;
    memcpy(img.m_szMake, res.szMake, sizeof(img.m_szMake));
    memcpy(img.m_szModel, res.szModel, sizeof(img.m_szModel));
    return 1;
}

}  // namespace

// Any exception from the loading path, such as a failed allocation in a vector or string, is
// caught here and reported as a 0 result.
int CCFAImage::LoadCameraRaw(const char* path) {
    if (path == nullptr) return 0;
    try {
        return LoadCameraRawFile(*this, path);
    } catch (...) {
        printf("LoadCameraRaw: out of memory for %s\n", path);
        return 0;
    }
}
