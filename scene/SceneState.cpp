/*
 * Defines the library-wide log switches, dump directory, handle table and its lock, plus the
 * Android logging and millisecond clock helpers; LOGInit must run before LogInfo reflects the
 * property.
 */
#include "scene/SceneState.h"

#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/system_properties.h>
#include <sys/time.h>

namespace xlqscene {

std::atomic<bool> bGlobalLog{false};
bool bLogError = true;
char m_strDumpPath[kDumpPathSize] = {0};
float dark_To_total_ratio = 0.0f;
float saturation_To_total_ratio = 0.0f;
float saturation_To_highlight_ratio = 0.0f;

// Starts with both slots empty, none reserved and a zero count.
DetectHandleTable gHandleTable = {{nullptr, nullptr}, {false, false}, 0, {}};
std::mutex _auto_mutex;

void LOGInit() {
    char value[PROP_VALUE_MAX + 1] = {0};
    __system_property_get("debug.xlqalg.log.enable", value);
    // An unset property leaves value empty, so logging stays off.
    bGlobalLog = value[0] == '1';
}

int64_t GetTickCountEx() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // For example, 2 s and 500000 µs give 2000 + 500 = 2500 ms, truncated toward zero.
    return static_cast<int64_t>(static_cast<double>(tv.tv_sec) * 1000.0 +
                                static_cast<double>(tv.tv_usec) * 0.001);
}

void LogInfo(const char* fmt, ...) {
    if (!bGlobalLog) return;
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_INFO, kLogTag, fmt, ap);
    va_end(ap);
}

void LogError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_ERROR, kLogTag, fmt, ap);
    va_end(ap);
}

}  // namespace xlqscene
