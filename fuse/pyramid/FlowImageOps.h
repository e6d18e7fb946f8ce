// Image operations of the render stages between the big kernels: working-image allocation, copies,
// 2x scaling of 8-bit and 16-bit images through the CGaussianPyramid2 kernels, a 16-bit
// add-and-divide, zeroing and debug dumps. Sources are read through their regions and strides;
// every result is a compact whole image. A failed pool request gives false.
#pragma once

#include "fuse/core/ImageClasses.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Sets m_nHeight * m_nWidth * m_nDim samples from the buffer start to 0.
void ClearShortImage(CMultiChannelImage* img);
// Compact w x h working images (buffer reused when large enough, contents kept).
bool AllocRGBImage(CRGBYUVImage* img, int w, int h);
bool AllocGrayImage(CBasicImageArray<unsigned char>* img, int w, int h);
bool AllocImage(CBasicImageArray<unsigned char>* img, int w, int h, int n);

// Channel 0 (or `channel`) of a 16-bit image as a gray BMP through CMultiChannelImage::ToGrayImage.
bool SaveShortImageBMP(const CMultiChannelImage& img, const char* path, int range, int offset, int channel = 0);
// The Y plane of a frame's region as a gray BMP.
bool SaveYPlaneBMP(const CYUV420Image& frame, const char* path);
// Labels as a gray BMP: the low byte of the negated label (1 -> 255, 2 -> 254, 0 -> 0).
bool SaveLabelImage32BMP(const CLabelImage32& labels, const char* path);

// dst = the region of src (one channel), compact.
bool CopyGrayImage(CBasicImageArray<unsigned char>* dst, const CBasicImageArray<unsigned char>& src);
// dst = channel `channel` (clamped to [0, dim - 1]) of the multi-channel 8-bit src.
bool CopyChannel(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>* dst, int channel);

// 8-bit halving: an odd region is first extended to even size by repeating its last column and
// row; kernel choice set: 5-tap [1 4 6 4 1], else 6-tap (with dither). dst is (w' / 2) x (h' / 2).
bool DownScaleImage2x(CGaussianPyramid2* k, const CBasicImageArray<unsigned char>& src,
                      CBasicImageArray<unsigned char>* dst, bool dither, bool fiveTap);
// 8-bit doubling: kernel choice set: [1 6 1] / [4 4] binomial, else bilinear. dst is 2w x 2h x dim.
bool UpScaleImage2x(CGaussianPyramid2* k, const CBasicImageArray<unsigned char>& src,
                    CBasicImageArray<unsigned char>* dst, bool dither, bool binomial);
// One-channel binomial doubling; when dst's region is already 2w x 2h the result goes into that
// region, otherwise dst becomes a compact 2w x 2h image.
bool UpScaleImage2xInto(CGaussianPyramid2* k, const CBasicImageArray<unsigned char>& src,
                        CBasicImageArray<unsigned char>* dst);
// Every pixel of the one-channel src region repeated into a 2 x 2 block of dst (2w x 2h).
bool UpScaleImage2xReplicate(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>* dst);
// Source rows y0..y1-1 of a one-channel region, each byte written to the 2 x 2 block at
// (2x, 2y) of dst (rows 2y and 2y + 1 clamped to dst's height, columns to half its width).
void UpScaleByteReplicateRows(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>* dst,
                              int y0, int y1);
// 16-bit binomial doubling; dst takes src's maximum and minimum, bit depth 8.
bool UpScaleShortImage2x(CGaussianPyramid2* k, const CMultiChannelImage& src, CMultiChannelImage* dst, bool dither);

// out = (a + b) / divisor over b's region size (truncating; 0 for divisor 0, the plain sum for 1)
// saturated to the int16 range (never wrapped), out of b's size with a's maximum and minimum and
// bit depth 8. out may be a: it is rewritten in
// place when a and b have equal compact whole regions, otherwise the result is formed in a new
// buffer and copied into a. False when a's region is smaller than b's, the channel counts differ
// or the pool fails.
bool AddDivideShortImages(const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* out,
                          int divisor);

// dst = a + b over b's region size (the top-left part of a), with the rules of AddDivideShortImages.
inline bool AddMultiChannelImage(const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* dst) {
    return AddDivideShortImages(a, b, dst, 1);
}

// Legacy 16-bit halving and doubling with the kernel chosen by the pyramid-filter and dither
// switches: halving 5-tap (no carry) / 6-tap with carry (serial) / 6-tap without carry; doubling
// binomial (dither as carry) / bilinear with carry / bilinear truncated. An odd region is first
// extended by repeating its last column and row. dst takes src's maximum and minimum, bit depth 8.
bool DownScaleShortLegacy(CGaussianPyramid2* k, const CMultiChannelImage& src, CMultiChannelImage* dst, bool dither,
                          bool pyramidFilter);
bool UpScaleShortLegacy(CGaussianPyramid2* k, const CMultiChannelImage& src, CMultiChannelImage* dst, bool dither,
                        bool pyramidFilter);
