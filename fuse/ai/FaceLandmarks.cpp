// Face landmarks: each face box cropped, scaled to the landmark network's input, and the
// network's normalised points mapped back into the box in the frame orientation.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fuse/ai/AIClass.h"
#include "fuse/core/AiRowKernels.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/RgbOrientation.h"

namespace {

constexpr int kLandmarkSide = 160;
constexpr int kLandmarkPoints = 68;

// Division by 4 rounded toward minus infinity, so quarter-pixel boxes reaching left of or above
// the image still floor correctly: -1 and -4 give -1, -5 gives -2, and 7 gives 1.
inline int FloorDiv4(int v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }

// The green outline of a box (quarter-pixel units, the same as the debug image's pixels): the
// pixels within two of its four edges.
void DrawBoxOutline(CRGBYUVImage& img, int X1, int Y1, int X2, int Y2) {
    static const unsigned char kGreen[3] = {0, 255, 0};
    const int w = img.m_nWidth, h = img.m_nHeight;
    for (int v = std::max(Y1 - 2, 0); v <= std::min(Y2 + 2, h - 1); ++v) {
        // Marks a band of five rows around each horizontal edge and five columns around each
        // vertical edge (Y1 - 2 to Y1 + 2 and so on); the loops stay inside the image and within
        // two pixels of the box.
        const bool rowEdge = (v > Y1 - 3 && v < Y1 + 3) || (v > Y2 - 3 && v < Y2 + 3);
        for (int u = std::max(X1 - 2, 0); u <= std::min(X2 + 2, w - 1); ++u) {
            const bool colEdge = (u > X1 - 3 && u < X1 + 3) || (u > X2 - 3 && u < X2 + 3);
            if (colEdge || rowEdge) std::memcpy(img.GetRow(v) + static_cast<int64_t>(u) * 3, kGreen, 3);
        }
    }
}

}  // namespace

bool DrawMarker(CBasicImageArray<unsigned char>* pImage, int x, int y, const unsigned char color[3]) {
    // Images with fewer than three channels or no pixels are left alone but still report true; the
    // row offset uses the full channel count, while only the first three bytes of each pixel are
    // written.
    if (!pImage || !pImage->m_pData || pImage->m_nDim < 3) return true;
    for (int v = std::max(y - 2, 0); v <= std::min(y + 2, pImage->m_nHeight - 1); ++v)
        for (int u = std::max(x - 2, 0); u <= std::min(x + 2, pImage->m_nWidth - 1); ++u)
            std::memcpy(pImage->GetRow(v) + static_cast<int64_t>(u) * pImage->m_nDim, color, 3);
    return true;
}

bool AIClass::DecodeFaceLandmarks(const std::vector<TfLiteTensor>& outputs, FaceDetectResult& face,
                                  const int32_t* pSettingsFields) {
    // Too few outputs, a box without four corners or a third tensor that is too small leave the
    // face untouched and still report true.
    if (outputs.size() < 3 || face.box.size() < 4) return true;
    const TfLiteTensor& t = outputs[2];
    if (!t.data.f || t.bytes < static_cast<size_t>(kLandmarkPoints) * 2 * sizeof(float)) return true;
    const int angle = pSettingsFields ? pSettingsFields[8] : 0;
    const double x1 = face.box[0], y1 = face.box[1];
    double w = face.box[2] - x1 + 1, h = face.box[3] - y1 + 1;
    // For 90 and 270 the crop the network saw was upright, with the box's height as its width, so
    // the normalised coordinates scale by the swapped sizes.
    if (angle == 90 || angle == 270) std::swap(w, h);
    face.landmarks.clear();
    for (int k = 0; k < kLandmarkPoints; ++k) {
        const double l = t.data.f[2 * k] * w, m = t.data.f[2 * k + 1] * h;
        int dx, dy;
        // Each point is turned from the upright crop into the frame orientation, then offset by
        // the box corner. Example: angle 180 and box x 400..599 give w 200; l = 0.25 x 200 = 50,
        // dx = 200 - 50 - 1 = 149, so x = 549.
        if (angle == 90) {
            dx = static_cast<int>(m);
            dy = static_cast<int>(w - static_cast<int>(l) - 1);
        } else if (angle == 180) {
            dx = static_cast<int>(w - static_cast<int>(l) - 1);
            dy = static_cast<int>(h - static_cast<int>(m) - 1);
        } else if (angle == 270) {
            dx = static_cast<int>(h - static_cast<int>(m) - 1);
            dy = static_cast<int>(l);
        } else {
            dx = static_cast<int>(l);
            dy = static_cast<int>(m);
        }
        face.landmarks.push_back(x1 + dx);
        face.landmarks.push_back(y1 + dy);
    }
    return true;
}

bool AIClass::DetectFaceLandmarks(CRGBYUVImage& image, std::vector<FaceDetectResult>& faces,
                                  const int32_t* pSettingsFields) {
    TFLiteModel& model = m_TFLiteModel[kAILandmarkModel];
    if (!faces.empty() &&
        (!model.HasInterpreter() || model.InputWidth() != kLandmarkSide || model.InputHeight() != kLandmarkSide)) {
        XlqLogError("DetectFaceLandmarks: no landmark model loaded");
        return false;
    }
    if (!image.m_pData || image.m_nDim != 3) return false;
    // Here the full image size, not its region of interest, sets the quarter-pixel sizes;
    // DrawLandmarkDebugImage later overwrites m_n4W and m_n4H with the frame-orientation sizes.
    const int W = image.m_nWidth, H = image.m_nHeight;
    m_n4W = 4 * W;
    m_n4H = 4 * H;
    const int angle = pSettingsFields ? pSettingsFields[8] : 0;
    const size_t n = std::min(faces.size(), static_cast<size_t>(kAIMaxFaces));
    for (size_t i = 0; i < n; ++i) {
        FaceDetectResult& f = faces[i];
        if (f.box.size() < 4) continue;
        const int X1 = static_cast<int>(f.box[0]), Y1 = static_cast<int>(f.box[1]);
        const int X2 = static_cast<int>(f.box[2]), Y2 = static_cast<int>(f.box[3]);
        int b[4] = {X1, Y1, X2, Y2};
        // This is the inverse of the turn in DetectFaces: frame-orientation boxes go back into the
        // upright image, using the upright quarter-pixel sizes, so the crop comes from the image
        // as given.
        if (angle == 90) {
            b[0] = m_n4W - Y2 - 1; b[1] = X1; b[2] = m_n4W - Y1 - 1; b[3] = X2;
        } else if (angle == 180) {
            b[0] = m_n4W - X2 - 1; b[1] = m_n4H - Y2 - 1; b[2] = m_n4W - X1 - 1; b[3] = m_n4H - Y1 - 1;
        } else if (angle == 270) {
            b[0] = Y1; b[1] = m_n4H - X2 - 1; b[2] = Y2; b[3] = m_n4H - X1 - 1;
        }
        // Quarter pixels become pixels. Example: box x 1000..2000 gives left 250, right 500 and a
        // crop width of 250.
        const int left = FloorDiv4(b[0]), top = FloorDiv4(b[1]), right = FloorDiv4(b[2]), bottom = FloorDiv4(b[3]);
        const int cw = right - left, ch = bottom - top;
        const int copyStart = std::max(left, 0);
        // Only the part of the window inside the image columns is copied; a zero or negative count
        // means there is no overlap.
        const int copyBytes = 3 * (std::min(right, W) - copyStart);
        // A window outside the image or of no size has nothing to crop.
        if (cw < 1 || ch < 1 || cw > 4 * W || ch > 4 * H || copyBytes <= 0) continue;
        CRGBYUVImage crop;
        if (!crop.Allocate(cw, ch, 3)) continue;
        CopyRowsShiftEdgeBody(&image, &crop, left, top, right, bottom, W, copyStart, copyBytes);
        CRGBYUVImage input;
        if (!ResizeToModelInput(crop, input, kLandmarkSide, kLandmarkSide)) continue;
        if (nDumpDebugFile == 1) {
            char path[512];
            const int k = std::snprintf(path, sizeof(path), "AI_test/%s_Frame%02d_Face%02d_LANDMARK_input.bmp",
                                        m_szDumpName, m_nDumpFrameIndex, static_cast<int>(i));
            if (k > 0 && k < static_cast<int>(sizeof(path))) input.SaveBMP(path);
        }
        const std::vector<TfLiteTensor> outs = model.InvokeFaceLandmark(input.GetRow(0));
        DecodeFaceLandmarks(outs, f, pSettingsFields);
    }
    // The debug image is written after every face is decoded and shows all faces, including any
    // beyond the 32 that were processed.
    if (nDumpDebugFile == 1) DrawLandmarkDebugImage(image, faces, angle);
    return true;
}

bool AIClass::DrawLandmarkDebugImage(const CRGBYUVImage& image, const std::vector<FaceDetectResult>& faces,
                                     int angle) {
    // The upright image turned back into the frame orientation and scaled so that one pixel is
    // one quarter-pixel unit of the boxes and points.
    CRGBYUVImage frame;
    if (!frame.CopyFrom(image)) return false;
    // Ten settings fields with only field 8 set, to the angle that undoes the capture turn: 90 and
    // 270 trade places, while 0 and 180 are their own inverse.
    const int32_t back[10] = {0, 0, 0, 0, 0, 0, 0, 0, angle == 90 ? 270 : angle == 270 ? 90 : angle, 0};
    if (!RotateByOrientation(frame, back)) return false;
    m_n4W = 4 * frame.m_nWidth;
    m_n4H = 4 * frame.m_nHeight;
    CRGBYUVImage debug;
    // Scaling by four makes one debug pixel one quarter-pixel unit, so boxes and points are drawn
    // without conversion. Example: a 4000 x 3000 frame gives a 16000 x 12000 image.
    if (!ResizeToModelInput(frame, debug, m_n4W, m_n4H)) {
        XlqLogError("DetectFaceLandmarks: no %d x %d debug image", m_n4W, m_n4H);
        return false;
    }
    static const unsigned char kRed[3] = {255, 0, 0}, kBlue[3] = {0, 0, 255}, kGreen[3] = {0, 255, 0};
    for (const FaceDetectResult& f : faces) {
        for (size_t k = 0; 2 * k + 1 < f.landmarks.size() && k < static_cast<size_t>(kLandmarkPoints); ++k) {
            const unsigned char* c = k >= 36 && k <= 41 ? kRed : k >= 42 && k <= 47 ? kBlue : kGreen;
            DrawMarker(&debug, static_cast<int>(f.landmarks[2 * k]), static_cast<int>(f.landmarks[2 * k + 1]), c);
        }
        if (f.box.size() >= 4)
            DrawBoxOutline(debug, static_cast<int>(f.box[0]), static_cast<int>(f.box[1]), static_cast<int>(f.box[2]),
                           static_cast<int>(f.box[3]));
    }
    char path[512];
    const int k =
        std::snprintf(path, sizeof(path), "AI_test/%s_Frame%02d_LANDMARK.bmp", m_szDumpName, m_nDumpFrameIndex);
    return k > 0 && k < static_cast<int>(sizeof(path)) && debug.SaveBMP(path);
}

float AIClass::AddGaussianToPixel(unsigned char* pPixel, int u, int v, int x, int y, double sigma) {
    const double d2 = static_cast<double>((v - y) * (v - y) + (u - x) * (u - x));
    const float g = static_cast<float>(d2 * 0.5 / sigma / sigma);
    double p = *pPixel / 255.0;
    float add = 0.0f;
    // exp(-g) is added only while it is at least about 0.01, which is exp(-4.6052); farther pixels
    // are rewritten through the same conversion without an addition.
    if (g < 4.6052f) {
        add = std::exp(-g);
        p += add;
    }
    *pPixel = p > 1 ? 255 : static_cast<unsigned char>(static_cast<unsigned>(p * 255));
    return add;
}

bool AIClass::BuildLandmarkMask(const CBasicImageArray<unsigned char>* pRef, CGrayImage* pMask,
                                const std::vector<FaceDetectResult>& faces, int a) {
    if (!pRef || !pMask) return false;
    // Mask size is the reference's region of interest; landmark coordinates are used directly as
    // mask positions.
    const int w = pRef->m_nRight - pRef->m_nLeft, h = pRef->m_nBottom - pRef->m_nTop;
    if (w < 1 || h < 1 || !pMask->Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) std::memset(pMask->GetRow(y), 0, static_cast<size_t>(w));
    const double s = nLandMarkSmoothSigma;
    for (const FaceDetectResult& f : faces) {
        for (size_t k = 0; 2 * k + 1 < f.landmarks.size() && k < static_cast<size_t>(kLandmarkPoints); ++k) {
            // Points 0 to 16 and 27 to 30 get no spot.
            if (k < 17 || (k > 26 && k < 31)) continue;
            const int x = static_cast<int>(f.landmarks[2 * k]), y = static_cast<int>(f.landmarks[2 * k + 1]);
            // The window runs from y - a to y + 2a - 1 in rows and the same way in columns,
            // clipped to the mask; spots of nearby points add up and saturate at 255.
            for (int v = std::max(y - a, 0); v < y + 2 * a && v < h; ++v)
                for (int u = std::max(x - a, 0); u < x + 2 * a && u < w; ++u)
                    AddGaussianToPixel(pMask->GetRow(v) + u, u, v, x, y, s);
        }
    }
    if (nDumpDebugFile == 1) {
        char path[512];
        const int k = std::snprintf(path, sizeof(path), "AI_test/%s_Frame%02d_LandMarkMask.bmp", m_szDumpName,
                                    m_nDumpFrameIndex);
        if (k > 0 && k < static_cast<int>(sizeof(path))) pMask->SaveGrayBMP(path);
    }
    return true;
}
