// The model wrapper: loading paths, GPU delegate and its cache, input fills, invokes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ModelEdit.h"
#include "fuse/tfutils/AIModels.h"
#include "fuse/tfutils/tfutils.h"
#include "tensorflow/lite/standin_testing.h"
#include "tests/CaptureGuard.h"

namespace {

// Appends the name directly to the test temp directory, with no separator inserted between them.
std::string TempPath(const char* name) { return testing::TempDir() + name; }

void SetPath(TFLiteModel& m, const std::string& p) {
    // snprintf truncates to the buffer and NUL-terminates, so a long path cannot overrun
    // pOpenCLBinFile. The same field names the GPU cache file and, for source 0, the model file,
    // as the file-source tests below use it.
    std::snprintf(m.pOpenCLBinFile, sizeof(m.pOpenCLBinFile), "%s", p.c_str());
}

// A model whose input is not an image: [1, 4] -> relu.
std::vector<uint8_t> NonImageModel() {
    // A single RELU over a 2-D [1, 4] tensor has no height, width and channel dimensions, so Init
    // is expected to reject it.
    auto m = modeladapt::NewModel("plain");
    modeladapt::Graph g(m.get());
    const int in = g.AddTensor("in", {1, 4});
    const int out = g.AddTensor("out", {1, 4});
    g.g().inputs = {in};
    g.g().outputs = {out};
    g.AddOp(xlqtfl::BuiltinOperator::RELU, {in}, {out});
    return modeladapt::WriteModel(*m);
}

// Image model [1, 3, 5, 3] -> relu, for the fills.
std::vector<uint8_t> TinyImageModel() {
    // Input [1, 3, 5, 3] is height 3, width 5 and three channels: 45 floats, matching the 15
    // pixels of 3 bytes that the fill tests write.
    auto m = modeladapt::NewModel("tiny");
    modeladapt::Graph g(m.get());
    const int in = g.AddTensor("input_1", {1, 3, 5, 3});
    const int out = g.AddTensor("Identity", {1, 3, 5, 3});
    g.g().inputs = {in};
    g.g().outputs = {out};
    g.AddOp(xlqtfl::BuiltinOperator::RELU, {in}, {out});
    return modeladapt::WriteModel(*m);
}

}  // namespace

// Every Init here fails and must leave no interpreter. After that, each invoke path returns empty
// or null and Run returns false instead of using a missing interpreter.
TEST(TFLiteModel, SourceOneAndBadModelsBuildNothing) {
    TFLiteModel m;
    // Source 1 builds nothing, whatever bytes are passed.
    EXPECT_FALSE(m.Init(reinterpret_cast<const char*>(FaceModel), FaceModelSize, 1, false));
    EXPECT_FALSE(m.HasInterpreter());

    // 4096 bytes of 'x' cannot parse as a model. The failure is reported on stderr, which is
    // captured and searched.
    const std::vector<char> junk(4096, 'x');
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.Init(junk.data(), junk.size(), 2, false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error at tfutils/tfutils.cpp:52\n"), std::string::npos);
    EXPECT_FALSE(m.HasInterpreter());
    // Buffers are sized for a 240 x 320 and a 449 x 449 three-channel input, the shapes the
    // embedded-model test uses, so any read stays inside them.
    EXPECT_TRUE(m.InvokeFaceDetect(std::vector<unsigned char>(240 * 320 * 3).data()).empty());
    EXPECT_EQ(m.InvokeSegmentation(std::vector<unsigned char>(449 * 449 * 3).data()).data.f, nullptr);
    std::vector<float*> outs;
    EXPECT_FALSE(m.Run(outs));

    EXPECT_FALSE(m.Init(nullptr, 0, 7, false));  // unknown source
    // Source 0 loads from the path field, so a path to a missing file fails.
    SetPath(m, TempPath("no_such_model.tflite"));
    EXPECT_FALSE(m.Init(nullptr, 0, 0, false));

    // A model outside the wrapper's signature.
    const auto plain = NonImageModel();
    EXPECT_FALSE(m.Init(reinterpret_cast<const char*>(plain.data()), plain.size(), 2, false));
    EXPECT_FALSE(m.HasInterpreter());
}

TEST(TFLiteModel, FillsAndModes) {
    const auto bytes = TinyImageModel();
    TFLiteModel m;
    // Source 2 builds from the caller's buffer. The height and width checked next are 3 and 5, the
    // second and third input dimensions.
    ASSERT_TRUE(m.Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, false));
    EXPECT_EQ(m.InputHeight(), 3);
    EXPECT_EQ(m.InputWidth(), 5);
    std::vector<unsigned char> px(15 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 37 % 256);
    // Bytes 0, 127 and 255 are pinned at the start to hit the ends and the midpoint of each fill's
    // mapping.
    px[0] = 0;
    px[1] = 127;
    px[2] = 255;
    TfLiteTensor* in = m.m_pInterpreter->tensor(m.m_pInterpreter->inputs()[0]);
    // Mode 0 maps v to (v - 127) / 128: 0 gives -0.9921875, 127 gives 0 and 255 gives 1.
    m.SetInput(px.data(), 0);
    EXPECT_EQ(in->data.f[0], -0.9921875f);
    EXPECT_EQ(in->data.f[1], 0.0f);
    EXPECT_EQ(in->data.f[2], 1.0f);
    for (size_t i = 0; i < px.size(); ++i) EXPECT_EQ(in->data.f[i], float((px[i] - 127.0) * 0.0078125));
    std::vector<unsigned char> zero(px.size(), 0);
    // Mode 1 on all-zero bytes gives 0 in channel 0 and -128/255 in channels 1 and 2.
    m.SetInput(zero.data(), 1);
    EXPECT_EQ(in->data.f[0], 0.0f);
    EXPECT_EQ(in->data.f[1], -128.0f / 255.0f);
    EXPECT_EQ(in->data.f[2], -128.0f / 255.0f);
    const std::vector<float> before(in->data.f, in->data.f + px.size());
    // Mode 2 writes nothing, so the tensor keeps the mode-1 values.
    m.SetInput(px.data(), 2);
    EXPECT_EQ(std::vector<float>(in->data.f, in->data.f + px.size()), before);

    // FillTensorScaled maps each byte to v / 255, in the same element order.
    m.FillTensorScaled(px.data(), in);
    for (size_t i = 0; i < px.size(); ++i) EXPECT_EQ(in->data.f[i], float(px[i]) / 255.0f);
    // FillTensorRawSwapped copies raw byte values but reverses the three channels of each pixel:
    // element 3p + c takes byte 3p + 2 - c.
    m.FillTensorRawSwapped(px.data(), in);
    for (size_t p = 0; p < 15; ++p)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(in->data.f[3 * p + c], float(px[3 * p + 2 - c]));

    // Run appends one pointer per output after the existing entries and does not clear the vector,
    // so the nullptr at index 0 stays.
    std::vector<float*> outs = {nullptr};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(m.Run(outs));
    // The printed text has no trailing newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "==== ==== ==== ==== ==== AI Invoke Done");
    ASSERT_EQ(outs.size(), 2u);  // appended after what was there
    // The graph is a single RELU and the swapped fill holds no negatives, so each output element
    // equals its input element.
    EXPECT_EQ(outs[1][3], in->data.f[3]);

    // Landmark path: raw bytes, channels reversed; outputs in list order.
    const auto lm = m.InvokeFaceLandmark(px.data());
    // The one-output graph gives one tensor. Its element 0 comes from the swapped fill, so it
    // holds byte 2 of pixel 0.
    ASSERT_EQ(lm.size(), 1u);
    EXPECT_EQ(lm[0].data.f[0], float(px[2]));
}

// Only in a build with the models embedded (XLQ_AI_MODELS).
#ifdef XLQ_WITH_AI_MODELS
TEST(TFLiteModel, EmbeddedModelsAndSignatures) {
    ASSERT_GT(FaceModelSize, 0u);
    ASSERT_GT(SegModelSize, 0u);
    TFLiteModel face;
    ASSERT_TRUE(face.Init(reinterpret_cast<const char*>(FaceModel), FaceModelSize, 2, false));
    EXPECT_EQ(face.InputHeight(), 240);
    EXPECT_EQ(face.InputWidth(), 320);
    std::vector<unsigned char> img(240 * 320 * 3, 90);
    const auto outs = face.InvokeFaceDetect(img.data());
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].dims->data[1], 4420);
    EXPECT_EQ(outs[0].dims->data[2], 4);
    EXPECT_EQ(outs[1].dims->data[2], 2);

    TFLiteModel seg;
    // The cache file is removed first so that Init finds none. The delegate record must then show
    // null cache data and size 0, even though Init still prints its open message.
    SetPath(seg, TempPath("missing_cache.bin"));
    std::remove(seg.pOpenCLBinFile);
    xlqtest::StdoutCapture capture1;
    // The last argument true asks for the GPU delegate.
    ASSERT_TRUE(seg.Init(reinterpret_cast<const char*>(SegModel), SegModelSize, 2, true));
    EXPECT_NE(capture1.Take().find("Open OpenCLBin File"), std::string::npos);
    ASSERT_NE(seg.m_pDelegate, nullptr);
    tflite::standin::GpuDelegateRecord rec;
    ASSERT_TRUE(tflite::standin::GetGpuDelegateRecord(seg.m_pDelegate, &rec));
    EXPECT_EQ(rec.compile_option_0, 1);
    EXPECT_EQ(rec.compile_option_1, 2);
    EXPECT_EQ(rec.cache_data, nullptr);
    EXPECT_EQ(rec.cache_size, 0u);
    std::vector<unsigned char> sq(449 * 449 * 3, 120);
    const TfLiteTensor mask = seg.InvokeSegmentation(sq.data());
    ASSERT_NE(mask.data.f, nullptr);
    EXPECT_EQ(mask.dims->data[1], 449);
    EXPECT_EQ(mask.dims->data[3], 1);
}
#endif  // XLQ_WITH_AI_MODELS

TEST(TFLiteModel, GpuCacheIsReadWholeAndKept) {
    const auto bytes = TinyImageModel();
    const std::string path = TempPath("gpu_cache.bin");
    {
        // The cache file has 1000 bytes, where byte i is i * 7 truncated to a char, so the last
        // byte is 999 * 7 mod 256.
        std::ofstream f(path, std::ios::binary);
        for (int i = 0; i < 1000; ++i) f.put(static_cast<char>(i * 7));
    }
    // This is the count of delegates alive before the block. It must rise by one inside the block
    // and fall back once the model is destroyed.
    const int live = tflite::standin::LiveGpuDelegates();
    {
        TFLiteModel m;
        SetPath(m, path);
        ASSERT_TRUE(m.Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, true));
        ASSERT_NE(m.m_pBinCache, nullptr);
        tflite::standin::GpuDelegateRecord rec;
        ASSERT_TRUE(tflite::standin::GetGpuDelegateRecord(m.m_pDelegate, &rec));
        // The delegate receives the model's own buffer, not a copy, so m_pBinCache has to live as
        // long as the delegate.
        EXPECT_EQ(rec.cache_data, m.m_pBinCache);
        EXPECT_EQ(rec.cache_size, 1000u);
        EXPECT_EQ(m.m_pBinCache[999], static_cast<uint8_t>(999 * 7));
        EXPECT_EQ(tflite::standin::LiveGpuDelegates(), live + 1);
    }
    EXPECT_EQ(tflite::standin::LiveGpuDelegates(), live);  // the destructor deleted it

    // Empty cache file: no cache, the delegate still runs.
    { std::ofstream f(path, std::ios::binary | std::ios::trunc); }
    TFLiteModel e;
    SetPath(e, path);
    ASSERT_TRUE(e.Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, true));
    // An empty file yields a null buffer, yet a delegate is still created.
    EXPECT_EQ(e.m_pBinCache, nullptr);
    EXPECT_NE(e.m_pDelegate, nullptr);

    // A failed graph modification drops the delegate and keeps a CPU interpreter.
    tflite::standin::FailModifyGraph(1);
    TFLiteModel f;
    SetPath(f, path + ".missing");
    ASSERT_TRUE(f.Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, true));
    EXPECT_EQ(f.m_pDelegate, nullptr);
    ASSERT_TRUE(f.HasInterpreter());
    std::vector<unsigned char> px(45, 200);
    std::vector<float*> outs;
    // Run with an empty output list succeeds on the CPU interpreter.
    EXPECT_TRUE(f.Run(outs));

    // A delegate that cannot be created: CPU interpreter too.
    tflite::standin::FailDelegateCreate(1);
    TFLiteModel g;
    SetPath(g, path + ".missing");
    ASSERT_TRUE(g.Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, true));
    EXPECT_EQ(g.m_pDelegate, nullptr);
    EXPECT_TRUE(g.HasInterpreter());
    std::remove(path.c_str());
}

TEST(TFLiteModel, FileSourceAndPathLimits) {
    const auto bytes = TinyImageModel();
    const std::string path = TempPath("tiny_model.tflite");
    ASSERT_TRUE(modeladapt::WriteFile(path, bytes));
    TFLiteModel m;
    SetPath(m, path);
    // Null data with size 0 under source 0 reads the model from the file named in pOpenCLBinFile.
    EXPECT_TRUE(m.Init(nullptr, 0, 0, false));
    EXPECT_TRUE(m.HasInterpreter());
    // A path field without its NUL is never read past its end.
    TFLiteModel n;
    std::memset(n.pOpenCLBinFile, 'a', sizeof(n.pOpenCLBinFile));
    EXPECT_FALSE(n.Init(nullptr, 0, 0, false));
    std::remove(path.c_str());
}

namespace {
// -1 means the hook has not run. The hook overwrites it with the live model count at interpreter
// destruction.
int g_modelsAtInterpreterEnd = -1;
void RecordModelsAtInterpreterEnd(const char*) { g_modelsAtInterpreterEnd = tflite::standin::LiveFlatBufferModels(); }
}  // namespace

// A model read from a file stays with the record while the interpreter that reads its storage
// lives, and goes after it; a model built over the caller's buffer goes at the end of Init.
TEST(TFLiteModel, FileModelOutlivesItsInterpreter) {
    const auto bytes = TinyImageModel();
    const std::string path = TempPath("tiny_model_kept.tflite");
    ASSERT_TRUE(modeladapt::WriteFile(path, bytes));
    // This is the baseline count of live flatbuffer models.
    const int live = tflite::standin::LiveFlatBufferModels();
    {
        TFLiteModel m;
        SetPath(m, path);
        ASSERT_TRUE(m.Init(nullptr, 0, 0, false));
        EXPECT_EQ(tflite::standin::LiveFlatBufferModels(), live + 1);
        // A second load replaces the first model, it does not add one.
        ASSERT_TRUE(m.Init(nullptr, 0, 0, false));
        // The count is still one above the baseline, so the reload released the earlier model.
        EXPECT_EQ(tflite::standin::LiveFlatBufferModels(), live + 1);
        std::vector<float*> outs;
        EXPECT_TRUE(m.Run(outs));
        g_modelsAtInterpreterEnd = -1;
        // The hook is installed just before the block ends, so it records the destruction of this
        // model's interpreter.
        tflite::standin::SetInterpreterDestroyHook(&RecordModelsAtInterpreterEnd);
    }
    // The hook is removed before checking, so later interpreters cannot overwrite the recorded
    // count.
    tflite::standin::SetInterpreterDestroyHook(nullptr);
    EXPECT_EQ(g_modelsAtInterpreterEnd, live + 1);  // still there when the interpreter went
    // Once the record is gone the model is gone too, which brings the count back to the baseline.
    EXPECT_EQ(tflite::standin::LiveFlatBufferModels(), live);
    {
        TFLiteModel b;
        ASSERT_TRUE(b.Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, false));
        // A buffer-source model is freed inside Init, so no extra model stays live while its
        // interpreter exists.
        EXPECT_EQ(tflite::standin::LiveFlatBufferModels(), live);
        EXPECT_TRUE(b.HasInterpreter());
    }
    std::remove(path.c_str());
}
