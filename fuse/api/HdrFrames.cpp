// Frame intake and the small entry points of the exported API.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "fuse/api/HdrApiState.h"
#include "fuse/api/XlqHdrApi.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/ParallelFor.h"

namespace {

// Threads that count the luma histogram of a frame.
const int kHistThreads = 4;

// Reasons to refuse a frame, checked before anything is written. NULL when
// the frame is acceptable.
const char* CheckFrame(int32_t index, const XlqHdrImage* img) {
    if (index < 0 || index >= XLQ_INPUT_SLOTS) return "frame index outside 0..7";
    if (img->nWidth <= 0 || img->nHeight <= 0) return "frame size is not positive";
    if (img->pY == nullptr) return "no Y plane";
    if (img->nYStride < img->nWidth) return "Y stride below the width";
    if (img->nHeight / 2 > 0) {
        if (img->pUV == nullptr) return "no chroma plane";
        if (img->nUVStride < img->nWidth) return "chroma stride below the width";
    }
    return nullptr;
}

}  // namespace

extern "C" XLQ_EXPORT int32_t xlqHdrAddFrame(int32_t nImageIndex, const XlqHdrImage* pImage) {
    XlqLogInfo("xlqHdrAddFrame +");
    CMultiExposureHDRProcessFlowOpt* ctx = gXLQAlgoPool;
    if (ctx == nullptr) {
        XlqLogError("xlqHdrAddFrame: no context; call xlqHdrInit first");
        return -1;
    }
    if (pImage == nullptr) {
        XlqLogError("xlqHdrAddFrame: no image record");
        return -1;
    }
    if (pImage->nFormat > 1) {
        XlqLogInfo("unsupported image format %d", (int)pImage->nFormat);
        return -1;
    }
    const char* why = CheckFrame(nImageIndex, pImage);
    if (why != nullptr) {
        XlqLogError("xlqHdrAddFrame: frame %d refused: %s (%dx%d, strides %d/%d)", nImageIndex, why,
                    pImage->nWidth, pImage->nHeight, pImage->nYStride, pImage->nUVStride);
        return -1;
    }
    XlqLogInfo("nImageIndex %d", nImageIndex);
    Tic();

    const int w = pImage->nWidth;
    const int h = pImage->nHeight;
    CYUV420Image& slot = ctx->m_InputImage[nImageIndex];
    if (!slot.AllocateSemiPlanar(w, h)) {
        Toc("-xlqHdrAddFrame-");
        XlqLogError("xlqHdrAddFrame: no buffer for frame %d (%dx%d)", nImageIndex, w, h);
        return -1;
    }
    ctx->m_nExpo[nImageIndex] = pImage->nExpo;
    ctx->m_fAdrcGain[nImageIndex] = pImage->adrcGain;
    ctx->m_nISO[nImageIndex] = pImage->nISO;
    ctx->m_nEV[nImageIndex] = pImage->nEV;

    const uint8_t* srcY = pImage->pY;
    const uint8_t* srcUV = pImage->pUV;
    const ptrdiff_t yStride = pImage->nYStride;
    const ptrdiff_t uvStride = pImage->nUVStride;
    uint8_t* dstY = slot.m_pY;
    uint8_t* dstUV = slot.m_pUV;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t r_, int) {
        const int r = (int)r_;
        memcpy(dstY + (ptrdiff_t)r * w, srcY + r * yStride, (size_t)w);
    });
    const int uvRows = h / 2;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, uvRows, [&](int64_t r_, int) {
        const int r = (int)r_;
        memcpy(dstUV + (ptrdiff_t)r * w, srcUV + r * uvStride, (size_t)w);
    });
    Toc("-xlqHdrAddFrame-");
    // Hosts may add frames to different slots from several threads.
    ctx->m_nAddFrameCount.fetch_add(1, std::memory_order_relaxed);

    // Luma histogram of the slot's region: per-thread partial counts, added
    // bin by bin once the loop has ended.
    int32_t* hist = ctx->m_nFrameHist[nImageIndex];
    memset(hist, 0, sizeof(int32_t) * XLQ_FRAME_HIST_BINS);
    int32_t partial[kHistThreads][XLQ_FRAME_HIST_BINS];
    memset(partial, 0, sizeof(partial));
    const int rows = slot.m_nBottom - slot.m_nTop;
    const int cols = slot.m_nRight - slot.m_nLeft;
    xlqpar::ParallelRegion(kHistThreads, [&](int tMember, int) {
        int32_t* mine = partial[tMember % kHistThreads];
        xlqpar::TeamLoopDynamic(0, rows, 1, [&](int64_t r_) {
            const int r = (int)r_;
            const uint8_t* row = slot.GetYRow(r);
            for (int x = 0; x < cols; ++x) mine[row[x]] += 1;
        });
    });
    for (int t = 0; t < kHistThreads; ++t)
        for (int b = 0; b < XLQ_FRAME_HIST_BINS; ++b) hist[b] += partial[t][b];

    XlqLogInfo("xlqHdrAddFrame -");
    return 0;
}

namespace {

// The version record the library hands out. The version numbers and texts never change, so
// they are written once, on first use. The configuration-version pointer is the one field that
// changes: init and uninit store it atomically, and it points only at text the library keeps
// (below), never into the context, so that a host reading the record on any thread while
// another thread inits or uninits sees NULL or a whole text.
struct VersionRecord {
    char text[sizeof(XLQ_HDR_VERSION_TEXT)] = XLQ_HDR_VERSION_TEXT;
    char buildTime[256] = {};
    XlqHdrVersion rec = {};
    VersionRecord() {
        sscanf(text, "%d.%d.%d.%d", &rec.nMajor, &rec.nMinor, &rec.nPatch, &rec.nBuild);
        rec.pVersion = text;
        snprintf(buildTime, sizeof(buildTime), "%s %s", __DATE__, __TIME__);
        rec.pBuildTime = buildTime;
    }
};

VersionRecord& Version() {
    static VersionRecord sVersion;
    return sVersion;
}

// Configuration version texts the record has shown: one block per distinct text, written
// once before its address is published and kept until the library is unloaded, since a host
// may still read a text it was shown after the context that held it is gone.
struct CfgVersionBlock {
    CfgVersionBlock* next;
    char text[XLQ_CFG_VERSION_LEN + 1];
};

std::mutex gCfgVersionMutex;               // guards gCfgVersionBlocks
CfgVersionBlock* gCfgVersionBlocks = nullptr;

// The kept copy of text (at most XLQ_CFG_VERSION_LEN characters), made on first use; NULL
// when memory runs out. The caller holds gCfgVersionMutex.
char* KeptCfgVersionLocked(const char* text) {
    const size_t len = strnlen(text, XLQ_CFG_VERSION_LEN);
    for (CfgVersionBlock* b = gCfgVersionBlocks; b != nullptr; b = b->next)
        if (strncmp(b->text, text, XLQ_CFG_VERSION_LEN) == 0) return b->text;
    CfgVersionBlock* b = new (std::nothrow) CfgVersionBlock;
    if (b == nullptr) return nullptr;
    memset(b->text, 0, sizeof(b->text));
    memcpy(b->text, text, len);
    b->next = gCfgVersionBlocks;
    gCfgVersionBlocks = b;
    return b->text;
}

void StoreCfgVersion(char* pCfgVersion) {
    char** slot = &Version().rec.pCfgVersion;
    // Written only when it changes: repeated calls leave the record untouched.
    if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != pCfgVersion) __atomic_store_n(slot, pCfgVersion, __ATOMIC_RELEASE);
}

// The kept texts go back to the system when the library is unloaded (a host may load and
// unload it for every camera session) or the process ends; the record lets go of them first.
__attribute__((destructor)) void ReleaseCfgVersionBlocks() {
    std::lock_guard<std::mutex> lock(gCfgVersionMutex);
    if (gCfgVersionBlocks == nullptr) return;
    StoreCfgVersion(nullptr);
    while (gCfgVersionBlocks != nullptr) {
        CfgVersionBlock* b = gCfgVersionBlocks;
        gCfgVersionBlocks = b->next;
        delete b;
    }
}

}  // namespace

void PublishCfgVersion(const char* text) {
    std::lock_guard<std::mutex> lock(gCfgVersionMutex);
    char* kept = nullptr;
    if (text != nullptr) {
        kept = KeptCfgVersionLocked(text);
        if (kept == nullptr)
            XlqLogError("no memory to keep the configuration version %.64s; the version record shows none", text);
    }
    StoreCfgVersion(kept);
}

// Reads nothing but the record: the context may be built or torn down on another thread.
extern "C" XLQ_EXPORT XlqHdrVersion* xlqHdrGetVersion(void) { return &Version().rec; }

extern "C" XLQ_EXPORT int32_t xlqHdrAdvancedFeature(void) { return 0; }
