// Texture input and the OpenGL ES helpers, on a headless EGL context (surfaceless
// platform, software rasteriser).
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <glm/glm.hpp>
#include <stdlib.h>
#include <string.h>
#include <random>
#include <string>
#include <vector>

#include "SceneTestUtil.h"
#include "scene/LumaThumbnail.h"
#include "scene/OglUtils.h"
#include "scene/SceneState.h"

using namespace scenetest;
using namespace xlqscene;

namespace {

// One GLES 3 context for the whole test program, current on the main thread.
class GlContext {
public:
    // The function-local static builds the context on the first call only; every later call
    // returns the same outcome, and a failure is not retried.
    static bool Ensure() {
        static GlContext ctx;
        return ctx.ok_;
    }

private:
    GlContext() {
        // The platform-display call is an EGL extension entry point, so it is looked up at run
        // time; if it is missing, ok_ stays false and every SceneGl test fails in SetUp.
        auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay == nullptr) return;
        // The surfaceless platform needs no window system, which lets the tests run headless.
        dpy_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (dpy_ == EGL_NO_DISPLAY || !eglInitialize(dpy_, nullptr, nullptr)) return;
        if (!eglBindAPI(EGL_OPENGL_ES_API)) return;
        // Surfaceless configs offer no window surfaces: ask for pbuffer ones.
        const EGLint attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE,
                                  EGL_PBUFFER_BIT, EGL_NONE};
        EGLConfig config;
        EGLint n = 0;
        // The first matching config is enough; n below 1 means none matched.
        if (!eglChooseConfig(dpy_, attribs, &config, 1, &n) || n < 1) return;
        const EGLint ctxAttribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        ctx_ = eglCreateContext(dpy_, config, EGL_NO_CONTEXT, ctxAttribs);
        if (ctx_ == EGL_NO_CONTEXT) return;
        // The context is made current with no draw or read surface, so all rendering in these
        // tests goes to framebuffer objects; it stays current for the rest of the program.
        ok_ = eglMakeCurrent(dpy_, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx_) == EGL_TRUE;
    }
    EGLDisplay dpy_ = EGL_NO_DISPLAY;
    EGLContext ctx_ = EGL_NO_CONTEXT;
    bool ok_ = false;
};

// Makes a single-level 2D texture; data may be null for storage with undefined contents. Unpack
// alignment 1 lets rows of any byte width be read tightly, and it stays set after the call.
// Nearest filters make the texture complete without mipmaps, since the default minifying filter
// expects a mipmap chain. The 2D binding is reset to 0 on the way out.
GLuint MakeTexture(int w, int h, GLenum internalFormat, GLenum format, GLenum type,
                   const void* data) {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), w, h, 0, format, type, data);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    return id;
}

// Deterministic for a given seed, so a failing frame can be reproduced; the alpha bytes are random
// too.
std::vector<uint8_t> RandomRgba(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * 4);
    for (auto& b : v) b = static_cast<uint8_t>(rng() & 0xFF);
    return v;
}

class SceneGl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GlContext::Ensure()) << "no headless OpenGL ES 3 context";
        // Drains errors left by earlier tests, so the GL error checks in this test see only its
        // own.
        while (glGetError() != GL_NO_ERROR) {
        }
        PlatformPropertyClearAll();
    }
    // Uninitialises handles 0 and 1 if they are still open, with their output swallowed, then
    // resets the properties and the global log flag; a GL error left at the end fails the test.
    void TearDown() override {
        testing::internal::CaptureStdout();
        for (int h = 0; h < 2; ++h) {
            if (gHandleTable.slots[h]) xlqHdrDetectUninit(h);
        }
        testing::internal::GetCapturedStdout();
        PlatformPropertyClearAll();
        bGlobalLog = false;
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // Each call writes its config to a new numbered file, so two handles opened in one test read
    // separate files. processType 0 feeds frames from memory and 1 from a texture, as the tests
    // below use them. Returns the handle, or -1 when init fails.
    int Open(const std::string& text, int processType) {
        const std::string path = dir_.file("cfg" + std::to_string(files_++) + ".txt");
        WriteText(path, text);
        XLQHDRDetectInitParam p;
        memset(&p, 0, sizeof(p));
        p.path = path.c_str();
        p.processType = processType;
        int h = -1;
        testing::internal::CaptureStdout();
        const int rc = xlqHdrDetectInit(&p, &h);
        testing::internal::GetCapturedStdout();
        return rc == 0 ? h : -1;
    }
    // Passes null as the fourth argument, silences the library's output and returns its code
    // unchanged.
    int Detect(int h, XLQHDRDetectInput* in, int mode, XLQHDRDetectOutput* out) {
        testing::internal::CaptureStdout();
        const int rc = xlqHdrDetect(h, in, mode, nullptr, out);
        testing::internal::GetCapturedStdout();
        return rc;
    }
    TempDir dir_;
    int files_ = 0;
};

// The smallest Renderer: init builds the base class's quad buffers, draw issues the six indices of
// its two triangles through the VAO, and release frees them.
class QuadRenderer : public Renderer {
public:
    bool init() override {
        initVao();
        return true;
    }
    bool draw() override {
        glBindVertexArray(vao);
        glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
        glBindVertexArray(0);
        return true;
    }
    void release() override { deinitVao(); }
};

}  // namespace

TEST_F(SceneGl, TextureInputDecidesLikeTheSameFrameFromMemory) {
    const std::string text = ConfigText({{"hdrdynamicEV", 1}, {"hdropin", 1}, {"hdrudin", 1},
                                         {"nNoiseLevel_0", 1024}, {"hdrEVsequence", 2}});
    const int hMem = Open(text, 0);
    const int hTex = Open(text, 1);
    // Handles 0 and 1 are the two slots that TearDown closes.
    ASSERT_EQ(hMem, 0);
    ASSERT_EQ(hTex, 1);
    const int w = 96, h = 64;
    for (int f = 0; f < 5; ++f) {
        // Random colours; the texture path reads the luma of the even pixels, so the
        // memory frame repeats those values over each 2x2 block.
        std::vector<uint8_t> rgba = RandomRgba(w, h, 100 + f);
        if (f % 2 == 1) {
            // On odd frames the first third of the pixels (96*64/3 = 2048) turns black, so the
            // scene changes from frame to frame.
            for (int i = 0; i < w * h / 3; ++i) rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = 0;
        }
        // Block (bx, by) takes the luma of pixel (2bx, 2by); for example, block (3, 1) repeats
        // pixel (6, 2).
        std::vector<uint8_t> plane = BlockFrame(w, h, [&](int bx, int by) {
            return RgbaLuma(&rgba[(static_cast<size_t>(2 * by) * w + 2 * bx) * 4]);
        });
        const GLuint tex = MakeTexture(w, h, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        XLQHDRDetectInput inMem = MakeInput(w, h, plane.data(), 200, 1.0f);
        XLQHDRDetectInput inTex = MakeInput(w, h, nullptr, 200, 1.0f);
        inTex.textureId = tex;
        inTex.stride = 0;
        XLQHDRDetectOutput outMem, outTex;
        // Both outputs are zeroed first because memcmp also compares any padding bytes.
        memset(&outMem, 0, sizeof(outMem));
        memset(&outTex, 0, sizeof(outTex));
        // The mode alternates 1, 2, 1, 2, 1 across the five frames.
        const int mode = 1 + (f % 2);
        ASSERT_EQ(Detect(hMem, &inMem, mode, &outMem), 0);
        ASSERT_EQ(Detect(hTex, &inTex, mode, &outTex), 0);
        EXPECT_EQ(memcmp(&outMem, &outTex, sizeof(outMem)), 0) << "frame " << f;
        // Each thumbnail is (96/2)*(64/2) = 1536 bytes, and the two must match exactly.
        EXPECT_EQ(memcmp(gHandleTable.slots[hMem]->m_pThumbnail,
                         gHandleTable.slots[hTex]->m_pThumbnail, (w / 2) * (h / 2)),
                  0);
        glDeleteTextures(1, &tex);
    }
}

// Luma is (77 R + 150 G + 29 B + 128) / 256, rounded down: pure red gives (19635 + 128) / 256 =
// 77, green 149, blue 29, and white (65280 + 128) / 256 = 255.
TEST_F(SceneGl, TextureLumaOfPrimaries) {
    const int h = Open(ConfigText(), 1);
    ASSERT_GE(h, 0);
    struct Case {
        uint8_t r, g, b;
        uint8_t luma;
    } cases[] = {{255, 0, 0, 77}, {0, 255, 0, 149}, {0, 0, 255, 29}, {255, 255, 255, 255}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        std::vector<uint8_t> rgba(6 * 4 * 4);
        for (size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = c.r;
            rgba[i + 1] = c.g;
            rgba[i + 2] = c.b;
            rgba[i + 3] = 255;
        }
        const GLuint tex = MakeTexture(6, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        XLQHDRDetectInput in = MakeInput(6, 4, nullptr);
        in.textureId = tex;
        XLQHDRDetectOutput out;
        ASSERT_EQ(Detect(h, &in, 1, &out), 0);
        const uint8_t* t = gHandleTable.slots[h]->m_pThumbnail;
        // A 6x4 frame gives a 3x2 thumbnail, six bytes.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], c.luma);
        glDeleteTextures(1, &tex);
    }
}

// A luminance texture, an integer texture, a name never generated and name 0 all make the call
// return -1; filling the output with 0x22 first shows it is left unwritten on failure.
TEST_F(SceneGl, UnreadableTexturesFailTheFrame) {
    const int h = Open(ConfigText(), 1);
    ASSERT_GE(h, 0);
    const int w = 8, hgt = 8;
    std::vector<uint8_t> bytes(w * hgt * 4, 50);
    const GLuint lum = MakeTexture(w, hgt, GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, bytes.data());
    const GLuint integer = MakeTexture(w, hgt, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, bytes.data());
    const GLuint fine = MakeTexture(w, hgt, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    // The host's framebuffer binding survives every call.
    GLuint hostFbo = 0;
    glGenFramebuffers(1, &hostFbo);
    glBindFramebuffer(GL_FRAMEBUFFER, hostFbo);
    struct Case {
        const char* what;
        GLuint tex;
        int rc;
    } cases[] = {
        {"luminance texture", lum, -1},
        {"integer texture", integer, -1},
        {"no such texture", 98765, -1},
        {"texture 0", 0, -1},
        {"readable texture", fine, 0},
    };
    for (const auto& c : cases) {
        XLQHDRDetectInput in = MakeInput(w, hgt, nullptr);
        in.textureId = c.tex;
        XLQHDRDetectOutput out;
        memset(&out, 0x22, sizeof(out));
        EXPECT_EQ(Detect(h, &in, 1, &out), c.rc) << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(out.Total_Frame_Num, 0x22222222) << c.what;
        }
        GLint bound = -1;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
        EXPECT_EQ(bound, static_cast<GLint>(hostFbo)) << c.what;
    }
    // Only the readable frame was analysed.
    EXPECT_EQ(gHandleTable.slots[h]->m_nFrameCount, 1);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &hostFbo);
    GLuint texs[3] = {lum, integer, fine};
    glDeleteTextures(3, texs);
}

TEST_F(SceneGl, TextureDumpWritesTheLumaOfEveryPixel) {
    const int h = Open(ConfigText(), 1);
    ASSERT_GE(h, 0);
    // With this property set, xlqHdrDetectDump writes a file.
    PlatformPropertySet("debug.xlqdetect.still.dumpyuv", "1");
    const int w = 10, hgt = 6;
    std::vector<uint8_t> rgba = RandomRgba(w, hgt, 7);
    const GLuint tex = MakeTexture(w, hgt, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    XLQHDRDetectInput in = MakeInput(w, hgt, nullptr);
    in.textureId = tex;
    TempDir out;
    testing::internal::CaptureStdout();
    xlqHdrDetectDump(h, &in, nullptr, out.path().c_str(), 1);
    testing::internal::GetCapturedStdout();
    const auto files = out.list();
    // Exactly one file, holding the full-size luma (10*6 = 60 bytes), not the half-size thumbnail.
    ASSERT_EQ(files.size(), 1u);
    std::vector<uint8_t> expect(w * hgt);
    for (int i = 0; i < w * hgt; ++i) expect[i] = RgbaLuma(&rgba[i * 4]);
    EXPECT_EQ(ReadBytes(out.file(files[0])), expect);
    glDeleteTextures(1, &tex);
}

namespace {

// GL_PACK_REVERSE_ROW_ORDER_ANGLE (GLES2/gl2ext.h) and its extension.
constexpr GLenum kPackReverseRowOrder = 0x93A4;
const char kReverseRowOrderExtension[] = "GL_ANGLE_pack_reverse_row_order";

// Whether the current context lists `name` among its extensions (a whole entry of the list).
bool ContextOffers(const char* name) {
    // Padding both the list and the name with spaces means only a whole entry matches, never the
    // prefix of a longer one.
    const char* list = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (list == nullptr) return false;
    const std::string all = " " + std::string(list) + " ";
    return all.find(" " + std::string(name) + " ") != std::string::npos;
}

// The GL state a host may have left in place when it calls us.
struct HostGlState {
    GLint pack[5];    // alignment, row length, skip rows, skip pixels, pixel pack buffer
    GLint unpack[5];  // the same for unpacking, pixel unpack buffer
    GLint readFb, drawFb, readBuffer;
    GLint reverseRowOrder = -1;  // the pack flag, -1 where the context lacks it

    // Every field is read with glGetIntegerv; the reverse-row flag is queried only when the
    // context offers it, since asking for an unknown enum raises GL_INVALID_ENUM and would disturb
    // the pending-error check.
    static HostGlState Now() {
        HostGlState s;
        const GLenum packNames[5] = {GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH, GL_PACK_SKIP_ROWS,
                                     GL_PACK_SKIP_PIXELS, GL_PIXEL_PACK_BUFFER_BINDING};
        const GLenum unpackNames[5] = {GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS,
                                       GL_UNPACK_SKIP_PIXELS, GL_PIXEL_UNPACK_BUFFER_BINDING};
        for (int i = 0; i < 5; ++i) {
            glGetIntegerv(packNames[i], &s.pack[i]);
            glGetIntegerv(unpackNames[i], &s.unpack[i]);
        }
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &s.readFb);
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s.drawFb);
        glGetIntegerv(GL_READ_BUFFER, &s.readBuffer);
        if (ContextOffers(kReverseRowOrderExtension))
            glGetIntegerv(kPackReverseRowOrder, &s.reverseRowOrder);
        return s;
    }
    // One string for the whole state, so a failed comparison prints every value side by side.
    std::string Text() const {
        std::string t = "pack";
        for (GLint v : pack) t += " " + std::to_string(v);
        t += " unpack";
        for (GLint v : unpack) t += " " + std::to_string(v);
        return t + " read fb " + std::to_string(readFb) + " draw fb " + std::to_string(drawFb) +
               " read buffer " + std::to_string(readBuffer) + " reverse row order " +
               std::to_string(reverseRowOrder);
    }
};

// (77 R + 150 G + 29 B + 128) / 256, written out apart from the library's helper.
uint8_t LumaOf(const uint8_t* px) {
    // The +128 rounds to nearest: 77*255 + 128 = 19763, and 19763 / 256 = 77.
    return static_cast<uint8_t>((77 * px[0] + 150 * px[1] + 29 * px[2] + 128) / 256);
}

// Objects of the host: pixel buffers and two complete framebuffers.
struct HostObjects {
    GLuint packBuffer = 0, unpackBuffer = 0;
    GLuint fb[2] = {0, 0};
    GLuint fbTex[2] = {0, 0};
};

// Puts the defaults back: alignments 4, row lengths and skips 0, no pixel buffers and the default
// framebuffer; the reverse-row flag is touched only when the context knows it.
void ResetHostState() {
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (ContextOffers(kReverseRowOrderExtension)) glPixelStorei(kPackReverseRowOrder, 0);
}

}  // namespace

// Texture read-backs (xlqHdrDetect and xlqHdrDetectDump with texture input, the texture
// helper's lock) and uploads (the texture helper's create and update) give what they give
// in the default GL state whatever pixel-store state, pixel buffers, framebuffers and
// pending error the host left, and leave all of it as the host had it.
TEST_F(SceneGl, HostGlStateNeitherShapesNorSuffersTheCopies) {
    const int w = 64, h = 48;  // the detector's frame
    const int tw = 5, th = 3;  // the helper's texture: rows of 20 bytes, not a multiple of 8
    std::vector<uint8_t> rgba = RandomRgba(w, h, 31);
    // The first third of the frame is blacked out, as in the memory-versus-texture test, so the
    // frame is not uniform noise.
    for (int i = 0; i < w * h / 3; ++i) rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = 0;
    const std::vector<uint8_t> small1 = RandomRgba(tw, th, 32);
    const std::vector<uint8_t> small2 = RandomRgba(tw, th, 33);
    const GLuint frameTex = MakeTexture(w, h, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());

    // Expected: the thumbnail holds the luma of the even pixels, the dump the luma of every
    // pixel, and the decision is the one a memory handle makes on the same luma.
    std::vector<uint8_t> thumb((w / 2) * (h / 2)), lumaAll(w * h);
    // The dump should hold lumaAll; the thumbnail takes every other pixel of every other row of
    // it.
    for (int i = 0; i < w * h; ++i) lumaAll[i] = LumaOf(&rgba[i * 4]);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) thumb[y * (w / 2) + x] = lumaAll[2 * y * w + 2 * x];
    // A memory frame that repeats each thumbnail value over its 2x2 block gives the same thumbnail
    // on a memory handle.
    std::vector<uint8_t> plane = BlockFrame(w, h, [&](int bx, int by) { return thumb[by * (w / 2) + bx]; });
    const std::string text = ConfigText({{"hdrdynamicEV", 1}, {"hdropin", 1}, {"hdrudin", 1},
                                         {"nNoiseLevel_0", 1024}, {"hdrEVsequence", 2}});
    XLQHDRDetectOutput expect;
    memset(&expect, 0, sizeof(expect));
    {
        // The reference decision comes from a memory handle, closed again before the cases, so
        // each case opens and closes only its own texture handle.
        const int hMem = Open(text, 0);
        ASSERT_GE(hMem, 0);
        XLQHDRDetectInput in = MakeInput(w, h, plane.data(), 200);
        ASSERT_EQ(Detect(hMem, &in, 1, &expect), 0);
        testing::internal::CaptureStdout();
        xlqHdrDetectUninit(hMem);
        testing::internal::GetCapturedStdout();
    }

    HostObjects host;
    glGenBuffers(1, &host.packBuffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, host.packBuffer);
    // Filled with 0xA5, so any read-back that lands in the host's pack buffer shows at the end of
    // a case.
    const std::vector<uint8_t> packFill(static_cast<size_t>(w) * h * 4, 0xA5);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(packFill.size()), packFill.data(),
                 GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glGenBuffers(1, &host.unpackBuffer);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, host.unpackBuffer);
    // Filled with 0x5A, so an upload that sourced from the host's unpack buffer would give wrong
    // texels.
    const std::vector<uint8_t> unpackFill(static_cast<size_t>(tw) * th * 4, 0x5A);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(unpackFill.size()),
                 unpackFill.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glGenFramebuffers(2, host.fb);
    for (int i = 0; i < 2; ++i) {
        // A 4x4 colour attachment makes each framebuffer complete, so it can be bound for reading
        // and for drawing.
        host.fbTex[i] = MakeTexture(4, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindFramebuffer(GL_FRAMEBUFFER, host.fb[i]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, host.fbTex[i], 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    }
    // MakeTexture left unpack alignment at 1 and the loop left fb[1] bound; the cases start from
    // the defaults.
    ResetHostState();

    // set changes one piece of host state; a row that names an extension runs only where the
    // context offers it.
    struct Case {
        const char* what;
        void (*set)(const HostObjects&);
        GLenum pending;  // the error the host raised before the calls
        const char* extension = nullptr;  // what the context must offer for the row, if anything
    } cases[] = {
        {"default state", [](const HostObjects&) {}, GL_NO_ERROR},
        {"pack row length 2W", [](const HostObjects&) { glPixelStorei(GL_PACK_ROW_LENGTH, 2 * 64); },
         GL_NO_ERROR},
        {"pack skip rows 1", [](const HostObjects&) { glPixelStorei(GL_PACK_SKIP_ROWS, 1); }, GL_NO_ERROR},
        {"pack skip pixels 1", [](const HostObjects&) { glPixelStorei(GL_PACK_SKIP_PIXELS, 1); }, GL_NO_ERROR},
        {"pack alignment 8", [](const HostObjects&) { glPixelStorei(GL_PACK_ALIGNMENT, 8); }, GL_NO_ERROR},
        {"pixel pack buffer bound",
         [](const HostObjects& o) { glBindBuffer(GL_PIXEL_PACK_BUFFER, o.packBuffer); }, GL_NO_ERROR},
        {"unpack row length 2W", [](const HostObjects&) { glPixelStorei(GL_UNPACK_ROW_LENGTH, 2 * 64); },
         GL_NO_ERROR},
        {"unpack skip rows 1", [](const HostObjects&) { glPixelStorei(GL_UNPACK_SKIP_ROWS, 1); }, GL_NO_ERROR},
        {"unpack skip pixels 1", [](const HostObjects&) { glPixelStorei(GL_UNPACK_SKIP_PIXELS, 1); },
         GL_NO_ERROR},
        {"unpack alignment 8", [](const HostObjects&) { glPixelStorei(GL_UNPACK_ALIGNMENT, 8); }, GL_NO_ERROR},
        {"pixel unpack buffer bound",
         [](const HostObjects& o) { glBindBuffer(GL_PIXEL_UNPACK_BUFFER, o.unpackBuffer); }, GL_NO_ERROR},
        {"read framebuffer apart from the draw framebuffer",
         [](const HostObjects& o) {
             // Read and draw bindings differ here, so each must be kept as the host left it.
             glBindFramebuffer(GL_DRAW_FRAMEBUFFER, o.fb[0]);
             glBindFramebuffer(GL_READ_FRAMEBUFFER, o.fb[1]);
         },
         GL_NO_ERROR},
        {"pending GL error", [](const HostObjects&) { glEnable(0x7FFF); }, GL_INVALID_ENUM},
        // Read back with this flag, the frame would come out upside down.
        {"reverse row order", [](const HostObjects&) { glPixelStorei(kPackReverseRowOrder, 1); },
         GL_NO_ERROR, kReverseRowOrderExtension},
    };
    // The test contexts (Mesa) offer the reverse-row-order extension. The ctest entry
    // scene.gl_without_reverse_row_order hides it (MESA_EXTENSION_OVERRIDE): there the guard must
    // leave the flag alone (its name would raise an error in the host's context), and the row that
    // needs it is checked to be out of reach instead.
    const char* override = getenv("MESA_EXTENSION_OVERRIDE");
    // The extension counts as hidden when the override lists it with a leading '-'; the assertion
    // checks that the context agrees.
    const bool hidden = override != nullptr && strstr(override, "-GL_ANGLE_pack_reverse_row_order") != nullptr;
    ASSERT_EQ(!hidden, ContextOffers(kReverseRowOrderExtension));
    // Every case also writes a dump.
    PlatformPropertySet("debug.xlqdetect.still.dumpyuv", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.extension != nullptr && hidden) {
            // The flag does not exist in this context: the host cannot set it, and nothing reads it.
            EXPECT_EQ(-1, HostGlState::Now().reverseRowOrder);
            continue;
        }
        c.set(host);
        // Taken after the host's change, so the final comparison covers exactly the state the case
        // set up.
        const HostGlState before = HostGlState::Now();
        if (c.extension == kReverseRowOrderExtension) {
            // Confirms the flag took effect before the calls.
            EXPECT_EQ(before.reverseRowOrder, 1);
        }

        // The detector's read-back, through the exported calls.
        const int hTex = Open(text, 1);
        ASSERT_GE(hTex, 0);
        XLQHDRDetectInput in = MakeInput(w, h, nullptr, 200);
        in.textureId = frameTex;
        in.stride = 0;
        XLQHDRDetectOutput out;
        memset(&out, 0, sizeof(out));
        EXPECT_EQ(Detect(hTex, &in, 1, &out), 0);
        // The decision must match, byte for byte, the one the memory handle made on the same luma.
        EXPECT_EQ(memcmp(&out, &expect, sizeof(out)), 0);
        EXPECT_EQ(std::vector<uint8_t>(gHandleTable.slots[hTex]->m_pThumbnail,
                                       gHandleTable.slots[hTex]->m_pThumbnail + thumb.size()),
                  thumb);
        TempDir dumps;
        testing::internal::CaptureStdout();
        xlqHdrDetectDump(hTex, &in, nullptr, dumps.path().c_str(), 1);
        xlqHdrDetectUninit(hTex);
        testing::internal::GetCapturedStdout();
        const auto files = dumps.list();
        ASSERT_EQ(files.size(), 1u);
        // The full-size luma must come out whatever pack settings the host left.
        EXPECT_EQ(ReadBytes(dumps.file(files[0])), lumaAll);

        // The helper's upload, read-back and update.
        OglCommonTexture* t = OglTextureFactory::createCommonTexture(tw, th, GL_RGBA, small1.data());
        ASSERT_NE(t, nullptr);
        const uint8_t* p = t->lock();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(p, p + small1.size()), small1);
        // updateTexture uploads new contents, and the next lock reads them back.
        t->updateTexture(small2.data());
        p = t->lock();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(p, p + small2.size()), small2);
        delete t;

        const HostGlState after = HostGlState::Now();
        // Every field is compared at once through Text.
        EXPECT_EQ(after.Text(), before.Text());
        // The first glGetError returns the host's pending error and clears it; the second must
        // find nothing, so the calls neither swallowed that error nor raised one.
        EXPECT_EQ(glGetError(), c.pending);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        // The host's pack buffer holds what the host put there.
        glBindBuffer(GL_PIXEL_PACK_BUFFER, host.packBuffer);
        // Mapped read-only to compare the host's 0xA5 fill byte for byte.
        const uint8_t* mapped = static_cast<const uint8_t*>(
            glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(packFill.size()),
                             GL_MAP_READ_BIT));
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + packFill.size()), packFill);
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        // Undoes the case's change so the next case starts from the defaults.
        ResetHostState();
    }
    glDeleteBuffers(1, &host.packBuffer);
    glDeleteBuffers(1, &host.unpackBuffer);
    glDeleteFramebuffers(2, host.fb);
    glDeleteTextures(2, host.fbTex);
    glDeleteTextures(1, &frameTex);
}

// Created from data, the texture owns its GL object: 5*3*4 = 60 bytes of CPU copy, readable, and
// deleting the wrapper deletes the GL texture.
TEST_F(SceneGl, CommonTextureRoundTrips) {
    const int w = 5, h = 3;
    std::vector<uint8_t> a = RandomRgba(w, h, 1);
    std::vector<uint8_t> b = RandomRgba(w, h, 2);
    OglCommonTexture* t = OglTextureFactory::createCommonTexture(w, h, GL_RGBA, a.data());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getWidth(), w);
    EXPECT_EQ(t->getHeight(), h);
    EXPECT_EQ(t->getBufferSize(), w * h * 4);
    EXPECT_EQ(t->getTarget(), static_cast<GLenum>(GL_TEXTURE_2D));
    EXPECT_TRUE(t->needRead());
    // lock returns the CPU copy read back from the texture; it is unlocked before the update.
    uint8_t* p = t->lock();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + w * h * 4), a);
    t->unlock();
    t->updateTexture(b.data());
    uint8_t* q = t->lock();
    EXPECT_EQ(q, p);  // the same CPU copy, read again
    EXPECT_EQ(std::vector<uint8_t>(q, q + w * h * 4), b);

    const GLuint id = t->getTextureId();
    EXPECT_TRUE(glIsTexture(id));
    delete t;
    EXPECT_FALSE(glIsTexture(id));

    // A wrapped texture outlives its wrapper.
    const GLuint own = MakeTexture(w, h, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, a.data());
    // Passing a GLuint selects the wrapping form, which reads the existing texture and leaves it
    // alive on delete.
    OglCommonTexture* wrap = OglTextureFactory::createCommonTexture(w, h, GL_RGBA, own);
    ASSERT_NE(wrap, nullptr);
    uint8_t* r = wrap->lock();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r, r + w * h * 4), a);
    delete wrap;
    EXPECT_TRUE(glIsTexture(own));
    glDeleteTextures(1, &own);
}

TEST_F(SceneGl, TexturesThatCannotBeReadBackGiveNoCopy) {
    std::vector<uint8_t> bytes(7 * 3 * 4, 90);
    // A luminance texture counts one byte per texel (7*3 = 21), but it cannot be read back, so
    // lock gives null.
    OglCommonTexture* lum = OglTextureFactory::createCommonTexture(7, 3, GL_LUMINANCE, bytes.data());
    ASSERT_NE(lum, nullptr);
    EXPECT_EQ(lum->getBufferSize(), 21);
    EXPECT_EQ(lum->lock(), nullptr);
    delete lum;
    // RGB: either read back exactly (rows packed) or refused; never garbage.
    std::vector<uint8_t> rgb(7 * 3 * 3);
    // RGB rows are 7*3 = 21 bytes, not a multiple of 4, which checks that rows come back tightly
    // packed.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 11);
    OglCommonTexture* t = OglTextureFactory::createCommonTexture(7, 3, GL_RGB, rgb.data());
    ASSERT_NE(t, nullptr);
    uint8_t* p = t->lock();
    if (p != nullptr) {
        EXPECT_EQ(std::vector<uint8_t>(p, p + rgb.size()), rgb);
    }
    delete t;
    // Drains any error the RGB read-back may have raised, so TearDown's check passes.
    while (glGetError() != GL_NO_ERROR) {
    }
}

// An empty size is a texture of no texels (no CPU copy to read); only a negative size is
// refused.
TEST_F(SceneGl, EmptyTexturesAreMadeNegativeSizesRefused) {
    std::vector<uint8_t> bytes(4 * 4, 7);
    struct Case {
        int w, h;
        const uint8_t* data;
        bool made;
    } cases[] = {
        {0, 0, nullptr, true},
        {0, 3, bytes.data(), true},
        {4, 0, bytes.data(), true},
        {-1, 3, bytes.data(), false},
        {3, -1, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // A zero width or height still gives a texture, with a zero-byte buffer; a negative width
        // or height gives null.
        OglCommonTexture* t = OglTextureFactory::createCommonTexture(c.w, c.h, GL_RGBA, c.data);
        EXPECT_EQ(t != nullptr, c.made);
        if (t != nullptr) {
            EXPECT_EQ(t->getWidth(), c.w);
            EXPECT_EQ(t->getHeight(), c.h);
            EXPECT_EQ(t->getBufferSize(), 0);
            EXPECT_TRUE(glIsTexture(t->getTextureId()));
            delete t;
        }
        // The wrapping form takes the same sizes.
        const GLuint own = MakeTexture(1, 1, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
        OglCommonTexture* wrap = OglTextureFactory::createCommonTexture(c.w, c.h, GL_RGBA, own);
        EXPECT_EQ(wrap != nullptr, c.made);
        delete wrap;
        glDeleteTextures(1, &own);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

// Sizes are width*height*bytes per texel over 5x4 = 20 texels: RGB 3 bytes gives 60; RED,
// LUMINANCE and unwrapped ALPHA take 1 byte, LUMINANCE_ALPHA and RG 2, RGBA and RGBA8 4; a wrapped
// ALPHA texture counts 4 bytes, giving 80.
TEST(SceneGlSizes, BufferSizeByFormat) {
    struct Case {
        GLenum format;
        bool wrapped;
        int64_t size;
    } cases[] = {
        {GL_RGB, false, 60},   {GL_RED, false, 20},  {GL_LUMINANCE, true, 20},
        {GL_LUMINANCE_ALPHA, false, 40}, {GL_RG, true, 40}, {GL_ALPHA, false, 20},
        {GL_ALPHA, true, 80},  {GL_RGBA, false, 80}, {GL_RGBA8, false, 80},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OglTextureFactory::bufferSizeFor(5, 4, c.format, c.wrapped), c.size) << c.format;
    }
    // 65536*65536*4 is 2^34 bytes and is refused with -1, as is a negative width; a zero dimension
    // gives 0.
    EXPECT_EQ(OglTextureFactory::bufferSizeFor(65536, 65536, GL_RGBA, false), -1);
    EXPECT_EQ(OglTextureFactory::bufferSizeFor(-1, 4, GL_RGBA, false), -1);
    EXPECT_EQ(OglTextureFactory::bufferSizeFor(0, 4, GL_RGBA, false), 0);
    EXPECT_EQ(OglTextureFactory::bufferSizeFor(5, 0, GL_RGB, false), 0);
}

TEST_F(SceneGl, TextureBindHonoursTheAbsentName) {
    OglCommonTexture t;  // no GL object: the name is absent
    EXPECT_EQ(t.getTextureId(), kAbsentGlName);
    // bind refuses the absent name instead of binding it.
    EXPECT_FALSE(t.bind());
    const GLuint id = MakeTexture(2, 2, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    t.setTextureId(id);
    // After setTextureId the object binds to GL_TEXTURE_2D, and unbind puts binding 0 back.
    EXPECT_TRUE(t.bind());
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, static_cast<GLint>(id));
    t.unbind();
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    glDeleteTextures(1, &id);
}

TEST_F(SceneGl, RendererQuadBuffers) {
    QuadRenderer r;
    EXPECT_EQ(r.vao, kAbsentGlName);
    // The arguments are left -0.5, bottom -0.25, right 0.75, top 1.0; the vertices run top-left,
    // top-right, bottom-left, bottom-right, each as x, y, z, u, v.
    r.initVao_Vertex(-0.5f, -0.25f, 0.75f, 1.0f);
    ASSERT_NE(r.vao, kAbsentGlName);
    // The element-buffer binding is part of VAO state, so binding the VAO is what makes the index
    // buffer mappable below.
    glBindVertexArray(r.vao);
    glBindBuffer(GL_ARRAY_BUFFER, r.vbo);
    // 4 vertices * 5 floats * 4 bytes = 80 bytes.
    const float* v = static_cast<const float*>(glMapBufferRange(GL_ARRAY_BUFFER, 0, 80, GL_MAP_READ_BIT));
    ASSERT_NE(v, nullptr);
    const float expect[20] = {-0.5f, 1.0f, 0, 0, 1, 0.75f, 1.0f, 0, 1, 1,
                              -0.5f, -0.25f, 0, 0, 0, 0.75f, -0.25f, 0, 1, 0};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(v[i], expect[i]) << i;
    glUnmapBuffer(GL_ARRAY_BUFFER);
    // Six GLushort indices, 12 bytes: triangles 0-1-2 and 2-1-3 share the diagonal 1-2.
    const GLushort* idx = static_cast<const GLushort*>(
        glMapBufferRange(GL_ELEMENT_ARRAY_BUFFER, 0, 12, GL_MAP_READ_BIT));
    ASSERT_NE(idx, nullptr);
    const GLushort expectIdx[6] = {0, 1, 2, 2, 1, 3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(idx[i], expectIdx[i]);
    glUnmapBuffer(GL_ELEMENT_ARRAY_BUFFER);
    GLint stride = 0, size = 0;
    // Attribute 1 is the texture coordinate: two floats inside a 20-byte vertex.
    glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
    glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
    EXPECT_EQ(stride, 20);
    EXPECT_EQ(size, 2);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    const GLuint vao = r.vao;
    // deinitVao deletes the objects and sets all three names absent, so a second call has nothing
    // to delete and raises no error.
    r.deinitVao();
    EXPECT_EQ(r.vao, kAbsentGlName);
    EXPECT_EQ(r.vbo, kAbsentGlName);
    EXPECT_EQ(r.ebo, kAbsentGlName);
    EXPECT_FALSE(glIsVertexArray(vao));
    r.deinitVao();  // nothing left to delete
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SceneGl, CheckGLErrorNamesTheError) {
    // Logging is switched on by the platform property that LOGInit reads, and LogCapture collects
    // the lines.
    PlatformPropertySet("debug.xlqalg.log.enable", "1");
    LOGInit();
    LogCapture log;
    QuadRenderer r;
    EXPECT_EQ(r.checkGLError(), static_cast<GLenum>(GL_NO_ERROR));
    glEnable(0x7FFF);
    // The pending error is returned and logged by name.
    EXPECT_EQ(r.checkGLError(), static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_TRUE(log.Contains("GL Error: GL_INVALID_ENUM"));
    glBindTexture(GL_TEXTURE_2D, 0);
    // An invalid minifying filter on the default texture raises an error; only that it is non-zero
    // is checked.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, 12345);
    EXPECT_NE(r.checkGLError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SceneGl, ShaderRendersATextureThroughTheQuad) {
    // The length pins the text of the built-in vertex shader.
    EXPECT_EQ(strlen(Shader::VertexShaderText()), 304u);
    const int w = 8, h = 4;
    std::vector<uint8_t> src(w * h * 4);
    for (int i = 0; i < w * h; ++i) {
        src[i * 4] = static_cast<uint8_t>(i * 8);
        src[i * 4 + 1] = 200;
        src[i * 4 + 2] = static_cast<uint8_t>(255 - i * 8);
        src[i * 4 + 3] = 255;
    }
    OglCommonTexture* in = OglTextureFactory::createCommonTexture(w, h, GL_RGBA, src.data());
    // The cast picks the data-pointer form; with null data, the texture serves as the render
    // target.
    OglCommonTexture* out = OglTextureFactory::createCommonTexture(w, h, GL_RGBA, static_cast<const uint8_t*>(nullptr));
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);

    Shader s;
    // Only the fragment stage is supplied; its input texcoord must match the built-in vertex
    // shader's vec2 output, as the vec3 case in ShadersThatFailReportFailure shows.
    s.fragmentBody =
        "in vec2 texcoord;\nout vec4 color;\nuniform sampler2D tex;\nuniform vec4 scale;\n"
        "void main() { color = texture(tex, texcoord) * scale; }\n";
    ASSERT_TRUE(s.compile());
    ASSERT_NE(s.program, 0u);
    s.use();
    s.setInt("tex", 0);
    // Halving green turns 200 into 100; red and blue pass through unchanged.
    s.setVec4("scale", glm::vec4(1.0f, 0.5f, 1.0f, 1.0f));

    QuadRenderer quad;
    ASSERT_TRUE(quad.init());
    FrameBufferObject target;
    // out becomes the colour attachment, and the viewport below covers it exactly, one fragment
    // per texel.
    target.attachTexture(out);
    target.bind();
    glViewport(0, 0, w, h);
    glActiveTexture(GL_TEXTURE0);
    in->bind();
    // Nearest filtering on the input, bound to unit 0 to match setInt("tex", 0), so each fragment
    // copies exactly one texel.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    quad.draw();
    target.unbind();
    in->unbind();
    glUseProgram(0);

    uint8_t* p = out->lock();
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < w * h; ++i) {
        EXPECT_EQ(p[i * 4], src[i * 4]) << i;
        // 200 * 0.5 = 100, allowed to land one off through the float-to-byte conversion.
        EXPECT_NEAR(p[i * 4 + 1], 100, 1) << i;
        EXPECT_EQ(p[i * 4 + 2], src[i * 4 + 2]) << i;
    }
    quad.release();
    delete in;
    delete out;
}

TEST_F(SceneGl, UniformSettersReachTheProgram) {
    Shader s;
    s.fragmentBody =
        "out vec4 color;\nuniform float f;\nuniform float arr[3];\nuniform int n;\nuniform bool b;\n"
        "uniform vec2 v2;\nuniform vec3 v3;\nuniform vec4 v4;\nuniform mat2 m2;\nuniform mat3 m3;\n"
        "uniform mat4 m4;\n"
        "void main() { color = vec4(f + arr[0] + arr[1] + arr[2] + float(n) + (b ? 1.0 : 0.0) + v2.x + "
        "v3.y + v4.z + m2[1][0] + m3[2][1] + m4[3][2]); }\n";
    ASSERT_TRUE(s.compile());
    s.use();
    // Reads up to 16 floats of a uniform; entries not written stay -99, and the result is cut to
    // count.
    auto get = [&](const char* name, int count) {
        std::vector<float> out(16, -99.0f);
        glGetUniformfv(s.program, glGetUniformLocation(s.program, name), out.data());
        out.resize(count);
        return out;
    };
    s.setFloat("f", 1.5f);
    EXPECT_EQ(get("f", 1), std::vector<float>({1.5f}));
    const float arr[3] = {1, 2, 3};
    s.setFloatArray("arr", 3, arr);
    // Setting the array fills each element; arr[2] reads back as 3.
    EXPECT_EQ(get("arr[2]", 1), std::vector<float>({3}));
    GLint iv = 0;
    s.setInt("n", 7);
    glGetUniformiv(s.program, glGetUniformLocation(s.program, "n"), &iv);
    EXPECT_EQ(iv, 7);
    s.setBool("b", true);
    glGetUniformiv(s.program, glGetUniformLocation(s.program, "b"), &iv);
    // A bool uniform reads back as integer 1.
    EXPECT_EQ(iv, 1);
    s.setVec2("v2", glm::vec2(1, 2));
    EXPECT_EQ(get("v2", 2), std::vector<float>({1, 2}));
    s.setVec2("v2", 3, 4);
    EXPECT_EQ(get("v2", 2), std::vector<float>({3, 4}));
    s.setVec3("v3", glm::vec3(1, 2, 3));
    EXPECT_EQ(get("v3", 3), std::vector<float>({1, 2, 3}));
    s.setVec3("v3", 4, 5, 6);
    EXPECT_EQ(get("v3", 3), std::vector<float>({4, 5, 6}));
    s.setVec4("v4", glm::vec4(1, 2, 3, 4));
    EXPECT_EQ(get("v4", 4), std::vector<float>({1, 2, 3, 4}));
    s.setVec4("v4", 5, 6, 7, 8);
    EXPECT_EQ(get("v4", 4), std::vector<float>({5, 6, 7, 8}));
    glm::mat2 m2(1, 2, 3, 4);  // column-major: m2[1] = (3, 4)
    s.setMat2("m2", m2);
    EXPECT_EQ(get("m2", 4), std::vector<float>({1, 2, 3, 4}));
    glm::mat3 m3(1.0f);
    m3[2][1] = 9.0f;
    s.setMat3("m3", m3);
    // Column-major flattening puts m3[2][1] at index 2*3+1 = 7.
    EXPECT_EQ(get("m3", 9), std::vector<float>({1, 0, 0, 0, 1, 0, 0, 9, 1}));
    glm::mat4 m4(2.0f);
    m4[3][2] = 5.0f;
    s.setMat4("m4", m4);
    const std::vector<float> m4v = get("m4", 16);
    // m4[3][2] lands at index 3*4+2 = 14; the diagonal holds 2 and the other entries 0.
    EXPECT_EQ(m4v[14], 5.0f);
    EXPECT_EQ(m4v[0], 2.0f);
    EXPECT_EQ(m4v[3], 0.0f);
    glUseProgram(0);
}

TEST_F(SceneGl, ShadersThatFailReportFailure) {
    PlatformPropertySet("debug.xlqalg.log.enable", "1");
    LOGInit();
    LogCapture log;
    Shader bad;
    bad.fragmentBody = "out vec4 color;\nvoid main() { color = undefined_thing; }\n";
    // A compile failure leaves program 0 and writes at least one log line.
    EXPECT_FALSE(bad.compile());
    EXPECT_EQ(bad.program, 0u);
    EXPECT_FALSE(log.Lines().empty());
    // A fragment shader that compiles but does not link against the vertex shader
    // (its input has a type the vertex shader does not write).
    Shader unlinked;
    // The fragment input is a vec3 where the vertex stage writes a vec2 texcoord, so the link
    // fails.
    unlinked.fragmentBody = "in vec3 texcoord;\nout vec4 color;\nvoid main() { color = vec4(texcoord, 1.0); }\n";
    EXPECT_FALSE(unlinked.compile());
    EXPECT_EQ(unlinked.program, 0u);
    // The same object compiles once the body is right.
    bad.fragmentBody = "out vec4 color;\nvoid main() { color = vec4(1.0); }\n";
    EXPECT_TRUE(bad.compile());
    EXPECT_NE(bad.program, 0u);
    // Failing again at the fragment shader or at the link keeps the working program.
    const GLuint working = bad.program;
    for (const char* body : {"out vec4 color;\nvoid main() { color = undefined_thing; }\n",
                             "in vec3 texcoord;\nout vec4 color;\nvoid main() { color = vec4(texcoord, 1.0); }\n"}) {
        bad.fragmentBody = body;
        EXPECT_FALSE(bad.compile());
        EXPECT_EQ(bad.program, working);
        // The kept program is still a live GL object.
        EXPECT_EQ(glIsProgram(working), GL_TRUE);
    }
    // A new program that links replaces the old one, which is released.
    bad.fragmentBody = "out vec4 color;\nvoid main() { color = vec4(0.5); }\n";
    EXPECT_TRUE(bad.compile());
    EXPECT_NE(bad.program, working);
    EXPECT_EQ(glIsProgram(bad.program), GL_TRUE);
    // The replaced program has been deleted.
    EXPECT_EQ(glIsProgram(working), GL_FALSE);
}
