// Row kernels that move pixels for the AI inputs and turn a probability map into a mask. Each runs
// one parallel region over its rows on the calling thread's team; rows are reached through
// GetRow, so an out-of-range row index reads the first or last row. The callers keep the bounds
// (three-channel images, run lengths that add up to the destination width).
#pragma once

#include "fuse/core/ImageClasses.h"

// Destination row i (nFirstRow <= i < nEndRow) receives 3 * nPixels bytes of source row i - nFirstRow.
void CopyRowsBody(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pDst, int nPixels,
                  int nFirstRow, int nEndRow);
// Window copy: destination row r receives source row nWinTop + r; columns left of the source and
// from nCopyEnd on get the fill pixel (0, 128, 128). Rows in dynamic chunks of 8.
void CopyRowsShiftBody(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pDst,
                       int nWinLeft, int nWinTop, int nWinRight, int nWinBottom, int nCopyEnd, int nCopyStart,
                       int nCopyBytes);
// The same window copy, with the bands repeating the edge pixels of the source row.
void CopyRowsShiftEdgeBody(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pDst,
                           int nWinLeft, int nWinTop, int nWinRight, int nWinBottom, int nCopyEnd, int nCopyStart,
                           int nCopyBytes);
// Map rows nBorder .. nSide - nBorder - 1 of an nSide x nSide probability map into mask rows
// 0 .. : byte = low 8 bits of (uint32)(p * 128), 0 for negative values and NaN.
void ProbToMaskRowsBody(const float* pMap, int nSide, int nBorder, CGrayImage* pMask);
