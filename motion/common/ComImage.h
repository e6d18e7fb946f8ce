// Image formats, plane layout, the ComImage descriptor and the image library operations.
#ifndef MOTION_COMMON_COMIMAGE_H
#define MOTION_COMMON_COMIMAGE_H

#include <stdint.h>

#include "motion/common/ComHeap.h"

// Format codes are indexes into the layout tables and switches. Only some codes are named here;
// unnamed codes between them, such as 5 to 8, 41 to 43 or 53 to 55, are still handled by range in
// createView. COM_FMT_COUNT is the exclusive upper bound that entry points check, and code 0 is
// refused by copy and createView.
enum {
    COM_FMT_NONE = 0, COM_FMT_RGB565 = 1, COM_FMT_RGB888 = 2, COM_FMT_BGR888 = 3,
    COM_FMT_BGRA8888 = 4, COM_FMT_RGBA8888 = 9, COM_FMT_ARGB8888 = 15,
    COM_FMT_YUV422_YUYV = 16, COM_FMT_YUV422_UYVY = 21,
    COM_FMT_YUV422_PLANAR = 24, COM_FMT_YUV422_SEMIPLANAR = 25, COM_FMT_YUV420_PLANAR = 26,
    COM_FMT_YUV420_SEMIPLANAR = 27, COM_FMT_YVU422_SEMIPLANAR = 28, COM_FMT_YVU420_SEMIPLANAR = 29,
    COM_FMT_YUV444_YUV = 30, COM_FMT_YUV444_PLANAR = 36,
    COM_FMT_YUV10B420_SEMIPLANAR = 37, COM_FMT_YVU10B420_SEMIPLANAR = 38, COM_FMT_YUV10B_PACKED_LE_420S = 39,
    COM_FMT_BAYER8_RGGB = 40, COM_FMT_BAYER10_UNPACKED_RGGB = 44, COM_FMT_BAYER10_M8L2PACKED_RGGB = 48,
    COM_FMT_BAYER12_UNPACKED_RGGB = 52, COM_FMT_BAYER16_RGGB = 56,
    // UINT8, UINT16, UINT88 and UINT1616 are the formats singlePlaneView gives to luma and chroma
    // views of YUV sources.
    COM_FMT_UINT8 = 60, COM_FMT_INT32 = 61, COM_FMT_HSV = 62, COM_FMT_LAB = 63, COM_FMT_UINT16 = 64,
    COM_FMT_RGB161616 = 65, COM_FMT_FLOAT = 66, COM_FMT_UINT88 = 67, COM_FMT_INT16 = 68, COM_FMT_UINT1616 = 69,
    COM_FMT_YUV9_44_UV = 70, COM_FMT_YUV9_44_VU = 71,
    COM_FMT_COUNT = 72
};

// Describes one image. Either plane 0 owns a heap buffer that also holds planes 1 and 2 at fixed
// offsets, or external is 1 and every plane belongs to the caller; views are always external.
struct ComImage {
    int32_t width;
    int32_t height;
    int32_t format;
    int32_t external;  // 1: planes belong to someone else
    // Planes a format does not use are null; in an owned image planes 1 and 2 point into the
    // plane-0 buffer, so only plane0 is ever freed.
    uint8_t* plane0;
    uint8_t* plane1;
    uint8_t* plane2;
    // Byte distance between row starts in each plane; views keep the source's strides, so a view's
    // stride can exceed its own row width.
    int32_t stride0;
    int32_t stride1;
    int32_t stride2;
    // Heap that setLayout allocates from and frees to; destroy zeroes it, so a destroyed
    // descriptor must be constructed again before it can own a buffer.
    ComHeap* heap;
};

// Planes handed to ComImage_setLayout: the pointers the format has, then one stride per plane.
// Unused trailing entries are ignored.
struct ComImagePlanes {
    uint8_t* planes[3];
    int32_t strides[3];
};

// ---- formats and plane layout ----
int32_t ComImage_formatFromName(const char* name);
const char* ComImage_formatName(int32_t code);
// As setLayout uses it, query 0 is the owned buffer size (0 when that does not fit in 32 bits), 2
// and 5 are the offsets from plane 0 to plane 1 and from plane 1 to plane 2, and with height 1,
// queries 4, 7 and 10 give the packed strides of planes 0, 1 and 2.
uint32_t ComImage_layoutInfo(int32_t width, int32_t height, int32_t format, int32_t query);
uint32_t ComImage_pixelOffset(int32_t width, int32_t height, int32_t format, int32_t query);
// Number of plane pointers that create, setLayout and copy read or fill for a format.
int32_t ComImage_planeCount(int32_t format);

int32_t ComImage_isRgb(int32_t f);
int32_t ComImage_isRgba(int32_t f);
int32_t ComImage_isYuv(int32_t f);
int32_t ComImage_isYuv422Packed(int32_t f);
int32_t ComImage_isYuv422(int32_t f);
int32_t ComImage_isYvu422Semiplanar(int32_t f);
int32_t ComImage_isYuv420(int32_t f);
int32_t ComImage_isYvu420Semiplanar(int32_t f);
int32_t ComImage_isYuv444Packed(int32_t f);
int32_t ComImage_isYuv444(int32_t f);
int32_t ComImage_isPlanarYuv(int32_t f);
int32_t ComImage_isSemiplanarUv(int32_t f);
int32_t ComImage_isSemiplanarVu(int32_t f);
int32_t ComImage_isYuv10Semiplanar(int32_t f);
int32_t ComImage_isYuv10Packed(int32_t f);
int32_t ComImage_isBayer8(int32_t f);
int32_t ComImage_isBayer10(int32_t f);
int32_t ComImage_isBayer10Packed(int32_t f);
int32_t ComImage_isBayer12(int32_t f);
int32_t ComImage_isBayer16(int32_t f);
int32_t ComImage_isBayerWide(int32_t f);

// ---- descriptor, views and copies ----
uint32_t ComImage_construct(ComImage* image, ComHeap* heap);
// Frees an owned buffer, then zeroes the whole descriptor, heap included.
uint32_t ComImage_destroy(ComImage* image);
// With planes null the image is allocated from its heap; otherwise planes is the pixel pointer for
// one-plane formats or an array of planeCount pointers, and packed strides are assumed.
uint32_t ComImage_create(ComImage* image, int32_t width, int32_t height, void* planes, int32_t format);
// With planes null the image owns a buffer sized for the geometry, reused when the size is
// unchanged; otherwise it adopts the caller's pointers and strides and releases any owned buffer.
uint32_t ComImage_setLayout(ComImage* image, int32_t width, int32_t height, const ComImagePlanes* planes,
                            int32_t format);
// The view shares src's memory and strides, so src must outlive it.
uint32_t ComImage_createView(ComImage* view, const ComImage* src, int32_t x, int32_t y, int32_t width,
                             int32_t height);
// Single-plane views are one of UINT8, UINT16, UINT88 or UINT1616 and halve the width or height
// wherever the chroma is subsampled.
uint32_t ComImage_createLumaView(ComImage* view, const ComImage* src, int32_t x, int32_t y, int32_t width,
                                 int32_t height);
uint32_t ComImage_createUView(ComImage* view, const ComImage* src, int32_t x, int32_t y, int32_t width,
                              int32_t height);
uint32_t ComImage_createVView(ComImage* view, const ComImage* src, int32_t x, int32_t y, int32_t width,
                              int32_t height);
uint32_t ComImage_createChromaView(ComImage* view, const ComImage* src, int32_t x, int32_t y, int32_t width,
                                   int32_t height);
// The same descriptor, or a destination sharing plane 0 with the source, returns COM_OK without
// copying.
uint32_t ComImage_copy(ComImage* dst, const ComImage* src);
// rect is {left, top, right, bottom} with right and bottom exclusive; an empty rect succeeds
// without copying.
uint32_t ComImage_copyRect(ComImage* dst, const ComImage* src, int32_t dx, int32_t dy, const int32_t* rect);
// These fills write only plane 0, each row capped at the whole elements its packed width holds.
uint32_t ComImage_fillPlane(ComImage* image, uint32_t value);
uint32_t ComImage_fillFloat(ComImage* image, float value);
uint32_t ComImage_fillRgb161616(ComImage* image, uint16_t r, uint16_t g, uint16_t b);
uint32_t ComImage_fillRgb(ComImage* image, uint8_t r, uint8_t g, uint8_t b);
uint32_t ComImage_getChannelOrder(const ComImage* image, int32_t* r, int32_t* g, int32_t* b);

// ---- plane fills and channel orders ----
uint32_t ComImage_fillAll(ComImage* image, uint8_t value);
uint32_t ComImage_fill16(ComImage* image, uint16_t value);
uint32_t ComImage_fill88(ComImage* image, uint8_t c0, uint8_t c1);
uint32_t ComImage_fill1616(ComImage* image, uint16_t c0, uint16_t c1);
uint32_t ComImage_fill24(ComImage* image, uint8_t c0, uint8_t c1, uint8_t c2);
uint32_t ComImage_fillRgba(ComImage* image, uint8_t b, uint8_t g, uint8_t r, uint8_t a);
uint32_t ComImage_fillYuv422Packed(ComImage* image, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
uint32_t ComImage_fillYuv420Planar(ComImage* image, uint8_t y, uint8_t u, uint8_t v);
uint32_t ComImage_fillYuv420Semiplanar(ComImage* image, uint8_t y, uint8_t c0, uint8_t c1);
uint32_t ComImage_fillYuv422Planar(ComImage* image, uint8_t y, uint8_t u, uint8_t v);
uint32_t ComImage_fillYuv422Semiplanar(ComImage* image, uint8_t y, uint8_t c0, uint8_t c1);
uint32_t ComImage_fillYuv444Planar(ComImage* image, uint8_t y, uint8_t u, uint8_t v);
uint32_t ComImage_fillYuv16Semiplanar(ComImage* image, uint16_t y, uint16_t c0, uint16_t c1);
uint32_t ComImage_getRgbaOrder(int32_t* b, int32_t* g, int32_t* r, int32_t* a, int32_t format);
uint32_t ComImage_getYuv422Order(int32_t* y0, int32_t* y1, int32_t* u, int32_t* v, int32_t format);
uint32_t ComImage_getYuv444Order(int32_t* y, int32_t* u, int32_t* v, int32_t format);

// ---- crop, scale and grey extraction (rect = {left, top, right, bottom}) ----
uint32_t ComImage_convert(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromUint8(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromUint8Basic(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromUint16(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromRgba(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromYuv422Packed(ComImage* dst, const ComImage* src, const int32_t* rect,
                                            int32_t scale);
uint32_t ComImage_scaleGrayFromYuvPlanes(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromYuv444Packed(ComImage* dst, const ComImage* src, const int32_t* rect,
                                            int32_t scale);
uint32_t ComImage_scaleGrayFromYuv10Semiplanar(ComImage* dst, const ComImage* src, const int32_t* rect,
                                               int32_t scale);
uint32_t ComImage_scaleGrayFromRgb565(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromRgb888(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromBayer8(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromBayer10(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromBayer12(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromBayer16(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale);
uint32_t ComImage_scaleGrayFromBayerWide(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale,
                                         int32_t phase, int32_t shift);
uint32_t ComImage_scaleGrayFromBayer10Packed(ComImage* dst, const ComImage* src, const int32_t* rect,
                                             int32_t scale);

#endif
