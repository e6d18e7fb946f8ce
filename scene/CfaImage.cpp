/*
 * Holds single-channel CFA images and multi-channel or BGR images as dense row-major buffers of
 * samples, and runs filter objects over them one line at a time. CreateImage and SizeOk give every
 * image type the same size limit and zeroed allocation, and CCFAImage can also be loaded from and
 * saved to raw 16-bit files. The CFA filter drivers call StartFrame, then a per-line hook for
 * every row, then EndFrame. Rows are fed either alone or as a window of neighbours, with rows
 * beyond an edge mirrored two at a time so the parity of each row is kept.
 */
#include "scene/CfaImage.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include "platform/file/RegularFile.h"

namespace xlqscene {

namespace {

// Largest image accepted, in samples.
constexpr int64_t kMaxSamples = int64_t{1} << 30;

// Empty sizes are images too (no samples); only negative sizes are refused.
bool SizeOk(int w, int h, int c) {
    // Widening to int64_t before multiplying keeps the product from overflowing. For example,
    // 40000 x 40000 x 1 samples exceeds 1<<30 and is refused.
    return w >= 0 && h >= 0 && c >= 0 && static_cast<int64_t>(w) * h * c <= kMaxSamples;
}

// True when the image holds no sample, so no row of it is ever read.
template <typename Image>
bool IsEmpty(const Image& img) {
    return img.width == 0 || img.height == 0;
}

// An image the line drivers can walk: non-negative sizes, and a buffer unless it is empty.
template <typename Image>
bool Walkable(const Image* img) {
    return img != nullptr && img->width >= 0 && img->height >= 0 &&
           (img->data != nullptr || IsEmpty(*img));
}

// The new zeroed buffer is allocated before the old one is freed, so on failure the image keeps
// its old data. A zero-sized request still allocates one element, so data is never null after
// success.
template <typename T>
bool Reallocate(T*& data, int w, int h, int c) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(c);
    T* buf = new (std::nothrow) T[n > 0 ? n : 1]();
    if (buf == nullptr) return false;
    delete[] data;
    data = buf;
    return true;
}

// Gives an image (width, height, channels, data) a zeroed w x h x c buffer; the image is left as it
// was for a refused size or when memory runs out.
template <typename Image>
bool CreateImage(Image& img, int w, int h, int c) {
    if (!SizeOk(w, h, c)) return false;
    if (!Reallocate(img.data, w, h, c)) return false;
    img.width = w;
    img.height = h;
    img.channels = c;
    return true;
}

// Exchanges the two bytes, for example 0x1234 becomes 0x3412.
uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Largest sample of a bit depth; 0 for a depth outside 1..16.
int32_t MaxFor(int bits) { return bits >= 1 && bits <= 16 ? (1 << bits) - 1 : 0; }

}  // namespace

// ---------------------------------------------------------------------------------
// Images

bool CCFAImage::Create(int w, int h) { return CreateImage(*this, w, h, 1); }

// Depths outside 1..16 leave the image unchanged. For 10 bits, m_nMAXS becomes 1023 and m_nBLC
// becomes 1024/64 = 16.
bool CCFAImage::SetBitDepth(int bits) {
    if (bits < 1 || bits > 16) return false;
    bitDepth = bits;
    m_nMAXS = (1 << bits) - 1;
    m_nBLC = (1 << bits) / 64;
    return true;
}

bool CCFAImage::LoadFrom16BitRAWFile(const char* path, int w, int h, int bits, bool msbAligned,
                                     bool nativeOrder, int /*unused*/) {
    if (path == nullptr || bits < 1 || bits > 16 || !SizeOk(w, h, 1)) {
        printf("Invalid RAW16 file request %dx%d, %d bits\n", w, h, bits);
        return false;
    }
    // The bit depth is set before the buffer is created and the file opened, so it stays changed
    // even when either of them fails.
    SetBitDepth(bits);
    if (!Create(w, h)) return false;
    FILE* fp = xlqplat::OpenRegularFile(path);
    if (fp == nullptr) return false;
    // Each row is read straight into the image buffer and then converted in place. A short read
    // stops the load, but the rows already read remain in the image.
    for (int y = 0; y < h; ++y) {
        uint16_t* row = data + static_cast<size_t>(y) * static_cast<size_t>(w);
        if (fread(row, sizeof(uint16_t), static_cast<size_t>(w), fp) != static_cast<size_t>(w)) {
            printf("Read RAW16 File from %s Error!!!\n", path);
            fclose(fp);
            return false;
        }
        for (int x = 0; x < w; ++x) {
            unsigned v = nativeOrder ? row[x] : Swap16(row[x]);
            // MSB-aligned samples are moved down: a 10-bit 0xFFC0 shifted right by 6 gives 0x3FF.
            if (msbAligned) v >>= (16 - bits);
            // Values over the maximum are reported and then masked to the bit depth. For example,
            // 0x1234 in a 10-bit image is stored as 0x234.
            if (v > static_cast<unsigned>(m_nMAXS)) {
                printf("Pos [%d,%d] Pixel %d>%d\n", x, y, static_cast<int>(v), m_nMAXS);
            }
            row[x] = static_cast<uint16_t>(v & static_cast<unsigned>(m_nMAXS));
        }
    }
    fclose(fp);
    return true;
}

bool CCFAImage::SaveTo16BitRAWFile(const char* path, int bits, bool msbAligned,
                                   bool nativeOrder) const {
    if (path == nullptr || width < 0 || height < 0 || (data == nullptr && !IsEmpty(*this)) ||
        bits < 1 || bits > 16 || bitDepth < 1 || bitDepth > 16) {
        printf("Invalid RAW16 file write request\n");
        return false;
    }
    // With msbAligned, samples move up to the top of 16 bits. Otherwise shift is the image depth
    // minus the file depth: a 12-bit image written as 10 bits shifts right by 2, and an 8-bit
    // image written as 10 bits shifts left by 2.
    const int shift = msbAligned ? 16 - bitDepth : bitDepth - bits;
    FILE* fp = fopen(path, "wb");
    if (fp == nullptr) return false;
    // One row buffer is reused for every row. A width of 0 still allocates one element.
    uint16_t* row = new (std::nothrow) uint16_t[width > 0 ? static_cast<size_t>(width) : 1];
    if (row == nullptr) {
        fclose(fp);
        return false;
    }
    bool ok = true;
    // Writing stops after the first short write, and the failure is returned.
    for (int y = 0; y < height && ok; ++y) {
        const uint16_t* src = data + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0; x < width; ++x) {
            unsigned v = src[x];
            if (msbAligned) {
                v <<= shift;
            } else if (shift >= 0) {
                v >>= shift;
            } else {
                v <<= -shift;
            }
            // The cast keeps only the low 16 bits of a sample shifted past them.
            const uint16_t s = static_cast<uint16_t>(v);
            row[x] = nativeOrder ? s : Swap16(s);
        }
        ok = fwrite(row, sizeof(uint16_t), static_cast<size_t>(width), fp) ==
             static_cast<size_t>(width);
    }
    delete[] row;
    // A failed fclose also fails the save, because buffered rows are written out there.
    if (fclose(fp) != 0) ok = false;
    return ok;
}

bool CMultiChannelImage::Create(int w, int h, int c) { return CreateImage(*this, w, h, c); }

bool CBGRImage::Create(int w, int h, int c) { return CreateImage(*this, w, h, c); }

// Reflects a row index into 0..h-1 in steps of 2, so the row keeps its parity and therefore its
// CFA row pattern. For example, with h 6, -1 gives 1, -2 gives 0, 6 gives 4 and 7 gives 5. Heights
// of 0 or 1 always give row 0.
int WindowRow(int r, int h) {
    if (h <= 1) return 0;
    while (r < 0) r += 2;
    while (r >= h) r -= 2;
    return r;
}

// ---------------------------------------------------------------------------------
// CCFAProcessFilter

bool CCFAProcessFilter::ProcessLine2D(uint16_t**, uint16_t*, int, int) { return true; }
// The default line and frame hooks do nothing and report success.
bool CCFAProcessFilter::ProcessLine1D(uint16_t*, int, int) { return true; }
bool CCFAProcessFilter::ProcessLine1D(uint16_t*, uint16_t*, int, int) { return true; }
bool CCFAProcessFilter::StartFrame(tagProcessControl*) { return true; }
bool CCFAProcessFilter::EndFrame() { return true; }

// With outRows null, the filter writes back into the input rows. Otherwise each output row starts
// outPitch samples after the previous one. The result of every line hook is ignored.
bool CCFAProcessFilter::RunWindow(CCFAImage* in, uint16_t* outRows, int64_t outPitch) {
    const int w = in->width;
    const int h = in->height;
    auto rowPtr = [&](int r) { return in->data + static_cast<size_t>(r) * static_cast<size_t>(w); };
    auto outPtr = [&](int r) {
        return outRows ? outRows + static_cast<size_t>(r) * static_cast<size_t>(outPitch) : rowPtr(r);
    };
    // A window of at most one line feeds each row to the 1-D hook, the in-place form or the
    // two-buffer form, chosen by outRows.
    if (windowLines <= 1) {
        for (int r = 0; r < h; ++r) {
            if (outRows) {
                ProcessLine1D(rowPtr(r), outPtr(r), w, r);
            } else {
                ProcessLine1D(rowPtr(r), w, r);
            }
        }
        EndFrame();
        return true;
    }
    // The centre must name one of the window's lines, otherwise window + centre would point
    // outside the array.
    if (centre < 0 || centre >= windowLines) {
        printf("Line window centre %d outside %d lines\n", centre, windowLines);
        return false;
    }
    const int n = windowLines;
    uint16_t** window = new (std::nothrow) uint16_t*[static_cast<size_t>(n)];
    if (window == nullptr) return false;
    // The initial window holds rows -centre .. n-1-centre, mirrored. With 5 lines and centre 2,
    // that is rows -2..2, which map to 0, 1, 0, 1, 2.
    for (int i = 0; i < n; ++i) window[i] = rowPtr(WindowRow(i - centre, h));
    for (int r = 0; r < h; ++r) {
        // Passing window + centre lets the filter index neighbours from -centre to n-1-centre
        // relative to the current row.
        ProcessLine2D(window + centre, outPtr(r), w, r);
        for (int i = 0; i + 1 < n; ++i) window[i] = window[i + 1];
        // After row r, the window shifts up by one line and takes row r+1+(n-1-centre). With 5
        // lines and centre 2, row 3 enters after row 0.
        window[n - 1] = rowPtr(WindowRow(r + 1 + (n - 1 - centre), h));
    }
    delete[] window;
    EndFrame();
    return true;
}

bool CCFAProcessFilter::ProcessImage(CCFAImage* image, tagProcessControl* control) {
    if (!Walkable(image)) return false;
    // maxValue is 0 when the image's bit depth is outside 1..16.
    maxValue = MaxFor(image->bitDepth);
    StartFrame(control);
    return RunWindow(image, nullptr, 0);
}

bool CCFAProcessFilter::ProcessImage(CCFAImage* in, CCFAImage* out, tagProcessControl* control) {
    // The same image cannot be both input and output, because out->Create would free the buffer
    // the filter reads.
    if (!Walkable(in) || out == nullptr || in == out) return false;
    // Depth, maximum and black level are copied before Create, so they stay changed even when
    // Create fails.
    out->bitDepth = in->bitDepth;
    out->m_nMAXS = in->m_nMAXS;
    out->m_nBLC = in->m_nBLC;
    if (!out->Create(in->width, in->height)) return false;
    maxValue = MaxFor(in->bitDepth);
    StartFrame(control);
    return RunWindow(in, out->data, in->width);
}

bool CInterpolateFilter::ProcessImage(CCFAImage* in, CMultiChannelImage* out,
                                      tagProcessControl* control) {
    if (!Walkable(in) || out == nullptr) return false;
    if (!out->Create(in->width, in->height, 4)) return false;
    m_nWidth = in->width;
    m_nHeight = in->height;
    maxValue = MaxFor(in->bitDepth);
    StartFrame(control);
    // The output has 4 channels, so each output row starts width*4 samples after the previous one.
    return RunWindow(in, out->data, static_cast<int64_t>(in->width) * 4);
}

bool CScaledInterpolateFilter::ProcessScaledLine(uint16_t**, uint16_t*, int, int, int, int) {
    return true;
}

bool CScaledInterpolateFilter::ProcessImage(CCFAImage* in, CMultiChannelImage* out,
                                            tagProcessControl* control) {
    if (!Walkable(in) || out == nullptr) return false;
    const int w = in->width;
    const int h = in->height;
    // m_nScale is a ratio over 128: the output has h*128/m_nScale rows, so h 1000 with scale 256
    // gives 500 rows. A scale of 0 or less gives no rows.
    const int64_t outH64 = m_nScale > 0 ? static_cast<int64_t>(h) * 128 / m_nScale : 0;
    if (outH64 > kMaxSamples || !out->Create(w, static_cast<int>(outH64), 4)) return false;
    const int outH = static_cast<int>(outH64);
    // A window of at most one line becomes a single-row window centred on row 0.
    const int n = windowLines > 1 ? windowLines : 1;
    const int c = windowLines > 1 ? centre : 0;
    if (c < 0 || c >= n) {
        printf("Line window centre %d outside %d lines\n", centre, windowLines);
        return false;
    }
    uint16_t** window = new (std::nothrow) uint16_t*[static_cast<size_t>(n)];
    if (window == nullptr) return false;
    maxValue = MaxFor(in->bitDepth);
    StartFrame(control);
    for (int i = 0; i < outH; ++i) {
        // The source row is rounded to the nearest, so i 3 with scale 192 gives (576+64)/128 = 5.
        // It is clamped to the last row for scales below 128.
        int f = static_cast<int>((static_cast<int64_t>(i) * m_nScale + 64) / 128);
        if (f > h - 1) f = h - 1;
        for (int k = 0; k < n; ++k) {
            window[k] = in->data + static_cast<size_t>(WindowRow(f - c + k, h)) * static_cast<size_t>(w);
        }
        uint16_t* dst = out->data + static_cast<size_t>(i) * static_cast<size_t>(w) * 4;
        // The hook gets the source row, the output row and the number of input rows below the
        // source row.
        ProcessScaledLine(window + c, dst, w, f, i, h - 1 - f);
    }
    delete[] window;
    EndFrame();
    return true;
}

// ---------------------------------------------------------------------------------
// CPostProcessFilter and CRenderFilter

bool CPostProcessFilter::StartFrame(tagProcessControl*) { return true; }
bool CPostProcessFilter::ProcessLine(uint16_t*, int) { return true; }
bool CPostProcessFilter::ProcessLine(uint16_t*, uint16_t*, int) { return true; }
bool CPostProcessFilter::EndFrame() { return true; }

// Filters the image in place. Null data is accepted only for an image with no rows.
bool CPostProcessFilter::ProcessImage(CMultiChannelImage* image, tagProcessControl* control) {
    if (image == nullptr || (image->data == nullptr && image->height > 0)) return false;
    StartFrame(control);
    // The pitch is width*channels, so each row is processed as width pixels of interleaved
    // samples.
    const size_t pitch = static_cast<size_t>(image->width) * static_cast<size_t>(image->channels);
    for (int r = 0; r < image->height; ++r) ProcessLine(image->data + r * pitch, image->width);
    return EndFrame();
}

bool CPostProcessFilter::ProcessImage(CMultiChannelImage* in, CMultiChannelImage* out,
                                      tagProcessControl* control) {
    // The same image cannot be both input and output, because out->Create reallocates the output
    // buffer.
    if (in == nullptr || out == nullptr || in == out || (in->data == nullptr && in->height > 0)) {
        return false;
    }
    if (!out->Create(in->width, in->height, in->channels)) return false;
    StartFrame(control);
    const size_t pitch = static_cast<size_t>(in->width) * static_cast<size_t>(in->channels);
    for (int r = 0; r < in->height; ++r) {
        ProcessLine(in->data + r * pitch, out->data + r * pitch, in->width);
    }
    EndFrame();
    return true;
}

bool CRenderFilter::StartFrame(tagProcessControl*, CBGRImage*) { return true; }
bool CRenderFilter::ProcessLine(uint16_t*, uint8_t*, int) { return true; }
bool CRenderFilter::EndFrame() { return true; }

bool CRenderFilter::ProcessImage(CMultiChannelImage* in, CBGRImage* out,
                                 tagProcessControl* control) {
    // The output needs at least as many rows as the input. Its pitch comes from its own width and
    // channels, so its rows may be laid out differently from the input's.
    if (in == nullptr || out == nullptr || (in->data == nullptr && in->height > 0) ||
        (out->data == nullptr && in->height > 0) || out->height < in->height) {
        return false;
    }
    StartFrame(control, out);
    const size_t inPitch = static_cast<size_t>(in->width) * static_cast<size_t>(in->channels);
    const size_t outPitch = static_cast<size_t>(out->width) * static_cast<size_t>(out->channels);
    for (int r = 0; r < in->height; ++r) {
        ProcessLine(in->data + r * inPitch, out->data + r * outPitch, in->width);
    }
    return EndFrame();
}

}  // namespace xlqscene
