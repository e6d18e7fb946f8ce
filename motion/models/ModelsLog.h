// Error log lines of the global-motion models.
#ifndef MOTION_MODELS_MODELSLOG_H
#define MOTION_MODELS_MODELSLOG_H

#include <android/log.h>

#define MODELS_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "TalvikGyro", __VA_ARGS__)

#endif
