// Morphology kernels for 8-bit masks and grey images: thresholds, pixel logic, bitwise (binary
// mask) erosion and dilation, grey-level (minimum / maximum) erosion and dilation over a 3x3
// square or a plus-shaped cross, and chains of these giving octagonal 5x5, 7x7 and 9x9 windows.
//
// The class holds no data: every call depends only on its arguments.
// Images are one-channel CBasicImageArray<unsigned char>; the source region W x H is processed,
// rows addressed through the stride. Window positions outside the region never take part (they
// count as 255 in an erosion and 0 in a dilation).
// Destinations: one whose region already measures W x H is written inside its region and keeps
// its description; any other is reshaped to a one-channel W x H image at the origin, taking a new
// pool buffer of W*H + 128 bytes only when its own is smaller. The destination may be the source.
// Every operation returns false when the pool or the heap gives no buffer; the threshold and
// logic operations also when the two sources' regions differ.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// Three rows (above, centre, below) handed to the cross row routines.
struct CrossRowSource {
    const uint8_t* above;
    const uint8_t* centre;
    const uint8_t* below;
};

class CMorphologyFilter {
public:
    typedef CBasicImageArray<unsigned char> Image;

    // Thresholds and pixel logic.
    virtual bool Threshold(const Image* pSrc, Image* pDst, int t);         // 255 where s >= t
    virtual bool ThresholdInverse(const Image* pSrc, Image* pDst, int t);  // 255 where s <= t
    virtual bool ThresholdRange(const Image* pSrc, Image* pDst, int lo, int hi);
    virtual bool Not(const Image* pSrc, Image* pDst);
    virtual bool And(const Image* pA, const Image* pB, Image* pDst);
    virtual bool Or(const Image* pA, const Image* pB, Image* pDst);
    virtual bool Xor(const Image* pA, const Image* pB, Image* pDst);

    // Bitwise and grey-level erosion / dilation.
    virtual bool BinaryErode3x3(const Image* pSrc, Image* pDst);
    // Writes into an existing destination that holds the source region's size from its region
    // origin (the source itself, for example); false when it does not.
    virtual bool BinaryErode3x3Buffer(const Image* pSrc, Image* pDst);
    virtual bool BinaryDilate3x3(const Image* pSrc, Image* pDst);
    virtual bool Erode3x3(const Image* pSrc, Image* pDst);
    virtual bool Erode3x3Ring(const Image* pSrc, Image* pDst);
    virtual bool Dilate3x3(const Image* pSrc, Image* pDst);
    virtual bool Dilate3x3Ring(const Image* pSrc, Image* pDst);
    virtual bool BinaryErodeCross(const Image* pSrc, Image* pDst);
    virtual bool BinaryErodeCrossBuffer(const Image* pSrc, Image* pDst);
    virtual bool BinaryDilateCross(const Image* pSrc, Image* pDst);
    virtual bool ErodeCross(const Image* pSrc, Image* pDst);
    // Rows shared over the thread team when the destination is another image; a NULL
    // destination or the source itself is processed in place on the calling thread.
    virtual bool ErodeCross_opt(Image* pSrc, Image* pDst);
    virtual bool DilateCross(const Image* pSrc, Image* pDst);
    virtual bool DilateCross_opt(Image* pSrc, Image* pDst);

    // Chains: the first step reads the source, the others run in place on the destination.
    virtual bool BinaryErode5x5(const Image* pSrc, Image* pDst);
    virtual bool BinaryErode7x7(const Image* pSrc, Image* pDst);
    virtual bool BinaryErode9x9(const Image* pSrc, Image* pDst);  // destination not reshaped
    virtual bool Erode5x5(const Image* pSrc, Image* pDst);
    virtual bool Erode7x7(const Image* pSrc, Image* pDst);
    virtual bool Erode9x9(const Image* pSrc, Image* pDst);
    virtual bool BinaryDilate5x5(const Image* pSrc, Image* pDst);
    virtual bool BinaryDilate7x7(const Image* pSrc, Image* pDst);
    virtual bool Dilate5x5(const Image* pSrc, Image* pDst);
    virtual bool BinaryDilate9x9(const Image* pSrc, Image* pDst);
    virtual bool Dilate7x7(const Image* pSrc, Image* pDst);
    virtual bool Dilate9x9(const Image* pSrc, Image* pDst);

    // Row primitives. "Neighbours" results are written with a step of 3 (one slot of a
    // column-interleaved three-row ring); "Triples" combine the three slots of such a ring.
    void CopyRowStrided(const uint8_t* pSrc, uint8_t* pDst, int n, int step);
    void FillRowStrided(uint8_t* pDst, uint8_t v, int n, int step);
    void AndRowNeighbours(const uint8_t* pSrc, uint8_t* pDst, int w);
    void OrRowNeighbours(const uint8_t* pSrc, uint8_t* pDst, int w);
    void MinRowNeighbours(const uint8_t* pSrc, uint8_t* pDst, int w);
    void MaxRowNeighbours(const uint8_t* pSrc, uint8_t* pDst, int w);
    void AndRowTriples(const uint8_t* pRing, uint8_t* pDst, int w);
    void OrRowTriples(const uint8_t* pRing, uint8_t* pDst, int w);
    void MinRowTriples(const uint8_t* pRing, uint8_t* pDst, int w);
    void MaxRowTriples(const uint8_t* pRing, uint8_t* pDst, int w);
    // Cross rows over ring rows whose columns are 3 bytes apart.
    void BinaryErodeCrossRow(const CrossRowSource* pRows, uint8_t* pDst, int w);
    void BinaryDilateCrossRow(const CrossRowSource* pRows, uint8_t* pDst, int w);
    void ErodeCrossRow(const CrossRowSource* pRows, uint8_t* pDst, int w);
    void DilateCrossRow(const CrossRowSource* pRows, uint8_t* pDst, int w);
    // Cross rows over ordinary rows (columns 1 byte apart).
    void ErodeCrossRowPlanar(const CrossRowSource* pRows, uint8_t* pDst, int w);
    void DilateCrossRowPlanar(const CrossRowSource* pRows, uint8_t* pDst, int w);
    void AndThreeRows(const CrossRowSource* pRows, uint8_t* pDst, int w);
    // The caller provides readable guard bytes at pSrc[-1] / centre[-1] and pSrc[w] / centre[w].
    void AndRowNeighboursGuarded(const uint8_t* pSrc, uint8_t* pDst, int w);
    void AndCrossRowGuarded(const CrossRowSource* pRows, uint8_t* pDst, int w);
};
