// TFLiteModel: one model container with its interpreter, optional GPU delegate and the GPU
// program cache. Compiles against the phone's model runtime and against the host stand-in.
#ifndef XLQ_FUSE_TFUTILS_TFUTILS_H
#define XLQ_FUSE_TFUTILS_TFUTILS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuse/core/BasicImageArray.h"
#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/model.h"

// Longest path text the record holds (plus its NUL).
constexpr int kTFLiteModelPathSize = 264;
// Largest GPU program cache read into memory.
constexpr long kTFLiteMaxCacheBytes = 64L << 20;

class TFLiteModel {
public:
    TFLiteModel();
    virtual ~TFLiteModel();
    // One owner per interpreter, delegate and cache buffer.
    TFLiteModel(const TFLiteModel&) = delete;
    TFLiteModel& operator=(const TFLiteModel&) = delete;

    // source 0: the file named by pOpenCLBinFile; 1: nothing (false); 2: the size bytes at
    // data, which must outlive the interpreter. False when no usable interpreter results
    // (no model, no interpreter, or an input 0 that is not float32 [1, H, W, 3]).
    virtual bool Init(const char* data, size_t size, int source, bool useGpu);
    // Mode 0: (x - 127) / 128; mode 1: x / 255 and (x - 128) / 255 twice; other modes nothing.
    virtual void SetInput(const unsigned char* pixels, int mode);
    // Invokes and appends each output's float data; false (nothing appended) on failure.
    virtual bool Run(std::vector<float*>& outputs);

    // Output 0 after an inference on x / 255; a record with null data when it failed.
    TfLiteTensor InvokeSegmentation(const unsigned char* pixels);
    // Boxes [1, N, 4] then scores [1, N, 2]; empty when the inference failed.
    std::vector<TfLiteTensor> InvokeFaceDetect(const unsigned char* pixels);
    std::vector<TfLiteTensor> InvokeFaceLandmark(const unsigned char* pixels);

    void FillTensorScaled(const unsigned char* pixels, TfLiteTensor* tensor);
    void FillTensorCentered(const unsigned char* pixels, TfLiteTensor* tensor);
    void FillTensorRawSwapped(const unsigned char* pixels, TfLiteTensor* tensor);
    bool SetStackedInputs(CBasicImageArray<unsigned char>* frames, CBasicImageArray<unsigned char>& guide,
                          CBasicImageArray<unsigned char>& levelSource, int count, int guideGain, int levelGain,
                          float scale);

    // True once Init has built an interpreter that passed its checks.
    bool HasInterpreter() const { return m_pInterpreter != nullptr; }
    // Rows and columns of input 0 (0 without an interpreter).
    int InputHeight() const;
    int InputWidth() const;

    char pOpenCLBinFile[kTFLiteModelPathSize];
    uint8_t* m_pBinCache;
    TfLiteDelegate* m_pDelegate;
    std::unique_ptr<tflite::Interpreter> m_pInterpreter;

private:
    // The model read from a file (source 0): the interpreter reads its storage, so it lives as
    // long as the interpreter and goes after it. Null for a caller's buffer (source 2).
    std::unique_ptr<tflite::FlatBufferModel> m_pFileModel;

    TfLiteTensor* InputTensor(int index);
    bool ReadCache(long* pSize);
    void Release();
    void FillStackedInputs(CBasicImageArray<unsigned char>* frames, CBasicImageArray<unsigned char>& guide,
                           CBasicImageArray<unsigned char>& levelSource, int count, int guideGain, int levelGain,
                           float scale);
};

#endif
