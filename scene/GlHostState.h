// The parts of the host's OpenGL ES state that our texture read-backs and uploads depend on.
//
// A host may leave any pixel-store values and pixel buffer bindings in place when it calls
// us. Our copies assume tightly packed rows in client memory, bottom row first: the guards
// below save the host's values, set the defaults for the duration of one copy (alignment 1,
// no row length, no skips, no pixel buffer bound, and for packing no reverse row order where
// the context offers GL_ANGLE_pack_reverse_row_order) and put the host's values back when
// they go. No GL error is read or raised by them.
#ifndef XLQ_SCENE_GLHOSTSTATE_H
#define XLQ_SCENE_GLHOSTSTATE_H

#include <GLES3/gl3.h>

namespace xlqscene {

// Pixel-store values and pixel buffer binding of one direction (pack or unpack), saved and
// set to the defaults for one copy, restored when the guard goes.
class PixelStoreGuard {
public:
    struct Names {
        GLenum alignment, rowLength, skipRows, skipPixels, bufferBinding, bufferTarget;
        GLenum reverseRowOrder;  // the direction's reverse-row-order flag, 0 when it has none
    };
    explicit PixelStoreGuard(const Names& names);
    ~PixelStoreGuard();
    PixelStoreGuard(const PixelStoreGuard&) = delete;
    PixelStoreGuard& operator=(const PixelStoreGuard&) = delete;

private:
    Names names_;
    GLint alignment_ = 4;
    GLint rowLength_ = 0;
    GLint skipRows_ = 0;
    GLint skipPixels_ = 0;
    GLint buffer_ = 0;
    GLint reverseRowOrder_ = 0;  // also 0 where the context lacks the flag
};

// Pack state around a glReadPixels into client memory.
class PackStateGuard : public PixelStoreGuard {
public:
    PackStateGuard();
};

// Unpack state around a glTexImage2D or glTexSubImage2D from client memory.
class UnpackStateGuard : public PixelStoreGuard {
public:
    UnpackStateGuard();
};

// True when the complete framebuffer bound for reading has a colour attachment 0 that
// glReadPixels returns in `format` with GL_UNSIGNED_BYTE without raising an error:
// a normalized fixed-point buffer read as GL_RGBA, or as the implementation's own
// read format when that is `format` with unsigned bytes.
bool ReadBufferGivesBytes(GLenum format);

// The texture name to attach for `textureId`: the name itself when it names a texture
// object, else 0 (which detaches), so that a bad name leaves the framebuffer incomplete
// instead of raising an error in the host's context.
GLuint AttachableTexture(GLuint textureId);

}  // namespace xlqscene

#endif
