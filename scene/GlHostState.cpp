#include "scene/GlHostState.h"

namespace xlqscene {

PixelStoreGuard::PixelStoreGuard(const Names& names) : names_(names) {
    glGetIntegerv(names_.alignment, &alignment_);
    glGetIntegerv(names_.rowLength, &rowLength_);
    glGetIntegerv(names_.skipRows, &skipRows_);
    glGetIntegerv(names_.skipPixels, &skipPixels_);
    glGetIntegerv(names_.bufferBinding, &buffer_);
    glPixelStorei(names_.alignment, 1);
    glPixelStorei(names_.rowLength, 0);
    glPixelStorei(names_.skipRows, 0);
    glPixelStorei(names_.skipPixels, 0);
    if (buffer_ != 0) glBindBuffer(names_.bufferTarget, 0);
}

PixelStoreGuard::~PixelStoreGuard() {
    glPixelStorei(names_.alignment, alignment_);
    glPixelStorei(names_.rowLength, rowLength_);
    glPixelStorei(names_.skipRows, skipRows_);
    glPixelStorei(names_.skipPixels, skipPixels_);
    if (buffer_ != 0) glBindBuffer(names_.bufferTarget, static_cast<GLuint>(buffer_));
}

PackStateGuard::PackStateGuard()
    : PixelStoreGuard({GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH, GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS,
                       GL_PIXEL_PACK_BUFFER_BINDING, GL_PIXEL_PACK_BUFFER}) {}

UnpackStateGuard::UnpackStateGuard()
    : PixelStoreGuard({GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS,
                       GL_PIXEL_UNPACK_BUFFER_BINDING, GL_PIXEL_UNPACK_BUFFER}) {}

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
