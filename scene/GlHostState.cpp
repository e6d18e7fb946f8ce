#include "scene/GlHostState.h"

namespace xlqscene {

PackStateGuard::PackStateGuard() {
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment_);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength_);
    glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows_);
    glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels_);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &buffer_);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    if (buffer_ != 0) glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

PackStateGuard::~PackStateGuard() {
    glPixelStorei(GL_PACK_ALIGNMENT, alignment_);
    glPixelStorei(GL_PACK_ROW_LENGTH, rowLength_);
    glPixelStorei(GL_PACK_SKIP_ROWS, skipRows_);
    glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels_);
    if (buffer_ != 0) glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(buffer_));
}

UnpackStateGuard::UnpackStateGuard() {
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment_);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength_);
    glGetIntegerv(GL_UNPACK_SKIP_ROWS, &skipRows_);
    glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &skipPixels_);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &buffer_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    if (buffer_ != 0) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

UnpackStateGuard::~UnpackStateGuard() {
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment_);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength_);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, skipRows_);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, skipPixels_);
    if (buffer_ != 0) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(buffer_));
}

bool ReadBufferGivesBytes(GLenum format) {
    GLint componentType = GL_NONE;
    glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE, &componentType);
    if (componentType != GL_UNSIGNED_NORMALIZED) return false;
    if (format == GL_RGBA) return true;
    GLint readFormat = GL_NONE;
    GLint readType = GL_NONE;
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &readFormat);
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &readType);
    return static_cast<GLenum>(readFormat) == format && readType == GL_UNSIGNED_BYTE;
}

GLuint AttachableTexture(GLuint textureId) {
    return textureId != 0 && glIsTexture(textureId) == GL_TRUE ? textureId : 0;
}

}  // namespace xlqscene
