// The AI flow (face detection and portrait segmentation): its tuning parameters, the model
// wrappers and the filters it owns. None of its parameters is read from a parameter text;
// they work with their defaults unless the driver sets them.
#ifndef XLQ_FUSE_AI_AICLASS_H
#define XLQ_FUSE_AI_AICLASS_H

#include <cstdint>
#include <utility>
#include <vector>

#include "fuse/ai/AveragePoolingDownScaleFilter.h"
#include "fuse/ai/FaceDetectResult.h"
#include "fuse/align/HomographMappingFilter.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/framework/Filter.h"
#include "fuse/numerics/Matrix.h"
#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/resample/PyramidUpScaleFilter.h"
#include "fuse/tfutils/tfutils.h"

// Slots of the model wrappers.
enum { kAIFaceModel = 0, kAILandmarkModel = 1, kAISegModel = 2, kAIModelCount = 6 };
// Faces whose landmarks DetectFaceLandmarks places at most (detection itself has no limit).
constexpr int kAIMaxFaces = 32;

class AIClass : public CMultipleFilterProcessFlow {
public:
    // Named "CAIFlow" with its parameters registered; the owned filters are
    // named and registered by their own construction.
    AIClass();
    // Members are destroyed in the reverse order of their declaration: the second pooling
    // filter, the matrices, the up-scale and warp filters, the first pooling filter, the model
    // wrappers from 5 down to 0, then the flow base.
    ~AIClass();
    // One owner per model: no copies.
    AIClass(const AIClass&) = delete;
    AIClass& operator=(const AIClass&) = delete;

    void CreateFilter() override;
    bool CreateFilterList() override;
    void InitParamList() override;

    // ---- Face detection ----------------------------------------------------------------
    // Faces of the upright RGB image, best first, boxes in quarter pixels of the frame as
    // captured (the angle in degrees is pSettingsFields[8]; null = 0). False when the face
    // model is not loaded or the network input cannot be made.
    bool DetectFaces(CRGBYUVImage& image, std::vector<FaceDetectResult>& result, const int32_t* pSettingsFields);
    bool DecodeFaceBoxes(const std::vector<TfLiteTensor>& outputs, std::vector<FaceDetectResult>& candidates,
                         double threshold, double sx, double sy);
    // The source's region of interest resampled bilinearly to w x h (destination pixel (x, y)
    // from source point (x srcW / w, y srcH / h)) into dst, whose region becomes the whole
    // image; bilinear stays set on the warp filter. False (dst without pixels when its buffer
    // cannot be had) when an image cannot be allocated or the warp refuses.
    bool ResizeToModelInput(CRGBYUVImage& src, CRGBYUVImage& dst, int w, int h);
    // The same for 16-bit multi-channel images (dst takes the source's value range and bit
    // depth 8) and for 8-bit gray images (both buffers counted in the memory usage).
    bool ResizeMultiChannelToModelInput(CMultiChannelImage& src, CMultiChannelImage& dst, int w, int h);
    bool ResizeGrayToModelInput(CGrayImage& src, CGrayImage& dst, int w, int h);
    bool SuppressOverlappingFaces(const std::vector<FaceDetectResult>& candidates, int mode,
                                  std::vector<FaceDetectResult>& result, double threshold);

    // ---- Portrait segmentation -----------------------------------------------------------
    // 8-bit mask (0 background .. 128 person) of the image's region of interest, the angle in
    // degrees is pSettingsFields[8] (null = 0). False when a working image cannot be
    // allocated or the segmentation model is not loaded (the mask is then left as it was).
    bool GetPortraitMask(CRGBYUVImage* pImage, CGrayImage* pMask, const int32_t* pSettingsFields);
    // Map (side x side probabilities, side = m_nSegInputSize) to the small mask.
    bool PostProcessSegMask(const float* pProb, CGrayImage* pSmallMask);

    // ---- Face landmarks (no caller in the render path) -------------------------------------
    // 68 points per face from the landmark model in member 1 (input [1, 160, 160, 3], third
    // output 68 normalised (x, y) pairs); at most kAIMaxFaces faces. False (faces untouched)
    // when there are faces and that model is not loaded. With nDumpDebugFile 1 it also writes
    // the debug image of DrawLandmarkDebugImage.
    bool DetectFaceLandmarks(CRGBYUVImage& image, std::vector<FaceDetectResult>& faces, const int32_t* pSettingsFields);
    bool DecodeFaceLandmarks(const std::vector<TfLiteTensor>& outputs, FaceDetectResult& face,
                             const int32_t* pSettingsFields);
    // Debug image of DetectFaceLandmarks (nDumpDebugFile 1): the image turned back into the
    // frame orientation and scaled to quarter pixels, the points as 5 x 5 squares (points 36..41
    // red, 42..47 blue, the others green) and the boxes outlined in green. False when it is not written.
    bool DrawLandmarkDebugImage(const CRGBYUVImage& image, const std::vector<FaceDetectResult>& faces, int angle);
    // Gaussian spots at the landmarks (points 17..26 and 31..67) into a mask of the
    // reference's region size. False when the mask cannot be allocated.
    bool BuildLandmarkMask(const CBasicImageArray<unsigned char>* pRef, CGrayImage* pMask,
                           const std::vector<FaceDetectResult>& faces, int a);
    float AddGaussianToPixel(unsigned char* pPixel, int u, int v, int x, int y, double sigma);

    // Members without a default keep the zero they start with.
    int32_t nDumpDebugFile = 0;
    int32_t nMaskEdgeBlur = 0;
    int32_t nFFnetScoreThreshold = 0;
    int32_t nFFnetNMSThreshold = 0;
    int32_t nLandMarkSmoothWindow = 0;
    int32_t nLandMarkSmoothSigma = 0;

    uint8_t m_bLandscape = 0;       // the last input was wider than high
    int32_t m_n4W = 0;              // four times the width and height of the last input
    int32_t m_n4H = 0;
    int32_t m_nSegInputSize = 449;  // side of the square segmentation input
    int32_t m_nReserved = 3;
    float m_fScoreThreshold = 0.0f;
    float m_fNMSThreshold = 0.0f;
    char m_szDumpName[64] = {0};    // %s of the AI dump names (never written: empty)
    int32_t m_nDumpFrameIndex = 0;

    TFLiteModel m_TFLiteModel[kAIModelCount];
    CAveragePoolingDownScaleFilter m_AveragePoolingFilter;
    CGaussianPyramid2 m_GaussianPyramid;
    CHomographMappingFilter m_HomographMappingFilter;
    CPyramidUpScaleFilter m_PyramidUpScaleFilter;
    CMatrix m_Matrix0;
    CMatrix m_Matrix1;
    CAveragePoolingDownScaleFilter m_AveragePoolingFilter2;
};

// Paints the 5 x 5 square around (x, y) of a three-channel image's region with the colour.
bool DrawMarker(CBasicImageArray<unsigned char>* pImage, int x, int y, const unsigned char color[3]);

// Ordering of the stable sort of (candidate index, score) pairs: higher score first.
bool CompareFaceScore(const std::pair<int, double>& a, const std::pair<int, double>& b);

#endif
