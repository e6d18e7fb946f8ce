// Internal motion-sensor layer: engine ownership, the per-frame sequence and the debugging aids.
#include "motion/engine/MotionSensorInternal.h"

#include <android/log.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "motion/common/ComStatus.h"
#include "motion/engine/MotionUtils.h"
#include "platform/file/RegularFile.h"

namespace {

// Log tag used for every message from this layer.
const char kTag[] = "TALVIK";
// Returned by MotionSensorInternal_getVersion and logged during init.
const char kInternalVersion[] = "Talvik Internal MotionSensor Ver.1.0.30 2023-02-15";

// Guards gProps. Every read and every replacement of the record takes this lock.
pthread_mutex_t gPropsLock = PTHREAD_MUTEX_INITIALIZER;
// Process-wide debug settings. As a static it starts zeroed, so logging stays off until
// readDebugProperties runs.
MotionSensorDebugProperties gProps;

// Returns 0 while debugging is disabled, whatever log_level holds.
int32_t logLevel() {
    pthread_mutex_lock(&gPropsLock);
    const int32_t level = gProps.enable >= 1 ? gProps.log_level : 0;
    pthread_mutex_unlock(&gPropsLock);
    return level;
}

// Error lines need level 1 or higher.
__attribute__((format(printf, 1, 2))) void logE(const char* fmt, ...) {
    if (logLevel() < 1) return;
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_ERROR, kTag, fmt, ap);
    va_end(ap);
}

// Debug lines need level 2 or higher.
__attribute__((format(printf, 1, 2))) void logD(const char* fmt, ...) {
    if (logLevel() < 2) return;
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_DEBUG, kTag, fmt, ap);
    va_end(ap);
}

// Bounded path formatting: false (and a log line) when the path does not fit.
__attribute__((format(printf, 3, 4))) bool formatPath(char* out, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length it needed. A result of size or more means the path was
    // truncated and the caller must not use it.
    const int n = vsnprintf(out, size, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        logE("Path too long, file skipped");
        return false;
    }
    return true;
}

void makeFolder(const char* path) {
    // Creates the folder only when it is absent; a failure to create is not reported, and later
    // file opens in it then fail.
    if (access(path, F_OK) != 0) mkdir(path, 0777);
}

// The drawing record of a host frame: the frame's own size over its planes with its strides, so
// that drawings stay inside the pixels the host owns.
MotionDrawRecord drawRecordOf(const TalvikMotionSensorImage* frame) {
    // Plane pointers and strides are copied as-is; the record does not own the pixels.
    MotionDrawRecord r;
    r.width = frame->width;
    r.height = frame->height;
    for (int i = 0; i < 3; ++i) {
        r.planes[i] = frame->plane[i];
        r.strides[i] = frame->stride[i];
    }
    return r;
}

// frameIndex is advanced by the frame thread and read by a gyro thread (gyro samples may arrive
// on a thread of their own while a frame is processed): both go through atomic accesses. It is a
// 64-bit count, so it numbers the dumps and the gyro log lines without overflowing at 2^31 runs.
int64_t loadFrameIndex(const MotionSensorInternalHandle* h) {
    // Relaxed ordering is enough because only the counter's own value is shared, not data
    // published through it.
    return __atomic_load_n(&h->frameIndex, __ATOMIC_RELAXED);
}
void storeFrameIndex(MotionSensorInternalHandle* h, int64_t v) {
    __atomic_store_n(&h->frameIndex, v, __ATOMIC_RELAXED);
}

// Opens a dump file: regular files only, opened without blocking (a FIFO at the name would
// stall the frame thread for ever); anything else is skipped with a log line.
FILE* openDumpFile(const char* path, const char* mode) {
    // Starts as "not opened" so that a null return carrying no refusal reason is not logged.
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
    FILE* f = xlqplat::OpenRegularFileForWrite(path, mode, &why);
    if (!f && why != xlqplat::kRegularFileNotOpened)
        logE("Dump file %s %s, skipped", path, xlqplat::RegularFileRefusalText(why));
    return f;
}

// Closes the dump files and frees the engine buffer and the handle. It does not finalize the
// engine, so callers finalize first. A null handle is ignored.
void releaseHandle(MotionSensorInternalHandle* h) {
    if (!h) return;
    if (h->debugInfoFile) fclose(h->debugInfoFile);
    if (h->paramFile) fclose(h->paramFile);
    free(h->buffer);
    free(h);
}

// Names the folder after the current time. It creates the folder with output and input subfolders,
// then opens the debug-info and parameter files. If the name cannot be formatted, nothing is
// created.
void openDumpFiles(MotionSensorInternalHandle* h, const MotionSensorDebugProperties& p) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    if (MotionSensorInternal_formatDumpFolder(h->dumpFolder, sizeof h->dumpFolder, tv.tv_sec)) return;
    char path[1024], base[1024];
    if (formatPath(path, sizeof path, "/%s/%s", p.dump_path, h->dumpFolder)) makeFolder(path);
    // The later paths are built from this base; a path that does not fit skips only the items that
    // depend on it.
    if (!formatPath(base, sizeof base, "%s/%s", p.dump_path, h->dumpFolder)) return;
    if (formatPath(path, sizeof path, "/%s/%s", base, "output")) makeFolder(path);
    if (formatPath(path, sizeof path, "/%s/%s", base, "input")) makeFolder(path);
    if (formatPath(path, sizeof path, "%s/%s/motion_sensor_debug_info.txt", p.dump_path, h->dumpFolder))
        h->debugInfoFile = openDumpFile(path, "w");
    if (formatPath(path, sizeof path, "%s/%s/talvik_motion_sensor_params.xml", p.dump_path, h->dumpFolder))
        h->paramFile = openDumpFile(path, "w");
}

// The file name carries the kind, the frame size and the frame index padded to four digits, for
// example ..._input_1920x1080_0007.yuv.
void dumpFrame(const MotionSensorInternalHandle* h, const MotionSensorDebugProperties& p, const char* kind,
               const TalvikMotionSensorImage* frame) {
    char path[1024];
    if (formatPath(path, sizeof path, "%s/%s/%s/talvik_motion_sensor_%s_%dx%d_%04lld.yuv", p.dump_path,
                   h->dumpFolder, kind, kind, frame->width, frame->height, static_cast<long long>(loadFrameIndex(h))))
        MotionSensorInternal_dumpYuv(path, frame, h->format);
}

// Drawing errors are logged and also returned to the caller.
uint32_t drawLabel(MotionSensorInternalHandle** handle, TalvikMotionSensorImage* frame, const char* text, int32_t x,
                   int32_t y) {
    MotionDrawRecord rec = drawRecordOf(frame);
    uint32_t st = MotionEngine_drawString(&(*handle)->engine, &rec, text, x, y);
    if (st) logE("Failed to draw something, errno = %x", st);
    return st;
}

}  // namespace

const char* MotionSensorInternal_getVersion(void) { return kInternalVersion; }

// Formats as YYYYMMDD_HHMMSS after shifting the clock eight hours ahead of UTC. That is 15
// characters, so size must be at least 16, otherwise invalid-arg is returned.
uint32_t MotionSensorInternal_formatDumpFolder(char* out, size_t size, int64_t seconds) {
    if (!out) return COM_E_INVALID_ARG;
    const time_t t = static_cast<time_t>(seconds + 8 * 3600);
    struct tm tmv;
    if (!gmtime_r(&t, &tmv)) return COM_E_FAIL;
    const int n = snprintf(out, size, "%04d%02d%02d_%02d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                           tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return (n < 0 || static_cast<size_t>(n) >= size) ? static_cast<uint32_t>(COM_E_INVALID_ARG) : 0u;
}

// Statuses are OR-ed so that any failed read shows in the result while reading continues. When
// enable is below 1 only enable is read, and every other field stays zero.
uint32_t MotionSensorInternal_readDebugProperties(MotionSensorDebugProperties* props) {
    if (!props) return COM_E_INVALID_ARG;
    MotionSensorDebugProperties p;
    memset(&p, 0, sizeof p);
    uint32_t st = MotionUtils_getPropertyInt("debug.talvik.motion_sensor.enable", &p.enable);
    if (p.enable >= 1) {
        char path[96];
        memset(path, 0, sizeof path);
        st |= MotionUtils_getPropertyInt("debug.talvik.motion_sensor.bypass", &p.bypass);
        st |= MotionUtils_getPropertyInt("debug.talvik.motion_sensor.log_level", &p.log_level);
        st |= MotionUtils_getPropertyInt("debug.talvik.motion_sensor.dump", &p.dump);
        st |= MotionUtils_getPropertyString("debug.talvik.motion_sensor.dump_path", path);
        // The string is read into a zeroed local and copied, then the last byte of dump_path is
        // forced to NUL.
        memcpy(p.dump_path, path, sizeof path);
        p.dump_path[sizeof p.dump_path - 1] = '\0';
        st |= MotionUtils_getPropertyInt("debug.talvik.motion_sensor.draw_motion", &p.draw_motion);
        st |= MotionUtils_getPropertyInt("debug.talvik.motion_sensor.draw_exposure_time", &p.draw_exposure_time);
        st |= MotionUtils_getPropertyInt("debug.talvik.motion_sensor.draw_motion_number", &p.draw_motion_number);
        st |= MotionUtils_getPropertyInt("debug.talvik.motion_sensor.draw_motion_vector", &p.draw_motion_vector);
    }
    // The record is shared by every handle of the process: it is replaced whole, under its lock.
    pthread_mutex_lock(&gPropsLock);
    *props = p;
    // Skips self-assignment when the caller passes the shared record itself.
    if (props != &gProps) gProps = p;
    pthread_mutex_unlock(&gPropsLock);
    return st;
}

// Returns a copy, so callers can read the fields without holding the lock.
void MotionSensorInternal_getDebugProperties(MotionSensorDebugProperties* out) {
    if (!out) return;
    pthread_mutex_lock(&gPropsLock);
    *out = gProps;
    pthread_mutex_unlock(&gPropsLock);
}

// Validates the parameters, publishes the debug settings, sizes and initializes the engine in its
// own buffer, sets a full-frame ROI and the tuning values, then starts the engine. A tuning setter
// that fails is only logged. A failing ROI or start finalizes the engine, releases the handle and
// nulls *handle.
uint32_t MotionSensorInternal_init(MotionSensorInternalHandle** handle, const MotionSensorInternalParams* params) {
    if (!handle || !params) return COM_E_INVALID_ARG;
    // Accepts formats 1..89 and positive sizes, strides and frame rates.
    if (params->width < 1 || params->height < 1 || params->stride < 1 || params->format < 1 || params->format > 89 ||
        params->frame_rate < 1)
        return COM_E_INVALID_ARG;
    MotionSensorDebugProperties p;
    MotionSensorInternal_readDebugProperties(&p);
    const char* formatName = MotionUtils_getFormatName(params->format);
    // The parameter listing needs bit 2 of log_level and, through logD, a level of at least 2.
    if (p.enable >= 1 && (p.log_level & 2)) {
        logD("Talvik MotionSensor Internal Init Params:\n");
        logD("Version:         %s", kInternalVersion);
        logD("width          = %d", params->width);
        logD("height         = %d", params->height);
        logD("stride         = %d", params->stride);
        logD("frame_rate     = %d", params->frame_rate);
        logD("format         = %s", formatName);
    }
    MotionSensorInternalHandle* h = static_cast<MotionSensorInternalHandle*>(calloc(1, sizeof(MotionSensorInternalHandle)));
    if (!h) return COM_E_NO_MEMORY;
    h->width = params->width;
    h->height = params->height;
    h->stride = params->stride;
    h->frame_rate = params->frame_rate;
    h->format = params->format;
    h->motionMode = 0;
    h->bypass = p.bypass > 0 ? 1 : 0;
    // The size must be positive and fit in int32, because it is stored as a signed byte count.
    const uint32_t size = MotionEngine_getBufferSize(params->width, params->height, formatName, 1);
    if (size < 1 || size > 0x7FFFFFFFu) {
        logE("Failed to get buffer size");
        releaseHandle(h);
        return COM_E_FAIL;
    }
    h->bufferSize = static_cast<int32_t>(size);
    h->buffer = malloc(size);
    if (!h->buffer) {
        logE("Failed to malloc buffer");
        releaseHandle(h);
        *handle = nullptr;
        return COM_E_NO_MEMORY;
    }
    // Shifting by 20 reports whole MiB, rounded down.
    logD("buffer size = %d MB, buffer = %p", h->bufferSize >> 20, h->buffer);
    uint32_t st = MotionEngine_initialize(&h->engine, h->buffer, h->bufferSize, params->width, params->height,
                                          formatName, 1);
    if (st) {
        logE("Failed to initialzie motion sensor engine, errno = %x", st);
        // The engine is finalized only if initialize left an engine behind.
        if (h->engine) MotionEngine_finalize(&h->engine);
        releaseHandle(h);
        return st;
    }
    if (p.dump != 0) openDumpFiles(h, p);
    // The ROI starts as the whole frame; process replaces it when a frame brings one.
    const int32_t roi[4] = {0, 0, params->width, params->height};
    uint32_t failed = MotionEngine_setRoi(&h->engine, roi);
    if (failed) {
        logE("Failed to set motion sensor ROI, errno = %x", failed);
    } else {
        uint32_t s;
        if ((s = MotionEngine_setFrameRate(&h->engine, params->frame_rate))) logE("Failed to set frame rate, errno = %x", s);
        if ((s = MotionEngine_setNumExposureBuffer(&h->engine, 10)))
            logE("Failed to set number exposure buffer, errno = %x", s);
        if ((s = MotionEngine_setMaxExposureDiff(&h->engine, 5.0)))
            logE("Failed to set max exposure diff, errno = %x", s);
        if ((s = MotionEngine_setAcceptableMotionPixel(&h->engine, 10)))
            logE("Failed to set accept able motion pixel = %x", s);
        if ((s = MotionEngine_setMinAeTimeDecreasingRatio(&h->engine, 0.01f)))
            logE("Failed to set min AE time decreasing ratio, errno = %x", s);
        failed = MotionEngine_start(&h->engine);
        if (!failed) {
            // The frame index is reset before the handle is handed out, so the first processed
            // frame is numbered 0.
            storeFrameIndex(h, 0);
            *handle = h;
            return 0;
        }
        logE("Failed to start motion sensor engine, errno = %x", failed);
    }
    // This shared failure path serves both ROI and start errors.
    const uint32_t fin = MotionEngine_finalize(&h->engine);
    if (fin) logE("Failed to finalize motion sensor engine, errno = %x", fin);
    releaseHandle(h);
    *handle = nullptr;
    // A finalize error takes precedence over the error that caused the failure.
    return fin ? fin : failed;
}

uint32_t MotionSensorInternal_process(MotionSensorInternalHandle** handle, TalvikMotionSensorImage* frame,
                                      TalvikMotionSensorParams* params, MotionSensorInternalMotion* motion,
                                      MotionSensorInternalGrid* grid) {
    if (!handle || !*handle || !frame) return COM_E_INVALID_ARG;
    MotionSensorInternalHandle* h = *handle;
    MotionSensorDebugProperties p;
    MotionSensorInternal_getDebugProperties(&p);
    // Bypass returns success without touching the outputs, the frame or the frame index.
    if (h->bypass) return 0;
    if (!motion && !grid) {
        logD("motion_info and motion_grid_info are both NULL, don't need detect motion.");
        return 0;
    }
    // params is required once any output is requested, and a grid request must carry its vector
    // array.
    if (!params || (grid && !grid->grid_vector)) return COM_E_INVALID_ARG;
    uint32_t st = MotionEngine_checkFrame(&h->engine, frame);
    if (st) {
        logE("Frame does not match the initialised size and format, errno = %x", st);
        return st;
    }
    MotionDrawRecord rec = drawRecordOf(frame);
    // When a ROI is supplied it replaces the engine's ROI before this frame's search.
    if (params->roi) {
        const int32_t roi[4] = {params->roi->sx, params->roi->sy, params->roi->ex, params->roi->ey};
        st = MotionEngine_setRoi(&h->engine, roi);
        if (st) {
            logE("Failed to set motion ROI, please check roi data, errno = %x", st);
            return st;
        }
    }
    // The input is dumped before anything is drawn into the frame.
    if (p.dump & 1) dumpFrame(h, p, "input", frame);
    st = MotionEngine_setPlatformExposureTime(&h->engine, params->platform_exposure_time);
    if (st) {
        logE("Failed to set platform exposure time, errno = %x", st);
        return st;
    }
    logD("Platform exposure time: %f", params->platform_exposure_time);
    st = MotionEngine_calcMotionVector(&h->engine, frame);
    if (st) {
        logE("Failed to calculate motion vector, errno = %x", st);
        return st;
    }
    if (motion) {
        h->motionMode = 0;
        // The box status is reset only before the global search.
        if ((st = MotionEngine_setMotionBoxStatus(&h->engine, 0))) {
            logE("Failed to set motion box status, errno = %x", st);
            return st;
        }
        if ((st = MotionEngine_findMotionBox(&h->engine))) {
            logE("Failed to find motion box, errno = %x", st);
            return st;
        }
    }
    // With both outputs requested the box search runs twice, and motionMode ends at 1; that value
    // goes into the parameter file.
    if (grid) {
        h->motionMode = 1;
        if ((st = MotionEngine_findMotionBox(&h->engine))) {
            logE("Failed to find motion box, errno = %x", st);
            return st;
        }
    }
    int32_t failure = 0;
    st = MotionEngine_getFailureCode(&h->engine, &failure);
    if (st) {
        logE("Failed to get faileure code, ret = %x", st);
    } else if (failure) {
        logE("Return failure code = %d", failure);
        return 0;
    }
    int32_t number = 0;
    if ((st = MotionEngine_getMotionNumber(&h->engine, &number))) logE("Failed to get motion number, errno = %x", st);
    logD("motion num = %d", number);
    // Box counts are kept within 0..20.
    if (number < 0) number = 0;
    if (number > 20) number = 20;
    params->motion_count = number;
    for (int32_t i = 0; i < number; ++i) {
        // The box starts zeroed; the status of getMotionBox is not checked.
        int32_t r[4] = {0, 0, 0, 0};
        double dx, dy;
        MotionEngine_getMotionBox(&h->engine, r, &dx, &dy, i);
        params->boxes[i].sx = r[0];
        params->boxes[i].sy = r[1];
        params->boxes[i].ex = r[2];
        params->boxes[i].ey = r[3];
        logD("sx,sy,ex,ey: %d %d %d %d ", r[0], r[1], r[2], r[3]);
    }
    // target stays 0 if the engine does not write it.
    double target = 0;
    st = MotionEngine_getTargetExposureTime(&h->engine, &target);
    if (st) logE("Failed to get target exposure time, errno = %x", st);
    if (motion) {
        motion->targetExposure = target;
        st = MotionEngine_getGlobalMotion(&h->engine, &motion->movingX, &motion->movingY, &motion->movingEnergy);
        if (st) {
            logE("Failed to get global motion honor, errno = %x", st);
            logE("Failed to get motion info, errno = %x", st);
        }
    }
    if (grid) {
        grid->motion_number = number;
        grid->targetExposure = target;
        // There are width / cellWidth columns, rounded down. With a frame of 1920x1080 and cells
        // of 192x108 that is 10 x 10 = 100 cells. grid_vector_size is checked against that count,
        // and each cell writes two doubles.
        if (grid->cellWidth >= 1 && grid->cellHeight >= 1) {
            const int32_t cols = h->width / grid->cellWidth, rows = h->height / grid->cellHeight;
            if (static_cast<int64_t>(grid->grid_vector_size) < static_cast<int64_t>(cols) * rows) {
                logE("grid vector size is invalid, grid_vector_size = %d, grid_num = %d", grid->grid_vector_size,
                     cols * rows);
                st = COM_E_INVALID_ARG;
            } else {
                st = 0;
                double* out = grid->grid_vector;
                for (int32_t r = 0; r < rows && !st; ++r)
                    for (int32_t c = 0; c < cols && !st; ++c) {
                        // Each cell is sampled at its top-left corner in pixels, and x and y are
                        // stored interleaved.
                        st = MotionEngine_getMotionGridVector(&h->engine, out, out + 1,
                                                              static_cast<double>(c) * grid->cellWidth,
                                                              static_cast<double>(r) * grid->cellHeight);
                        if (st) logE("Failed to get motion grid vector, errno = %x", st);
                        out += 2;
                    }
            }
        } else {
            st = COM_E_INVALID_ARG;
        }
        if (st) logE("Failed to get motion grid info, errno = %x", st);
    }
    if (p.draw_motion) {
        // The line spacing is the grid cell size, or else a twentieth of the frame: 1920 / 20 =
        // 96.
        const int32_t sx = grid ? grid->cellWidth : frame->width / 20, sy = grid ? grid->cellHeight : frame->height / 20;
        uint32_t d = MotionEngine_drawMotionLine(&h->engine, &rec, 0, 1, 0, 0, sx, sy);
        if (d) logE("Failed to draw motion line, ret= %x", d);
    }
    char text[96];
    // The labels sit at y = 10, 40 and 70 so that they stack without overlapping.
    if (motion && p.draw_motion_vector) {
        snprintf(text, sizeof text, "%s:%.2lf", "global motion", motion->movingEnergy);
        if (uint32_t d = drawLabel(handle, frame, text, 10, 10)) logE("Failed to draw vector value, ret= %x", d);
    }
    if (grid && p.draw_motion_number) {
        snprintf(text, sizeof text, "%s:%d", "motion number", grid->motion_number);
        if (uint32_t d = drawLabel(handle, frame, text, 10, 40)) logE("Failed to draw motion number, ret= %x", d);
    }
    if (p.draw_exposure_time) {
        snprintf(text, sizeof text, "%s:%.2f", "exposure time", target);
        if (uint32_t d = drawLabel(handle, frame, text, 10, 70)) logE("Failed to draw exposure time, ret= %x", d);
    }
    // The output dump comes after drawing, so it shows the overlays.
    if (p.dump & 2) dumpFrame(h, p, "output", frame);
    const int64_t index = loadFrameIndex(h);
    // The parameter file is written only on the first frame that reaches this point.
    if (index == 0 && h->paramFile && p.dump >= 1) MotionSensorInternal_writeParamFile(h->paramFile, h);
    // The index advances only for frames that reach the end of the sequence.
    storeFrameIndex(h, index + 1);
    return st;
}

// Each sample is passed to the engine, and a failing one is logged while the loop continues. The
// return value is the status of the last sample only.
uint32_t MotionSensorInternal_addGyroData(MotionSensorInternalHandle** handle, const TalvikMotionSensorGyroData* samples,
                                          int32_t count) {
    if (!handle || !*handle || !samples) return COM_E_INVALID_ARG;
    MotionSensorInternalHandle* h = *handle;
    if (count < 1) return 0;  // nothing to read
    uint32_t st = 0;
    for (int32_t i = 0; i < count; ++i) {
        const TalvikMotionSensorGyroData& s = samples[i];
        st = MotionEngine_setGyroData(&h->engine, s.x, s.y, s.z, s.timestamp);
        if (st) logE("Failed to set gyro data[%d], errno = %x", i, st);
        // Each log line is G, the frame index, x, y, z and the timestamp. The index is read
        // atomically because the frame thread may be advancing it.
        if (h->debugInfoFile)
            fprintf(h->debugInfoFile, "%c %lld %lf %lf %lf %lld\n", 'G', static_cast<long long>(loadFrameIndex(h)), s.x,
                    s.y, s.z, static_cast<long long>(s.timestamp));
    }
    return st;
}

uint32_t MotionSensorInternal_drawText(MotionSensorInternalHandle** handle, TalvikMotionSensorImage* frame,
                                       const char* text, int32_t x, int32_t y) {
    if (!handle || !*handle || !frame || !text) return COM_E_INVALID_ARG;
    // Drawing writes into the frame: it must be the frame the handle was made for.
    const uint32_t st = MotionEngine_checkFrame(&(*handle)->engine, frame);
    if (st) {
        logE("Frame does not match the initialised size and format, errno = %x", st);
        return st;
    }
    return drawLabel(handle, frame, text, x, y);
}

// Forwards the query to the engine with both extra offsets set to 0.
uint32_t MotionSensorInternal_getUVInfo(MotionSensorInternalHandle** handle, uint32_t* u, uint32_t* v, int32_t vx,
                                        int32_t vy) {
    if (!handle || !*handle) return COM_E_INVALID_ARG;
    uint32_t st = MotionEngine_getUVInfo(&(*handle)->engine, u, v, vx, vy, 0.0, 0.0);
    if (st) logE("Failed to get uv info, errno = %x", st);
    return st;
}

// The handle is freed and *handle nulled even when finalize fails; the finalize status is
// returned.
uint32_t MotionSensorInternal_uninit(MotionSensorInternalHandle** handle) {
    if (!handle || !*handle) return COM_E_INVALID_ARG;
    MotionSensorInternalHandle* h = *handle;
    const uint32_t st = MotionEngine_finalize(&h->engine);
    if (st) logE("Failed to finalize motion sensor engine, errno = %x", st);
    releaseHandle(h);
    if (st) logE("Failed to uninit motion_sensor engine, errno = %x", st);
    *handle = nullptr;
    return st;
}

// Writes an unpadded file: width bytes for each of the height rows of plane 0, then height / 2
// rows of plane 1. For 1920x1080 that is 1920 * 1620 = 3110400 bytes.
uint32_t MotionSensorInternal_dumpYuv(const char* path, const TalvikMotionSensorImage* frame, int32_t format) {
    if (!path || !frame) return COM_E_INVALID_ARG;
    // Formats other than 48 and 49 return success without writing anything.
    if (format != 48 && format != 49) return 0;
    if (frame->width < 1 || frame->height < 1 || !frame->plane[0] || frame->stride[0] < frame->width) return COM_E_INVALID_ARG;
    // A one-row frame is written as plane 0 only.
    const bool chroma = frame->height >= 2;
    if (chroma && (!frame->plane[1] || frame->stride[1] < frame->width)) return COM_E_INVALID_ARG;
    FILE* f = openDumpFile(path, "wb+");
    // A file that cannot be opened is skipped with success.
    if (!f) return 0;
    const uint8_t* p0 = static_cast<const uint8_t*>(frame->plane[0]);
    for (int32_t y = 0; y < frame->height; ++y)
        fwrite(p0 + static_cast<size_t>(y) * frame->stride[0], 1, static_cast<size_t>(frame->width), f);
    if (chroma) {
        const uint8_t* p1 = static_cast<const uint8_t*>(frame->plane[1]);
        for (int32_t y = 0; y < frame->height / 2; ++y)
            fwrite(p1 + static_cast<size_t>(y) * frame->stride[1], 1, static_cast<size_t>(frame->width), f);
    }
    fclose(f);
    return 0;
}

// Records the handle's format, size, stride and motion mode. The other values are fixed, and the
// grid size is a tenth of the frame, so 1920 gives 192. Write errors are not checked.
uint32_t MotionSensorInternal_writeParamFile(FILE* f, const MotionSensorInternalHandle* h) {
    if (!f || !h) return COM_E_INVALID_ARG;
    fprintf(f, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n");
    fprintf(f, "<!-- Talvik MotionSensor Parameters Configuration -->\n");
    fprintf(f, "<!-- Written by the motion sensor from the settings of its first processed frame -->\n\n");
    fprintf(f, "<motion_sensor>\n");
    fprintf(f, "    <params>\n");
    fprintf(f, "        <!--\n            0     : JPEG format\n            other : refer to @talvik_image_format\n"
               "        -->\n");
    fprintf(f, "        <format type=\"int\" length=\"1\">%d</format>\n", h->format);
    fprintf(f, "        <width  type=\"int\" length=\"1\">%d</width>\n", h->width);
    fprintf(f, "        <height type=\"int\" length=\"1\">%d</height>\n", h->height);
    fprintf(f, "        <stride type=\"int\" length=\"1\">%d</stride>\n\n", h->stride);
    fprintf(f, "        <!--\n            0 : global motion detection mode\n            1 : grid motion detection mode\n"
               "        -->\n");
    fprintf(f, "        <motion_mode    type=\"int\" length=\"1\" rang=\"[0, 1]\">%d</motion_mode>\n", h->motionMode);
    fprintf(f, "        <dump_output    type=\"int\" length=\"1\">1</dump_output>\n\n");
    fprintf(f, "        <!--\n            0 : jpeg\n            1 : yuv\n        -->\n");
    fprintf(f, "        <image_type     type=\"int\" length=\"1\">1</image_type>\n\n");
    fprintf(f, "        <!--\n            only for global motion detection mode\n        -->\n");
    fprintf(f, "        <motion_speed type=\"int\" length=\"1\" range=\"[0, 9]\">2</motion_speed>\n\n");
    fprintf(f, "        <!--\n            only for grid motion mode\n            grid_size_width : grid size in width\n"
               "            grid_size_height : grid size in height\n        -->\n");
    fprintf(f, "        <grid_size_width  type=\"int\" length=\"1\">%d</grid_size_width>\n", h->width / 10);
    fprintf(f, "        <grid_size_height type=\"int\" length=\"1\">%d</grid_size_height>\n\n", h->height / 10);
    fprintf(f, "    </params>\n");
    fprintf(f, "</motion_sensor>\n");
    // Flushes so the file is complete on disk while the handle stays open.
    fflush(f);
    return 0;
}
