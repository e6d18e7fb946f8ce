// CGaussianPyramid2: the stateless kernel class behind every image pyramid of
// the HDR merge.
//
// The class halves interleaved planes with the five-tap [1 4 6 4 1] and six-tap
// [1 5 10 10 5 1] binomial kernels, doubles them (binomial, bilinear, cubic),
// forms band (Laplacian) images and adds them back, extends odd-sized planes to
// even size, averages 2^k blocks and enlarges by 2^k with linear weights.
//
// Buffers: an image is a pointer to its first sample, its width w and height h
// in pixels and dim, the number of interleaved channels. Sample ch of pixel
// (x, y) is element (y * w + x) * dim + ch; rows are packed (pitch w * dim
// elements). The band operations read their enlarged operand with its own
// pitch ew * dim.
//
// An object holds nothing but its table of virtual operations; no operation
// reads or writes it, so one object may serve any number of threads at once.
// The order of the virtual operations below is part of the interface: the
// flows and filters that inherit the class repeat it in their own tables.
//
// Rounding, truncation and dither (remainder carry) rules are part of each
// kernel's result, including the places where a grouped (vector) part of a row
// rounds differently from the rest of the row.
//
// Entry checks: every operation refuses null pointers, non-positive sizes and
// sizes outside what its kernel can handle, writes a log line and returns its
// failure result (false, or nothing written for operations without a result).
// Scratch comes from new (std::nothrow); a failed allocation is reported the
// same way before any output is written.
#ifndef FUSE_PYRAMID_GAUSSIANPYRAMID2_H
#define FUSE_PYRAMID_GAUSSIANPYRAMID2_H

#include <stddef.h>
#include <stdint.h>

template <typename T>
class CBasicImageArray;
class CRGBYUVImage;
class CMultiChannelImage;

class CGaussianPyramid2;

// Number of entries of the carry state of the five-tap kernels and the
// doubling drivers: entries 0..23 hold the lanes of the grouped part of a row
// (at most 8 lanes for each of at most 3 channels), entries 24..35 one
// remainder per channel (at most 12 channels) for the rest of the row.
enum { kPyramidCarryEntries = 36, kPyramidCarryTailBase = 24, kPyramidMaxDitherChannels = 12 };

// Dither state of the 8-bit binomial doubling: 36 unsigned 16-bit carries.
struct UpScaleCarryRecord {
    uint16_t carry[kPyramidCarryEntries];
};

// Dither state of the 16-bit binomial doubling: 36 signed 32-bit carries.
struct UpScaleIntCarryRecord {
    int32_t carry[kPyramidCarryEntries];
};

// Record handed by UpScaleByteImage2_opt to every thread of its team.
// scratch: one line of (width + 4) * channels unsigned 16-bit entries per
// thread; the line of team thread t begins at entry t * (width + 4) * channels,
// pixel x (x = -1 .. width) at entry (x + 1) * channels + ch.
// carry: nThreads records, zeroed by the driver; team thread t uses carry + t
// (one record per thread, so no two threads ever share a dither chain).
// nThreads: the number of lines and carry records; the team never has more
// threads than this.
// chunkCarry, chunkPass: with dither, one record per chunk of 8 source rows
// and the pass of the body (RunDoublingChunks in PyramidInternal.h); null when
// the rows form a single chunk.
struct UpScaleByteImage2Task {
    const uint8_t* source;
    uint8_t* destination;
    const CGaussianPyramid2* kernel;
    uint16_t* scratch;
    UpScaleCarryRecord* carry;
    int32_t width;
    int32_t height;
    int32_t channels;
    bool dither;
    int32_t nThreads;
    UpScaleCarryRecord* chunkCarry;
    int32_t chunkPass;
};

// Record handed by UpScaleByteImageBilinear_opt / UpScaleByteImageBilinear2_opt
// to every thread of its team. scratch: two rows of 2 * width * channels
// 16-bit entries per thread, team thread t's beginning at entry
// 4 * width * channels * t. upperReady: always 0 from the drivers.
struct UpScaleBilinearTask {
    const uint8_t* source;
    uint8_t* destination;
    uint16_t* scratch;
    int32_t width;
    int32_t height;
    int32_t channels;
    int32_t outputRowLength;
    int32_t upperReady;
    int32_t nThreads;
};

// Record of the 16-bit binomial doubling body. lines: one line of
// channels * (width + 2) signed 32-bit elements per thread (pixels -1 .. width);
// carry: one zeroed 36-entry record per thread; chunkCarry, chunkPass: as in
// UpScaleByteImage2Task.
struct UpScaleShortImage2Task {
    const int16_t* source;
    int16_t* destination;
    const CGaussianPyramid2* kernel;
    int32_t* lines;
    UpScaleIntCarryRecord* carry;
    int32_t width;
    int32_t height;
    int32_t channels;
    bool dither;
    int32_t nThreads;
    UpScaleIntCarryRecord* chunkCarry;
    int32_t chunkPass;
};

// Record of the team-run bilinear doublings of 16-bit planes.
// scratch: two rows of m = 2 * width * channels signed 16-bit elements per
// thread, thread t's beginning at element 2 * m * t.
struct UpScaleShortBilinearTask {
    const int16_t* source;
    void* destination;  // int16_t* or uint8_t*, by operation
    int16_t* scratch;
    int32_t width;
    int32_t height;
    int32_t channels;
    int32_t m;
    int32_t primed;
    int32_t nThreads;
};

// Two row pointers of one thread of the 16-bit bilinear doublings: upper holds
// the horizontal doubling H(i) of source row i, lower H(i + 1), each m signed
// 16-bit values at four times the source scale.
struct CBilinearRowPair {
    int16_t* upper;
    int16_t* lower;

    // Output rows 2i + 1 (elements 0..len-1) and 2i + 2 (len..2len-1):
    // (3a + b) / 16 and (a + 3b) / 16, truncated toward zero.
    void CombineToShort(int16_t* out, int len) const;
    // The same at a quarter of the scale: (3a + b) / 64 and (a + 3b) / 64.
    void CombineToByte(uint8_t* out, int len) const;
    // Edge output row from upper: e / 4.
    void WriteEdgeRowShort(int16_t* out, int w, int dim) const;
    // Edge output row from upper: (e + 8) / 16.
    void WriteEdgeRowByte(uint8_t* out, int w, int dim) const;
};

// Six half rows of one thread of the six-tap halving, ordered top to bottom.
struct CSixTapRowRing {
    void* rows[6];
    // sum >> 10 of unsigned 16-bit half rows into bytes. The two unsigned
    // combines take half rows of the byte row pass (each value at most 32 * 255).
    void CombineToByte(uint8_t* out, int w, int dim) const;
    // sum >> 8 of unsigned 16-bit half rows into unsigned 16-bit samples.
    void CombineToUShort(uint16_t* out, int w, int dim) const;
    // sum >> 10 (arithmetic) of signed 32-bit half rows into signed 16-bit.
    void CombineToShort(int16_t* out, int w, int dim) const;
    // Moves the ring down by two rows (rows 2..5 become 0..3; the storage of
    // the old rows 0 and 1 becomes rows 4 and 5).
    void Rotate2();
};

// Five half rows of one thread of the five-tap ring halving, top to bottom.
struct CFiveTapRowRing {
    uint16_t* rows[5];
    // (r0 + 4 r1 + 6 r2 + 4 r3 + r4) >> 8 into bytes, (w / 2) * dim elements.
    void CombineToByte(uint8_t* out, int w, int dim) const;
};

// Three 64-bit rows p, q, r of the vertical [1 6 1] combine of the 32-bit
// binomial doubling.
struct CombineIntRowsTriple {
    const int64_t* p;
    const int64_t* q;
    const int64_t* r;
};

class CGaussianPyramid2 {
public:
    CGaussianPyramid2() {}

    // ---- The table of virtual operations, in order (positions 1..60). ----

    // 1: five-tap halving of Byte planes on the library's thread team; w, h even >= 2.
    // The dither flag is accepted and ignored.
    virtual void DownScaleByteImage2_opt(const uint8_t* src, uint8_t* dst, int w, int h, int dim,
                                         bool dither);
    // 2: binomial doubling of Byte planes on the library's thread team.
    virtual bool UpScaleByteImage2_opt(const uint8_t* src, uint8_t* dst, int w, int h, int dim,
                                       bool dither);
    // 3: five-tap halving of Short planes on the library's thread team; w, h even >= 2.
    virtual bool DownScaleShortImage2_opt(const int16_t* src, int16_t* dst, int w, int h, int dim);
    // 4: binomial doubling of Short planes on the library's thread team.
    virtual bool UpScaleShortImage2_opt(const int16_t* src, int16_t* dst, int w, int h, int dim,
                                        bool dither);
    // 5: five-tap halving UShort -> Short on the calling thread.
    virtual bool DownScaleUShortImage5Tap(const uint16_t* src, int16_t* dst, int w, int h, int dim,
                                          bool dither);
    // 6: binomial doubling UShort -> Short on the calling thread.
    virtual bool UpScaleUShortImage2(const uint16_t* src, int16_t* dst, int w, int h, int dim,
                                     bool dither);
    // 7: five-tap halving of Int planes on the calling thread (64-bit sums).
    virtual bool DownScaleIntImage5Tap(const int32_t* src, int32_t* dst, int w, int h, int dim,
                                       bool dither);
    // 8: binomial doubling of Int planes on the calling thread.
    virtual bool UpScaleIntImage2(const int32_t* src, int32_t* dst, int w, int h, int dim, bool dither);
    // 9: six-tap halving of Byte planes on the library's thread team; dither ignored.
    virtual bool DownScaleByteImage6Tap_opt(const uint8_t* src, uint8_t* dst, int w, int h, int dim,
                                            bool dither);
    // 10: bilinear doubling of Byte planes on the library's thread team; the flag is ignored.
    virtual bool UpScaleByteImageBilinear_opt(const uint8_t* src, uint8_t* dst, int w, int h, int dim,
                                              bool dither);
    // 11: the same with a longer argument list; dstW and dstH are not read.
    virtual bool UpScaleByteImageBilinear2_opt(const uint8_t* src, uint8_t* dst, int w, int h, int dstW,
                                               int dstH, int dim);
    // 12: six-tap halving of Short planes on the calling thread.
    virtual bool DownScaleShortImage6Tap(const int16_t* src, int16_t* dst, int w, int h, int dim,
                                         bool dither);
    // 13: bilinear doubling of Short planes on the calling thread.
    virtual bool UpScaleShortImageBilinear(const int16_t* src, int16_t* dst, int w, int h, int dim,
                                           bool dither);
    // 14: six-tap halving UShort -> Short on the calling thread.
    virtual bool DownScaleUShortImage6Tap(const uint16_t* src, int16_t* dst, int w, int h, int dim,
                                          bool dither);
    // 15: bilinear doubling UShort -> Short on the calling thread.
    virtual bool UpScaleUShortImageBilinear(const uint16_t* src, int16_t* dst, int w, int h, int dim,
                                            bool dither);
    // 16: six-tap halving of Int planes on the calling thread.
    virtual bool DownScaleIntImage6Tap(const int32_t* src, int32_t* dst, int w, int h, int dim,
                                       bool dither);
    // 17: bilinear doubling of Int planes on the calling thread.
    virtual bool UpScaleIntImageBilinear(const int32_t* src, int32_t* dst, int w, int h, int dim,
                                         bool dither);
    // 18..27: one-dimensional halving passes (rows keep their count and get
    // half their width; columns keep the width and get half the height).
    virtual void DownScaleByteRows5Tap(const uint8_t* src, uint8_t* dst, int w, int rows, int dim);
    virtual void DownScaleByteColumns5Tap(const uint8_t* src, uint8_t* dst, int w, int h, int dim);
    virtual void DownScaleShortRows5Tap(const int16_t* src, int16_t* dst, int w, int rows, int dim);
    virtual void DownScaleShortColumns5Tap(const int16_t* src, int16_t* dst, int w, int h, int dim);
    virtual void DownScaleByteRows6Tap(const uint8_t* src, uint8_t* dst, int w, int rows, int dim);
    virtual void DownScaleByteColumns6Tap(const uint8_t* src, uint8_t* dst, int w, int h, int dim);
    virtual void DownScaleShortRows6Tap(const int16_t* src, int16_t* dst, int w, int rows, int dim);
    virtual void DownScaleShortColumns6Tap(const int16_t* src, int16_t* dst, int w, int h, int dim);
    virtual void DownScaleUShortRows6Tap(const uint16_t* src, uint16_t* dst, int w, int rows, int dim);
    virtual void DownScaleUShortColumns6Tap(const uint16_t* src, uint16_t* dst, int w, int h, int dim);
    // 28..33: one-dimensional doubling, rows (width x2) and columns (height x2).
    virtual void UpScaleByteRows(const uint8_t* src, uint8_t* dst, int w, int rows, int dim);
    virtual void UpScaleByteColumns(const uint8_t* src, uint8_t* dst, int w, int h, int dim);
    virtual void UpScaleShortRows(const int16_t* src, int16_t* dst, int w, int rows, int dim);
    virtual void UpScaleShortColumns(const int16_t* src, int16_t* dst, int w, int h, int dim);
    virtual void UpScaleUShortRows(const uint16_t* src, uint16_t* dst, int w, int rows, int dim);
    virtual void UpScaleUShortColumns(const uint16_t* src, uint16_t* dst, int w, int h, int dim);
    // 34..37: copy into a W x H destination, repeating the last column and row.
    virtual void ExtendByteImage(const uint8_t* src, uint8_t* dst, int w, int h, int W, int H, int dim);
    virtual void ExtendShortImage(const int16_t* src, int16_t* dst, int w, int h, int W, int H, int dim);
    virtual void ExtendUShortImage(const uint16_t* src, uint16_t* dst, int w, int h, int W, int H,
                                   int dim);
    virtual void ExtendIntImage(const int32_t* src, int32_t* dst, int w, int h, int W, int H, int dim);
    // 38..48: band operations. Subtractions: (level, enlarged, band, w, h, ew,
    // eh, dim); add-backs: (enlarged, band, result, ew, eh, w, h, dim, ...).
    // eh is not read.
    virtual void SubtractByteImage(const uint8_t* level, const uint8_t* enlarged, int16_t* band, int w,
                                   int h, int ew, int eh, int dim);
    virtual void SubtractByteEdge(const uint8_t* level, const uint8_t* enlarged, int16_t* band, int w,
                                  int h, int ew, int eh, int dim);
    virtual void AddBackByteEdge(const uint8_t* enlarged, const int16_t* band, uint8_t* result, int ew,
                                 int eh, int w, int h, int dim);
    virtual void AddShortImage(const int16_t* a, const int16_t* b, int16_t* result, int ew, int eh, int w,
                               int h, int dim, int unused, int n);
    virtual void SubtractShortEdge(const int16_t* level, const int16_t* enlarged, int16_t* band, int w,
                                   int h, int ew, int eh, int dim);
    virtual void AddShortEdge(const int16_t* enlarged, const int16_t* band, int16_t* result, int ew,
                              int eh, int w, int h, int dim);
    virtual void AddShortEdgeScaled(const int16_t* enlarged, const int16_t* band, int16_t* result,
                                    int ew, int eh, int w, int h, int dim, int n);
    virtual void SubtractUShortImage(const uint16_t* level, const uint16_t* enlarged, int16_t* band,
                                     int w, int h, int ew, int eh, int dim);
    virtual void AddBackUShortEdge(const uint16_t* enlarged, const int16_t* band, uint16_t* result,
                                   int ew, int eh, int w, int h, int dim);
    virtual void SubtractIntImage(const int32_t* level, const int32_t* enlarged, int32_t* band, int w,
                                  int h, int ew, int eh, int dim);
    virtual void AddBackIntEdge(const int32_t* enlarged, const int32_t* band, int32_t* result, int ew,
                                int eh, int w, int h, int dim);
    // 49..58: box reductions by B = 2^k and linear enlargements by 2^k.
    virtual void AvgDownScaleByteRows(const uint8_t* src, uint8_t* dst, int w, int h, int dim, int k);
    virtual void AvgDownScaleByteColumns(const uint8_t* src, uint8_t* dst, int w, int h, int dim, int k);
    virtual void AvgDownScaleByteImage(const uint8_t* src, uint8_t* dst, int w, int h, int dim, int k);
    virtual void AvgDownScaleShortRows(const int16_t* src, int16_t* dst, int w, int h, int dim, int k);
    virtual void AvgDownScaleShortColumns(const int16_t* src, int16_t* dst, int w, int h, int dim, int k);
    virtual void AvgDownScaleShortImage(const int16_t* src, int16_t* dst, int w, int h, int dim, int k);
    virtual void LinearUpScaleByteRows(const uint8_t* src, uint8_t* dst, int w, int h, int dim, int k);
    virtual void LinearUpScaleByteColumns(const uint8_t* src, uint8_t* dst, int w, int h, int dim, int k);
    virtual void LinearUpScaleShortRows(const int16_t* src, int16_t* dst, int w, int h, int dim, int k);
    virtual void LinearUpScaleShortColumns(const int16_t* src, int16_t* dst, int w, int h, int dim,
                                           int k);
    // 59, 60: cubic doubling (Short results limited to [lo, hi]).
    virtual bool UpScaleByteImageCubic(const uint8_t* src, uint8_t* dst, int w, int h, int dim);
    virtual bool UpScaleShortImageCubic(const int16_t* src, int16_t* dst, int w, int h, int dim, int lo,
                                        int hi);

    // ---- Non-virtual kernels. None reads the object. ----

    // Five-tap halving passes, also called directly with the caller's own row
    // loop, line and carry state. The line holds pixels -2 .. w + 1 of column
    // sums; `in` points at pixel 0; the caller fills the margins.
    static void FilterByteColumns5Tap(const uint8_t* const rows[5], uint16_t* out, int w, int dim);
    static void FilterShortColumns5Tap(const int16_t* const rows[5], int32_t* out, int w, int dim);
    static void DownScaleByteRow5Tap(const uint16_t* in, uint8_t* out, int w, int dim, uint16_t* carry,
                                     bool dither);
    static void DownScaleShortRow5Tap(const int32_t* in, int16_t* out, int w, int dim, int32_t* carry,
                                      bool dither);

    // Binomial doubling of Short planes: team body and row pass. The line
    // holds pixels -1 .. w of column values; `line` points at pixel 0.
    static void UpScaleShortImage2Rows(const UpScaleShortImage2Task* task);
    static void UpScaleShortRow2(const int32_t* line, int16_t* out, int w, int dim, int32_t* carry,
                                 bool dither);

    // Six-tap halvings on the library's thread team (h odd: floor(h / 2) rows).
    bool DownScaleByteImage6Tap(const uint8_t* src, uint8_t* dst, int w, int h, int dim, bool dither);
    bool DownScaleShortImage6Tap_opt(const int16_t* src, int16_t* dst, int w, int h, int dim);
    bool DownScaleByteImage6TapToUShort(const uint8_t* src, uint16_t* dst, int w, int h, int dim,
                                        bool dither);
    // Five-tap halving through a row ring on the library's thread team.
    bool DownScaleByteImage5Tap(const uint8_t* src, uint8_t* dst, int w, int h, int dim, bool dither);

    // Row and column passes of the serial halvings (positions 5, 7, 12, 14, 16).
    // Five-tap ring rows are interleaved: pixel x of ring row s at (5x + s) * dim.
    static void DownScaleUShortImage5TapRow(const uint16_t* src, int32_t* ringRow, int w, int dim);
    static void DownScaleUShortImage5TapCombine(const int32_t* const slots[5], int16_t* out, int w,
                                                int dim, bool dither, int32_t* rem);
    static void DownScaleIntImage5TapRow(const int32_t* src, int64_t* ringRow, int w, int dim);
    static void DownScaleIntImage5TapCombine(const int64_t* const slots[5], int32_t* out, int w, int dim,
                                             bool dither, int32_t* rem);
    static void DownScaleShortImage6TapRow(const int16_t* src, int32_t* ringRow, int w, int dim);
    static void DownScaleShortImage6TapCombine(const int32_t* const slots[6], int16_t* out, int w,
                                               int dim, bool dither, int32_t* rem);
    static void DownScaleUShortImage6TapRow(const uint16_t* src, int32_t* ringRow, int w, int dim);
    static void DownScaleUShortImage6TapCombine(const int32_t* const slots[6], int16_t* out, int w,
                                                int dim, bool dither, int32_t* rem);
    static void DownScaleIntImage6TapRow(const int32_t* src, int64_t* ringRow, int w, int dim);
    static void DownScaleIntImage6TapCombine(const int64_t* const slots[6], int32_t* out, int w, int dim,
                                             bool dither, int32_t* rem);

    // One-row kernels and row combines of the one-dimensional halving passes.
    // A one-row kernel writes (w + 1) / 2 pixels; a combine writes w * dim elements.
    static void DecimateByteRow5Tap(const uint8_t* src, uint8_t* dst, int w, int dim);
    static void DecimateShortRow5Tap(const int16_t* src, int16_t* dst, int w, int dim);
    static void DecimateByteRow6Tap(const uint8_t* src, uint8_t* dst, int w, int dim);
    static void DecimateShortRow6Tap(const int16_t* src, int16_t* dst, int w, int dim);
    static void DecimateUShortRow6Tap(const uint16_t* src, uint16_t* dst, int w, int dim);
    static void CombineByteRows6Tap(const uint8_t* const rows[6], uint8_t* dst, int w, int dim);
    static void CombineShortRows6Tap(const int16_t* const rows[6], int16_t* dst, int w, int dim);
    static void CombineUShortRows6Tap(const uint16_t* const rows[6], uint16_t* dst, int w, int dim);
    static void CombineByteRows5Tap(const uint8_t* const rows[5], uint8_t* dst, int w, int dim);
    static void CombineShortRows5Tap(const int16_t* const rows[5], int16_t* dst, int w, int dim);

    // Bilinear doubling of 16-bit planes on the library's thread team (ow, oh not read).
    // For h = 1 the two output rows are the edge rows of the single source row.
    bool UpScaleShortImageBilinear_opt(const int16_t* src, int16_t* dst, int w, int h, int ow, int oh,
                                       int dim);
    bool UpScaleShortImageBilinearToByte_opt(const int16_t* src, uint8_t* dst, int w, int h, int ow,
                                             int oh, int dim);
    static void UpScaleShortImageBilinearRows(const UpScaleShortBilinearTask* task);
    static void UpScaleShortImageBilinearToByteRows(const UpScaleShortBilinearTask* task);

    // Vertical doubling of 8-bit rows into 16-bit rows (x2 and x4 scale).
    static void UpScaleByteColumnsToShort(const uint8_t* src, int16_t* dst, int rows, int len);
    static void UpScaleByteColumnsBilinearToShort(const uint8_t* src, int16_t* dst, int rows, int len);

    // ---- Members of the up-sampling half (bodies in GaussianPyramid2Up*.cpp). ----

    // Team body of UpScaleByteImage2_opt: every thread of the team runs it once.
    static void UpScaleByteImage2Rows(const UpScaleByteImage2Task* task);
    // Team bodies of the two 8-bit bilinear doublings (identical results).
    static void UpScaleByteImageBilinearRows(const UpScaleBilinearTask* task);
    static void UpScaleByteImageBilinearRows2(const UpScaleBilinearTask* task);

    // ---- Three-channel 8-bit images (bodies in GaussianPyramid2RGBYUV.cpp). ----

    // Doubles the source region into dst (2w x 2h x 3, m_bYUV cleared): the binomial doubling
    // when `binomial` is set, else the bilinear one; `dither` is handed to the kernel.
    bool UpScaleRGBYUVImage(const CBasicImageArray<unsigned char>& src, CRGBYUVImage& dst, bool dither,
                            bool binomial);
    // out = low + detail, clamped, over the detail's region (the top-left part of a larger low
    // image). out may be low itself. False, nothing changed, for a low image smaller than the
    // detail or a detail without exactly three channels.
    bool AddBackRGBYUVEdge(CBasicImageArray<unsigned char>& low, const CMultiChannelImage& detail, CRGBYUVImage& out);
};

// Five-slot five-tap halving cores. A five-slot buffer holds 5 * w * dim
// elements: sample ch of slot s of pixel x at (5x + s) * dim + ch. A slot
// pointer points at slot s of pixel 0 (element s * dim).
void FilterByteRow5TapToSlot(const uint8_t* src, uint16_t* slot, int w, int dim);
void CombineByteSlots5Tap(const uint16_t* const slots[5], uint8_t* dst, int w, int dim, bool dither,
                          int32_t* carry);
void FilterShortRow5TapToSlot(const int16_t* src, int32_t* slot, int w, int dim);
void CombineShortSlots5Tap(const int32_t* const slots[5], int16_t* dst, int w, int dim, bool dither,
                           int32_t* carry);

// Row passes of the six-tap and five-tap ring halvings: (w / 2) * dim values.
void HalveByteRow6Tap(const uint8_t* src, uint16_t* half, int w, int dim);
void HalveShortRow6Tap(const int16_t* src, int32_t* half, int w, int dim);
void HalveByteRow5Tap(const uint8_t* src, uint16_t* half, int w, int dim);

// Horizontal bilinear doubling of one 16-bit row at four times the scale.
void UpScaleShortRowBilinear(const int16_t* src, int16_t* out, int w, int dim);

// Vertical [1 6 1] combine of the 32-bit binomial doubling: 2 * count pixels
// of n channels; results narrowed to 16 bits and sign-extended.
void CombineIntRows161(const CombineIntRowsTriple& rows, int32_t* out, int count, int n, bool dither,
                       int32_t* rem);

#endif  // FUSE_PYRAMID_GAUSSIANPYRAMID2_H
