#include "scene/GlHostState.h"

#include <string.h>

namespace xlqscene {

namespace {

// Pack flag of the extension below (GLES2/gl2ext.h): while it is true, glReadPixels writes
// the rows of the rectangle into client memory from the top row down.
constexpr GLenum kPackReverseRowOrder = 0x93A4;
const char kPackReverseRowOrderExtension[] = "GL_ANGLE_pack_reverse_row_order";

// True when the current context's extension list names `name` as a whole word. The query is
// valid in every OpenGL ES context, so it raises no error.
bool ContextHasExtension(const char* name) {
    const char* list = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (list == nullptr) return false;
    const size_t n = strlen(name);
    for (const char* p = strstr(list, name); p != nullptr; p = strstr(p + n, name)) {
        const bool wordStart = p == list || p[-1] == ' ';
        const bool wordEnd = p[n] == '\0' || p[n] == ' ';
        if (wordStart && wordEnd) return true;
    }
    return false;
}

}  // namespace

PixelStoreGuard::PixelStoreGuard(const Names& names) : names_(names) {
    glGetIntegerv(names_.alignment, &alignment_);
    glGetIntegerv(names_.rowLength, &rowLength_);
    glGetIntegerv(names_.skipRows, &skipRows_);
    glGetIntegerv(names_.skipPixels, &skipPixels_);
    glGetIntegerv(names_.bufferBinding, &buffer_);
    // The reverse-row-order flag exists only where the context lists its extension: asked
    // for elsewhere, its name would raise GL_INVALID_ENUM in the host's context.
    if (names_.reverseRowOrder != 0 && ContextHasExtension(kPackReverseRowOrderExtension))
        glGetIntegerv(names_.reverseRowOrder, &reverseRowOrder_);
    glPixelStorei(names_.alignment, 1);
    glPixelStorei(names_.rowLength, 0);
    glPixelStorei(names_.skipRows, 0);
    glPixelStorei(names_.skipPixels, 0);
    if (reverseRowOrder_ != 0) glPixelStorei(names_.reverseRowOrder, 0);
    if (buffer_ != 0) glBindBuffer(names_.bufferTarget, 0);
}

PixelStoreGuard::~PixelStoreGuard() {
    glPixelStorei(names_.alignment, alignment_);
    glPixelStorei(names_.rowLength, rowLength_);
    glPixelStorei(names_.skipRows, skipRows_);
    glPixelStorei(names_.skipPixels, skipPixels_);
    if (reverseRowOrder_ != 0) glPixelStorei(names_.reverseRowOrder, reverseRowOrder_);
    if (buffer_ != 0) glBindBuffer(names_.bufferTarget, static_cast<GLuint>(buffer_));
}

PackStateGuard::PackStateGuard()
    : PixelStoreGuard({GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH, GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS,
                       GL_PIXEL_PACK_BUFFER_BINDING, GL_PIXEL_PACK_BUFFER, kPackReverseRowOrder}) {}

UnpackStateGuard::UnpackStateGuard()
    : PixelStoreGuard({GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS,
                       GL_PIXEL_UNPACK_BUFFER_BINDING, GL_PIXEL_UNPACK_BUFFER, 0}) {}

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
