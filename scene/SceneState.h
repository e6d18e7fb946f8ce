// Library-wide state of the scene detector: log switches, the dump directory, the
// two-entry handle table and its locks, and small helpers shared by the API code.
#ifndef XLQ_SCENE_SCENESTATE_H
#define XLQ_SCENE_SCENESTATE_H

#include <stdint.h>

#include <atomic>
#include <mutex>

namespace xlqscene {

class Chdrmode;

constexpr const char* kLogTag = "QuorvaneDetect";
constexpr int kMaxHandles = 2;
constexpr int kDumpPathSize = 256;

// Info-priority log lines are written only when true (set by LOGInit).
extern std::atomic<bool> bGlobalLog;
// Gates the two error-priority lines (version banner, configuration version).
extern bool bLogError;
// Dump directory of the last container that named one.
extern char m_strDumpPath[kDumpPathSize];
// Kept for hosts that look them up; the library neither reads nor writes them.
extern float dark_To_total_ratio;
extern float saturation_To_total_ratio;
extern float saturation_To_highlight_ratio;

struct DetectHandleTable {
    Chdrmode* slots[kMaxHandles];
    bool reserved[kMaxHandles];  // taken by an initialisation in progress or live
    int32_t m_nInitCount;
    std::mutex slotMutex[kMaxHandles];
};

extern DetectHandleTable gHandleTable;
// Guards the slots, the reservations, the count and the dump directory.
extern std::mutex _auto_mutex;

// Reads the property "debug.xlqalg.log.enable"; bGlobalLog is true when it begins with '1'.
void LOGInit();
// Wall-clock milliseconds.
int64_t GetTickCountEx();

// Info line to the Android log when bGlobalLog is set.
void LogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Error line to the Android log, always.
void LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace xlqscene

#endif
