/*
 * Wraps one TensorFlow Lite interpreter built from a model file or a caller's buffer, optionally
 * run through the GPU delegate with a program cache read from the same path field, and accepts it
 * only when input 0 is a float32 [1, H, W, 3] image and every output is float. Init must succeed
 * before the other calls do any work: InputTensor is null without an interpreter, so the fill and
 * invoke helpers return quietly, and Run returns false. Byte pixels go into the input tensor
 * through one of several scalings and Invoke runs the graph. Results come back as raw float
 * pointers or as copied tensor records that share their data pointers with the interpreter.
 * Release tears everything down; a second Init and the destructor both call it.
 */
#include "fuse/tfutils/tfutils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "tensorflow/lite/delegates/gpu/delegate.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "platform/file/RegularFile.h"

namespace {

const char kSourcePath[] = "tfutils/tfutils.cpp";

// Writes only the source path and the given number to stderr; each call site passes its own fixed
// number.
void ErrorAt(int number) { std::fprintf(stderr, "Error at %s:%d\n", kSourcePath, number); }

// Accepts only a float32 tensor that has data, shape [1, H, W, 3] and positive H and W. Every fill
// helper relies on this check before it writes H * W * 3 floats.
bool IsImageInput(const TfLiteTensor* t) {
    return t && t->type == kTfLiteFloat32 && t->data.f && t->dims && t->dims->size == 4 && t->dims->data[0] == 1 &&
           t->dims->data[1] > 0 && t->dims->data[2] > 0 && t->dims->data[3] == 3;
}

// H * W is computed in 64 bits, so the later times-3 cannot overflow int.
int64_t PixelCount(const TfLiteTensor* t) { return int64_t(t->dims->data[1]) * t->dims->data[2]; }

}  // namespace

TFLiteModel::TFLiteModel() : m_pBinCache(nullptr), m_pDelegate(nullptr), m_pInterpreter(nullptr) {
    // Zeroing the path leaves an empty NUL-terminated string, so Init's pathOk test holds on a
    // fresh record.
    std::memset(pOpenCLBinFile, 0, sizeof(pOpenCLBinFile));
}

TFLiteModel::~TFLiteModel() { Release(); }

// The interpreter goes before the delegate it runs on and before the file model it reads.
void TFLiteModel::Release() {
    m_pInterpreter.reset();
    delete[] m_pBinCache;
    m_pBinCache = nullptr;
    if (m_pDelegate) TfLiteGpuDelegateDelete_New(m_pDelegate);
    m_pDelegate = nullptr;
    m_pFileModel.reset();
}

// Height is dims[1] and width is dims[2] of input 0. Both give 0 when the tensor fails
// IsImageInput.
int TFLiteModel::InputHeight() const {
    if (!m_pInterpreter || m_pInterpreter->inputs().empty()) return 0;
    const TfLiteTensor* t = m_pInterpreter->tensor(m_pInterpreter->inputs()[0]);
    return IsImageInput(t) ? t->dims->data[1] : 0;
}

int TFLiteModel::InputWidth() const {
    if (!m_pInterpreter || m_pInterpreter->inputs().empty()) return 0;
    const TfLiteTensor* t = m_pInterpreter->tensor(m_pInterpreter->inputs()[0]);
    return IsImageInput(t) ? t->dims->data[2] : 0;
}

TfLiteTensor* TFLiteModel::InputTensor(int index) {
    // A negative or out-of-range index gives null instead of reading past inputs().
    if (!m_pInterpreter || index < 0 || static_cast<size_t>(index) >= m_pInterpreter->inputs().size()) return nullptr;
    return m_pInterpreter->tensor(m_pInterpreter->inputs()[index]);
}

// Reads the whole cache file into m_pBinCache. A length that cannot be measured, is zero
// or passes the cap, or a short read, leaves no cache.
bool TFLiteModel::ReadCache(long* pSize) {
    *pSize = 0;
    std::FILE* f = xlqplat::OpenRegularFile(pOpenCLBinFile);
    if (!f) return false;
    long len = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) len = std::ftell(f);
    // The rewind is checked on its own: a file that can be measured but not rewound also ends with
    // no cache.
    const bool rewound = std::fseek(f, 0, SEEK_SET) == 0;
    std::printf("--load size = %d--\n", static_cast<int>(std::min<long>(len, INT_MAX)));
    XlqLogInfo("load XLQAI size = %d\n", static_cast<int>(std::min<long>(len, INT_MAX)));
    if (len <= 0 || len > kTFLiteMaxCacheBytes || !rewound) {
        std::fclose(f);
        XlqLogInfo("cache file %s unusable (length %ld), no cache", pOpenCLBinFile, len);
        return true;
    }
    // The allocation is nothrow, so a failed allocation falls into the no-cache path below instead
    // of throwing.
    m_pBinCache = new (std::nothrow) uint8_t[static_cast<size_t>(len)];
    size_t got = 0;
    if (m_pBinCache) got = std::fread(m_pBinCache, 1, static_cast<size_t>(len), f);
    std::fclose(f);
    if (!m_pBinCache || got != static_cast<size_t>(len)) {
        delete[] m_pBinCache;
        m_pBinCache = nullptr;
        XlqLogInfo("cache file %s could not be read, no cache", pOpenCLBinFile);
        return true;
    }
    *pSize = static_cast<long>(got);
    return true;
}

bool TFLiteModel::Init(const char* data, size_t size, int source, bool useGpu) {
    // Source 1 is refused before Release, so an interpreter built earlier stays usable.
    if (source == 1) return false;
    Release();  // a second Init starts from nothing
    std::unique_ptr<tflite::FlatBufferModel> model;
    // The path counts as usable only if a NUL lies inside the buffer; the strlen and the file
    // calls below depend on this.
    const bool pathOk = std::memchr(pOpenCLBinFile, 0, sizeof(pOpenCLBinFile)) != nullptr;
    // A null buffer, an empty buffer or one above INT_MAX bytes builds no model and ends at the
    // error below.
    if (source == 2 && data && size > 0 && size <= static_cast<size_t>(INT_MAX)) {
        model = tflite::FlatBufferModel::BuildFromBuffer(data, size, tflite::DefaultErrorReporter());
    } else if (source == 0 && pathOk) {
        model = tflite::FlatBufferModel::BuildFromFile(pOpenCLBinFile, tflite::DefaultErrorReporter());
    }
    if (!model) {
        ErrorAt(52);
        return false;
    }
    {
        tflite::ops::builtin::BuiltinOpResolver resolver;
        tflite::InterpreterBuilder builder(*model, resolver);
        // On a non-OK status any interpreter is dropped, so the null check below covers both kinds
        // of failure.
        if (builder(&m_pInterpreter) != kTfLiteOk) m_pInterpreter.reset();
    }
    if (!m_pInterpreter) {
        ErrorAt(56);
        return false;
    }
    // A model read from a file owns the storage the interpreter runs on: it stays with the
    // record. A caller's buffer outlives the interpreter by contract; its model object goes now.
    if (source == 0) m_pFileModel = std::move(model);

    // The path is copied into a zeroed local, so the logged text is empty rather than unterminated
    // when pathOk is false.
    char path[1024];
    std::memset(path, 0, sizeof(path));
    if (pathOk) std::memcpy(path, pOpenCLBinFile, std::strlen(pOpenCLBinFile));
    std::printf("--pOpenCLBinFile = %s-- \n", path);
    XlqLogInfo("pOpenCLBinFile = %s", path);

    bool allocated = false;
    if (!useGpu) {
        allocated = m_pInterpreter->AllocateTensors() == kTfLiteOk;
        if (!allocated) ErrorAt(149);
        std::printf("==== ==== ==== ==== AI Model Initial Done");
    } else {
        TfLiteGpuDelegateOptions_New options;
        options.compile_option_0 = 1;
        options.compile_option_1 = 2;
        options.reserved_0 = nullptr;
        options.reserved_1 = nullptr;
        options.serialized_binary_cache_data = nullptr;
        options.serialized_binary_cache_size = 0;
        long cacheSize = 0;
        // ReadCache is false only when the file cannot be opened. An unusable or unreadable cache
        // still takes this branch, with null data and size 0.
        if (pathOk && ReadCache(&cacheSize)) {
            options.serialized_binary_cache_data = m_pBinCache;
            options.serialized_binary_cache_size = static_cast<size_t>(cacheSize);
            m_pDelegate = TfLiteGpuDelegateCreate_New(&options);
            // On failure m_pDelegate is left null, so the allocation step below calls
            // AllocateTensors itself.
            if (!m_pDelegate || m_pInterpreter->ModifyGraphWithDelegate(m_pDelegate) != kTfLiteOk) {
                std::printf("ModifyGraphWithDelegate error!");
                XlqLogInfo("ModifyGraphWithDelegate Fail!!!\n");
                if (m_pDelegate) TfLiteGpuDelegateDelete_New(m_pDelegate);
                m_pDelegate = nullptr;
            }
        } else {
            std::printf("Open OpenCLBin File %s Error!!! Gernerate...\n", path);
            XlqLogInfo("Open OpenCLBin File %s Error!!! Gernerate...", path);
            m_pDelegate = TfLiteGpuDelegateCreate_New(&options);
            if (!m_pDelegate) {
                std::printf("delegate new Fail!!!\n");
                XlqLogInfo("delegate new Fail!!!\n");
            }
            if (!m_pDelegate || m_pInterpreter->ModifyGraphWithDelegate(m_pDelegate) != kTfLiteOk) {
                std::printf("ModifyGraphWithDelegate Fail!!!\n");
                XlqLogInfo("ModifyGraphWithDelegate Fail!!!\n");
                if (m_pDelegate) TfLiteGpuDelegateDelete_New(m_pDelegate);
                m_pDelegate = nullptr;
            }
        }
        // Without a delegate the interpreter runs on the CPU kernels.
        allocated = m_pDelegate != nullptr || m_pInterpreter->AllocateTensors() == kTfLiteOk;
        if (!allocated) ErrorAt(149);
    }

    // The wrapper runs only models with a float32 [1, H, W, 3] input 0 and float outputs.
    bool signatureOk = allocated && !m_pInterpreter->inputs().empty() && !m_pInterpreter->outputs().empty() &&
                       IsImageInput(m_pInterpreter->tensor(m_pInterpreter->inputs()[0]));
    // Every output must be float32 with data and at least one dimension, because Run hands out the
    // data.f pointers without checking them.
    if (signatureOk) {
        for (int o : m_pInterpreter->outputs()) {
            const TfLiteTensor* t = m_pInterpreter->tensor(o);
            if (!t || t->type != kTfLiteFloat32 || !t->data.f || !t->dims || t->dims->size < 1) signatureOk = false;
        }
    }
    if (!signatureOk) {
        XlqLogError("model refused: no runnable interpreter with a float [1, H, W, 3] input and float outputs");
        std::fprintf(stderr, "model refused: input or output signature not supported\n");
        // Release drops the interpreter, so HasInterpreter turns false and later fill and invoke
        // calls do nothing.
        Release();
        return false;
    }
    return true;
}

// Maps each byte x to x / 255 (255 gives 1.0, 51 gives 0.2) over H * W * 3 interleaved samples, so
// pixels must hold that many bytes.
void TFLiteModel::FillTensorScaled(const unsigned char* pixels, TfLiteTensor* tensor) {
    if (!pixels || !IsImageInput(tensor)) return;
    float* dst = tensor->data.f;
    const int64_t n = PixelCount(tensor) * 3;
    for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(pixels[i]) / 255.0f;
}

// Maps x to (x - 127) / 128: 0 gives -0.9921875, 127 gives 0 and 255 gives 1.0.
void TFLiteModel::FillTensorCentered(const unsigned char* pixels, TfLiteTensor* tensor) {
    if (!pixels || !IsImageInput(tensor)) return;
    float* dst = tensor->data.f;
    const int64_t n = PixelCount(tensor) * 3;
    for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>((static_cast<double>(pixels[i]) - 127.0) * 0.0078125);
}

// Reverses the three channels of each pixel (byte 2 goes to float 0) without scaling, so 200 stays
// 200.0.
void TFLiteModel::FillTensorRawSwapped(const unsigned char* pixels, TfLiteTensor* tensor) {
    if (!pixels || !IsImageInput(tensor)) return;
    float* dst = tensor->data.f;
    const int64_t n = PixelCount(tensor);
    for (int64_t i = 0; i < n; ++i) {
        dst[3 * i + 0] = static_cast<float>(pixels[3 * i + 2]);
        dst[3 * i + 1] = static_cast<float>(pixels[3 * i + 1]);
        dst[3 * i + 2] = static_cast<float>(pixels[3 * i + 0]);
    }
}

void TFLiteModel::SetInput(const unsigned char* pixels, int mode) {
    TfLiteTensor* t = InputTensor(0);
    if (!pixels || !IsImageInput(t)) return;
    if (mode == 0) {
        FillTensorCentered(pixels, t);
    } else if (mode == 1) {
        // Channel 0 is scaled to 0..1. Channels 1 and 2 are centred on 128, so 128 gives 0 and 0
        // gives about -0.502.
        float* dst = t->data.f;
        const int64_t n = PixelCount(t);
        for (int64_t i = 0; i < n; ++i) {
            dst[3 * i + 0] = static_cast<float>(pixels[3 * i + 0]) / 255.0f;
            dst[3 * i + 1] = (static_cast<float>(pixels[3 * i + 1]) - 128.0f) / 255.0f;
            dst[3 * i + 2] = (static_cast<float>(pixels[3 * i + 2]) - 128.0f) / 255.0f;
        }
    }
}

// Appends in the interpreter's output order to whatever outputs already holds, so a vector reused
// across runs keeps growing. The pointers point into the interpreter's own tensors.
bool TFLiteModel::Run(std::vector<float*>& outputs) {
    if (!m_pInterpreter) return false;
    if (m_pInterpreter->Invoke() != kTfLiteOk) {
        ErrorAt(161);
        return false;
    }
    for (int o : m_pInterpreter->outputs()) outputs.push_back(m_pInterpreter->tensor(o)->data.f);
    std::printf("==== ==== ==== ==== ==== AI Invoke Done");
    return true;
}

TfLiteTensor TFLiteModel::InvokeSegmentation(const unsigned char* pixels) {
    TfLiteTensor none;
    std::memset(&none, 0, sizeof(none));
    TfLiteTensor* in = InputTensor(0);
    if (!pixels || !IsImageInput(in)) return none;
    // The thread count is set on every call, before Invoke.
    m_pInterpreter->SetNumThreads(2);
    FillTensorScaled(pixels, in);
    const double t0 = NowMs();
    const TfLiteStatus st = m_pInterpreter->Invoke();
    PrintElapsed("--Invoke--", t0);
    if (st != kTfLiteOk) {
        ErrorAt(307);
        return none;
    }
    // Returns a shallow copy of output 0 whose data pointer still points into the interpreter's
    // tensor. Failure returns the zeroed record, whose data is null.
    return *m_pInterpreter->tensor(m_pInterpreter->outputs()[0]);
}

std::vector<TfLiteTensor> TFLiteModel::InvokeFaceDetect(const unsigned char* pixels) {
    std::vector<TfLiteTensor> result;
    TfLiteTensor* in = InputTensor(0);
    if (!pixels || !IsImageInput(in)) return result;
    Tic();
    m_pInterpreter->SetNumThreads(2);
    FillTensorCentered(pixels, in);
    const TfLiteStatus st = m_pInterpreter->Invoke();
    if (st != kTfLiteOk) {
        ErrorAt(321);
    } else {
        // Boxes (last dimension 4) first, scores (last dimension 2) second, whatever the
        // output order of the model.
        const TfLiteTensor* boxes = nullptr;
        const TfLiteTensor* scores = nullptr;
        // Outputs that are not three-dimensional are skipped, and the first match of each kind
        // wins.
        for (int o : m_pInterpreter->outputs()) {
            const TfLiteTensor* t = m_pInterpreter->tensor(o);
            if (t->dims->size != 3) continue;
            const int last = t->dims->data[2];
            if (last == 4 && !boxes) boxes = t;
            if (last == 2 && !scores) scores = t;
        }
        // Boxes and scores must have the same count N in dimension 1; otherwise the result stays
        // empty, as after a failed inference.
        if (boxes && scores && boxes->dims->data[1] == scores->dims->data[1]) {
            result.push_back(*boxes);
            result.push_back(*scores);
        } else {
            XlqLogError("face model outputs are not [1, N, 4] and [1, N, 2]");
        }
    }
    // Toc pairs with the Tic above and runs on both success and failure.
    Toc("==== ==== ==== ==== ==== AI Face GPU Invoke Done");
    return result;
}

std::vector<TfLiteTensor> TFLiteModel::InvokeFaceLandmark(const unsigned char* pixels) {
    std::vector<TfLiteTensor> result;
    TfLiteTensor* in = InputTensor(0);
    if (!pixels || !IsImageInput(in)) return result;
    Tic();
    // The thread count is not set here, so whatever count was set earlier on this interpreter
    // applies.
    FillTensorRawSwapped(pixels, in);
    if (m_pInterpreter->Invoke() != kTfLiteOk) {
        ErrorAt(338);
    } else {
        // Every output is returned in model order, as shallow copies.
        for (int o : m_pInterpreter->outputs()) result.push_back(*m_pInterpreter->tensor(o));
    }
    Toc("==== ==== ==== ==== ==== AI Face LandMark GPU Invoke Done");
    return result;
}

bool TFLiteModel::SetStackedInputs(CBasicImageArray<unsigned char>* frames, CBasicImageArray<unsigned char>& guide,
                                   CBasicImageArray<unsigned char>& levelSource, int count, int guideGain,
                                   int levelGain, float scale) {
    // Requires at least three inputs and 1..10 frames. The shape checks happen inside
    // FillStackedInputs, which may still write nothing while this returns true.
    if (!m_pInterpreter || m_pInterpreter->inputs().size() < 3 || !frames || count < 1 || count > 10) return false;
    FillStackedInputs(frames, guide, levelSource, count, guideGain, levelGain, scale);
    return true;
}

void TFLiteModel::FillStackedInputs(CBasicImageArray<unsigned char>* frames, CBasicImageArray<unsigned char>& guide,
                                    CBasicImageArray<unsigned char>& levelSource, int count, int guideGain,
                                    int levelGain, float scale) {
    TfLiteTensor* t0 = InputTensor(0);
    TfLiteTensor* t1 = InputTensor(1);
    TfLiteTensor* t2 = InputTensor(2);
    if (!t0 || t0->type != kTfLiteFloat32) {
        std::printf("default error \n");
        return;
    }
    if (!t1 || !t2 || t1->type != kTfLiteFloat32 || t2->type != kTfLiteFloat32 || t0->dims->size < 4 ||
        t1->dims->size < 4 || t2->dims->size < 3)
        return;
    // R is taken from dims[2] and W from dims[1], and d0 is filled as R rows of W pixels.
    const int R = t0->dims->data[2];
    const int W = t0->dims->data[1];
    const int D1 = t1->dims->data[3];
    const int n = frames[0].m_nDim;
    // Every read below stays inside the images and tensors, or nothing is written.
    const int64_t pixels = int64_t(R) * W;
    // Each tensor's byte size is checked against the number of floats it receives (4 bytes each),
    // and the guide must have D1 channels and at least W columns.
    if (R < 1 || W < 1 || n < 1 || D1 < 1 || guide.m_nDim != D1 || guide.m_nWidth < W || guide.m_nHeight < 1 ||
        levelSource.m_nWidth < W || levelSource.m_nHeight < 1 || !guide.m_pData || !levelSource.m_pData ||
        int64_t(t0->bytes) < pixels * count * n * 4 || int64_t(t1->bytes) < pixels * D1 * 4 ||
        int64_t(t2->bytes) < pixels * 4)
        return;
    for (int f = 0; f < count; ++f) {
        // Each frame is read as R packed rows of n * W bytes from its first region pixel.
        const CBasicImageArray<unsigned char>& fr = frames[f];
        // Counts the bytes from the frame's first region pixel to the end of its allocation.
        // Frames are read as packed rows without their stride, so all R * W * n bytes must fit in
        // this space.
        const int64_t avail = (int64_t(fr.m_nAllocHeight - fr.m_nTop) * fr.m_nStride - fr.m_nLeft) * fr.m_nDim;
        if (!fr.m_pData || fr.m_nDim != n || avail < pixels * n) return;
    }
    float* d0 = t0->data.f;
    float* d1 = t1->data.f;
    float* d2 = t2->data.f;
    for (int i = 0; i < R; ++i) {
        // Frames interleave per pixel: with count 3 and n 1, pixel (i, j) gets frames 0, 1 and 2
        // in three consecutive floats, each byte multiplied by scale.
        for (int f = 0; f < count; ++f) {
            const unsigned char* row = frames[f].GetRow(0) + int64_t(i) * n * W;
            for (int j = 0; j < W; ++j)
                for (int c = 0; c < n; ++c)
                    d0[((int64_t(i) * W + j) * count + f) * n + c] = static_cast<float>(row[int64_t(j) * n + c]) * scale;
        }
        // Guide rows past either end repeat the nearest row. Columns are not clamped; the width
        // check above covers them.
        const int gy = std::min(std::max(i + guide.m_nTop, 0), guide.m_nHeight - 1);
        const unsigned char* grow = guide.m_pData + (int64_t(gy) * guide.m_nStride + guide.m_nLeft) * D1;
        for (int j = 0; j < W; ++j)
            for (int c = 0; c < D1; ++c) {
                // The guide value is byte / 16 * scale * guideGain / 32, so byte 160 with scale 1
                // and guideGain 32 gives 10.
                float v = static_cast<float>(grow[int64_t(j) * D1 + c]) * 0.0625f;
                v = v * scale;
                v = v * static_cast<float>(guideGain);
                d1[(int64_t(i) * W + j) * D1 + c] = v * 0.03125f;
            }
        const int ly = std::min(std::max(i + levelSource.m_nTop, 0), levelSource.m_nHeight - 1);
        const unsigned char* lrow =
            levelSource.m_pData + (int64_t(ly) * levelSource.m_nStride + levelSource.m_nLeft) * levelSource.m_nDim;
        for (int j = 0; j < W; ++j) {
            // The level value is (3.697 - 0.0351 x) * levelGain / 32, clamped to [0.5, 1]. For
            // example, x 100 with levelGain 32 gives 0.187, which is raised to 0.5.
            float v = std::fma(-0.0351f, static_cast<float>(lrow[j]), 3.697f);
            v = v * static_cast<float>(levelGain) * 0.03125f;
            d2[int64_t(i) * W + j] = std::min(std::max(v, 0.5f), 1.0f);
        }
    }
}
