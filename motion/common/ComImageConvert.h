// Format-to-format conversion kernels and the convert-into-format entries of the image library.
// rect = {left, top, right, bottom}; the 4:2:0 and planar/semi-planar 4:2:2 kernels align the
// rectangle and write the aligned values back into the caller's record.
#ifndef MOTION_COMMON_COMIMAGECONVERT_H
#define MOTION_COMMON_COMIMAGECONVERT_H

#include <stdint.h>

#include "motion/common/ComImage.h"

// ---- convert-into-format entries ----
uint32_t ComImage_convertToRgba(ComImage* dst, const ComImage* src);
// Pass a writable four-entry {left, top, right, bottom} array that you own. The kernel may replace
// its values with aligned bounds, so read the array back after the call rather than assuming the
// bounds you passed were the ones used.
uint32_t ComImage_convertToRgbaRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_convertToRgb565(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToRgb565Rect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_convertToRgb888(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToRgb888Rect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_convertToYuv422Packed(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToYuv422PackedRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_convertToYuv422Planar(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToYuv422PlanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_convertToYuv422Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToYuv422SemiplanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_convertToYuv420Planar(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToYuv420PlanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_convertToYuv420Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToYuv420SemiplanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
// YVU is the usual name for the chroma order with V stored before U. These entries take the same
// parameters as the matching Yuv entries, so switching between them changes only the output order.
uint32_t ComImage_convertToYvu422Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToYvu422SemiplanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_convertToYvu420Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToYvu420SemiplanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
// The 10-bit, single-channel depth, 16-bit RGB and Bayer entries below have no rect form, so they
// always convert the whole image.
uint32_t ComImage_convertToYuv10Packed(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToYuv10Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToYvu10Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToUint8(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToUint16(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToRgb161616(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToBayer8(ComImage* dst, const ComImage* src);
uint32_t ComImage_convertToBayerWide(ComImage* dst, const ComImage* src);

// ---- RGB repacking ----
uint32_t ComImage_rgb565ToRgb888(ComImage* dst, const ComImage* src);
// In this group only rgb888ToRgba and rgb888ToRgb565 have rect forms.
uint32_t ComImage_rgb565ToRgba(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToRgba(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToRgbaRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_rgb888ToRgb565(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToRgb565Rect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_rgb161616ToRgb888(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToRgb161616(ComImage* dst, const ComImage* src);

// ---- RGB to YUV ----
uint32_t ComImage_rgb888ToYuv422Packed(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToYuv422PackedRect(ComImage* dst, const ComImage* src, int32_t* rect);
// This entry has no rect-free form, unlike its RGB888 counterpart, so every call must supply a
// writable rectangle record.
uint32_t ComImage_rgb565ToYuv422Packed(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_rgb888ToYuv422Planar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToYuv422PlanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_rgb888ToYuv422Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToYuv422SemiplanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_rgb888ToYvu422Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToYvu422SemiplanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_rgb888ToYuv420Planar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToYuv420PlanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_rgb888ToYuv420Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToYuv420SemiplanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_rgb888ToYvu420Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToYvu420SemiplanarRect(ComImage* dst, const ComImage* src, int32_t* rect);
// In 4:4:4 the chroma is not subsampled, so no rectangle alignment is involved, and neither 4:4:4
// entry takes a rect.
uint32_t ComImage_rgb888ToYuv444Packed(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToYuv444Planar(ComImage* dst, const ComImage* src);

// ---- RGBA sources ----
uint32_t ComImage_rgbaToRgb888(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgbaToRgb565(ComImage* dst, const ComImage* src);
// The rect pointer is const here. The record is not written back through it, so the caller's
// bounds stay as they were passed.
uint32_t ComImage_rgbaToYuv422Packed(ComImage* dst, const ComImage* src, const int32_t* rect);
uint32_t ComImage_rgbaToYuv422Planar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgbaToYuv422Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgbaToYvu422Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgbaToYuv420Planar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgbaToYuv420Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgbaToYvu420Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgbaToYuv444Packed(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgbaToYuv444Planar(ComImage* dst, const ComImage* src);

// ---- YUV to RGB and RGBA ----
uint32_t ComImage_yuv420PlanarToRgb888(ComImage* dst, const ComImage* src);
// Each 4:2:0 source kernel in this group comes in a whole-image form and a rect form. The rect
// form uses the writable record described at the top.
uint32_t ComImage_yuv420PlanarToRgb888Rect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_yuv420PlanarToRgba(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv420SemiplanarToRgb888(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv420SemiplanarToRgb888Rect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_yuv420SemiplanarToRgba(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv420SemiplanarToRgbaRect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_yvu420SemiplanarToRgb888(ComImage* dst, const ComImage* src);
uint32_t ComImage_yvu420SemiplanarToRgb888Rect(ComImage* dst, const ComImage* src, int32_t* rect);
uint32_t ComImage_yvu420SemiplanarToRgba(ComImage* dst, const ComImage* src);
uint32_t ComImage_yvu420SemiplanarToRgbaRect(ComImage* dst, const ComImage* src, int32_t* rect);
// The 4:2:2 and 4:4:4 source kernels that follow have no rect forms, except
// yuv444PackedToRgb888Rect.
uint32_t ComImage_yuv422PackedToRgb888(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv422PackedToRgba(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv422PlanarToRgb888(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv422PlanarToRgba(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv422SemiplanarToRgb888(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv422SemiplanarToRgba(ComImage* dst, const ComImage* src);
uint32_t ComImage_yvu422SemiplanarToRgb888(ComImage* dst, const ComImage* src);
uint32_t ComImage_yvu422SemiplanarToRgba(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv444PackedToRgb888(ComImage* dst, const ComImage* src);
// As with rgbaToYuv422Packed, the rectangle is taken through a const pointer, so this kernel does
// not write aligned bounds back into it.
uint32_t ComImage_yuv444PackedToRgb888Rect(ComImage* dst, const ComImage* src, const int32_t* rect);
uint32_t ComImage_yuv444PlanarToRgb888(ComImage* dst, const ComImage* src);

// ---- bit depth, packing and layout ----
uint32_t ComImage_uint16ToUint8(ComImage* dst, const ComImage* src);
uint32_t ComImage_uint8ToUint16(ComImage* dst, const ComImage* src);
// The yuv10, packed10 and 4:2:0 semi-planar forms can each be converted into the others in both
// directions by the six entries that start here.
uint32_t ComImage_yuv10ToYuv420Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv420SemiplanarToYuv10(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv10ToPacked10(ComImage* dst, const ComImage* src);
uint32_t ComImage_packed10ToYuv10(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv420SemiplanarToPacked10(ComImage* dst, const ComImage* src);
uint32_t ComImage_packed10ToYuv420Semiplanar(ComImage* dst, const ComImage* src);
// 4:2:0 halves the chroma rows and 4:2:2 keeps them. Going from 4:2:2 to 4:2:0 and back therefore
// cannot restore vertical chroma detail that the first step dropped.
uint32_t ComImage_yuv420SemiplanarToYuv422Packed(ComImage* dst, const ComImage* src);
uint32_t ComImage_yuv422PackedToYuv420Semiplanar(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToBayer8(ComImage* dst, const ComImage* src);

// ---- Bayer mosaic and demosaic ----
// Black levels (0..2), gains (3..5, 6..8 unread) and the colour matrix rows (9..17), all Q15.
struct BayerColourParams {
    // Each entry is Q15, so 32768 stands for 1.0, and a gain of 1.25 is stored as 40960. Matrix
    // row r starts at index 9 + 3r. An identity matrix therefore has 32768 at indices 9, 13 and 17
    // and 0 at the other six matrix entries.
    int32_t v[18];
};
// The struct pointer is the only argument and is not const, so it is the output. A struct filled
// here can be adjusted and then handed to the const params argument of bayerWideToRgb888Params.
uint32_t ComImage_defaultColourParams(BayerColourParams* params);
uint32_t ComImage_bayer8ToRgb888(ComImage* dst, const ComImage* src);
// No colour parameters can be passed through this entry. Use bayerWideToRgb888Params when you need
// your own black levels, gains or matrix.
uint32_t ComImage_bayerWideToRgb888(ComImage* dst, const ComImage* src);
// The params pointer is const, so one filled struct can be reused across calls and is not changed
// by them.
uint32_t ComImage_bayerWideToRgb888Params(ComImage* dst, const ComImage* src, const BayerColourParams* params);
// These three entries take only a destination and a source, like every kernel in this header. Any
// mosaic choice is therefore fixed by the kernel and the images, not by an argument.
uint32_t ComImage_rgb24ToBayer8(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb24ToBayerWide(ComImage* dst, const ComImage* src);
uint32_t ComImage_rgb888ToBayer16(ComImage* dst, const ComImage* src);

#endif
