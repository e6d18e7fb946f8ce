// The parts of the host's OpenGL ES state that our texture read-backs and uploads depend on.
//
// A host may leave any pixel-store values and pixel buffer bindings in place when it calls
// us. Our copies assume tightly packed rows in client memory: the guards below save the
// host's values, set the defaults for the duration of one copy (alignment 1, no row length,
// no skips, no pixel buffer bound) and put the host's values back when they go. No GL error
// is read or raised by them.
#ifndef XLQ_SCENE_GLHOSTSTATE_H
#define XLQ_SCENE_GLHOSTSTATE_H

#include <GLES3/gl3.h>

namespace xlqscene {

// Pack state around a glReadPixels into client memory.
class PackStateGuard {
public:
    PackStateGuard();
    ~PackStateGuard();
    PackStateGuard(const PackStateGuard&) = delete;
    PackStateGuard& operator=(const PackStateGuard&) = delete;

private:
    GLint alignment_ = 4;
    GLint rowLength_ = 0;
    GLint skipRows_ = 0;
    GLint skipPixels_ = 0;
    GLint buffer_ = 0;
};

// Unpack state around a glTexImage2D or glTexSubImage2D from client memory.
class UnpackStateGuard {
public:
    UnpackStateGuard();
    ~UnpackStateGuard();
    UnpackStateGuard(const UnpackStateGuard&) = delete;
    UnpackStateGuard& operator=(const UnpackStateGuard&) = delete;

private:
    GLint alignment_ = 4;
    GLint rowLength_ = 0;
    GLint skipRows_ = 0;
    GLint skipPixels_ = 0;
    GLint buffer_ = 0;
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
