/*
 * Builds the half-size luma thumbnail that Chdrmode keeps in its own buffer, as m_nProcessType
 * selects. The source is either a luma plane in memory or an OpenGL ES texture read back as RGBA.
 * The plane path averages each 2x2 block, while the texture path takes one pixel per block through
 * RgbaLuma. The read-back borrows only the read framebuffer binding and puts it back before
 * returning.
 */
#include "scene/LumaThumbnail.h"

#include <GLES3/gl3.h>
#include <string.h>

#include <new>

#include "scene/GlHostState.h"
#include "scene/HdrMode.h"
#include "scene/SceneState.h"

namespace xlqscene {

bool FrameSizeValid(int width, int height) {
    // Both sides must be at least 2 so that the thumbnail has at least one pixel.
    if (width < 2 || height < 2) return false;
    return static_cast<int64_t>(width) * height <= kMaxFramePixels;
}

bool PrepareThumbnail(Chdrmode* mode) {
    if (mode->m_pThumbnail != nullptr && mode->m_nFrameWidth == mode->m_nThumbWidth &&
        mode->m_nFrameHeight == mode->m_nThumbHeight) {
        return true;
    }
    // m_nThumbWidth and m_nThumbHeight hold the frame size the buffer was made for, not the
    // thumbnail size. They are zeroed first so that a failed allocation leaves no buffer and a
    // fresh attempt is made on the next frame.
    delete[] mode->m_pThumbnail;
    mode->m_pThumbnail = nullptr;
    mode->m_nThumbWidth = 0;
    mode->m_nThumbHeight = 0;
    const size_t bytes = static_cast<size_t>(mode->m_nFrameWidth / 2) *
                         static_cast<size_t>(mode->m_nFrameHeight / 2);
    // The () zero-fills the buffer, and a frame with a side below 2 still gets a one-byte buffer.
    uint8_t* buf = new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1]();
    if (buf == nullptr) return false;
    mode->m_pThumbnail = buf;
    mode->m_nThumbWidth = mode->m_nFrameWidth;
    mode->m_nThumbHeight = mode->m_nFrameHeight;
    return true;
}

void ThumbnailFromPlane(const uint8_t* plane, int width, int height, int stride, uint8_t* thumb) {
    const int tw = width / 2;
    const int th = height / 2;
    for (int y = 0; y < th; ++y) {
        const uint8_t* r0 = plane + static_cast<size_t>(2 * y) * static_cast<size_t>(stride);
        const uint8_t* r1 = r0 + stride;
        uint8_t* dst = thumb + static_cast<size_t>(y) * static_cast<size_t>(tw);
        for (int x = 0; x < tw; ++x) {
            // Adding 2 rounds the mean: pixels 10, 11, 11 and 11 sum to 43, and (43 + 2) / 4 gives
            // 11.
            const unsigned sum = r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2u;
            dst[x] = static_cast<uint8_t>(sum / 4);
        }
    }
}

void ThumbnailFromRgba(const uint8_t* rgba, int width, int height, uint8_t* thumb) {
    const int tw = width / 2;
    const int th = height / 2;
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    for (int y = 0; y < th; ++y) {
        const uint8_t* src = rgba + static_cast<size_t>(2 * y) * rowBytes;
        uint8_t* dst = thumb + static_cast<size_t>(y) * static_cast<size_t>(tw);
        // Only the pixel at the even row and column of each 2x2 block is used, with no averaging.
        for (int x = 0; x < tw; ++x) dst[x] = RgbaLuma(src + static_cast<size_t>(2 * x) * 4);
    }
}

bool ReadTextureRgba(uint32_t textureId, int width, int height, uint8_t* rgba) {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    // Zeroing first means a failed read leaves a defined, all-zero buffer.
    memset(rgba, 0, bytes);
    // The host's read framebuffer is the one binding this changes; its draw framebuffer,
    // pixel-store values, pixel buffers and pending GL errors stay as they are. Whether
    // the texture can be read is asked of the framebuffer, never of glGetError, whose
    // flag belongs to the host.
    GLint previous = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    // Stays 0 when no framebuffer name was generated, and the failure message then prints that 0.
    GLenum status = 0;  // no framebuffer
    bool ok = false;
    if (fbo != 0) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                               AttachableTexture(textureId), 0);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        status = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER);
        ok = status == GL_FRAMEBUFFER_COMPLETE && ReadBufferGivesBytes(GL_RGBA);
        if (ok) {
            PackStateGuard pack;  // rows of width x 4 bytes into rgba, alignment 1
            glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        }
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
        glDeleteFramebuffers(1, &fbo);
    }
    if (!ok) {
        printf("texture %u read back failed: framebuffer status 0x%x\n", textureId, status);
        LogInfo("texture %u read back failed: framebuffer status 0x%x", textureId, status);
    }
    return ok;
}

bool BuildLumaThumbnail(Chdrmode* mode, const uint8_t* plane, int stride, uint32_t textureId) {
    const int width = mode->m_nFrameWidth;
    const int height = mode->m_nFrameHeight;
    if (mode->m_nProcessType == XLQ_HDR_DETECT_INPUT_MEMORY) {
        if (!PrepareThumbnail(mode)) return false;
        ThumbnailFromPlane(plane, width, height, stride, mode->m_pThumbnail);
        return true;
    }
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    uint8_t* rgba = new (std::nothrow) uint8_t[bytes];
    if (rgba == nullptr) return false;
    // The texture is read before the thumbnail buffer is prepared, so a failed read leaves the
    // previous buffer and its recorded size untouched. rgba is freed on every path after its
    // allocation.
    bool ok = ReadTextureRgba(textureId, width, height, rgba);
    if (ok) ok = PrepareThumbnail(mode);
    if (ok) ThumbnailFromRgba(rgba, width, height, mode->m_pThumbnail);
    delete[] rgba;
    return ok;
}

}  // namespace xlqscene
