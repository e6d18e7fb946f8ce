// Debug overlay: a small drawing library for engine images (colours, text with a built-in
// 24 x 48 font, pixel access in several colour forms, lines and simple shapes).
// The drawing state (colours, line width, glyph cache) is process-wide; every operation that
// reads or changes it holds one process-wide lock, so several threads may draw at once.
#ifndef MOTION_ENGINE_OVERLAY_H
#define MOTION_ENGINE_OVERLAY_H

#include <stdint.h>

#include "motion/common/ComImage.h"

// ---- colours, glyphs and text ----
uint32_t Overlay_setColorYuv(uint8_t y, uint8_t u, uint8_t v);
// Reads the foreground colour; returns COM_E_INVALID_ARG if any pointer is null.
uint32_t Overlay_getColorYuv(uint8_t* y, uint8_t* u, uint8_t* v);
uint32_t Overlay_setColorRgb(uint8_t r, uint8_t g, uint8_t b);
uint32_t Overlay_setColorHsv(uint8_t h, uint8_t s, uint8_t v);
// Indices above 255 are rejected; 0..15 are greys of value index * 17, and the rest are saturated
// hues at index * 37 modulo 256, dimming by 48 every 64 indices.
uint32_t Overlay_setColorIndex(uint32_t index);
// The background colour fills each glyph's outline, a one-pixel border around the strokes.
uint32_t Overlay_setBackgroundYuv(uint8_t y, uint8_t u, uint8_t v);
uint32_t Overlay_setBackgroundRgb(uint8_t r, uint8_t g, uint8_t b);
// A width or height below 1 keeps the current size but still rebuilds the cache; glyphs are
// resampled from the 24 x 48 font by nearest sample.
uint32_t Overlay_setGlyphSize(int32_t width, int32_t height);
// Both pointers must be non-null.
uint32_t Overlay_getGlyphSize(int32_t* width, int32_t* height);
uint32_t Overlay_rasterGlyph(ComImage* glyph, int32_t ch);
// Draws with the top-left corner at (x, y), clipped to the image; it returns 0 even when nothing
// is drawn.
uint32_t Overlay_drawGlyph(ComImage* image, int32_t x, int32_t y, int32_t ch);
// A newline goes back to x and down one glyph height; every other byte advances one glyph width.
uint32_t Overlay_drawString(ComImage* image, int32_t x, int32_t y, const char* text);

// ---- pixel access and colour conversions ----
uint32_t Overlay_plotPixelYuv(ComImage* image, int32_t x, int32_t y, uint8_t Y, uint8_t U, uint8_t V);
uint32_t Overlay_plotPixelRgb(ComImage* image, int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b);
uint32_t Overlay_plotPixelHsv(ComImage* image, int32_t x, int32_t y, uint8_t h, uint8_t s, uint8_t v);
// Glyph drawing calls this with alpha 255 - p, so fully inked glyph pixels pass 255.
uint32_t Overlay_blendPixelYuv(ComImage* image, int32_t x, int32_t y, uint8_t Y, uint8_t U, uint8_t V, uint8_t alpha);
uint32_t Overlay_blendPixelRgb(ComImage* image, int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t alpha);
uint32_t Overlay_readPixelYuv(const ComImage* image, int32_t x, int32_t y, uint8_t* Y, uint8_t* U, uint8_t* V);
uint32_t Overlay_readPixelRgb(const ComImage* image, int32_t x, int32_t y, uint8_t* r, uint8_t* g, uint8_t* b);
// The colour setters use this and rgbToYuv to keep the YUV and RGB forms of a colour in step.
uint32_t Overlay_yuvToRgb(uint8_t y, uint8_t u, uint8_t v, uint8_t* r, uint8_t* g, uint8_t* b);
uint32_t Overlay_rgbToYuv(uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u, uint8_t* v);
uint32_t Overlay_rgbToHsv(uint8_t r, uint8_t g, uint8_t b, uint8_t* h, uint8_t* s, uint8_t* v);
uint32_t Overlay_hsvToRgb(uint8_t h, uint8_t s, uint8_t v, uint8_t* r, uint8_t* g, uint8_t* b);
uint32_t Overlay_plotPixelLab(ComImage* image, int32_t x, int32_t y, int32_t L, int32_t a, int32_t b);
uint32_t Overlay_blendPixelHsv(ComImage* image, int32_t x, int32_t y, uint8_t h, uint8_t s, uint8_t v, uint8_t alpha);
uint32_t Overlay_blendPixelLab(ComImage* image, int32_t x, int32_t y, int32_t L, int32_t a, int32_t b, uint8_t alpha);
uint32_t Overlay_readPixelHsv(const ComImage* image, int32_t x, int32_t y, uint8_t* h, uint8_t* s, uint8_t* v);
uint32_t Overlay_readPixelLab(const ComImage* image, int32_t x, int32_t y, int32_t* L, int32_t* a, int32_t* b);
uint32_t Overlay_rgbToLab(uint8_t r, uint8_t g, uint8_t b, int32_t* L, int32_t* a, int32_t* bb);
uint32_t Overlay_labToRgb(int32_t L, int32_t a, int32_t b, uint8_t* r, uint8_t* g, uint8_t* bb);
uint32_t Overlay_yuvToLab(uint8_t y, uint8_t u, uint8_t v, int32_t* L, int32_t* a, int32_t* b);
uint32_t Overlay_labToYuv(int32_t L, int32_t a, int32_t b, uint8_t* y, uint8_t* u, uint8_t* v);
// Sets the foreground colour, converting Lab directly to both its RGB and YUV forms under the
// lock.
uint32_t Overlay_setColorLab(int32_t L, int32_t a, int32_t b);
uint32_t Overlay_yuvToHsv(uint8_t y, uint8_t u, uint8_t v, uint8_t* h, uint8_t* s, uint8_t* vv);
// The colour index palette builds its entries through this.
uint32_t Overlay_hsvToYuv(uint8_t h, uint8_t s, uint8_t v, uint8_t* y, uint8_t* u, uint8_t* vv);

// ---- lines and shapes (current colour and line width) ----
uint32_t Overlay_setLineWidth(int32_t width);
uint32_t Overlay_drawLine(ComImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
uint32_t Overlay_drawLineQ15(ComImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
uint32_t Overlay_drawRect(ComImage* image, const int32_t* rect);
uint32_t Overlay_fillRect(ComImage* image, const int32_t* rect);
uint32_t Overlay_fillDisc(ComImage* image, int32_t cx, int32_t cy, int32_t r);
uint32_t Overlay_drawCircle(ComImage* image, int32_t cx, int32_t cy, int32_t r);
uint32_t Overlay_drawEllipse(ComImage* image, int32_t cx, int32_t cy, int32_t rx, int32_t ry);
uint32_t Overlay_drawRotatedEllipse(ComImage* image, int32_t cx, int32_t cy, int32_t rx, int32_t ry, int32_t angle);
uint32_t Overlay_fillRectRgb(ComImage* image, const int32_t* rect, uint8_t r, uint8_t g, uint8_t b);
uint32_t Overlay_fillRectYuv(ComImage* image, const int32_t* rect, uint8_t y, uint8_t u, uint8_t v);
uint32_t Overlay_resetGraph(void);
uint32_t Overlay_setGraphRange(int32_t min, int32_t max);
// labels may be null (no text) or hold count entries, each null or a text.
uint32_t Overlay_drawGraph(ComImage* image, const int32_t* rect, const int32_t* values, int32_t count,
                           const char* const* labels);

// ---- image paste and conversion ----
uint32_t Overlay_pasteFit(ComImage* dst, const int32_t* dstRect, const ComImage* src, const int32_t* srcRect);
uint32_t Overlay_pasteScaled(ComImage* dst, const int32_t* dstRect, const ComImage* src, const int32_t* srcRectQ15);
uint32_t Overlay_pasteFitBlend(ComImage* dst, const int32_t* dstRect, const ComImage* src, const int32_t* srcRect,
                               uint8_t alpha);
uint32_t Overlay_convertImage(ComImage* dst, const ComImage* src);

#endif
