// OpenGL ES 3.0 helpers: a framebuffer object that reads textures back, textures with
// a CPU copy and their factory, a renderer base owning a full-screen quad, and a shader
// program with a fixed pass-through vertex shader and uniform setters.
//
// Every call needs a current OpenGL ES 3 context on the calling thread; objects belong
// to the thread that owns the context. The value 1281 marks an absent texture,
// vertex-array or buffer name.
#ifndef XLQ_SCENE_OGLUTILS_H
#define XLQ_SCENE_OGLUTILS_H

#include <GLES3/gl3.h>
#include <stdint.h>

#include <glm/glm.hpp>
#include <string>

namespace xlqscene {

constexpr GLuint kAbsentGlName = 1281;

class OglTexture;

class FrameBufferObject {
public:
    FrameBufferObject();
    ~FrameBufferObject();
    FrameBufferObject(const FrameBufferObject&) = delete;
    FrameBufferObject& operator=(const FrameBufferObject&) = delete;

    // Attaches the texture as colour attachment 0; the current binding is kept.
    void attachTexture(OglTexture* t);
    // Reads the attached texture in its own format into `data` (its buffer size).
    // True without reading when the texture needs no read; false (data zeroed) when
    // nothing is attached or the texture cannot be read back in its format.
    bool readTexture(uint8_t* data);
    void bind();
    void unbind();

    GLuint fbo;
    GLint previous;
    OglTexture* attached;
};

class OglTexture {
public:
    OglTexture();
    virtual ~OglTexture() = default;
    OglTexture(const OglTexture&) = delete;
    OglTexture& operator=(const OglTexture&) = delete;

    virtual GLuint getTextureId() const { return textureId; }
    virtual void setTextureId(GLuint id) { textureId = id; }
    virtual GLenum getTextureFormat() const { return format; }
    virtual GLenum getTarget() const { return target; }
    // False without a GL call when the name is absent.
    virtual bool bind();
    virtual void unbind();
    virtual int getWidth() const { return width; }
    virtual int getHeight() const { return height; }
    virtual int getBufferSize() const { return bufferSize; }
    // CPU copy of the texture, or null when it cannot be read back.
    virtual uint8_t* lock() = 0;
    virtual void unlock() = 0;
    // Uploads width x height pixels of the texture's format.
    virtual void updateTexture(const uint8_t* data) = 0;
    virtual bool needRead() const { return m_bNeedRead; }

    GLenum format;      // pixel format, also the internal format
    GLenum target;      // always GL_TEXTURE_2D
    GLuint textureId;
    int32_t width;
    int32_t height;
    int32_t bufferSize; // bytes of one CPU copy
    bool m_bNeedRead;
};

class OglCommonTexture : public OglTexture {
public:
    OglCommonTexture();
    ~OglCommonTexture() override;

    // Reads the texture into the CPU copy (made on first use, owned by the texture)
    // and returns it; null when the read-back fails.
    uint8_t* lock() override;
    void unlock() override {}
    void updateTexture(const uint8_t* data) override;

    bool ownsTexture;
    uint8_t* cpuCopy;
    FrameBufferObject* fbo;
};

class OglTextureFactory {
public:
    // New texture of the given size and format, filled from `data` (may be null).
    static OglCommonTexture* createCommonTexture(int width, int height, GLenum format,
                                                 const uint8_t* data);
    // Wraps an existing texture (not deleted with the wrapper).
    static OglCommonTexture* createCommonTexture(int width, int height, GLenum format,
                                                 GLuint textureId);
    // Bytes of one CPU copy (0 for an empty size); -1 for a negative size or one that
    // does not fit.
    static int64_t bufferSizeFor(int width, int height, GLenum format, bool wrapped);
};

class Renderer {
public:
    Renderer() = default;
    virtual ~Renderer() = default;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    virtual bool init() = 0;
    virtual bool draw() = 0;
    virtual void release() = 0;
    // Reads one GL error and logs it; returns it.
    virtual GLenum checkGLError();

    // Full-screen quad: four vertices (x, y, z, u, v) and the indices 0 1 2 2 1 3.
    void initVao();
    // The same quad over the rectangle with corners (x0, y0) and (x1, y1).
    void initVao_Vertex(float x0, float y0, float x1, float y1);
    void deinitVao();

    GLuint vao = kAbsentGlName;
    GLuint vbo = kAbsentGlName;
    GLuint ebo = kAbsentGlName;
};

class Shader {
public:
    Shader();
    ~Shader();
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;

    // Compiles the vertex shader and "#version 300 es\nprecision highp float;\n" +
    // fragmentBody, links them into `program`. False (with the info log in the
    // Android log) when a step fails; nothing is left allocated then.
    bool compile();
    void use();

    void setBool(const std::string& name, bool value) const;
    void setInt(const std::string& name, int value) const;
    void setFloat(const std::string& name, float value) const;
    void setFloatArray(const std::string& name, int count, const float* values) const;
    void setVec2(const std::string& name, const glm::vec2& v) const;
    void setVec2(const std::string& name, float x, float y) const;
    void setVec3(const std::string& name, const glm::vec3& v) const;
    void setVec3(const std::string& name, float x, float y, float z) const;
    void setVec4(const std::string& name, const glm::vec4& v) const;
    void setVec4(const std::string& name, float x, float y, float z, float w) const;
    void setMat2(const std::string& name, const glm::mat2& m) const;
    void setMat3(const std::string& name, const glm::mat3& m) const;
    void setMat4(const std::string& name, const glm::mat4& m) const;

    // The fixed pass-through vertex shader.
    static const char* VertexShaderText();

    GLuint program;
    const char* vertexSource;
    std::string fragmentBody;
};

}  // namespace xlqscene

#endif
