// Caller-side frame record of the motion sensor (C layout, shared with the public API).
#ifndef MOTION_ENGINE_TALVIKMOTIONSENSORTYPES_H
#define MOTION_ENGINE_TALVIKMOTIONSENSORTYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A caller's frame: planes the format uses, row strides in bytes (48 bytes on LP64).
typedef struct TalvikMotionSensorImage {
    int32_t width;
    int32_t height;
    void* plane[3];
    int32_t stride[3];
    int32_t reserved;
} TalvikMotionSensorImage;

#ifdef __cplusplus
}
#endif

#endif
