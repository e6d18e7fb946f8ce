// Process-wide drawing state of the debug overlay, shared by its text and shape operations.
#ifndef MOTION_ENGINE_OVERLAYSTATE_H
#define MOTION_ENGINE_OVERLAYSTATE_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "motion/common/ComImage.h"

struct OverlayState {
    int32_t glyphWidth, glyphHeight;
    uint8_t fgY, fgU, fgV, fgR, fgG, fgB;
    uint8_t bgY, bgU, bgV, bgR, bgG, bgB;
    int32_t lineWidth;
    int32_t graphMax, graphMin;
    int32_t graphCount;
    int32_t initialised;
    uint8_t* glyphBlock;
};

// The one lock every drawing operation holds, and the state it guards.
pthread_mutex_t* Overlay_lock(void);
OverlayState* Overlay_state(void);
// Sets the current colour from its RGB form (the YCbCr form follows); the lock is held.
void Overlay_setColorRgbLocked(uint8_t r, uint8_t g, uint8_t b);
void Overlay_drawStringLocked(ComImage* image, int32_t x, int32_t y, const char* text);

// Where the YCbCr samples of pixel (x, y) live: byte pointers for Y, U and V (U and V null when
// the format keeps no chroma); for packed 4:2:2 also the group's other Y byte. False for formats
// without YCbCr samples (and INT32).
struct OverlayYuvSites {
    uint8_t *y, *u, *v, *y2;
};
bool Overlay_yuvSites(const ComImage* image, int32_t x, int32_t y, OverlayYuvSites* sites);

// A 4-byte sample (INT32 and Lab images) at p. A host's row stride need not be a multiple of 4,
// so samples are read and written through memcpy, never through an int32_t pointer that may be
// misaligned.
inline int32_t Overlay_loadInt32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void Overlay_storeInt32(uint8_t* p, int32_t v) { memcpy(p, &v, sizeof v); }

#endif
