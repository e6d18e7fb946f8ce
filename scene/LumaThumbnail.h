// Half-size luma thumbnail of a preview frame, from a luma plane in memory or from an
// OpenGL ES texture, and the texture read-back it uses.
#ifndef XLQ_SCENE_LUMATHUMBNAIL_H
#define XLQ_SCENE_LUMATHUMBNAIL_H

#include <stddef.h>
#include <stdint.h>

namespace xlqscene {

class Chdrmode;

// Largest frame accepted, in pixels (keeps weighted histogram totals in 32 bits).
constexpr int64_t kMaxFramePixels = (int64_t{1} << 30) - 1;

// True when width x height is a frame size the detector handles.
bool FrameSizeValid(int width, int height);

// Luma of one RGBA pixel: (77 R + 150 G + 29 B + 128) / 256.
inline uint8_t RgbaLuma(const uint8_t* px) {
    return static_cast<uint8_t>((77u * px[0] + 150u * px[1] + 29u * px[2] + 128u) >> 8);
}

// (Re)allocates the thumbnail of `mode` for its current frame size: reused while the
// size stays the same. False when memory runs out.
bool PrepareThumbnail(Chdrmode* mode);

// Thumbnail from a luma plane: every output pixel is the rounded mean of a 2x2 block.
// A last odd row or column of the frame is dropped.
void ThumbnailFromPlane(const uint8_t* plane, int width, int height, int stride, uint8_t* thumb);

// Thumbnail from width x height RGBA pixels (row 0 first): the luma of the pixels whose
// row and column are both even. A last odd row or column is dropped.
void ThumbnailFromRgba(const uint8_t* rgba, int width, int height, uint8_t* thumb);

// Reads width x height texels of `textureId` (GL_TEXTURE_2D, level 0) as RGBA bytes
// on the calling thread's current context into `rgba` (width x height x 4 bytes, rows
// packed). The context's framebuffer bindings, pixel-store state, pixel buffer bindings
// and pending GL errors are as the caller left them afterwards. False when the texture
// cannot be attached or read back as RGBA bytes (the buffer is then zero).
bool ReadTextureRgba(uint32_t textureId, int width, int height, uint8_t* rgba);

// Builds the thumbnail of the current frame of `mode` (m_nFrameWidth x m_nFrameHeight
// already set) from the memory plane or the texture, as the handle's input kind says.
bool BuildLumaThumbnail(Chdrmode* mode, const uint8_t* plane, int stride, uint32_t textureId);

}  // namespace xlqscene

#endif
