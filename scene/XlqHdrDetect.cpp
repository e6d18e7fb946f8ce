// Exported entry points of the HDR scene detector.
#include "scene/XlqHdrDetect.h"

#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/system_properties.h>
#include <sys/time.h>

#include <atomic>
#include <new>

#include "scene/HdrMode.h"
#include "scene/LumaThumbnail.h"
#include "scene/SceneConfig.h"
#include "scene/SceneState.h"
#include "platform/file/RegularFile.h"

using namespace xlqscene;

namespace {

const char kVersionText[] = "2.0.0.11";
const char kBuildDate[] = "May 25 2022";
const char kBuildTime[] = "15:59:26";

// Failure line: standard output always, the Android log when logging is on.
#define SCENE_FAIL(...)          \
    do {                         \
        printf(__VA_ARGS__);     \
        printf("\n");            \
        LogInfo(__VA_ARGS__);    \
    } while (0)

bool HandleInRange(int handle) { return handle >= 0 && handle < kMaxHandles; }

// Version records. A record never changes once a host can see it: hosts read them from
// any thread while another thread opens or closes handle 0. The record without a
// configuration version is filled once; each configuration version text gets a record of
// its own, written once, kept while the library is loaded and shared by every handle 0
// that shows the same text. The record of the live handle 0 is published atomically.
// The records go back to the system when the library is unloaded (a host may load it for
// every camera session) or the process ends.
struct VersionNode {
    VersionNode* next;
    XLQHDRDetectVersion record;
    char cfgVersion[sizeof(Chdrmode::m_szCfgVersion)];
};

char gBuildTime[256];
// Guards the list of records and the publication of handle 0's. A plain mutex that is never
// destroyed, so that the unload hook may take it whatever order the other statics go in.
pthread_mutex_t gVersionLock = PTHREAD_MUTEX_INITIALIZER;
VersionNode* gVersionNodes = nullptr;  // guarded by gVersionLock
std::atomic<const XLQHDRDetectVersion*> gSlot0Version{nullptr};

class VersionRecordsLock {
public:
    VersionRecordsLock() { pthread_mutex_lock(&gVersionLock); }
    ~VersionRecordsLock() { pthread_mutex_unlock(&gVersionLock); }
    VersionRecordsLock(const VersionRecordsLock&) = delete;
    VersionRecordsLock& operator=(const VersionRecordsLock&) = delete;
};

const XLQHDRDetectVersion* FillBaseVersion() {
    static XLQHDRDetectVersion base;
    int v[4] = {0, 0, 0, 0};
    sscanf(kVersionText, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]);
    base.major = v[0];
    base.minor = v[1];
    base.patch = v[2];
    base.build = v[3];
    base.versionText = kVersionText;
    snprintf(gBuildTime, sizeof(gBuildTime), "%s %s", kBuildDate, kBuildTime);
    base.buildTime = gBuildTime;
    base.cfgVersion = nullptr;
    return &base;
}

// The record without a configuration version (filled on first use, thread-safe).
const XLQHDRDetectVersion* BaseVersion() {
    static const XLQHDRDetectVersion* const base = FillBaseVersion();
    return base;
}

// The record showing configuration version `text`, made on first use; null when memory
// runs out. The caller holds gVersionLock.
const XLQHDRDetectVersion* VersionRecordLocked(const char* text) {
    const size_t cap = sizeof(VersionNode::cfgVersion);
    for (VersionNode* n = gVersionNodes; n != nullptr; n = n->next) {
        if (strncmp(n->cfgVersion, text, cap - 1) == 0) return &n->record;
    }
    VersionNode* node = new (std::nothrow) VersionNode;
    if (node == nullptr) return nullptr;
    memset(node->cfgVersion, 0, cap);
    memcpy(node->cfgVersion, text, strnlen(text, cap - 1));
    node->record = *BaseVersion();
    node->record.cfgVersion = node->cfgVersion;
    node->next = gVersionNodes;
    gVersionNodes = node;
    return &node->record;
}

// Unload hook: the published record is withdrawn first (a reader then sees the record
// without a configuration version), then every record is freed.
__attribute__((destructor)) void ReleaseVersionRecords() {
    VersionRecordsLock records;
    gSlot0Version.store(nullptr, std::memory_order_release);
    while (gVersionNodes != nullptr) {
        VersionNode* next = gVersionNodes->next;
        delete gVersionNodes;
        gVersionNodes = next;
    }
}

// Drops a reserved or live slot; the caller holds _auto_mutex.
void ReleaseSlotLocked(int slot) {
    gHandleTable.slots[slot] = nullptr;
    gHandleTable.reserved[slot] = false;
    --gHandleTable.m_nInitCount;
}

// Reads the whole payload of a container (everything after the 68-byte header).
char* ReadContainerPayload(const char* path, size_t* size) {
    *size = 0;
    FILE* fp = xlqplat::OpenRegularFile(path);
    if (fp == nullptr) return nullptr;
    char* payload = nullptr;
    long fileSize = -1;
    if (fseek(fp, 0, SEEK_END) == 0) fileSize = ftell(fp);
    if (fileSize >= static_cast<long>(kContainerHeaderSize) &&
        static_cast<size_t>(fileSize) - kContainerHeaderSize <= kMaxContainerPayload &&
        fseek(fp, static_cast<long>(kContainerHeaderSize), SEEK_SET) == 0) {
        const size_t n = static_cast<size_t>(fileSize) - kContainerHeaderSize;
        payload = new (std::nothrow) char[n > 0 ? n : 1]();
        if (payload != nullptr && fread(payload, 1, n, fp) != n) {
            delete[] payload;
            payload = nullptr;
        }
        if (payload != nullptr) *size = n;
    }
    fclose(fp);
    return payload;
}

// Loads the configuration of a handle from `path`: a container block of `sensorId`
// or a plain parameter file. The handle is not yet published and no lock is held, so
// file input never stalls the calls of another handle. A dump folder named by a
// container becomes the library's dump folder at once (under _auto_mutex, taken only
// for the copy), and stays so when a later step fails; a container that names none
// keeps the folder of an earlier initialisation, and the line printed shows it.
// Only regular files are read: a FIFO would block the open, a device never ends.
bool LoadConfiguration(Chdrmode* obj, const char* path, XLQHDRDetectSensorID sensorId) {
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
    FILE* fp = path ? xlqplat::OpenRegularFile(path, &why) : nullptr;
    if (fp == nullptr) {
        if (why != xlqplat::kRegularFileNotOpened)
            SCENE_FAIL("hdr parameter file %s %s", path, xlqplat::RegularFileRefusalText(why));
        SCENE_FAIL("Can not open hdr parameter file :%s\n", path ? path : "(null)");
        return false;
    }
    uint8_t header[kContainerHeaderSize];
    const size_t got = fread(header, 1, sizeof(header), fp);
    fclose(fp);

    if (!IsContainerMagic(header, got)) {
        // A plain file names no dump directory.
        if (!obj->LoadParameterFile(path)) {
            SCENE_FAIL("LoadParameterFile %s Fail!", path);
            return false;
        }
        return true;
    }
    if (got < kContainerHeaderSize) {
        SCENE_FAIL("Configuration container %s is shorter than its header", path);
        return false;
    }
    memset(obj->m_szCfgVersion, 0, sizeof(obj->m_szCfgVersion));
    memcpy(obj->m_szCfgVersion, header + 4, kContainerVersionSize);

    size_t payloadSize = 0;
    char* payload = ReadContainerPayload(path, &payloadSize);
    if (payload == nullptr) {
        SCENE_FAIL("Can not read hdr parameter container :%s", path);
        return false;
    }
    int32_t textLen = 0;
    const bool ok =
        LoadParameterFromBuffer(payload, payloadSize, sensorId, &obj->m_pCfgText, &textLen);
    delete[] payload;
    obj->m_nCfgTextLen = textLen;
    if (!ok) {
        SCENE_FAIL("Can not load block of sensor %d from %s", sensorId, path);
        return false;
    }
    char dumpPath[kDumpPathSize];
    const bool found = DumpPathCheck(obj->m_pCfgText, obj->m_nCfgTextLen, dumpPath);
    {
        std::lock_guard<std::mutex> lock(_auto_mutex);
        if (found) {
            memcpy(m_strDumpPath, dumpPath, sizeof(m_strDumpPath));
        } else {
            memcpy(dumpPath, m_strDumpPath, sizeof(dumpPath));
            dumpPath[sizeof(dumpPath) - 1] = '\0';
        }
    }
    printf("m_strDumpPath = %s \n", dumpPath);
    if (!obj->LoadParameterFromString(obj->m_pCfgText, nullptr)) {
        SCENE_FAIL("Load from decypted parameter file error\n");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

XLQ_EXPORT int xlqHdrDetectInit(XLQHDRDetectInitParam* param, int* handle) {
    LOGInit();
    if (bLogError) LogError("XLQ HdrDetect Alg Version %s", kVersionText);
    printf("XLQ HdrDetect Alg Version %s \n", kVersionText);
    if (param == nullptr || handle == nullptr) {
        SCENE_FAIL("Error: null init parameter");
        return -1;
    }

    int slot = -1;
    {
        std::lock_guard<std::mutex> lock(_auto_mutex);
        if (gHandleTable.m_nInitCount > 1 || (gHandleTable.reserved[0] && gHandleTable.reserved[1])) {
            SCENE_FAIL("Error: both detection handles are in use");
            return -1;
        }
        slot = gHandleTable.reserved[0] ? 1 : 0;
        *handle = slot;
        gHandleTable.reserved[slot] = true;
        ++gHandleTable.m_nInitCount;
    }

    Chdrmode* obj = new (std::nothrow) Chdrmode;
    if (obj == nullptr || !obj->Setup()) {
        delete obj;
        std::lock_guard<std::mutex> lock(_auto_mutex);
        ReleaseSlotLocked(slot);
        SCENE_FAIL("Error: out of memory building handle %d", slot);
        return -1;
    }

    bool ok = true;
    if (param->processType != XLQ_HDR_DETECT_INPUT_MEMORY &&
        param->processType != XLQ_HDR_DETECT_INPUT_TEXTURE) {
        SCENE_FAIL("Error: processType not proper");
        ok = false;
    } else {
        obj->m_nProcessType = param->processType;
    }

    // The configuration is read with no lock held: the slot is reserved, the object is not
    // yet in the table, and reading a file must not hold up another handle's calls.
    if (ok) ok = LoadConfiguration(obj, param->path, param->sensorId);

    if (!ok) {
        delete obj;
        std::lock_guard<std::mutex> lock(_auto_mutex);
        ReleaseSlotLocked(slot);
        return -1;
    }
    obj->ClearHistory();

    {
        std::lock_guard<std::mutex> slotLock(gHandleTable.slotMutex[slot]);
        std::lock_guard<std::mutex> lock(_auto_mutex);
        // Handle 0's configuration version is what xlqHdrDetectVersion reports. Its record is
        // found or made and published under the records' lock, so the unload hook never
        // frees it in between.
        if (slot == 0) {
            VersionRecordsLock records;
            const XLQHDRDetectVersion* version = VersionRecordLocked(obj->m_szCfgVersion);
            if (version != nullptr) gSlot0Version.store(version, std::memory_order_release);
            ok = version != nullptr;
        }
        if (ok) {
            gHandleTable.slots[slot] = obj;
            // Printed before the locks go: once they do, the handle may be closed.
            if (bLogError) LogError("Handle %d XLQ HDR Detect Cfg Version %s", slot, obj->m_szCfgVersion);
            printf("Handle %d XLQ HDR Detect Cfg Version %s\n", slot, obj->m_szCfgVersion);
        } else {
            ReleaseSlotLocked(slot);
        }
    }
    if (!ok) {
        SCENE_FAIL("Error: out of memory building handle %d", slot);
        delete obj;
        return -1;
    }
    return 0;
}

XLQ_EXPORT int xlqHdrDetect(int handle, XLQHDRDetectInput* in, int mode, void* /*reserved*/,
                            XLQHDRDetectOutput* out) {
    struct timeval start;
    gettimeofday(&start, nullptr);
    if (!HandleInRange(handle)) {
        SCENE_FAIL("Error: invalid handle %d", handle);
        return -1;
    }
    if (in == nullptr || out == nullptr) {
        SCENE_FAIL("Error: null input or output record");
        return -1;
    }

    std::unique_lock<std::mutex> lock(gHandleTable.slotMutex[handle]);
    if (!(in->adrGain > 0.0f)) in->adrGain = 1.0f;
    if (in->exp == 0) in->exp = 5000000;
    if (in->iso == 0) in->iso = 100;
    if (in->aux0 < 0) in->aux0 = -1;
    if (in->aux1 < 0) in->aux1 = -1;

    Chdrmode* obj = gHandleTable.slots[handle];
    if (obj == nullptr) {
        SCENE_FAIL("Error: alg instance is null");
        return -1;
    }
    if (mode == 0) {
        out->opMode = 0;
        out->udMode = 0;
        out->EV_Num = 0;
        memset(out->EV, 0, sizeof(out->EV));
        return 0;
    }
    if (!isfinite(in->adrGain)) {
        SCENE_FAIL("Error: invalid adrGain %f", in->adrGain);
        return -1;
    }
    if (!FrameSizeValid(in->width, in->height)) {
        SCENE_FAIL("Error: invalid frame size %dx%d", in->width, in->height);
        return -1;
    }
    if (obj->m_nProcessType == XLQ_HDR_DETECT_INPUT_MEMORY) {
        if (in->pY == nullptr) {
            SCENE_FAIL("invalid input buffer\n");
            return -1;
        }
        if (in->stride < in->width) {
            SCENE_FAIL("Error: stride %d below width %d", in->stride, in->width);
            return -1;
        }
    }
    obj->m_nFrameWidth = in->width;
    obj->m_nFrameHeight = in->height;
    if (!BuildLumaThumbnail(obj, in->pY, in->stride, in->textureId)) {
        SCENE_FAIL("Error: can not build the luma thumbnail of a %dx%d frame", in->width,
                   in->height);
        return -1;
    }

    obj->Decide(*in, mode, out);

    if (bGlobalLog) {
        LogInfo("OutPut Mode %i %i RefIdx %i Total_Frame_Num: %i EV_Num: %i EV: ", out->opMode,
                out->udMode, out->RefIdx, out->Total_Frame_Num, out->EV_Num);
    }
    printf("OutPut Mode %i %i RefIdx %i Total_Frame_Num: %i EV_Num: %i EV: ", out->opMode,
           out->udMode, out->RefIdx, out->Total_Frame_Num, out->EV_Num);
    for (int i = 0; i < out->Total_Frame_Num && i < XLQ_HDR_DETECT_MAX_EV; ++i) {
        printf("%i ", out->EV[i]);
    }
    printf("\n");
    lock.unlock();

    struct timeval end;
    gettimeofday(&end, nullptr);
    const double ms = static_cast<double>(end.tv_sec - start.tv_sec) * 1000.0 +
                      static_cast<double>(end.tv_usec - start.tv_usec) * 0.001;
    printf("Handle %d HDR Detect Process Time %6.3f ms \n", handle, ms);
    LogInfo("Handle %d HDR Detect Process Time %6.3f ms", handle, ms);
    return 0;
}

XLQ_EXPORT void xlqHdrDetectDump(int handle, XLQHDRDetectInput* in, void* /*reserved*/,
                                 const char* dumpPath, unsigned dumpMode) {
    if (!HandleInRange(handle) || in == nullptr) {
        SCENE_FAIL("Error: invalid dump request for handle %d", handle);
        return;
    }
    bool enabled = false;
    if (dumpMode == 0 || dumpMode == 1) {
        char value[PROP_VALUE_MAX + 1] = {0};
        __system_property_get(
            dumpMode == 0 ? "debug.xlqdetect.preview.dumpyuv" : "debug.xlqdetect.still.dumpyuv",
            value);
        enabled = value[0] == '1';
    }

    bool live = false;
    int processType = 0;
    char dir[kDumpPathSize];
    {
        std::lock_guard<std::mutex> lock(_auto_mutex);
        Chdrmode* obj = gHandleTable.slots[handle];
        live = obj != nullptr;
        if (live) processType = obj->m_nProcessType;
        memcpy(dir, m_strDumpPath, sizeof(dir));
        dir[sizeof(dir) - 1] = '\0';
    }
    const char* shownPath = dumpPath ? dumpPath : "(null)";
    LogInfo("handle = %d dumpPath = %s dumpMode = %d Enable = %d", handle, shownPath,
            static_cast<int>(dumpMode), enabled ? 1 : 0);
    LogInfo("cfg file m_strDumpPath = %s", dir);
    printf("handle = %d dumpPath = %s dumpMode = %d Enable = %d\n", handle, shownPath,
           static_cast<int>(dumpMode), enabled ? 1 : 0);
    printf("cfg file m_strDumpPath = %s \n", dir);
    if (!enabled) return;
    if (!live) {
        SCENE_FAIL("Error: alg instance is null");
        return;
    }
    if (in->width <= 0 || in->height <= 0 ||
        static_cast<int64_t>(in->width) * in->height > kMaxFramePixels) {
        SCENE_FAIL("Error: invalid frame size %dx%d", in->width, in->height);
        return;
    }
    if (processType == XLQ_HDR_DETECT_INPUT_MEMORY && (in->pY == nullptr || in->stride < in->width)) {
        SCENE_FAIL("invalid input buffer\n");
        return;
    }

    const char* folder = dumpPath ? dumpPath : dir;
    char name[PATH_MAX];
    const long long tick = static_cast<long long>(GetTickCountEx());
    const XLQHDRFaceRect* f = in->faces;
    int w;
    if (in->faceNum == 0) {
        w = snprintf(name, sizeof(name),
                     "%s/%lld_xlq_hdrdetect_handle%d_input_%dx%dx%d_iso%d_exp%d_adrGain%f.yuv",
                     folder, tick, handle, in->width, in->height, in->stride, in->iso, in->exp,
                     in->adrGain);
    } else if (in->faceNum == 1) {
        w = snprintf(name, sizeof(name),
                     "%s/%lld_xlq_hdrdetect_handle%d_input_%dx%dx%d_iso%d_exp%d_adrGain%f_face_%d_%d_"
                     "%d_%d.yuv",
                     folder, tick, handle, in->width, in->height, in->stride, in->iso, in->exp,
                     in->adrGain, f[0].x0, f[0].y0, f[0].x1, f[0].y1);
    } else {
        w = snprintf(name, sizeof(name),
                     "%s/%lld_xlq_hdrdetect_handle%d_input_%dx%dx%d_iso%d_exp%d_adrGain%f_face_%d_%d_"
                     "%d_%d_%d_%d_%d_%d.yuv",
                     folder, tick, handle, in->width, in->height, in->stride, in->iso, in->exp,
                     in->adrGain, f[0].x0, f[0].y0, f[0].x1, f[0].y1, f[1].x0, f[1].y0, f[1].x1,
                     f[1].y1);
    }
    if (w < 0 || static_cast<size_t>(w) >= sizeof(name)) {
        SCENE_FAIL("Error: dump file name too long, dump skipped");
        return;
    }
    LogInfo("dumpFileName = %s\n", name);

    // A memory frame is written as it lies in memory: `height` rows of `stride` bytes, the
    // layout the stride in the file name describes. The host owns `width` bytes of the last
    // row but need not own its padding, so those stride - width bytes are written as zeros
    // rather than read. A texture is read back into `height` rows of `width` bytes.
    const uint8_t* data = in->pY;
    size_t rowStride = static_cast<size_t>(in->stride);
    uint8_t* luma = nullptr;
    if (processType == XLQ_HDR_DETECT_INPUT_TEXTURE) {
        const size_t pixels = static_cast<size_t>(in->width) * static_cast<size_t>(in->height);
        uint8_t* rgba = new (std::nothrow) uint8_t[pixels * 4];
        luma = new (std::nothrow) uint8_t[pixels];
        bool ok = rgba != nullptr && luma != nullptr &&
                  ReadTextureRgba(in->textureId, in->width, in->height, rgba);
        if (ok) {
            for (size_t i = 0; i < pixels; ++i) luma[i] = RgbaLuma(rgba + i * 4);
        }
        delete[] rgba;
        if (!ok) {
            delete[] luma;
            SCENE_FAIL("Error: can not read texture %u for the dump", in->textureId);
            return;
        }
        data = luma;
        rowStride = static_cast<size_t>(in->width);
    }
    const size_t rowBytes = static_cast<size_t>(in->width);
    const size_t padBytes = rowStride - rowBytes;
    // Regular files only: a FIFO at the name would block the call for ever.
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
    FILE* fp = xlqplat::OpenRegularFileForWrite(name, "wb+", &why);
    if (fp == nullptr) {
        if (why != xlqplat::kRegularFileNotOpened)
            SCENE_FAIL("dump file %s %s, skipped", name, xlqplat::RegularFileRefusalText(why));
        LogInfo("Error: unable to create file %s", name);
        printf("Error: unable to create file %s\n", name);
        delete[] luma;
        return;
    }
    // Every row but the last whole, in one write; then the last row's pixels and padding.
    const size_t lastRow = static_cast<size_t>(in->height - 1);
    const size_t headBytes = lastRow * rowStride;
    bool written = fwrite(data, 1, headBytes, fp) == headBytes;
    if (written) written = fwrite(data + headBytes, 1, rowBytes, fp) == rowBytes;
    static const uint8_t kZeros[4096] = {0};
    for (size_t left = padBytes; written && left > 0;) {
        const size_t n = left < sizeof(kZeros) ? left : sizeof(kZeros);
        written = fwrite(kZeros, 1, n, fp) == n;
        left -= n;
    }
    if (fclose(fp) != 0) written = false;
    if (!written) SCENE_FAIL("Error: short write to %s", name);
    delete[] luma;
}

XLQ_EXPORT int xlqHdrDetectUninit(int handle) {
    if (!HandleInRange(handle)) {
        SCENE_FAIL("Error: invalid handle %d", handle);
        return -1;
    }
    std::lock_guard<std::mutex> slotLock(gHandleTable.slotMutex[handle]);
    Chdrmode* obj = nullptr;
    {
        std::lock_guard<std::mutex> lock(_auto_mutex);
        obj = gHandleTable.slots[handle];
        if (obj == nullptr) {
            SCENE_FAIL("Error: alg instance is null");
            return -1;
        }
        ReleaseSlotLocked(handle);
        if (handle == 0) gSlot0Version.store(nullptr, std::memory_order_release);
    }
    delete obj;
    LogInfo("xlqHdrDetectUninit handle %d", handle);
    return 0;
}

XLQ_EXPORT const XLQHDRDetectVersion* xlqHdrDetectVersion(void) {
    const XLQHDRDetectVersion* base = BaseVersion();
    const XLQHDRDetectVersion* slot0 = gSlot0Version.load(std::memory_order_acquire);
    return slot0 != nullptr ? slot0 : base;
}

}  // extern "C"
