// Public interface of the HDR scene detector: records exchanged with the camera
// host and the five exported entry points.
//
// All records are plain structures in the host's memory (little-endian, natural
// alignment); their layout is part of the interface and is pinned below.
#ifndef XLQ_SCENE_XLQHDRDETECT_H
#define XLQ_SCENE_XLQHDRDETECT_H

#include <stddef.h>
#include <stdint.h>

#include "platform/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Selects the configuration block of one camera sensor inside a container.
typedef int32_t XLQHDRDetectSensorID;

// Input kinds of a handle.
enum {
    XLQ_HDR_DETECT_INPUT_MEMORY = 0,   // 8-bit luma plane in host memory
    XLQ_HDR_DETECT_INPUT_TEXTURE = 1   // OpenGL ES texture on the caller's current context
};

typedef struct XLQHDRDetectInitParam {
    const char* path;          // configuration file: container or plain parameter text
    uint8_t reserved0[16];
    int32_t processType;       // XLQ_HDR_DETECT_INPUT_MEMORY or XLQ_HDR_DETECT_INPUT_TEXTURE
    XLQHDRDetectSensorID sensorId;
} XLQHDRDetectInitParam;

typedef struct XLQHDRFaceRect {
    int32_t x0;  // left
    int32_t y0;  // top
    int32_t x1;  // right
    int32_t y1;  // bottom
} XLQHDRFaceRect;

#define XLQ_HDR_DETECT_MAX_FACES 16
#define XLQ_HDR_DETECT_MAX_EV 16

typedef struct XLQHDRDetectInput {
    uint8_t reserved0[4];
    int32_t width;             // frame width in pixels
    int32_t height;            // frame height in pixels
    uint8_t reserved1[4];
    uint8_t* pY;               // luma plane (memory input)
    uint8_t reserved2[24];
    int32_t stride;            // row pitch of pY in bytes
    uint8_t reserved3[12];
    uint32_t textureId;        // GL texture name (texture input)
    uint8_t reserved4[4];
    float adrGain;             // sensor and digital gain; 0 or less means 1.0
    int32_t exp;               // exposure time; 0 means 5000000
    int32_t iso;               // ISO; 0 means 100
    int32_t aux0;              // normalised to -1 when negative
    int32_t aux1;              // normalised to -1 when negative
    XLQHDRFaceRect faces[XLQ_HDR_DETECT_MAX_FACES];
    int32_t faceNum;           // valid entries in faces
} XLQHDRDetectInput;

typedef struct XLQHDRDetectOutput {
    uint8_t opMode;            // over-exposed areas persisted over the recent frames
    uint8_t udMode;            // under-exposed areas persisted over the recent frames
    uint8_t reserved0[2];
    int32_t EV_Num;            // number of distinct EV values in the list
    int32_t Total_Frame_Num;   // frames to capture
    int32_t RefIdx;            // index of the reference frame in EV
    int32_t EV[XLQ_HDR_DETECT_MAX_EV];  // EV of each frame, in capture order
} XLQHDRDetectOutput;

typedef struct XLQHDRDetectVersion {
    int32_t major;
    int32_t minor;
    int32_t patch;
    int32_t build;
    const char* versionText;
    const char* buildTime;
    const char* cfgVersion;    // configuration version of handle 0, or null
} XLQHDRDetectVersion;

// Opens a detection handle (0 or 1) configured from param->path. Returns 0, or -1
// when two handles are open, the input kind is unknown or the configuration
// cannot be loaded.
XLQ_EXPORT int xlqHdrDetectInit(XLQHDRDetectInitParam* param, int* handle);

// Analyses one preview frame. mode 0 clears the output; 1 analyses; 2 analyses
// and forces this frame's flags; other values analyse without the dynamic EV
// step. Writes its defaults for adrGain, exp, iso, aux0 and aux1 back into `in`.
// Returns 0, or -1 for a bad handle or bad input.
XLQ_EXPORT int xlqHdrDetect(int handle, XLQHDRDetectInput* in, int mode, void* reserved,
                            XLQHDRDetectOutput* out);

// Writes the frame's luma to a raw file when the debug property of dumpMode
// (0 preview, 1 still) is set.
XLQ_EXPORT void xlqHdrDetectDump(int handle, XLQHDRDetectInput* in, void* reserved,
                                 const char* dumpPath, unsigned dumpMode);

// Closes a handle. Returns 0, or -1 for a handle that is not open.
XLQ_EXPORT int xlqHdrDetectUninit(int handle);

// Version of the library and configuration version of handle 0. The record and the
// texts it points at stay valid, and unchanged, for the life of the library: once handle
// 0 is opened or closed, a later call returns another record.
XLQ_EXPORT const XLQHDRDetectVersion* xlqHdrDetectVersion(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(XLQHDRDetectInitParam) == 32 || sizeof(void*) != 8, "init record layout");
static_assert(sizeof(XLQHDRFaceRect) == 16, "face record layout");
static_assert(sizeof(XLQHDRDetectOutput) == 80, "output record layout");
static_assert(offsetof(XLQHDRDetectOutput, EV_Num) == 4, "output record layout");
static_assert(offsetof(XLQHDRDetectOutput, EV) == 16, "output record layout");
#if defined(__LP64__) || defined(_LP64)
static_assert(offsetof(XLQHDRDetectInitParam, processType) == 24, "init record layout");
static_assert(offsetof(XLQHDRDetectInitParam, sensorId) == 28, "init record layout");
static_assert(sizeof(XLQHDRDetectInput) == 352, "input record layout");
static_assert(offsetof(XLQHDRDetectInput, width) == 4, "input record layout");
static_assert(offsetof(XLQHDRDetectInput, pY) == 16, "input record layout");
static_assert(offsetof(XLQHDRDetectInput, stride) == 48, "input record layout");
static_assert(offsetof(XLQHDRDetectInput, textureId) == 64, "input record layout");
static_assert(offsetof(XLQHDRDetectInput, adrGain) == 72, "input record layout");
static_assert(offsetof(XLQHDRDetectInput, iso) == 80, "input record layout");
static_assert(offsetof(XLQHDRDetectInput, faces) == 92, "input record layout");
static_assert(offsetof(XLQHDRDetectInput, faceNum) == 348, "input record layout");
static_assert(sizeof(XLQHDRDetectVersion) == 40, "version record layout");
#endif
#endif

#endif
