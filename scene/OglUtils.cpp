/*
 * Wraps OpenGL ES 3 objects for the scene code, on the calling thread's current context.
 * FrameBufferObject attaches one texture and reads its pixels into CPU memory. OglCommonTexture
 * pairs a texture with such a framebuffer and with a CPU copy that lock() allocates on first use
 * and fills by attaching, then reading. OglTextureFactory either creates and owns a new texture or
 * wraps an existing name without owning it. Renderer builds a quad vertex array whose layout
 * matches the vertex shader, and Shader links that shader with a fragment body placed behind a
 * fixed header and sets uniforms by name.
 */
#include "scene/OglUtils.h"

#include <stdlib.h>
#include <string.h>

#include <glm/gtc/type_ptr.hpp>
#include <new>

#include "scene/GlHostState.h"
#include "scene/SceneState.h"

namespace xlqscene {

namespace {

// Takes the position from attribute 0 and the texture coordinate from attribute 1, matching the
// five-float vertex layout that initVao_Vertex sets up.
const char kVertexShader[] =
    "#version 300 es\n            precision highp float;\nlayout(location = 0) in vec3 in_vertex;\n"
    "            layout(location = 1) in vec2 in_texcoord;\n            out vec2 texcoord;\n"
    "            void main(){\n                gl_Position = vec4(in_vertex, 1);\n"
    "                texcoord = in_texcoord;\n            }";

// This header is prepended to fragmentBody in Shader::compile, so the body must not carry its own
// #version line, which GLSL ES accepts only as the first line.
const char kFragmentHeader[] = "#version 300 es\nprecision highp float;\n";

// Compiles one shader; logs its info log on failure.
bool CompileShader(GLuint shader, const char* source) {
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_TRUE) return true;
    // The log buffer is zero-filled with one extra byte, so it is terminated even when the driver
    // reports a length of 0.
    GLint len = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
    if (len < 0) len = 0;
    char* log = new (std::nothrow) char[static_cast<size_t>(len) + 1]();
    if (log != nullptr) {
        glGetShaderInfoLog(shader, len, nullptr, log);
        LogInfo("%s\n", log);
        delete[] log;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------
// FrameBufferObject

FrameBufferObject::FrameBufferObject() : fbo(0), previous(0), attached(nullptr) {
    // Needs a current context. A failed generation leaves fbo at 0, which the destructor then
    // skips.
    glGenFramebuffers(1, &fbo);
}

FrameBufferObject::~FrameBufferObject() {
    if (fbo != 0) glDeleteFramebuffers(1, &fbo);
}

void FrameBufferObject::attachTexture(OglTexture* t) {
    if (t == nullptr) return;
    // Only the draw binding is borrowed for the attachment (and put back); the host's
    // read framebuffer stays bound. A name that is no texture detaches instead of raising
    // an error, leaving the framebuffer incomplete.
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, t->getTarget(),
                           AttachableTexture(t->getTextureId()), 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(previous));
    // unbind() later binds the draw framebuffer saved here to both targets, because it uses
    // GL_FRAMEBUFFER.
    attached = t;
}

bool FrameBufferObject::readTexture(uint8_t* data) {
    if (attached == nullptr || data == nullptr) return false;
    // A texture marked as not needing read-back reports success and leaves data as it was.
    if (!attached->needRead()) return true;
    const size_t bytes = static_cast<size_t>(attached->getBufferSize());
    // data must hold getBufferSize() bytes, and zeroing it first means a failed read yields zeros.
    memset(data, 0, bytes);
    // Bound for reading only, with the host's read binding put back. Whether the texture
    // can be read in its format is asked of the framebuffer, never of glGetError, whose
    // flag belongs to the host.
    GLint saved = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &saved);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    const GLenum status = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER);
    const bool ok = status == GL_FRAMEBUFFER_COMPLETE &&
                    ReadBufferGivesBytes(attached->getTextureFormat());
    if (ok) {
        // Rows of the CPU copy are packed without padding.
        PackStateGuard pack;
        // Uses the texture's own format with one byte per channel, a format that
        // ReadBufferGivesBytes has already accepted for this framebuffer.
        glReadPixels(0, 0, attached->getWidth(), attached->getHeight(),
                     attached->getTextureFormat(), GL_UNSIGNED_BYTE, data);
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(saved));
    if (!ok) {
        LogInfo("readTexture: texture %u (format 0x%x) can not be read back, "
                "framebuffer status 0x%x",
                attached->getTextureId(), attached->getTextureFormat(), status);
    }
    return ok;
}

void FrameBufferObject::bind() {
    // Binds both the draw and the read target and saves nothing; unbind() restores the binding
    // saved by the last attachTexture.
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
}

void FrameBufferObject::unbind() {
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
}

// ---------------------------------------------------------------------------------
// Textures

OglTexture::OglTexture()
    : format(GL_RGBA),
      target(GL_TEXTURE_2D),
      textureId(kAbsentGlName),
      width(0),
      height(0),
      bufferSize(0),
      m_bNeedRead(true) {}

bool OglTexture::bind() {
    // Returns false without touching GL while no texture name has been assigned.
    if (textureId == kAbsentGlName) return false;
    glBindTexture(target, textureId);
    return true;
}

void OglTexture::unbind() {
    glBindTexture(target, 0);
}

OglCommonTexture::OglCommonTexture() : ownsTexture(false), cpuCopy(nullptr), fbo(nullptr) {}

OglCommonTexture::~OglCommonTexture() {
    // cpuCopy comes from calloc in lock(), hence free. Only a texture the factory created with its
    // own storage is deleted, and the framebuffer goes with fbo, so a context must be current
    // here.
    free(cpuCopy);
    cpuCopy = nullptr;
    if (ownsTexture) {
        glDeleteTextures(1, &textureId);
        textureId = 0;
    }
    delete fbo;
}

uint8_t* OglCommonTexture::lock() {
    // Null for an object that has no framebuffer or whose size is zero or invalid.
    if (fbo == nullptr || bufferSize <= 0) return nullptr;
    // The copy is allocated on first use and reused by later calls, and the texture keeps
    // ownership of it.
    if (cpuCopy == nullptr) {
        cpuCopy = static_cast<uint8_t*>(calloc(static_cast<size_t>(bufferSize), 1));
        if (cpuCopy == nullptr) return nullptr;
    }
    // The texture is attached again on every call, so the framebuffer follows this texture's
    // current name. On a failed read the copy holds zeros and null is returned.
    fbo->attachTexture(this);
    if (!fbo->readTexture(cpuCopy)) return nullptr;
    return cpuCopy;
}

void OglCommonTexture::updateTexture(const uint8_t* data) {
    // Rows of `data` are packed (alignment 1) in client memory, whatever the host's
    // unpack state; the host's values come back after the upload.
    UnpackStateGuard unpack;
    bind();
    // Replaces the whole level-0 image, so data must hold width x height pixels in format. The
    // texture stays bound afterwards.
    glTexSubImage2D(target, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, data);
}

// Example: 1920 x 1080 in GL_RGB gives 6,220,800 bytes. 32768 x 16384 in GL_RGBA gives 2^31, one
// past INT32_MAX, and so returns -1, as does any negative side.
int64_t OglTextureFactory::bufferSizeFor(int width, int height, GLenum format, bool wrapped) {
    if (width < 0 || height < 0) return -1;
    int64_t bpp;
    switch (format) {
    case GL_RGB:
        bpp = 3;
        break;
    case GL_RED:
    case GL_LUMINANCE:
        bpp = 1;
        break;
    case GL_LUMINANCE_ALPHA:
    case GL_RG:
        bpp = 2;
        break;
    case GL_ALPHA:
        bpp = wrapped ? 4 : 1;
        break;
    default:
        bpp = 4;
        break;
    }
    const int64_t size = static_cast<int64_t>(width) * height * bpp;
    return size > INT32_MAX ? -1 : size;
}

namespace {

OglCommonTexture* NewTextureObject(int width, int height, GLenum format, bool wrapped) {
    const int64_t size = OglTextureFactory::bufferSizeFor(width, height, format, wrapped);
    // A side of zero passes this check and gives a bufferSize of 0, for which lock() later returns
    // null.
    if (size < 0) {
        LogInfo("createCommonTexture: invalid size %dx%d", width, height);
        return nullptr;
    }
    OglCommonTexture* t = new (std::nothrow) OglCommonTexture;
    if (t == nullptr) return nullptr;
    t->fbo = new (std::nothrow) FrameBufferObject;
    // ownsTexture is still false here, so deleting t releases no GL texture.
    if (t->fbo == nullptr) {
        delete t;
        return nullptr;
    }
    t->width = width;
    t->height = height;
    t->format = format;
    t->target = GL_TEXTURE_2D;
    t->bufferSize = static_cast<int32_t>(size);
    t->m_bNeedRead = true;
    return t;
}

void SetSamplingParameters() {
    // Applies to whichever texture is bound to GL_TEXTURE_2D, so callers bind theirs first.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

OglCommonTexture* OglTextureFactory::createCommonTexture(int width, int height, GLenum format,
                                                         const uint8_t* data) {
    OglCommonTexture* t = NewTextureObject(width, height, format, false);
    if (t == nullptr) return nullptr;
    GLuint id = 0;
    glGenTextures(1, &id);
    t->textureId = id;
    glBindTexture(GL_TEXTURE_2D, id);
    {
        // As in updateTexture: packed rows from client memory (or none for null data).
        UnpackStateGuard unpack;
        // format serves as both the internal and the client format. With null data the storage is
        // allocated without defined contents.
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format,
                     GL_UNSIGNED_BYTE, data);
    }
    SetSamplingParameters();
    // Leaves GL_TEXTURE_2D bound to 0 rather than to the host's previous texture.
    glBindTexture(GL_TEXTURE_2D, 0);
    t->ownsTexture = true;
    return t;
}

OglCommonTexture* OglTextureFactory::createCommonTexture(int width, int height, GLenum format,
                                                         GLuint textureId) {
    OglCommonTexture* t = NewTextureObject(width, height, format, true);
    if (t == nullptr) return nullptr;
    t->textureId = textureId;
    // The wrapped texture's sampling becomes linear and clamp-to-edge. Its storage, size and
    // format are taken from the caller and not checked against GL.
    glBindTexture(GL_TEXTURE_2D, textureId);
    SetSamplingParameters();
    glBindTexture(GL_TEXTURE_2D, 0);
    t->ownsTexture = false;
    return t;
}

// ---------------------------------------------------------------------------------
// Renderer

GLenum Renderer::checkGLError() {
    // glGetError returns one pending error flag and clears it; other flags stay set for later
    // calls.
    const GLenum err = glGetError();
    switch (err) {
    case GL_NO_ERROR:
        break;
    case GL_INVALID_ENUM:
        LogInfo("GL Error: GL_INVALID_ENUM");
        break;
    case GL_INVALID_VALUE:
        LogInfo("GL Error: GL_INVALID_VALUE");
        break;
    case GL_INVALID_OPERATION:
        LogInfo("GL Error: GL_INVALID_OPERATION");
        break;
    default:
        LogInfo("GL Error: 0x%x \n", err);
        break;
    }
    return err;
}

void Renderer::initVao() { initVao_Vertex(-1.0f, -1.0f, 1.0f, 1.0f); }

void Renderer::initVao_Vertex(float x0, float y0, float x1, float y1) {
    // (x0, y0) is the corner with texture coordinate (0, 0), (x1, y1) the one with (1, 1).
    const float vertices[20] = {
        x0, y1, 0.0f, 0.0f, 1.0f,  //
        x1, y1, 0.0f, 1.0f, 1.0f,  //
        x0, y0, 0.0f, 0.0f, 0.0f,  //
        x1, y0, 0.0f, 1.0f, 0.0f,
    };
    // Two triangles, 0-1-2 and 2-1-3, cover the quad. Each vertex is x, y, z, then u, v, which
    // matches the stride of 5 floats and the offset of 3 used below.
    const GLushort indices[6] = {0, 1, 2, 2, 1, 3};
    // Releasing the old objects first lets the quad be rebuilt with new corners without leaking
    // names.
    deinitVao();
    glGenVertexArrays(1, &vao);
    glGenBuffers(1, &vbo);
    glGenBuffers(1, &ebo);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 5 * sizeof(float), reinterpret_cast<void*>(0));
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 5 * sizeof(float),
                          reinterpret_cast<void*>(3 * sizeof(float)));
    glEnableVertexAttribArray(1);
    // The vertex array records the element buffer binding while it is bound, so that binding must
    // be set before glBindVertexArray(0).
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    glBindVertexArray(0);
}

void Renderer::deinitVao() {
    if (vao != kAbsentGlName) glDeleteVertexArrays(1, &vao);
    if (vbo != kAbsentGlName) glDeleteBuffers(1, &vbo);
    if (ebo != kAbsentGlName) glDeleteBuffers(1, &ebo);
    vao = vbo = ebo = kAbsentGlName;
}

// ---------------------------------------------------------------------------------
// Shader

Shader::Shader() : program(0), vertexSource(kVertexShader) {}

Shader::~Shader() {
    if (program != 0) glDeleteProgram(program);
}

const char* Shader::VertexShaderText() { return kVertexShader; }

bool Shader::compile() {
    // The current program stays in place until the new one has linked, so a failed compile
    // leaves the shader usable as it was.
    const GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    const GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
    auto fail = [&](GLuint prog) {
        if (prog != 0) glDeleteProgram(prog);
        glDeleteShader(vs);
        glDeleteShader(fs);
        return false;
    };
    // fail() deletes both shaders on every error path, and the program too once one exists. GL
    // ignores deleting a name of 0.
    if (vs == 0 || fs == 0) return fail(0);
    if (!CompileShader(vs, vertexSource)) return fail(0);

    const size_t headerLen = sizeof(kFragmentHeader) - 1;
    const size_t bodyLen = fragmentBody.size();
    // The body is copied by length, so fragmentBody needs no terminator of its own.
    char* fragment = new (std::nothrow) char[headerLen + bodyLen + 1];
    if (fragment == nullptr) return fail(0);
    memcpy(fragment, kFragmentHeader, headerLen);
    memcpy(fragment + headerLen, fragmentBody.data(), bodyLen);
    fragment[headerLen + bodyLen] = '\0';
    const bool fragmentOk = CompileShader(fs, fragment);
    delete[] fragment;
    if (!fragmentOk) return fail(0);

    const GLuint prog = glCreateProgram();
    if (prog == 0) return fail(0);
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glLinkProgram(prog);
    GLint linked = GL_FALSE;
    glGetProgramiv(prog, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        GLint len = 0;
        glGetProgramiv(prog, GL_INFO_LOG_LENGTH, &len);
        if (len < 0) len = 0;
        char* log = new (std::nothrow) char[static_cast<size_t>(len) + 1]();
        if (log != nullptr) {
            glGetProgramInfoLog(prog, len, nullptr, log);
            LogInfo("%s\n", log);
            delete[] log;
        }
        return fail(prog);
    }
    // Once the program is linked, the shader objects are no longer needed and are released.
    glDetachShader(prog, vs);
    glDetachShader(prog, fs);
    glDeleteShader(vs);
    glDeleteShader(fs);
    if (program != 0) glDeleteProgram(program);
    program = prog;
    return true;
}

// The uniform setters below write to the program in use, so use() must come first.
void Shader::use() { glUseProgram(program); }

void Shader::setBool(const std::string& name, bool value) const {
    // glGetUniformLocation gives -1 for a name absent from the linked program, and glUniform calls
    // with location -1 are ignored, so a wrong name fails silently.
    glUniform1i(glGetUniformLocation(program, name.c_str()), value ? 1 : 0);
}
void Shader::setInt(const std::string& name, int value) const {
    glUniform1i(glGetUniformLocation(program, name.c_str()), value);
}
void Shader::setFloat(const std::string& name, float value) const {
    glUniform1f(glGetUniformLocation(program, name.c_str()), value);
}
void Shader::setFloatArray(const std::string& name, int count, const float* values) const {
    glUniform1fv(glGetUniformLocation(program, name.c_str()), count, values);
}
void Shader::setVec2(const std::string& name, const glm::vec2& v) const {
    glUniform2fv(glGetUniformLocation(program, name.c_str()), 1, glm::value_ptr(v));
}
void Shader::setVec2(const std::string& name, float x, float y) const {
    glUniform2f(glGetUniformLocation(program, name.c_str()), x, y);
}
void Shader::setVec3(const std::string& name, const glm::vec3& v) const {
    glUniform3fv(glGetUniformLocation(program, name.c_str()), 1, glm::value_ptr(v));
}
void Shader::setVec3(const std::string& name, float x, float y, float z) const {
    glUniform3f(glGetUniformLocation(program, name.c_str()), x, y, z);
}
void Shader::setVec4(const std::string& name, const glm::vec4& v) const {
    glUniform4fv(glGetUniformLocation(program, name.c_str()), 1, glm::value_ptr(v));
}
void Shader::setVec4(const std::string& name, float x, float y, float z, float w) const {
    glUniform4f(glGetUniformLocation(program, name.c_str()), x, y, z, w);
}
void Shader::setMat2(const std::string& name, const glm::mat2& m) const {
    // GL_FALSE means no transpose, since glm stores matrices column by column as GL expects.
    glUniformMatrix2fv(glGetUniformLocation(program, name.c_str()), 1, GL_FALSE, glm::value_ptr(m));
}
void Shader::setMat3(const std::string& name, const glm::mat3& m) const {
    glUniformMatrix3fv(glGetUniformLocation(program, name.c_str()), 1, GL_FALSE, glm::value_ptr(m));
}
void Shader::setMat4(const std::string& name, const glm::mat4& m) const {
    glUniformMatrix4fv(glGetUniformLocation(program, name.c_str()), 1, GL_FALSE, glm::value_ptr(m));
}

}  // namespace xlqscene
