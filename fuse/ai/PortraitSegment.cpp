// Portrait segmentation: the image fitted into the square network input, the network's
// probabilities turned into an 8-bit mask of the input's size.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/ai/AIClass.h"
#include "fuse/core/AiRowKernels.h"
#include "fuse/core/DebugLog.h"

namespace {

inline unsigned char ProbToByte(float p) {
    const float v = p * 128.0f;
    // Truncation toward zero; negative values and NaN give 0 (the network gives 0 < p < 1).
    return v > 0.0f ? static_cast<unsigned char>(static_cast<uint32_t>(v) & 0xFF) : 0;
}

// A failed or truncated format leaves an empty string, and every caller skips its dump when
// path[0] is 0.
void DumpName(char* out, size_t n, const char* fmt, const char* name, int frame) {
    const int k = std::snprintf(out, n, fmt, name, frame);
    if (k < 0 || static_cast<size_t>(k) >= n) out[0] = 0;
}

}  // namespace

// Reads back only the part of the S x S probability map where GetPortraitMask placed the image, so
// the mask matches the unpadded w x h input. Missing buffers leave the mask as it is, and the
// result is always true.
bool AIClass::PostProcessSegMask(const float* pProb, CGrayImage* pSmallMask) {
    const int S = m_nSegInputSize;
    if (!pProb || !pSmallMask || !pSmallMask->m_pData) return true;
    const int w = pSmallMask->m_nWidth, h = pSmallMask->m_nHeight;
    if (m_bLandscape) {
        // Landscape images were centred vertically, so the row body gets the top padding (S - h) /
        // 2 as its row offset.
        ProbToMaskRowsBody(pProb, S, (S - h) / 2, pSmallMask);
    } else {
        // The same left padding GetPortraitMask used for the canvas shift. For example, S = 256
        // and w = 192 give lpad = 32, so column x of the mask reads probability column x + 32.
        const int lpad = (S - w) / 2;
        const int rows = std::min(S, h);
        for (int r = 0; r < rows; ++r) {
            const float* src = pProb + static_cast<int64_t>(r) * S + lpad;
            unsigned char* dst = pSmallMask->GetRow(r);
            for (int x = 0; x < w; ++x) dst[x] = ProbToByte(src[x]);
        }
    }
    return true;
}

// Scales the image so its longer side is S, turns it by pSettingsFields[8] degrees, and centres it
// on an S x S canvas. It runs the network, reads the mask back from the padded region, undoes the
// turn and scales the mask to W x H. It returns false before pMask is allocated on any failure up
// to the back-rotation.
bool AIClass::GetPortraitMask(CRGBYUVImage* pImage, CGrayImage* pMask, const int32_t* pSettingsFields) {
    const int S = m_nSegInputSize;
    TFLiteModel& model = m_TFLiteModel[kAISegModel];
    if (!model.HasInterpreter() || model.InputWidth() != S || model.InputHeight() != S) {
        XlqLogError("GetPortraitMask: no segmentation model loaded, no portrait mask");
        return false;
    }
    if (!pImage || !pMask || !pImage->m_pData || pImage->m_nDim != 3) return false;
    const int W = pImage->m_nRight - pImage->m_nLeft;
    const int H = pImage->m_nBottom - pImage->m_nTop;
    if (W < 1 || H < 1) return false;
    // Set from the unturned size, then flipped below when a 90 or 270 degree turn swaps width and
    // height.
    m_bLandscape = H < W ? 1 : 0;
    const int M = std::max(W, H);
    // For example, W = 4000, H = 3000 and S = 256 give s = 15.625, Ws = 256 and Hs = 192.
    const double s = static_cast<double>(static_cast<float>(M) / static_cast<float>(S));
    const int Ws = static_cast<int>(W / s + 0.5);
    const int Hs = static_cast<int>(H / s + 0.5);
    if (Ws < 1 || Hs < 1 || Ws > S || Hs > S) return false;

    CRGBYUVImage scaled;
    if (!scaled.Allocate(Ws, Hs, 3)) return false;
    CMatrix down(3, 3);
    down.SetIdentity();
    down[0][0] = s;
    down[1][1] = s;
    if (!m_HomographMappingFilter.WarpPerspective_opt(pImage, &scaled, down)) return false;
    const bool dump = nDumpDebugFile == 1;
    char path[512];
    if (dump) scaled.SaveBMP("AI_test/pDownScaleImage.bmp");

    // Only 90, 180 and 270 turn the image; any other angle, or a turn that fails, leaves the
    // scaled image in use.
    const int angle = pSettingsFields ? pSettingsFields[8] : 0;
    CRGBYUVImage rotated;
    CRGBYUVImage* img = &scaled;
    bool turned = false;
    if (angle == 90) turned = scaled.Rotate90(&rotated, false);
    else if (angle == 180) turned = scaled.Rotate180(&rotated, false);
    else if (angle == 270) turned = scaled.Rotate270(&rotated, false);
    if (turned) {
        img = &rotated;
        if (angle != 180) m_bLandscape = !m_bLandscape;
    }
    const int w = img->m_nWidth, h = img->m_nHeight;

    CRGBYUVImage canvas;
    if (!canvas.Allocate(S, S, 3)) return false;
    if (m_bLandscape) {
        // Each of the top and bottom bands of pad rows is filled with (0, 128, 128). For example,
        // h = 192 and S = 256 give 32-row bands.
        const int pad = (S - h) / 2;
        for (int r = 0; r < pad; ++r) {
            unsigned char* row = canvas.GetRow(r);
            unsigned char* row2 = canvas.GetRow(S - 1 - r);
            for (int x = 0; x < S; ++x) {
                row[3 * x] = row2[3 * x] = 0;
                row[3 * x + 1] = row2[3 * x + 1] = 128;
                row[3 * x + 2] = row2[3 * x + 2] = 128;
            }
        }
        // Row r of the canvas is image row r - pad (clamped to the last row by GetRow).
        CopyRowsBody(img, &canvas, std::min(S, w), pad, S - pad);
    } else {
        // Portrait images are shifted right by lpad, the offset that PostProcessSegMask reads
        // back.
        const int lpad = (S - w) / 2;
        CopyRowsShiftBody(img, &canvas, -lpad, 0, S - lpad, S, w, 0, 3 * w);
    }
    if (dump) {
        DumpName(path, sizeof(path), "AI_test/%s_Frame%02d_smallInput1.bmp", m_szDumpName, m_nDumpFrameIndex);
        if (path[0]) canvas.SaveBMP(path);
    }

    // The canvas rows from row 0 onward are handed to the model as its S x S x 3 input.
    const TfLiteTensor out = model.InvokeSegmentation(canvas.GetRow(0));
    if (!out.data.f) {
        XlqLogError("GetPortraitMask: segmentation failed, no portrait mask");
        return false;
    }
    CGrayImage small;
    if (!small.Allocate(w, h, 1)) return false;
    PostProcessSegMask(out.data.f, &small);
    if (dump) {
        DumpName(path, sizeof(path), "AI_test/%s_Frame%02d_smallOutput1.bmp", m_szDumpName, m_nDumpFrameIndex);
        if (path[0]) small.SaveGrayBMP(path);
    }

    CGrayImage back;
    CGrayImage* maskImg = &small;
    bool back_ok = false;
    // Each turn is undone by its complement, 270 by 90 and 90 by 270, so the mask returns to the
    // scaled image's orientation.
    if (turned && angle == 270) back_ok = small.Rotate90(&back, false);
    else if (turned && angle == 180) back_ok = small.Rotate180(&back, false);
    else if (turned && angle == 90) back_ok = small.Rotate270(&back, false);
    if (back_ok) maskImg = &back;
    else if (turned) return false;  // the mask could not be turned back to the image

    if (!pMask->Allocate(W, H, 1)) return true;  // stays without pixels
    CMatrix up(3, 3);
    up.SetIdentity();
    // The inverse scale takes the Ws x Hs mask back to W x H; s = 15.625 gives 0.064.
    up[0][0] = 1.0 / s;
    up[1][1] = 1.0 / s;
    m_HomographMappingFilter.ProcessImage(maskImg, pMask, up);
    if (dump) {
        DumpName(path, sizeof(path), "AI_test/%s_Frame%02d_Mask_beforeRefine.bmp", m_szDumpName, m_nDumpFrameIndex);
        if (path[0]) pMask->SaveGrayBMP(path);
    }
    return true;
}
