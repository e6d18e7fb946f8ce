// Render entry pieces and the front of the pipeline driver (see HdrRender.h).
#include "fuse/api/HdrRender.h"

#include <omp.h>
#include <stdio.h>
#include <string.h>
#include <sys/system_properties.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "fuse/api/HdrApiState.h"
#include "fuse/api/ParamSetChoice.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "platform/cpu/CpuPlacement.h"
#include "platform/file/RegularFile.h"
#include "fuse/core/ParallelFor.h"

#define XLQ_DUMP_PROPERTY "debug.xlqhdr.still.dumpyuv"

const char* CheckRenderRequest(const CMultiExposureHDRProcessFlowOpt* ctx, const XlqHdrRenderParam* rr,
                               const XlqHdrImage* out) {
    if (ctx == nullptr) return "no context; call xlqHdrInit first";
    if (rr == nullptr) return "no render record";
    if (out == nullptr) return "no output record";
    if (rr->pEV == nullptr || rr->pISO == nullptr || rr->pExpo == nullptr || rr->pAdrcGain == nullptr)
        return "the EV, ISO, exposure or gain list is missing";
    const int32_t n = rr->nInputFrameNum;
    if (n < 1 || n > XLQ_HDR_MAX_FRAMES) return "nInputFrameNum is outside 1..8";
    if (rr->m_nExposureNum < 1) return "m_nExposureNum is below 1";
    if (rr->m_nReferenceFrame < 0 || rr->m_nReferenceFrame >= n) return "m_nReferenceFrame is outside the frames";
    const CYUV420Image& f0 = ctx->m_InputImage[0];
    const int32_t w0 = f0.m_nRight - f0.m_nLeft, h0 = f0.m_nBottom - f0.m_nTop;
    for (int32_t i = 0; i < n; ++i) {
        const CYUV420Image& f = ctx->m_InputImage[i];
        if (f.m_pData == nullptr || f.m_pY == nullptr || f.m_pUV == nullptr) return "a frame slot was never added";
        const int32_t w = f.m_nRight - f.m_nLeft, h = f.m_nBottom - f.m_nTop;
        if (w != w0 || h != h0) return "a frame differs in size from frame 0";
        if ((w & 1) != 0 || (h & 1) != 0 || w < 2 || h < 2) return "a frame size is odd";
        if (!std::isfinite(rr->pAdrcGain[i])) return "an ADRC gain is not finite";
    }
    if (out->pY == nullptr || out->pUV == nullptr) return "pOutImage Buffer is NULL!";
    if (out->nWidth != w0 || out->nHeight != h0) return "the output size differs from the rendered size";
    if (out->nYStride < out->nWidth || out->nUVStride < out->nWidth) return "an output stride is below the width";
    return nullptr;
}

namespace {

// The logo: a framed dark plate with three nested rings on the left and three
// bars of rising brightness on the right, one for each exposure of a bracket.
uint8_t LogoPixel(int x, int y) {
    const int W = XLQ_LOGO_WIDTH, H = XLQ_LOGO_HEIGHT;
    if (x < 4 || y < 4 || x >= W - 4 || y >= H - 4) return 0;
    if (x < 7 || y < 7 || x >= W - 7 || y >= H - 7) return 230;
    const int dx = x - 70, dy = y - 70;
    const int d2 = dx * dx + dy * dy;
    static const int kRadii[3] = {18, 34, 50};
    for (int r : kRadii) {
        if (d2 >= (r - 3) * (r - 3) && d2 <= (r + 3) * (r + 3)) return 235;
    }
    if (x >= 150 && x < 395) {
        if (y >= 28 && y < 48) return 90;
        if (y >= 60 && y < 80) return 165;
        if (y >= 92 && y < 112) return 245;
    }
    return 30;
}

}  // namespace

const uint8_t* LogoBitmap() {
    static uint8_t sLogo[XLQ_LOGO_WIDTH * XLQ_LOGO_HEIGHT];
    static std::once_flag sOnce;
    std::call_once(sOnce, [] {
        for (int y = 0; y < XLQ_LOGO_HEIGHT; ++y)
            for (int x = 0; x < XLQ_LOGO_WIDTH; ++x) sLogo[y * XLQ_LOGO_WIDTH + x] = LogoPixel(x, y);
    });
    return sLogo;
}

void BlendLogo(CYUV420Image& image, int32_t x, int32_t y) {
    const int32_t W = std::min(image.m_nRight - image.m_nLeft - x, XLQ_LOGO_WIDTH);
    const int32_t H = std::min(image.m_nBottom - image.m_nTop - y, XLQ_LOGO_HEIGHT);
    if (H <= 0 || W <= 0 || image.m_pY == nullptr) return;
    const uint8_t* logo = LogoBitmap();
    for (int32_t j = 0; j < H; ++j) {
        const int32_t row = image.m_nTop + std::min(y + j, image.m_nHeight - 1);
        uint8_t* p = image.m_pY + (ptrdiff_t)row * image.m_nYStride + image.m_nLeft + x;
        const uint8_t* l = logo + (ptrdiff_t)j * XLQ_LOGO_WIDTH;
        for (int32_t i = 0; i < W; ++i) p[i] = (uint8_t)((p[i] + l[i]) >> 1);
    }
}

void CopyOutImage(const CYUV420Image& image, const XlqHdrImage* out) {
    const int32_t w = out->nWidth, h = out->nHeight;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t r_, int) {
        const int32_t r = (int32_t)r_;
        const int32_t row = image.m_nTop + std::min(r, image.m_nHeight - 1);
        memcpy(out->pY + (ptrdiff_t)r * out->nYStride, image.m_pY + (ptrdiff_t)row * image.m_nYStride + image.m_nLeft,
               (size_t)w);
    });
    const int32_t ch = h / 2;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, ch, [&](int64_t r_, int) {
        const int32_t r = (int32_t)r_;
        const int32_t row = image.m_nTop / 2 + r;
        memcpy(out->pUV + (ptrdiff_t)r * out->nUVStride,
               image.m_pUV + (ptrdiff_t)row * image.m_nUVStride + image.m_nLeft, (size_t)w);
    });
}

namespace {

// Reads the dump property; prints the folder and the switch. True when on.
bool DumpEnabled(const char* folder) {
    char value[PROP_VALUE_MAX + 1] = {};
    __system_property_get(XLQ_DUMP_PROPERTY, value);
    XlqLogInfo("dumpPath = %s Enable = %d", folder, value[0] - '0');
    printf("dumpPath = %s Enable = %d\n", folder, value[0] - '0');
    return value[0] == '1';
}

// One block of a dump file: `total` bytes of a plane from its first byte, of which the host
// owns the first `owned` (a plane of rows `stride` bytes apart owns every byte up to the end
// of its last row's width, not the padding after that row). Owned bytes are written as they
// lie, padding between rows included; bytes past them are written as zeros, so the block
// keeps its size without reading outside the plane. A block without data is skipped.
struct DumpBlock {
    const uint8_t* p;
    size_t total;
    size_t owned;
};

DumpBlock Contiguous(const uint8_t* p, size_t n) { return DumpBlock{p, n, n}; }

// `total` bytes of a plane whose `rows` rows of `width` bytes lie `stride` bytes apart.
DumpBlock StridedPlane(const uint8_t* p, int32_t rows, int32_t width, int32_t stride, size_t total) {
    const size_t owned = rows <= 0 ? 0 : (size_t)(rows - 1) * (size_t)stride + (size_t)width;
    return DumpBlock{p, total, owned};
}

bool WriteBlock(FILE* f, const DumpBlock& b) {
    if (b.p == nullptr || b.total == 0) return true;
    const size_t read = b.owned < b.total ? b.owned : b.total;
    if (read > 0 && fwrite(b.p, 1, read, f) != read) return false;
    static const uint8_t kZeros[4096] = {};
    for (size_t left = b.total - read; left > 0;) {
        const size_t n = left < sizeof(kZeros) ? left : sizeof(kZeros);
        if (fwrite(kZeros, 1, n, f) != n) return false;
        left -= n;
    }
    return true;
}

bool WriteBlocks(const char* path, const DumpBlock* blocks, int count) {
    // Regular files only: a FIFO at the name would block the render (and its lock) for ever.
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
    FILE* f = xlqplat::OpenRegularFileForWrite(path, "wb+", &why);
    if (f == nullptr) {
        if (why != xlqplat::kRegularFileNotOpened)
            XlqLogError("dump file %s %s, skipped", path, xlqplat::RegularFileRefusalText(why));
        XlqLogError("Error: unable to create file %s", path);
        return false;
    }
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) ok = WriteBlock(f, blocks[i]);
    if (fclose(f) != 0) ok = false;
    if (!ok) XlqLogError("Error: short write to %s", path);
    return ok;
}

}  // namespace

void DumpInputFrames(CMultiExposureHDRProcessFlowOpt* ctx, const XlqHdrRenderParam* rr, int32_t faceCount,
                     const char* folder, long long* pStampMs) {
    if (!DumpEnabled(folder)) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *pStampMs = (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    const XLQHDRFaceRect* fr = rr->stFaceRect;
    for (int32_t i = 0; i < rr->nInputFrameNum; ++i) {
        const CYUV420Image& s = ctx->m_InputImage[i];
        const int32_t w = s.m_nRight - s.m_nLeft, h = s.m_nBottom - s.m_nTop;
        char name[1024];
        int n;
        const char* stem = "%s/%lld_xlq_hdrgain_input_%d_%dx%d_iso%d_exp%d_adrc%f_expNum%d_refIndex%d_r%d_ev[%d]_face%d";
        char head[768];
        n = snprintf(head, sizeof(head), stem, folder, *pStampMs, i, w, h, ctx->m_nISO[i], ctx->m_nExpo[i],
                     (double)ctx->m_fAdrcGain[i], rr->m_nExposureNum, rr->m_nReferenceFrame, rr->nRotation,
                     rr->pEV[i], rr->nFaceNum);
        if (n < 0 || n >= (int)sizeof(head)) {
            XlqLogError("dump name too long; input dump %d skipped", i);
            continue;
        }
        if (faceCount <= 0) {
            n = snprintf(name, sizeof(name), "%s_0_0_0_0.yuv", head);
        } else if (faceCount == 1) {
            n = snprintf(name, sizeof(name), "%s_%d_%d_%d_%d.yuv", head, fr[0].x0, fr[0].y0, fr[0].x1, fr[0].y1);
        } else if (faceCount == 2) {
            n = snprintf(name, sizeof(name), "%s_%d_%d_%d_%d_%d_%d_%d_%d.yuv", head, fr[0].x0, fr[0].y0, fr[0].x1,
                         fr[0].y1, fr[1].x0, fr[1].y0, fr[1].x1, fr[1].y1);
        } else {
            n = snprintf(name, sizeof(name), "%s_%d_%d_%d_%d_%d_%d_%d_%d_%d_%d_%d_%d.yuv", head, fr[0].x0, fr[0].y0,
                         fr[0].x1, fr[0].y1, fr[1].x0, fr[1].y0, fr[1].x1, fr[1].y1, fr[2].x0, fr[2].y0, fr[2].x1,
                         fr[2].y1);
        }
        if (n < 0 || n >= (int)sizeof(name)) {
            XlqLogError("dump name too long; input dump %d skipped", i);
            continue;
        }
        printf("dumpFileName = %s\n", name);
        const uint8_t* y = s.m_pY + (ptrdiff_t)s.m_nTop * s.m_nYStride + s.m_nLeft;
        const uint8_t* uv = s.m_pUV + (ptrdiff_t)(s.m_nTop / 2) * s.m_nUVStride + s.m_nLeft;
        const size_t area = (size_t)w * (size_t)h;
        const DumpBlock blocks[2] = {Contiguous(y, area), Contiguous(uv, area / 2)};
        WriteBlocks(name, blocks, 2);
    }
}

void DumpOutputImage(const XlqHdrImage* out, const char* folder, long long stampMs) {
    if (!DumpEnabled(folder)) return;
    char name[1024];
    const int n = snprintf(name, sizeof(name), "%s/%lld_xlq_hdrgain_output_%dx%dx%d.yuv", folder, stampMs,
                           out->nWidth, out->nHeight, out->nYStride);
    if (n < 0 || n >= (int)sizeof(name)) {
        XlqLogError("dump name too long; output dump skipped");
        return;
    }
    // The file holds nHeight x nYStride bytes of luma: whole rows of the stride, as the name
    // says. Chroma follows, sized the same way from its own stride: half of nHeight x
    // nUVStride from pUV in the two-plane form, a quarter from pUV and a quarter from pV in
    // the three-plane form. The host owns nHeight rows of luma and nHeight / 2 rows of chroma
    // (pV taken to be shaped as pUV), each up to its last row's width: the bytes after that
    // (the last row's padding, or more when a chroma block runs past its rows) are zeros.
    const int32_t w = out->nWidth, h = out->nHeight;
    if (out->pY == nullptr || out->pUV == nullptr || w <= 0 || h <= 0 || out->nYStride < w ||
        out->nUVStride < w) {
        XlqLogError("output dump skipped: planes %p %p, %dx%d, strides %d/%d", (const void*)out->pY,
                    (const void*)out->pUV, w, h, out->nYStride, out->nUVStride);
        return;
    }
    const size_t ySize = (size_t)h * (size_t)out->nYStride;
    const size_t cSize = (size_t)h * (size_t)out->nUVStride;
    DumpBlock blocks[3];
    int count = 0;
    blocks[count++] = StridedPlane(out->pY, h, w, out->nYStride, ySize);
    if (out->nFormat < 2) {
        blocks[count++] = StridedPlane(out->pUV, h / 2, w, out->nUVStride, cSize / 2);
    } else {
        blocks[count++] = StridedPlane(out->pUV, h / 2, w, out->nUVStride, cSize / 4);
        if (out->pV != nullptr)
            blocks[count++] = StridedPlane(out->pV, h / 2, w, out->nUVStride, cSize / 4);
        else
            XlqLogError("output dump: no V plane; %s holds the Y and U blocks only", name);
    }
    WriteBlocks(name, blocks, count);
}

namespace {

// Layout codes 0 and 1 carry one interleaved chroma plane; the others two planes.
inline bool PlanarLayout(int32_t layout) { return layout != 0 && layout != 1; }

}  // namespace

bool CopyYUV420Image(CYUV420Image& dest, const CYUV420Image& src, bool allocate) {
    const int32_t w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    const int32_t layout = src.m_nChromaLayout;
    const bool planar = PlanarLayout(layout);
    if (&dest == &src || src.m_pY == nullptr || src.m_pUV == nullptr || (planar && src.m_pV == nullptr) || w <= 0 ||
        h <= 0 || (w & 1) != 0 || (h & 1) != 0 || (src.m_nLeft & 1) != 0 || (src.m_nTop & 1) != 0) {
        printf("CopyYUV420Image: refused (source %d x %d at %d, %d, layout %d)\n", w, h, src.m_nLeft, src.m_nTop,
               layout);
        return false;
    }
    if (allocate) {
        if (!dest.AllocateSemiPlanar(w, h)) return false;
        const int64_t area = (int64_t)w * h;
        dest.m_nStride = w;
        dest.m_nDim = 1;
        if (planar) {
            // Layout 2 stores the U plane first, the other planar codes the V plane first.
            unsigned char* first = dest.m_pData + area;
            unsigned char* second = first + area / 4;
            dest.m_pUV = layout == 2 ? first : second;
            dest.m_pV = layout == 2 ? second : first;
            dest.m_nUVStride = dest.m_nVStride = w / 2;
        } else {
            dest.m_pV = nullptr;
            dest.m_nVStride = 0;
        }
    }
    // The destination is filled whole from its origin; its planes must be there and no wider
    // than the source region.
    const int32_t dw = dest.m_nWidth, dh = dest.m_nHeight;
    if (dest.m_pY == nullptr || dest.m_pUV == nullptr || (planar && dest.m_pV == nullptr) || dw < 0 || dh < 0 ||
        dw > w || (dw & 1) != 0 || (dh & 1) != 0) {
        printf("CopyYUV420Image: refused destination (%d x %d, layout %d)\n", dw, dh, layout);
        return false;
    }
    dest.m_nChromaLayout = layout;
    const int32_t lastY = src.m_nHeight - 1, lastC = src.m_nHeight / 2 - 1;
    for (int32_t y = 0; y < dh; ++y)
        memcpy(dest.m_pY + (ptrdiff_t)y * dest.m_nYStride,
               src.m_pY + (ptrdiff_t)std::min(src.m_nTop + y, lastY) * src.m_nYStride + src.m_nLeft, (size_t)dw);
    for (int32_t y = 0; y < dh; y += 2) {
        const ptrdiff_t sr = std::min(src.m_nTop / 2 + y / 2, lastC), dr = y / 2;
        if (!planar) {
            memcpy(dest.m_pUV + dr * dest.m_nUVStride, src.m_pUV + sr * src.m_nUVStride + src.m_nLeft, (size_t)dw);
        } else {
            memcpy(dest.m_pUV + dr * dest.m_nUVStride, src.m_pUV + sr * src.m_nUVStride + src.m_nLeft / 2,
                   (size_t)dw / 2);
            memcpy(dest.m_pV + dr * dest.m_nVStride, src.m_pV + sr * src.m_nVStride + src.m_nLeft / 2, (size_t)dw / 2);
        }
    }
    return true;
}

namespace {

// The input dumps of the driver, before SortEV and before BuildHist.
void DumpDriverInputs(CMultiExposureHDRProcessFlowOpt* flow, int32_t n, bool early) {
    char path[512];
    for (int32_t i = 0; i < n; ++i) {
        CYUV420Image& f = flow->m_InputImage[i];
        if (early) {
            CGrayImage u, v, y;
            if (f.GetUImage(&u) && snprintf(path, sizeof(path), "FusionDump/Input_%d_UV_CH0.bmp", i) > 0)
                u.SaveGrayBMP(path);
            if (f.GetVImage(&v) && snprintf(path, sizeof(path), "FusionDump/Input_%d_UV_CH1.bmp", i) > 0)
                v.SaveGrayBMP(path);
            y.SetExternal(f.m_pData, f.m_nWidth, f.m_nHeight, 1, f.m_nWidth);
            if (snprintf(path, sizeof(path), "FusionDump/Input_%d_Y.bmp", i) > 0) y.SaveGrayBMP(path);
            y.SetExternal(nullptr, 0, 0, 0, 0);
        } else if (snprintf(path, sizeof(path), "Dump/Input_%d.bmp", i) > 0) {
            f.SaveBMP(path);
        }
    }
}

}  // namespace

DriverFrontResult RunDriverFront(CMultiExposureHDRProcessFlowOpt* flow, CYUV420Image& output,
                                 const RenderRequest& req, DriverFront& st) {
    const int32_t n = std::min<int32_t>(req.nInputFrameNum, XLQ_INPUT_SLOTS);
    printf("nExposureNum = %d nInputFrameNum = %d \n", req.m_nExposureNum, req.nInputFrameNum);
    for (int32_t i = 0; i < n; ++i) {
        printf("image %i, ", i);
        printf("EV %i, ", flow->m_nEV[i]);
        printf("adrcGain %f, ", (double)flow->m_fAdrcGain[i]);
        printf("nISO %i, ", flow->m_nISO[i]);
        printf("nExpo %i \n", flow->m_nExpo[i]);
        XlqLogInfo("image %d EV %i adrcGain %f nISO %i nExpo %i", i, flow->m_nEV[i], (double)flow->m_fAdrcGain[i],
                   flow->m_nISO[i], flow->m_nExpo[i]);
    }
    st.portrait = req.bFaceEnable != 0;
    if (flow->bPortraitModeCFGControl != 0) st.portrait = flow->bPortraitMode != 0;
    st.ghost = flow->bGhostProcessEnable != 0;
    const int32_t layout = flow->bUVOrder != 0 ? 0 : 1;
    for (int32_t i = 0; i < n; ++i) flow->m_InputImage[i].m_nChromaLayout = layout;
    output.m_nChromaLayout = layout;
    const bool dump = flow->bDebugDumpEnable != 0;
    if (dump) DumpDriverInputs(flow, n, true);

    SortEV(flow->m_nEV, n, req.m_nExposureNum, flow->m_nEVIndex, &st.evs);
    if (dump) DumpDriverInputs(flow, n, false);
    BuildHist(flow->m_nFrameHist, st.evs, st.expHist, dump);
    if (!SharpnessOfFrames(flow->m_InputImage, n, flow->m_nEVIndex, st.evs, st.sharpness)) return kFrontFailed;
    if (!HalfSizeValueOfFrame(*flow, flow->m_InputImage, req.m_nReferenceFrame, st.RefHalfValue)) return kFrontFailed;

    st.SelectedRef = req.m_nReferenceFrame;
    st.SelectedExposureNum = st.evs.nExposure;
    st.SelectedFrameNum = n;
    Tic();
    const bool selOk =
        SelectFrame(*flow, flow->m_InputImage, st.selected, st.expHist, st.sharpness, flow->m_nEV, flow->m_nEVIndex,
                    &st.SelectedRef, &st.SelectedExposureNum, &st.SelectedFrameNum, st.selEV, st.selEVIndex,
                    st.selHist, req.nFaceNum, (int32_t)req.faces.size());
    Toc("--SelectFrame--");
    XlqLogInfo("SelectedExposureNum = %d, SelectedFrameNum  %d, SelectedRef = %d", st.SelectedExposureNum,
               st.SelectedFrameNum, st.SelectedRef);
    printf("SelectedExposureNum = %d, SelectedFrameNum = %d, SelectedRef = %d\n", st.SelectedExposureNum,
           st.SelectedFrameNum, st.SelectedRef);
    if (!selOk) return kFrontFailed;

    if (st.SelectedExposureNum == 1 || st.SelectedFrameNum == 1) {
        if (!CopyYUV420Image(output, st.selected[st.SelectedRef], true)) {
            printf("The reference frame could not be handed out\n");
            return kFrontFailed;
        }
        output.m_nChromaLayout = layout;
        if (dump) output.SaveBMP("Dump/FinalResult.bmp");
        return kFrontEarlyExit;
    }
    if (dump) {
        char path[512];
        for (int32_t j = 0; j < st.SelectedExposureNum; ++j)
            if (snprintf(path, sizeof(path), "Dump/Selected_%d.bmp", j) > 0) st.selected[j].SaveBMP(path);
    }
    return kFrontContinue;
}

namespace {

// What a render sets on the calling thread: OpenMP teams of 4, its cluster's CPUs (whose CPU
// set, as the render starts, bounds the mask of every thread the render starts) and nice -19
// under the ordinary policy. Made only once the API lock is held and ended before it is
// released: a second caller waiting on the lock then neither moves the running render's
// threads onto its own CPUs (the bound is one for the process) nor waits at a raised
// priority. The thread gets back its team size, CPUs and scheduling record.
class RenderThreadSettings {
public:
    RenderThreadSettings() : team_(omp_get_max_threads()) {
        omp_set_num_threads(4);
        xlqplat::BeginPlacement(gbFirstClusterFaster.load(std::memory_order_relaxed) ? 0x0Fu : 0xF0u);
        int policy = 0, priority = 0;
        if (xlqplat::GetThreadPolicy(&policy, &priority) && policy == SCHED_OTHER) xlqplat::SetThreadNice(-19);
    }
    ~RenderThreadSettings() { End(); }
    RenderThreadSettings(const RenderThreadSettings&) = delete;
    RenderThreadSettings& operator=(const RenderThreadSettings&) = delete;
    // Ends the settings; later calls do nothing.
    void End() {
        if (!active_) return;
        active_ = false;
        xlqplat::EndPlacement();
        omp_set_num_threads(team_);
    }

private:
    int team_;
    bool active_ = true;
};

}  // namespace

int32_t RunRender(const XlqHdrRenderParam* rr, XlqHdrImage* out, RenderDriverFn driver) {
    const double start = NowMs();
    XlqLogInfo("xlqHdrRender");
    std::unique_lock<std::mutex> lock(gApiMutex);
    // Declared after the lock, so that every return ends the settings before the lock goes.
    RenderThreadSettings settings;
    CMultiExposureHDRProcessFlowOpt* ctx = gXLQAlgoPool;
    const char* why = CheckRenderRequest(ctx, rr, out);
    if (why != nullptr) {
        if (ctx != nullptr) ctx->m_nAddFrameCount = 0;
        XlqLogError("xlqHdrRender: request refused: %s", why);
        printf("xlqHdrRender: request refused: %s\n", why);
        return -1;
    }
    ctx->m_bFirstClusterFaster = gbFirstClusterFaster.load(std::memory_order_relaxed);
    const int32_t added = ctx->m_nAddFrameCount.load();
    if (added != rr->nInputFrameNum)
        XlqLogError("ERROR! Addframe num %d is not equal to InputFrameNum %d ", added, rr->nInputFrameNum);
    ctx->m_nAddFrameCount = 0;
    const int32_t n = rr->nInputFrameNum;
    for (int32_t i = 0; i < n; ++i) {
        ctx->m_nEV[i] = rr->pEV[i];
        ctx->m_fAdrcGain[i] = rr->pAdrcGain[i];
        ctx->m_nISO[i] = rr->pISO[i];
        ctx->m_nExpo[i] = rr->pExpo[i];
    }
    const int32_t isoFrame = SelectParamReferenceFrame(ctx->m_nEV, n, rr->m_nReferenceFrame);
    if (!ApplyParameterSetForIso(ctx, ctx->m_nISO[isoFrame < 0 ? rr->m_nReferenceFrame : isoFrame],
                                 m_pHighIsoParamText)) {
        XlqLogInfo("Load from decypted parameter file error\n");
        settings.End();
        lock.unlock();
        xlqHdrUninit();
        return -1;
    }
    XlqLogInfo("m_nExposureNum=%d, nInputFrameNum=%d, m_nReferenceFrame=%d", rr->m_nExposureNum, n,
               rr->m_nReferenceFrame);
    printf("m_nExposureNum=%d, nInputFrameNum=%d, m_nReferenceFrame=%d\n", rr->m_nExposureNum, n,
           rr->m_nReferenceFrame);
    XlqLogInfo("Img WidthxHeight = %dx%d", out->nWidth, out->nHeight);
    Tic();
    RenderRequest req;
    req.m_nExposureNum = rr->m_nExposureNum;
    req.nInputFrameNum = n;
    req.m_nReferenceFrame = rr->m_nReferenceFrame;
    int32_t faceCount = rr->nFaceRectNum;
    if (faceCount > XLQ_HDR_MAX_FACES) {
        XlqLogError("nFaceRectNum %d is above %d; %d are read", faceCount, XLQ_HDR_MAX_FACES, XLQ_HDR_MAX_FACES);
        faceCount = XLQ_HDR_MAX_FACES;
    }
    if (faceCount < 0) faceCount = 0;
    req.faces.assign(rr->stFaceRect, rr->stFaceRect + faceCount);
    req.nRotation = rr->nRotation;
    if (req.nRotation < 0 || req.nRotation > 3) {
        XlqLogError("nRotation %d is outside 0..3; read as 0", req.nRotation);
        req.nRotation = 0;
    }
    req.nFaceNum = rr->nFaceNum;
    req.bFaceEnable = rr->bFaceEnable;
    req.bReservedFlag = rr->bReservedFlag;
    long long stamp = 0;
    if (m_DumpPath[0] != '\0') DumpInputFrames(ctx, rr, faceCount, m_DumpPath, &stamp);

    CYUV420Image output;
    const bool ok = driver(ctx, output, req);
    if (ctx->Maskthread.joinable()) ctx->Maskthread.join();
    const int32_t ow = output.m_nRight - output.m_nLeft, oh = output.m_nBottom - output.m_nTop;
    if (!ok || output.m_pY == nullptr || ow != out->nWidth || oh != out->nHeight) {
        Toc("-xlqHdrRender-");
        if (ok) XlqLogError("xlqHdrRender: the driver's output is %dx%d, not %dx%d", ow, oh, out->nWidth, out->nHeight);
        XlqLogInfo("xlqHdrRender F");
        return -1;
    }
    Toc("-xlqHdrRender-");
    if (ctx->bLogoEnable != 0) BlendLogo(output, 50, 50);
    Tic();
    CopyOutImage(output, out);
    Toc("-pOutImage-");
    if (m_DumpPath[0] != '\0') DumpOutputImage(out, m_DumpPath, stamp);
    const double ms = NowMs() - start;
    printf("HDR Process Time %6.3f ms \n", ms);
    XlqLogError("HDR Process Time %6.3f ms", ms);
    XlqLogInfo("xlqHdrRender X");
    return 0;
}

int32_t RenderBurst(const XlqHdrRenderParam* pRenderParam, XlqHdrImage* pOutImage) {
    return RunRender(pRenderParam, pOutImage, ProcessImage);
}

XLQ_EXPORT int32_t xlqHdrRender(const XlqHdrRenderParam* pRenderParam, XlqHdrImage* pOutImage) {
    return RenderBurst(pRenderParam, pOutImage);
}
