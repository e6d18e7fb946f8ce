// Init side of the exported API: the context object, the parameter file or
// container, the user configuration, and the teardown in uninit.
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <new>

#include "fuse/api/HdrApiState.h"
#include "fuse/api/ParamSetChoice.h"
#include "fuse/api/XlqHdrApi.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/framework/DesKey.h"
#include "platform/cpu/CpuPlacement.h"
#include "platform/file/RegularFile.h"

CMultiExposureHDRProcessFlowOpt* gXLQAlgoPool = nullptr;
std::atomic<int32_t> gbFirstClusterFaster{0};
std::mutex gApiMutex;
char* m_pMainParamText = nullptr;
char* m_pHighIsoParamText = nullptr;
char m_DumpPath[XLQ_DUMP_PATH_LEN] = {};

namespace {

// The pool reference that init took and uninit gives back.
bool gbPoolHeld = false;

typedef CMultiExposureHDRProcessFlowOpt Context;

// The context lives in zero-filled storage: members without an initialiser
// of their own start at zero.
Context* NewZeroedContext() {
    void* mem = ::operator new(sizeof(Context), std::align_val_t(alignof(Context)), std::nothrow);
    if (mem == nullptr) return nullptr;
    memset(mem, 0, sizeof(Context));
    return new (mem) Context();
}

void DeleteContext(Context* ctx) {
    if (ctx == nullptr) return;
    ctx->~Context();
    ::operator delete(static_cast<void*>(ctx), std::align_val_t(alignof(Context)));
}

// Length of an open file, or -1.
int64_t FileLength(FILE* f) {
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    const off_t len = ftello(f);
    if (len < 0 || fseeko(f, 0, SEEK_SET) != 0) return -1;
    return (int64_t)len;
}

int32_t LoadContainer(Context* ctx, const char* path, int32_t sensorid, const uint8_t* head) {
    memcpy(ctx->m_CfgVersion, head + XLQ_CONTAINER_MAGIC_LEN, XLQ_CONTAINER_VERSION_LEN);
    ctx->m_CfgVersion[XLQ_CONTAINER_VERSION_LEN] = '\0';

    FILE* f = xlqplat::OpenRegularFile(path);
    const int64_t len = f != nullptr ? FileLength(f) : -1;
    if (len < XLQ_CONTAINER_HEADER_LEN) {
        if (f != nullptr) fclose(f);
        XlqLogError("Can not read the parameter container %s", path);
        return -5;
    }
    if (len > (int64_t)XLQ_HDR_MAX_PARAM_FILE_BYTES) {
        fclose(f);
        XlqLogError("Parameter container %s is %lld bytes, above the limit of %u bytes", path, (long long)len,
                    (unsigned)XLQ_HDR_MAX_PARAM_FILE_BYTES);
        return -5;
    }
    const uint64_t bodyLen = (uint64_t)(len - XLQ_CONTAINER_HEADER_LEN);
    uint8_t* body = new (std::nothrow) uint8_t[bodyLen > 0 ? bodyLen : 1];
    bool ok = body != nullptr && fseeko(f, XLQ_CONTAINER_HEADER_LEN, SEEK_SET) == 0 &&
              fread(body, 1, bodyLen, f) == bodyLen;
    fclose(f);
    if (!ok) {
        delete[] body;
        XlqLogError("Can not read the body of the parameter container %s (%llu bytes)", path,
                    (unsigned long long)bodyLen);
        return -5;
    }
    const XlqContainerStatus st = DecryptParamContainer(body, bodyLen, sensorid, XLQ_PARAM_DES_KEY,
                                                        (int32_t)strlen(XLQ_PARAM_DES_KEY), &m_pMainParamText,
                                                        &m_pHighIsoParamText);
    delete[] body;
    if (st != kContainerOk) return -5;

    ExtractDumpPath(m_pMainParamText, m_DumpPath);
    printf("m_DumpPath = %s\n", m_DumpPath);
    XlqLogInfo("m_DumpPath = %s", m_DumpPath);
    if (!ctx->LoadParameterFromString(m_pMainParamText, nullptr)) {
        XlqLogError("Load from decypted parameter file error\n");
        return -7;
    }
    return 0;
}

}  // namespace

int32_t ProbeCpuClusters() {
    long f0 = xlqplat::ReadCpuMaxFreqKHz(0);
    long f7 = xlqplat::ReadCpuMaxFreqKHz(7);
    if (f0 < 0) f0 = 0;
    if (f7 < 0) f7 = 0;
    printf("freq0 %ld \n", f0);
    printf("cpu0freq %ld cpu7freq %ld \n", f0, f7);
    return f7 < f0 ? 1 : 0;
}

int32_t LoadHdrParameterFile(Context* ctx, const char* path, int32_t sensorid, bool* pbOpenFailed) {
    *pbOpenFailed = false;
    // Only a regular file is read: a FIFO would block the open and a device such as
    // /dev/zero would never end.
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
    FILE* f = xlqplat::OpenRegularFile(path, &why);
    if (f == nullptr) {
        if (why != xlqplat::kRegularFileNotOpened)
            XlqLogError("hdr parameter file %s %s", path, xlqplat::RegularFileRefusalText(why));
        *pbOpenFailed = true;
        return -1;
    }
    uint8_t head[XLQ_CONTAINER_HEADER_LEN];
    const size_t got = fread(head, 1, sizeof(head), f);
    fclose(f);
    if (IsParamContainer(head, got)) {
        if (got < XLQ_CONTAINER_HEADER_LEN) {
            XlqLogError("Config file too short: %zu bytes", got);
            printf("Config file too short: %zu bytes \n", got);
            return -5;
        }
        return LoadContainer(ctx, path, sensorid, head);
    }
    if (!ctx->LoadParameterFile(path)) {
        XlqLogInfo("LoadParameterFile %s Fail!", path);
        return -1;
    }
    XlqLogInfo("LoadParameterFile %s Success!", path);
    printf("m_AlignFilter m_nRetainBestNum: %d\n", ctx->m_AlignFilter.m_FeaturePointDetection.nRetainBestNum);
    return 0;
}

bool ReadUserConfiguration(Context* ctx, const char* path, size_t cap) {
    const size_t n = strnlen(path, cap);
    if (n == cap) {
        XlqLogError("Quorvane user cfg file path is not terminated within %zu bytes; no user cfg", cap);
        return true;
    }
    XlqLogInfo("Quorvane user cfg file path %s\n", path);
    printf("Quorvane user cfg file path %s\n", path);
    if (n == 0) {
        XlqLogInfo("Quorvane user cfg file path is NULL");
        return true;
    }
    XlqLogInfo("Quorvane user cfg file path %s", path);
    printf("Quorvane user cfg file path %s\n", path);
    // A name that is not a regular file (a directory, a FIFO, a device) is a file that
    // is not there.
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
    FILE* f = xlqplat::OpenRegularFile(path, &why);
    if (f == nullptr) {
        if (why == xlqplat::kRegularFileNotOpened)
            XlqLogError("Can not open user cfg file %s; rendering without it", path);
        else
            XlqLogError("User cfg file %s %s; rendering without it", path, xlqplat::RegularFileRefusalText(why));
        return true;
    }
    const int64_t len = FileLength(f);
    if (len > (int64_t)XLQ_HDR_MAX_PARAM_FILE_BYTES) {
        fclose(f);
        XlqLogError("User cfg file %s is %lld bytes, above the limit of %u bytes", path, (long long)len,
                    (unsigned)XLQ_HDR_MAX_PARAM_FILE_BYTES);
        return false;
    }
    char* text = len >= 0 ? new (std::nothrow) char[(uint64_t)len + 1] : nullptr;
    const bool ok = text != nullptr && fread(text, 1, (size_t)len, f) == (size_t)len;
    fclose(f);
    if (!ok) {
        delete[] text;
        XlqLogError("Can not read user cfg file %s; rendering without it", path);
        return true;
    }
    text[len] = '\0';
    delete[] ctx->m_pUserCfgText;
    ctx->m_pUserCfgText = text;
    return true;
}

extern "C" XLQ_EXPORT int32_t xlqHdrInit(const XlqHdrInitParam* p) {
    ReadLogEnableProperty();
    XlqLogError("Quorvane HDR Alg Version %s. Build Time %s %s", XLQ_HDR_VERSION_TEXT, __DATE__, __TIME__);
    printf("Quorvane HDR Alg Version %s. Build Time %s %s \n", XLQ_HDR_VERSION_TEXT, __DATE__, __TIME__);
    Tic();
    gbFirstClusterFaster.store(ProbeCpuClusters(), std::memory_order_relaxed);
    if (p == nullptr) {
        XlqLogError("xlqHdrInit: no init record");
        Toc("-HDR Init Time-");
        return -1;
    }
    printf("%s \n", p->pCfgFilePath != nullptr ? p->pCfgFilePath : "(null)");
    if (p->nReserved != 0) {
        XlqLogError("xlqHdrInit: reserved word %d is not 0", p->nReserved);
        Toc("-HDR Init Time-");
        return -1;
    }
    if (p->pCfgFilePath == nullptr) {
        XlqLogError("xlqHdrInit: no parameter file named");
        Toc("-HDR Init Time-");
        return -1;
    }
    if (gXLQAlgoPool != nullptr) {
        // A second init without uninit: the earlier context goes first, so
        // that neither it nor its pool reference is lost.
        XlqLogError("xlqHdrInit: a context exists; releasing it first");
        xlqHdrUninit();
    }

    MemPool::Init(XLQ_HDR_POOL_FIRST_CHUNK);
    gbPoolHeld = true;
    Context* ctx = NewZeroedContext();
    if (ctx == nullptr) {
        XlqLogError("xlqHdrInit: no memory for the context");
        xlqHdrUninit();
        Toc("-HDR Init Time-");
        return -1;
    }
    gXLQAlgoPool = ctx;
    printf("new gXLQAlgoPool = %p\n", (void*)ctx);
    if (!ctx->FilterListBuilt()) {
        XlqLogError("xlqHdrInit: the filter list of the context could not be built");
        xlqHdrUninit();
        Toc("-HDR Init Time-");
        return -1;
    }
    XlqLogInfo("Quorvane cfg file path %s\n", p->pCfgFilePath);
    printf("Quorvane cfg file path %s\n", p->pCfgFilePath);

    bool openFailed = false;
    const int32_t r = LoadHdrParameterFile(ctx, p->pCfgFilePath, p->sensorid, &openFailed);
    if (openFailed) {
        XlqLogInfo("Can not open hdr parameter file :%s\n", p->pCfgFilePath);
        xlqHdrUninit();
        Toc("-HDR Init Time-");
        return -1;
    }
    if (r == -7) {
        xlqHdrUninit();
        Toc("-HDR Init Time-");
        return -7;
    }
    if (r != 0) {
        // The context and the pool stay; the host releases them with uninit. A render may still
        // follow: it starts from the parameters as they stand now (the defaults, or what part of
        // the text loaded), so they become the set that every render restores.
        if (!CaptureMainParameterSet(ctx))
            XlqLogError("xlqHdrInit: the parameter set could not be kept; renders use the values as they stand");
        PublishCfgVersion(ctx->m_CfgVersion);
        Toc("-HDR Init Time-");
        return r;
    }
    if (!CaptureMainParameterSet(ctx)) {
        xlqHdrUninit();
        Toc("-HDR Init Time-");
        return -1;
    }

    if (!ReadUserConfiguration(ctx, p->szUserCfgPath, sizeof(p->szUserCfgPath))) {
        xlqHdrUninit();
        Toc("-HDR Init Time-");
        return -1;
    }

    if (AIModelsWanted(ctx->bPortraitMask, p->AISegstr, p->AIFacestr))
        ctx->LoadAIModelFromArray(p->AISegstr, p->AIFacestr);
    // The configuration version is final once the parameter file is loaded; the version
    // record shows a copy of it, never the context's own text.
    PublishCfgVersion(ctx->m_CfgVersion);
    const XlqHdrVersion* v = xlqHdrGetVersion();
    const char* cfgVersion = v->pCfgVersion != nullptr ? v->pCfgVersion : "(none)";
    XlqLogError("Cfg version:%s", cfgVersion);
    printf("Cfg version:%s\n", cfgVersion);
    Toc("-HDR Init Time-");
    ctx->m_nAddFrameCount = 0;
    XlqLogInfo("xlqHdrInit -");
    return 0;
}

extern "C" XLQ_EXPORT int32_t xlqHdrUninit(void) {
    Tic();
    {
        std::lock_guard<std::mutex> lock(gApiMutex);
        Context* ctx = gXLQAlgoPool;
        if (ctx != nullptr) {
            if (ctx->Maskthread.joinable()) ctx->Maskthread.join();
            delete[] ctx->m_pUserCfgText;
            ctx->m_pUserCfgText = nullptr;
        }
        Tic();
        if (ctx != nullptr) {
            // The version record lets go of the context's configuration version before the
            // context goes (uninit, a failed init, a render that failed).
            PublishCfgVersion(nullptr);
            // Members go in reverse order of construction; the images give
            // their buffers back to the pool.
            DeleteContext(ctx);
            gXLQAlgoPool = nullptr;
        }
        Toc("--gXLQAlgoPool--");
        Tic();
        if (gbPoolHeld) {
            MemPool::Release();
            gbPoolHeld = false;
        }
        Toc("--MemPool::Release--");
        delete[] m_pMainParamText;
        m_pMainParamText = nullptr;
        delete[] m_pHighIsoParamText;
        m_pHighIsoParamText = nullptr;
    }
    Toc("-HDR Unint Time-");
    XlqLogInfo("xlqHdrUninit");
    return 0;
}
