// BT.601 full-range colour conversion of interleaved 8-bit three-channel images in fixed point.
// RGB content is stored B, G, R (channel 0 = blue); YUV content Y, U, V (or Y, V, U when swapped).
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// RGB to YUV in place. bSerial false: rounded form, rows in parallel. bSerial true: carried form
// over the whole image in raster order on the calling thread. False for an image without a buffer
// or with other than 3 channels.
bool RGBToYUV(CBasicImageArray<unsigned char>* pImage, bool bSerial);
// RGB to YUV in place, rows in parallel; bCarry: carried form with each row's accumulators starting
// at 4 x its row index; bSwapUV: output Y, V, U.
bool RGBToYUVRows(CBasicImageArray<unsigned char>* pImage, bool bCarry, bool bSwapUV);
// YUV to RGB. With pDst (sized to the source ROI, m_bYUV cleared) or in place when pDst is null.
// nSwapUV non-zero reads the source as Y, V, U. bCarry: remainders carried in raster order.
bool YUVToRGB(CBasicImageArray<unsigned char>* pSrc, CRGBYUVImage* pDst, bool bCarry, int nSwapUV);
// Luma of an RGB image into an existing 1-channel image of the same size.
bool RGBToGray(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pGray,
               bool bSerial);
// Y plane of a colour image into a 1-channel image sized to the source ROI.
bool GetYImage(CYUVImageBasic* pSrc, CBasicImageArray<unsigned char>* pDst);
// 256-bin histograms of the three channels (rows taken from the start of the buffer).
bool CalcChannelHistograms(const CBasicImageArray<unsigned char>* pImage, int32_t* pHist0,
                           int32_t* pHist1, int32_t* pHist2);
bool CalcChannelHistogram(const CBasicImageArray<unsigned char>* pImage, int channel, int32_t* pHist);

// Row kernels (n pixels of 3 bytes; pIn may equal pOut).
void RGBToYUVRowRounded(const uint8_t* pIn, uint8_t* pOut, int n, bool bSwapUV);
void RGBToYUVRowCarried(const uint8_t* pIn, uint8_t* pOut, int n, bool bSwapUV, int32_t* pAccY,
                        int32_t* pAccU, int32_t* pAccV);
// Scalar reference of the inverse without carry.
void YUVToRGBRowScalar(const uint8_t* pIn, uint8_t* pOut, int n, int nSwapUV);
// Vectorised twin of YUVToRGBRowScalar with nSwapUV 0; identical results.
void YUVToRGBRowVector(const uint8_t* pIn, uint8_t* pOut, int n);
void YUVToRGBRowCarried(const uint8_t* pIn, uint8_t* pOut, int n, int nSwapUV, int32_t* pAcc);
