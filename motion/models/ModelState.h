// A level model's state as bytes, for the estimator's checkpoint: the parts of a saved state one
// after the other, written by a model's saveState and read back in the same order by its
// restoreState (MotionModel.h).
#ifndef MOTION_MODELS_MODELSTATE_H
#define MOTION_MODELS_MODELSTATE_H

#include <stdint.h>
#include <string.h>

struct ModelStateWriter {
    uint8_t* at;
    void put(const void* part, uint64_t bytes) {
        memcpy(at, part, static_cast<size_t>(bytes));
        at += bytes;
    }
};
struct ModelStateReader {
    const uint8_t* at;
    void get(void* part, uint64_t bytes) {
        memcpy(part, at, static_cast<size_t>(bytes));
        at += bytes;
    }
};

#endif
