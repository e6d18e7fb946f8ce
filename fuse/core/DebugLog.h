// Stage timer and logging switch of libxlqfuse.
//
// Tic() before a stage and Toc(label) after it print the elapsed milliseconds
// as "%-56s %6.3f ms". The stack of start times is kept per thread, so threads
// that time themselves concurrently never see each other's entries. The
// switches (gTimingEnable, gTimingOverride) are process-wide.
//
// Informational lines go to the Android log (tag "QuorvaneHDR", info priority)
// only when gLogcatEnable is set; ReadLogEnableProperty() sets it from the
// system property "debug.xlqalg.log.enable" (on when it begins with '1').
#ifndef FUSE_CORE_DEBUGLOG_H
#define FUSE_CORE_DEBUGLOG_H

#include <stdint.h>

#include <atomic>

#define XLQ_LOG_TAG "QuorvaneHDR"
#define XLQ_LOG_PROPERTY "debug.xlqalg.log.enable"

// Gates every informational (priority 4) line of the library; 0 until read.
// Atomic: init writes it while a render on other threads may read it.
extern std::atomic<uint8_t> gLogcatEnable;
// Gates the error-level (priority 6) lines; 1, nothing changes it.
extern uint8_t gErrorLogEnable;

// Current wall-clock time in milliseconds (seconds * 1000 + microseconds / 1000).
double NowMs();
void NowMs(double& dOut);
void NowMs(double* pOut);

// When timing is on, pushes NowMs() on the calling thread's timing stack.
void Tic();
// When timing is on, prints the time since the calling thread's last Tic with
// the label and pops it; on an empty stack prints 0.000 ms and pops nothing.
void Toc(const char* pLabel);
// Prints the time since dStartMs with the label, whatever the switches say.
void PrintElapsed(const char* pLabel, double dStartMs);

// A stage timer bound to a scope: Tic() when it is made, Toc(label) at Stop() or, at the
// latest, when it goes out of scope, so that no return between the two leaves a start time
// on the calling thread's stack. The label must outlive the timer. Made with bStart false it
// times nothing.
class StageTimer {
public:
    explicit StageTimer(const char* pLabel, bool bStart = true) : m_pLabel(pLabel), m_bRunning(bStart) {
        if (bStart) Tic();
    }
    ~StageTimer() { Stop(); }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;
    // Toc with the label; later calls do nothing.
    void Stop() {
        if (m_bRunning) {
            m_bRunning = false;
            Toc(m_pLabel);
        }
    }

private:
    const char* m_pLabel;
    bool m_bRunning;
};

// gTimingEnable = 0 when the override is set, else bFlag.
void SetTimingEnable(uint8_t bFlag);
// gTimingOverride = bFlag.
void SetTimingOverride(uint8_t bFlag);
// gTimingEnable = 1 when the override is 0, else 0.
void ResetTimingEnable();
// Reads the two switches.
uint8_t GetTimingEnable();
uint8_t GetTimingOverride();
// Number of start times on the calling thread's timing stack (diagnostics).
int GetTimingDepth();

// Sets gLogcatEnable from the property "debug.xlqalg.log.enable".
void ReadLogEnableProperty();

// Writes a formatted line to the Android log at info priority under
// "QuorvaneHDR" when gLogcatEnable is set; otherwise nothing.
void XlqLogInfo(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));
// Writes a formatted line to the Android log at error priority under
// "QuorvaneHDR" when gErrorLogEnable is set.
void XlqLogError(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));

#endif  // FUSE_CORE_DEBUGLOG_H
