// Debug overlay: process-wide drawing state, colours, glyph cache and text.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComStatus.h"
#include "motion/engine/Overlay.h"
#include "motion/engine/OverlayState.h"

namespace {

// Glyphs of characters 33..126, 24 x 48 bytes each (255 empty, 0 full ink).
const char kFont[] =
#include "motion/engine/OverlayFont.inc"
    ;

// Each glyph is kFontH rows of kFontW bytes, so (ch, row, col) sits at byte ((ch - 33) * 48 + row)
// * 24 + col; '!' starts at 0 and '"' at 1152.
enum { kFontW = 24, kFontH = 48, kFontFirst = 33, kFontLast = 126 };

// Palette of setColorIndex: 256 colours (Y, Cb, Cr) spread over hue and brightness.
void paletteEntry(uint32_t index, uint8_t* y, uint8_t* u, uint8_t* v) {
    // Hue steps by 37 modulo 256, so neighbouring indices land far apart on the hue circle (index
    // 7 gives 259 & 255 = 3); brightness drops by 48 for each block of 64 indices: 255, 207, 159,
    // 111.
    uint8_t hue = static_cast<uint8_t>((index * 37u) & 255u);
    uint8_t val = static_cast<uint8_t>(255 - (index >> 6) * 48);
    // Indices 0..15 are greys (saturation 0) with value index * 17, from 0 up to 255 at index 15;
    // every other index is fully saturated.
    Overlay_hsvToYuv(hue, static_cast<uint8_t>(index < 16 ? 0 : 255), index < 16 ? static_cast<uint8_t>(index * 17) : val, y, u, v);
}

// Guards gState, the glyph heap and both glyph caches; the *Locked functions expect it to be held
// already.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
OverlayState gState = {24, 48, 255, 128, 128, 255, 255, 255, 0, 128, 128, 0, 0, 0, 1, -1, 1, 0, 0, nullptr};
// Carves its memory out of gState.glyphBlock, so freeing that block drops every cached glyph at
// once.
ComHeap gGlyphHeap;
// Indexed by character code; only 33..126 are ever filled, because drawGlyphLocked rejects the
// rest before prepareGlyph.
ComImage gGlyphs[256], gOutlines[256];

// Codes outside 33..126 read as empty (255); row and col are not checked, so callers must keep row
// < 48 and col < 24.
uint8_t fontAt(int32_t ch, int32_t row, int32_t col) {
    if (ch < kFontFirst || ch > kFontLast) return 255;
    return static_cast<uint8_t>(kFont[(static_cast<size_t>(ch - kFontFirst) * kFontH + row) * kFontW + col]);
}

// Lays out the glyph cache for a size; the cache stays empty (glyphs skipped) when the block
// cannot be allocated.
void setGlyphSizeLocked(int32_t width, int32_t height) {
    // Same size after the first layout: the cache is kept as is.
    if (gState.initialised && width == gState.glyphWidth && height == gState.glyphHeight) return;
    gState.initialised = 1;
    // A width or height below 1 keeps the current size but still rebuilds the cache;
    // setGlyphSizeLocked(-1, -1) lays it out at the current size.
    if (width >= 1 && height >= 1) {
        gState.glyphWidth = width;
        gState.glyphHeight = height;
    }
    free(gState.glyphBlock);
    gState.glyphBlock = nullptr;
    // 512 is 256 codes times two images (glyph and outline) of width x height bytes; 24 x 48 asks
    // for 589,824 bytes.
    uint64_t bytes = static_cast<uint64_t>(gState.glyphWidth) * static_cast<uint64_t>(gState.glyphHeight) * 512u;
    // Sizes above 0xFFFFFFF0 leave the block null, so the heap size below always fits in 32 bits.
    if (bytes <= 0xFFFFFFF0u) gState.glyphBlock = static_cast<uint8_t*>(malloc(static_cast<size_t>(bytes)));
    if (gState.glyphBlock) ComHeap_init(&gGlyphHeap, gState.glyphBlock, static_cast<uint32_t>(bytes));
    for (int c = 0; c < 256; ++c) {
        // Zeroing clears plane0 of every entry, which prepareGlyph reads as not yet created;
        // without a block the entries stay zeroed.
        memset(&gGlyphs[c], 0, sizeof(ComImage));
        memset(&gOutlines[c], 0, sizeof(ComImage));
        if (gState.glyphBlock) {
            ComImage_construct(&gGlyphs[c], &gGlyphHeap);
            ComImage_construct(&gOutlines[c], &gGlyphHeap);
        }
    }
}

// The glyph block goes back to the system when the library is unloaded (a host may load and
// unload it for every camera session) or the process ends; a later glyph lays the cache out anew.
__attribute__((destructor)) void releaseGlyphBlock() {
    pthread_mutex_lock(&gLock);
    free(gState.glyphBlock);
    gState.glyphBlock = nullptr;
    // With initialised cleared, the next drawGlyphLocked lays the cache out again and re-zeroes
    // the images that pointed into the freed block.
    gState.initialised = 0;
    pthread_mutex_unlock(&gLock);
}

// Creates glyph and outline images of ch; false when they cannot be made.
bool prepareGlyph(int32_t ch) {
    if (!gState.glyphBlock) return false;
    // The outline is created last, so a non-null outline plane means both images exist.
    if (gOutlines[ch].plane0) return true;
    const int32_t w = gState.glyphWidth, h = gState.glyphHeight;
    if (ComImage_create(&gGlyphs[ch], w, h, nullptr, COM_FMT_UINT8)) return false;
    if (ComImage_create(&gOutlines[ch], w, h, nullptr, COM_FMT_UINT8)) {
        // The glyph is rebuilt as an empty image on the heap, so a later call retries from a clean
        // state.
        ComImage_destroy(&gGlyphs[ch]);
        ComImage_construct(&gGlyphs[ch], &gGlyphHeap);
        return false;
    }
    Overlay_rasterGlyph(&gGlyphs[ch], ch);
    Overlay_rasterGlyph(&gOutlines[ch], ch);
    // The outline is the 3 x 3 minimum of the glyph, pixels outside counting as 255.
    const ComImage& g = gGlyphs[ch];
    ComImage& o = gOutlines[ch];
    // Ink of 0 at (5, 5) makes outline pixels (4..6, 4..6) zero, which widens every stroke by one
    // pixel; drawn first in the background colour, it shows as a one-pixel border around the
    // glyph.
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            uint8_t m = 255;
            for (int32_t a = r - 1; a <= r + 1; ++a)
                for (int32_t b = c - 1; b <= c + 1; ++b)
                    if (a >= 0 && a < h && b >= 0 && b < w) {
                        uint8_t v = g.plane0[a * g.stride0 + b];
                        if (v < m) m = v;
                    }
            o.plane0[r * o.stride0 + c] = m;
        }
    return true;
}

// Takes the fast path only when both colours have neutral chroma and the format is 24..27 or
// UINT8, so only the bytes of plane0 need changing.
bool lumaOnly(const ComImage* im) {
    const int32_t f = im->format;
    return gState.fgU == 128 && gState.fgV == 128 && gState.bgU == 128 && gState.bgV == 128 &&
           (f == 24 || f == 25 || f == 26 || f == 27 || f == COM_FMT_UINT8);
}

void drawGlyphLocked(ComImage* im, int32_t x, int32_t y, int32_t ch) {
    if (!im || ch < 33 || ch > 126) return;
    if (!gState.initialised) setGlyphSizeLocked(-1, -1);
    if (!prepareGlyph(ch)) return;  // no room for the glyph: it is skipped
    const int32_t gw = gState.glyphWidth, gh = gState.glyphHeight;
    const ComImage* layers[2] = {&gOutlines[ch], &gGlyphs[ch]};
    if (lumaOnly(im)) {
        const uint8_t col[2] = {gState.bgY, gState.fgY};
        // Clips the glyph to the image: y = -10 with height 48 draws rows 10..47, and y = 80 in a
        // 100-row image draws rows 0..19.
        const int32_t r0 = y < 0 ? -y : 0, r1 = (gh < im->height - y ? gh : im->height - y);
        const int32_t c0 = x < 0 ? -x : 0, c1 = (gw < im->width - x ? gw : im->width - x);
        // Layer 0 (outline, background colour) goes down first and layer 1 (glyph, foreground
        // colour) goes on top.
        for (int l = 0; l < 2; ++l)
            for (int32_t r = r0; r < r1; ++r) {
                uint8_t* L = im->plane0 + static_cast<int64_t>(y + r) * im->stride0 + x;
                const uint8_t* p = layers[l]->plane0 + r * layers[l]->stride0;
                for (int32_t c = c0; c < c1; ++c)
                    if (p[c] < 255) L[c] = static_cast<uint8_t>((L[c] * p[c] + (256 - p[c]) * col[l]) >> 8);
            }
        return;
    }
    // Other formats and colours go pixel by pixel through Overlay_blendPixelYuv with alpha 255 -
    // p, so full ink passes 255; each pixel is clipped on its own.
    for (int l = 0; l < 2; ++l) {
        const uint8_t Y = l ? gState.fgY : gState.bgY, U = l ? gState.fgU : gState.bgU, V = l ? gState.fgV : gState.bgV;
        for (int32_t r = 0; r < gh; ++r) {
            if (y + r < 0 || y + r >= im->height) continue;
            const uint8_t* p = layers[l]->plane0 + r * layers[l]->stride0;
            for (int32_t c = 0; c < gw; ++c)
                if (x + c >= 0 && x + c < im->width && p[c] != 255)
                    Overlay_blendPixelYuv(im, x + c, y + r, Y, U, V, static_cast<uint8_t>(255 - p[c]));
        }
    }
}

// Runs f while holding the drawing lock; the operation's result is 0.
template <typename F>
uint32_t underLock(F f) {
    pthread_mutex_lock(&gLock);
    f();
    pthread_mutex_unlock(&gLock);
    return 0;
}

// One colour of the state in both of its forms.
struct ColourSlot {
    // References, so the setters write straight into the gState fields.
    uint8_t &y, &u, &v, &r, &g, &b;
};
ColourSlot foreground() { return {gState.fgY, gState.fgU, gState.fgV, gState.fgR, gState.fgG, gState.fgB}; }
ColourSlot background() { return {gState.bgY, gState.bgU, gState.bgV, gState.bgR, gState.bgG, gState.bgB}; }

// Sets a colour from its YUV form (the RGB form follows), or from its RGB form.
void setYuvLocked(ColourSlot c, uint8_t y, uint8_t u, uint8_t v) {
    c.y = y;
    c.u = u;
    c.v = v;
    // The RGB form is derived from the YUV form, keeping both forms of the colour in step.
    Overlay_yuvToRgb(y, u, v, &c.r, &c.g, &c.b);
}
void setRgbLocked(ColourSlot c, uint8_t r, uint8_t g, uint8_t b) {
    c.r = r;
    c.g = g;
    c.b = b;
    Overlay_rgbToYuv(r, g, b, &c.y, &c.u, &c.v);
}

}  // namespace

// Other overlay code takes this same lock before calling the *Locked functions.
pthread_mutex_t* Overlay_lock(void) { return &gLock; }
// Does not take the lock; the caller must hold Overlay_lock().
void Overlay_setColorRgbLocked(uint8_t r, uint8_t g, uint8_t b) { setRgbLocked(foreground(), r, g, b); }
OverlayState* Overlay_state(void) { return &gState; }

// The caller must hold the lock.
void Overlay_drawStringLocked(ComImage* image, int32_t x0, int32_t y0, const char* text) {
    if (!text) return;
    int32_t x = x0, y = y0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // A newline (10) goes back to x0 and moves down one glyph height.
        if (*p == 10) {
            x = x0;
            y += gState.glyphHeight;
            continue;
        }
        // Spaces and other non-printing bytes draw nothing but still advance: with 24-wide glyphs,
        // "a b" puts b at x0 + 48.
        if (*p >= 33 && *p <= 126) drawGlyphLocked(image, x, y, *p);
        x += gState.glyphWidth;
    }
}

uint32_t Overlay_setColorYuv(uint8_t y, uint8_t u, uint8_t v) {
    return underLock([&] { setYuvLocked(foreground(), y, u, v); });
}

uint32_t Overlay_getColorYuv(uint8_t* y, uint8_t* u, uint8_t* v) {
    if (!y || !u || !v) return COM_E_INVALID_ARG;
    return underLock([&] {
        *y = gState.fgY;
        *u = gState.fgU;
        *v = gState.fgV;
    });
}

uint32_t Overlay_setColorRgb(uint8_t r, uint8_t g, uint8_t b) {
    return underLock([&] { setRgbLocked(foreground(), r, g, b); });
}

uint32_t Overlay_setColorHsv(uint8_t h, uint8_t s, uint8_t v) {
    return underLock([&] {
        // Converts HSV to both forms directly instead of going through setYuvLocked.
        Overlay_hsvToRgb(h, s, v, &gState.fgR, &gState.fgG, &gState.fgB);
        Overlay_hsvToYuv(h, s, v, &gState.fgY, &gState.fgU, &gState.fgV);
    });
}

uint32_t Overlay_setColorIndex(uint32_t index) {
    if (index > 255) return COM_E_INVALID_ARG;
    uint8_t y, u, v;
    paletteEntry(index, &y, &u, &v);
    // paletteEntry reads no shared state, so only the set itself needs the lock.
    return Overlay_setColorYuv(y, u, v);
}

uint32_t Overlay_setBackgroundYuv(uint8_t y, uint8_t u, uint8_t v) {
    return underLock([&] { setYuvLocked(background(), y, u, v); });
}

uint32_t Overlay_setBackgroundRgb(uint8_t r, uint8_t g, uint8_t b) {
    return underLock([&] { setRgbLocked(background(), r, g, b); });
}

uint32_t Overlay_setGlyphSize(int32_t width, int32_t height) {
    return underLock([&] { setGlyphSizeLocked(width, height); });
}

// Both pointers must be non-null.
uint32_t Overlay_getGlyphSize(int32_t* width, int32_t* height) {
    return underLock([&] {
        *width = gState.glyphWidth;
        *height = gState.glyphHeight;
    });
}

uint32_t Overlay_rasterGlyph(ComImage* glyph, int32_t ch) {
    if (!glyph || !glyph->plane0 || glyph->width < 1 || glyph->height < 1) return COM_E_INVALID_ARG;
    // 786432 = 24 << 15 and 1572864 = 48 << 15, so the Q15 steps span the font by nearest sample;
    // width 12 gives xs = 65536, so column c reads font column 2c. The function takes no lock and
    // reads only the font.
    const int32_t xs = 786432 / glyph->width, ys = 1572864 / glyph->height;
    int32_t yq = 0;
    for (int32_t r = 0; r < glyph->height; ++r, yq += ys) {
        int32_t xq = 0;
        for (int32_t c = 0; c < glyph->width; ++c, xq += xs)
            glyph->plane0[r * glyph->stride0 + c] = fontAt(ch, yq >> 15, xq >> 15);
    }
    return 0;
}

uint32_t Overlay_drawGlyph(ComImage* image, int32_t x, int32_t y, int32_t ch) {
    // Returns 0 even when the glyph is skipped for lack of memory or for a code outside 33..126.
    return underLock([&] { drawGlyphLocked(image, x, y, ch); });
}

uint32_t Overlay_drawString(ComImage* image, int32_t x, int32_t y, const char* text) {
    return underLock([&] { Overlay_drawStringLocked(image, x, y, text); });
}

uint32_t Overlay_setColorLab(int32_t L, int32_t a, int32_t b) {
    return underLock([&] {
        // Converts Lab to both forms directly, like the HSV setter.
        Overlay_labToRgb(L, a, b, &gState.fgR, &gState.fgG, &gState.fgB);
        Overlay_labToYuv(L, a, b, &gState.fgY, &gState.fgU, &gState.fgV);
    });
}
