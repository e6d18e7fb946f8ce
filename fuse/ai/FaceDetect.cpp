// Face detection on the upright reference frame with the face model (wrapper member 0).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/ai/AIClass.h"
#include "fuse/core/AiRowKernels.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/RoiSize.h"

namespace {

// Input size the face model must report; DetectFaces refuses any other model, and both orientation
// branches build a 320 x 240 input.
constexpr int kNetWidth = 320;
constexpr int kNetHeight = 240;

// Overlap of two boxes with the +1 areas and clipped intersection sides.
void Overlap(const std::vector<double>& a, const std::vector<double>& b, double* inter, double* areaA, double* areaB) {
    *areaA = (a[2] - a[0] + 1) * (a[3] - a[1] + 1);
    *areaB = (b[2] - b[0] + 1) * (b[3] - b[1] + 1);
    // Intersection sides use the same +1 convention as the areas, so boxes sharing one edge
    // coordinate overlap by one unit; disjoint boxes give a negative side, clamped to zero.
    // Example: x 0..9 and 5..14 give iw = 5.
    double iw = std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1;
    double ih = std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1;
    if (iw <= 0) iw = 0;
    if (ih <= 0) ih = 0;
    *inter = iw * ih;
}

// Stable order by score and greedy suppression; overlap measured by mode (0 IoU,
// 1 over the smaller area, other: over 0.0001). Every candidate that no kept box covers is
// kept: the number of faces is limited only by the model's candidates.
void GreedySuppress(const std::vector<FaceDetectResult>& cand, int mode, double t, std::vector<FaceDetectResult>& kept) {
    // Pairs of candidate index and score are sorted rather than the candidates themselves, so
    // equal scores keep their input order under stable_sort.
    std::vector<std::pair<int, double>> order;
    order.reserve(cand.size());
    for (size_t i = 0; i < cand.size(); ++i) order.emplace_back(static_cast<int>(i), cand[i].score);
    std::stable_sort(order.begin(), order.end(), CompareFaceScore);
    kept.clear();
    for (const auto& p : order) {
        const FaceDetectResult& a = cand[p.first];
        bool drop = false;
        for (const FaceDetectResult& b : kept) {
            double inter, areaA, areaB;
            Overlap(a.box, b.box, &inter, &areaA, &areaB);
            double ov;
            // Example for mode 0: boxes 0..9 x 0..9 and 5..14 x 0..9 give areas 100 and 100 and
            // intersection 50, so IoU is 50 / 150 = 0.33; the later box is dropped only when the
            // threshold is below 0.33.
            if (mode == 0) ov = inter / (areaA + areaB - inter);
            else if (mode == 1) ov = inter / std::min(areaA, areaB);
            else ov = inter / 0.0001;
            if (ov > t) {
                drop = true;
                break;
            }
        }
        if (drop) continue;
        kept.push_back(a);
    }
}

}  // namespace

// Strict greater-than is a strict weak ordering, so equal scores compare as equivalent and
// stable_sort keeps their order.
bool CompareFaceScore(const std::pair<int, double>& a, const std::pair<int, double>& b) { return a.second > b.second; }

namespace {

// The scale of the model-input resizes: destination pixel (x, y) reads the source region at
// (x srcW / w, y srcH / h); each ratio w / srcW in single precision, the matrix then inverted.
CMatrix ModelInputScale(int srcW, int srcH, int w, int h) {
    CMatrix S(3, 3);
    S.SetIdentity();
    // Ratios are formed in float and then widened. Example: a 4000-wide region to w = 320 gives
    // 0.08, inverted to 12.5, so destination x 10 reads source x 125.
    S[0][0] = static_cast<double>(static_cast<float>(w) / static_cast<float>(srcW));
    S[1][1] = static_cast<double>(static_cast<float>(h) / static_cast<float>(srcH));
    S.Invert();
    return S;
}

}  // namespace

bool AIClass::ResizeToModelInput(CRGBYUVImage& src, CRGBYUVImage& dst, int w, int h) {
    // The source is its region of interest: its size sets the scale and the warp reads from its origin.
    if (w < 1 || h < 1 || src.m_pData == nullptr || src.m_nDim != 3 || RoiW(src) < 1 || RoiH(src) < 1)
        return false;
    const CMatrix S = ModelInputScale(RoiW(src), RoiH(src), w, h);
    m_HomographMappingFilter.bBicubicEnable = 0;
    CRGBYUVImage tmp;
    if (!tmp.Allocate(w, h, 3)) return false;
    // The warp goes into a temporary so that dst is touched only after it succeeds; a failing warp
    // returns with dst as it was.
    if (!m_HomographMappingFilter.WarpPerspective_opt(&src, &tmp, S)) return false;
    if (!dst.Allocate(w, h, 3)) return false;  // leaves dst without pixels
    for (int y = 0; y < h; ++y) std::memcpy(dst.GetRow(y), tmp.GetRow(y), static_cast<size_t>(w) * 3);
    dst.m_bYUV = false;
    return true;
}

bool AIClass::ResizeMultiChannelToModelInput(CMultiChannelImage& src, CMultiChannelImage& dst, int w, int h) {
    if (w < 1 || h < 1 || src.m_pData == nullptr || src.m_nDim < 1 || RoiW(src) < 1 || RoiH(src) < 1) {
        XlqLogError("ResizeMultiChannelToModelInput: no source image or an empty size %d x %d", w, h);
        return false;
    }
    const CMatrix S = ModelInputScale(RoiW(src), RoiH(src), w, h);
    m_HomographMappingFilter.bBicubicEnable = 0;
    CMultiChannelImage tmp;
    if (!tmp.Allocate(w, h, src.m_nDim)) return false;
    if (!m_HomographMappingFilter.ProcessImage(&src, &tmp, S)) return false;
    if (!dst.Allocate(w, h, src.m_nDim)) return false;  // leaves dst without pixels
    for (int y = 0; y < h; ++y)
        std::memcpy(dst.GetRow(y), tmp.GetRow(y), static_cast<size_t>(w) * src.m_nDim * sizeof(short));
    dst.m_nMaxValue = src.m_nMaxValue;
    dst.m_nMinValue = src.m_nMinValue;
    dst.m_nBitDepth = 8;
    return true;
}

bool AIClass::ResizeGrayToModelInput(CGrayImage& src, CGrayImage& dst, int w, int h) {
    if (w < 1 || h < 1 || src.m_pData == nullptr || src.m_nDim != 1 || RoiW(src) < 1 || RoiH(src) < 1) {
        XlqLogError("ResizeGrayToModelInput: no one-channel source image or an empty size %d x %d", w, h);
        return false;
    }
    const CMatrix S = ModelInputScale(RoiW(src), RoiH(src), w, h);
    m_HomographMappingFilter.bBicubicEnable = 0;
    // Accounting size of one w x h buffer plus 128; example 320 x 240 gives 76928 bytes.
    const size_t bytes = static_cast<size_t>(w) * h + 128;
    CGrayImage tmp;
    if (!tmp.Allocate(w, h, 1)) return false;
    MemUsageAdd(bytes);
    const bool warped = m_HomographMappingFilter.ProcessImage(&src, &tmp, S);
    bool ok = false;
    if (warped) {
        // dst is counted only when it had no buffer or one smaller than bytes.
        const bool fresh = dst.m_pData == nullptr || dst.m_nBufferSize < bytes;
        ok = dst.Allocate(w, h, 1);  // a failure leaves dst without pixels
        if (ok && fresh) MemUsageAdd(bytes);
        if (ok)
            for (int y = 0; y < h; ++y) std::memcpy(dst.GetRow(y), tmp.GetRow(y), static_cast<size_t>(w));
    }
    // The temporary's count is removed whether or not the warp succeeded, balancing the add after
    // its allocation.
    tmp.Release();
    MemUsageSub(bytes);
    return ok;
}

bool AIClass::DecodeFaceBoxes(const std::vector<TfLiteTensor>& outputs, std::vector<FaceDetectResult>& candidates,
                              double threshold, double sx, double sy) {
    // Missing or malformed outputs are not an error: the result is true and candidates stay
    // unchanged, so DetectFaces then finds no faces.
    if (outputs.size() < 2) return true;
    const TfLiteTensor& boxes = outputs[0];
    const TfLiteTensor& scores = outputs[1];
    if (!boxes.data.f || !scores.data.f || !boxes.dims || !scores.dims || scores.dims->size < 2 || boxes.dims->size < 2)
        return true;
    // n is the candidate count from the score tensor's second dimension; the byte checks need 4
    // floats (16 bytes) of box and 2 floats (8 bytes) of score per candidate.
    const int n = scores.dims->data[1];
    if (boxes.dims->data[1] < n || boxes.bytes < static_cast<size_t>(n) * 16 || scores.bytes < static_cast<size_t>(n) * 8)
        return true;
    for (int i = 0; i < n; ++i) {
        // The second of each candidate's two scores is taken as the face score.
        const double score = static_cast<double>(scores.data.f[2 * i + 1]);
        // Written as not-greater so that a NaN score is skipped too; a score equal to the
        // threshold is also skipped.
        if (!(score > threshold)) continue;
        const float* b = boxes.data.f + 4 * static_cast<size_t>(i);
        FaceDetectResult r;
        r.score = score;
        // Box corners are normalised, so sx and sy turn them into quarter pixels of the region;
        // candidates are appended, not replaced.
        r.box = {b[0] * sx, b[1] * sy, b[2] * sx, b[3] * sy};
        candidates.push_back(std::move(r));
    }
    return true;
}

bool AIClass::SuppressOverlappingFaces(const std::vector<FaceDetectResult>& candidates, int mode,
                                       std::vector<FaceDetectResult>& result, double threshold) {
    std::vector<FaceDetectResult> kept;
    GreedySuppress(candidates, mode, threshold, kept);
    result = std::move(kept);
    return true;
}

bool AIClass::DetectFaces(CRGBYUVImage& image, std::vector<FaceDetectResult>& result, const int32_t* pSettingsFields) {
    result.clear();
    // Region sizes are taken before any check, so m_n4W and m_n4H are written even when detection
    // then fails.
    const int W = RoiW(image), H = RoiH(image);  // the region of interest is the frame
    m_n4W = 4 * W;
    m_n4H = 4 * H;
    // Percent parameters become fractions: 50 becomes 0.5.
    m_fScoreThreshold = static_cast<float>(nFFnetScoreThreshold) / 100;
    m_fNMSThreshold = static_cast<float>(nFFnetNMSThreshold) / 100;
    TFLiteModel& model = m_TFLiteModel[kAIFaceModel];
    if (!model.HasInterpreter() || model.InputWidth() != kNetWidth || model.InputHeight() != kNetHeight) {
        XlqLogError("DetectFaces: no face model loaded, no face detection");
        return false;
    }
    if (image.m_pData == nullptr || image.m_nDim != 3 || W < 1 || H < 1) {
        XlqLogError("DetectFaces: no three-channel input image");
        return false;
    }

    CRGBYUVImage input;
    double sx, sy;
    if (H < W) {
        m_bLandscape = 1;
        if (!ResizeToModelInput(image, input, kNetWidth, kNetHeight)) {
            XlqLogError("DetectFaces: the network input could not be made");
            return false;
        }
        // The frame is stretched to 320 x 240, so sx = (4W / 320) x 320 = 4W. Example: W 4000
        // gives sx 16000, and a normalised x of 0.5 maps to 8000 quarter pixels, which is pixel
        // 2000.
        sx = static_cast<double>(static_cast<float>(m_n4W) / kNetWidth) * 320.0;
        sy = static_cast<double>(static_cast<float>(m_n4H) / kNetHeight) * 240.0;
    } else {
        m_bLandscape = 0;
        // Portrait or square: the height is scaled to 240 and the aspect is kept. Example: W 3000
        // and H 4000 give s = 16.67, V = 180 and Vh = 240.
        const double s = static_cast<double>(static_cast<float>(H) / kNetHeight);
        const int V = static_cast<int>(W / s + 0.5);
        const int Vh = static_cast<int>(H / s + 0.5);
        CRGBYUVImage resized;
        CRGBYUVImage canvas;
        if (V < 1 || Vh < 1 || !ResizeToModelInput(image, resized, V, Vh) || !canvas.Allocate(kNetWidth, kNetHeight, 3)) {
            XlqLogError("DetectFaces: the network input could not be made");
            return false;
        }
        // Normalised x times 320 is a canvas column, and column c maps to 4W c / V. Example: with
        // V 180 and 4W 12000, column 180 maps to 12000.
        sx = m_n4W / static_cast<double>(V) * 320.0;
        sy = m_n4H / static_cast<double>(Vh) * 240.0;
        const int copy = std::min(kNetWidth, V);
        CopyRowsShiftBody(&resized, &canvas, 0, 0, kNetWidth, kNetHeight, copy, 0, 3 * copy);
        if (!input.Allocate(kNetWidth, kNetHeight, 3)) return false;
        for (int y = 0; y < kNetHeight; ++y)
            std::memcpy(input.GetRow(y), canvas.GetRow(y), static_cast<size_t>(kNetWidth) * 3);
        input.m_bYUV = false;
    }

    if (nDumpDebugFile == 1) {
        char path[512];
        const int n = std::snprintf(path, sizeof(path), "AI_test/%s_Frame%02d_FaceDetectInput.bmp", m_szDumpName,
                                    m_nDumpFrameIndex);
        if (n > 0 && n < static_cast<int>(sizeof(path))) input.SaveBMP(path);
        else XlqLogInfo("DetectFaces: dump path too long, dump skipped");
    }

    Tic();
    const std::vector<TfLiteTensor> outs = model.InvokeFaceDetect(input.GetRow(0));
    Toc("---FaceInvoke---");

    std::vector<FaceDetectResult> candidates;
    DecodeFaceBoxes(outs, candidates, static_cast<double>(m_fScoreThreshold), sx, sy);
    // Suppression here always uses IoU (mode 0); result holds the kept boxes, best first.
    GreedySuppress(candidates, 0, static_cast<double>(m_fNMSThreshold), result);

    // Field 8 is the capture angle; any value other than 90, 180 or 270 leaves the boxes upright.
    const int angle = pSettingsFields ? pSettingsFields[8] : 0;
    if (angle == 90 || angle == 180 || angle == 270) {
        // Boxes are turned from the upright image into the frame as captured, using the upright
        // quarter-pixel sizes, and the corners are swapped so that x1 <= x2 still holds. Example:
        // angle 90, w4 16000, box x 1000..2000 and y 500..900 give x 500..900 and y 13999..14999.
        const int w4 = m_n4W, h4 = m_n4H;
        for (FaceDetectResult& f : result) {
            const int X1 = static_cast<int>(f.box[0]), Y1 = static_cast<int>(f.box[1]);
            const int X2 = static_cast<int>(f.box[2]), Y2 = static_cast<int>(f.box[3]);
            int b[4];
            if (angle == 90) {
                b[0] = Y1; b[1] = w4 - X2 - 1; b[2] = Y2; b[3] = w4 - X1 - 1;
            } else if (angle == 180) {
                b[0] = w4 - X2 - 1; b[1] = h4 - Y2 - 1; b[2] = w4 - X1 - 1; b[3] = h4 - Y1 - 1;
            } else {
                b[0] = h4 - Y2 - 1; b[1] = X1; b[2] = h4 - Y1 - 1; b[3] = X2;
            }
            for (int k = 0; k < 4; ++k) f.box[k] = b[k];
        }
    }
    return true;
}
