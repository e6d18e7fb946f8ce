// Stage timer and logging switch of libxlqfuse.
#include "fuse/core/DebugLog.h"

#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>
#include <sys/time.h>

#include <atomic>

// Atomic: init sets it while a render started earlier may still be logging.
std::atomic<uint8_t> gLogcatEnable{0};
// A plain byte, unlike gLogcatEnable; this file only reads it, in XlqLogError.
uint8_t gErrorLogEnable = 1;

namespace {

// Process-wide switches. Atomic because a worker thread's inner Toc may read
// them while the render thread switches timing around a stage.
std::atomic<uint8_t> gTimingEnable{1};
// When nonzero, both SetTimingEnable and ResetTimingEnable store 0 in gTimingEnable, so the
// override beats any later request to switch timing on.
std::atomic<uint8_t> gTimingOverride{0};

// Stack of start times of one thread.
class TimingStack {
public:
    TimingStack() = default;
    ~TimingStack() { free(m_pTimes); }
    TimingStack(const TimingStack&) = delete;
    TimingStack& operator=(const TimingStack&) = delete;

    // Capacity goes 0, 32, 64, 128 and so on, and realloc keeps the entries already pushed.
    void Push(double t) {
        if (m_nCount == m_nCapacity) {
            const size_t cap = (m_nCapacity == 0) ? 32 : m_nCapacity * 2;
            double* p = static_cast<double*>(realloc(m_pTimes, cap * sizeof(double)));
            if (p == nullptr) {
                return;  // out of memory: the entry is not kept
            }
            m_pTimes = p;
            m_nCapacity = cap;
        }
        m_pTimes[m_nCount++] = t;
    }
    bool Empty() const { return m_nCount == 0; }
    // Undefined on an empty stack, which is why Toc tests Empty before reading it.
    double Top() const { return m_pTimes[m_nCount - 1]; }
    // Popping an empty stack does nothing, so a Toc without a matching Tic leaves the stack as it
    // was.
    void Pop() {
        if (m_nCount > 0) {
            --m_nCount;
        }
    }
    size_t Size() const { return m_nCount; }

private:
    double* m_pTimes = nullptr;
    size_t m_nCount = 0;
    size_t m_nCapacity = 0;
};

// Each thread has its own stack, freed by the destructor when the thread ends. Nested Tic/Toc
// pairs on one thread time from the innermost open Tic.
thread_local TimingStack gTimingStack;

// The line always goes to stdout, with a null label printed as empty. It also goes to the Android
// log while gLogcatEnable is set.
void PrintLine(const char* pLabel, double dElapsed) {
    if (pLabel == nullptr) {
        pLabel = "";
    }
    printf("%-56s %6.3f ms\n", pLabel, dElapsed);
    if (gLogcatEnable.load(std::memory_order_relaxed)) {
        __android_log_print(ANDROID_LOG_INFO, XLQ_LOG_TAG, "%-56s %6.3f ms", pLabel, dElapsed);
    }
}

}  // namespace

// gettimeofday reads the wall clock, so an elapsed value includes any clock adjustment made
// between two readings.
double NowMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
}

void NowMs(double& dOut) { dOut = NowMs(); }

void NowMs(double* pOut) {
    if (pOut != nullptr) {
        *pOut = NowMs();
    }
}

void Tic() {
    if (gTimingEnable.load(std::memory_order_relaxed) == 0) {
        return;
    }
    gTimingStack.Push(NowMs());
}

void Toc(const char* pLabel) {
    if (gTimingEnable.load(std::memory_order_relaxed) == 0) {
        return;
    }
    TimingStack& stack = gTimingStack;
    // Top is read before Pop, so the printed span runs from the most recent Tic on this thread to
    // now.
    const double elapsed = stack.Empty() ? 0.0 : NowMs() - stack.Top();
    PrintLine(pLabel, elapsed);
    stack.Pop();
}

void PrintElapsed(const char* pLabel, double dStartMs) { PrintLine(pLabel, NowMs() - dStartMs); }

// Example: with the override at 1, SetTimingEnable(1) still stores 0.
void SetTimingEnable(uint8_t bFlag) {
    gTimingEnable.store(gTimingOverride.load(std::memory_order_relaxed) != 0 ? 0 : bFlag,
                        std::memory_order_relaxed);
}

void SetTimingOverride(uint8_t bFlag) { gTimingOverride.store(bFlag, std::memory_order_relaxed); }

void ResetTimingEnable() {
    gTimingEnable.store(gTimingOverride.load(std::memory_order_relaxed) == 0 ? 1 : 0, std::memory_order_relaxed);
}

uint8_t GetTimingEnable() { return gTimingEnable.load(std::memory_order_relaxed); }

uint8_t GetTimingOverride() { return gTimingOverride.load(std::memory_order_relaxed); }

int GetTimingDepth() { return static_cast<int>(gTimingStack.Size()); }

void ReadLogEnableProperty() {
    char value[PROP_VALUE_MAX];
    // The buffer is zeroed so that, when the property is absent, logging ends up off. Only a first
    // character '1' switches it on.
    memset(value, 0, sizeof(value));
    __system_property_get(XLQ_LOG_PROPERTY, value);
    gLogcatEnable.store((value[0] == '1') ? 1 : 0, std::memory_order_relaxed);
}

void XlqLogInfo(const char* pFormat, ...) {
    // A null format is dropped rather than handed to the Android log.
    if (!gLogcatEnable.load(std::memory_order_relaxed) || pFormat == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, pFormat);
    __android_log_vprint(ANDROID_LOG_INFO, XLQ_LOG_TAG, pFormat, ap);
    va_end(ap);
}

void XlqLogError(const char* pFormat, ...) {
    if (!gErrorLogEnable || pFormat == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, pFormat);
    __android_log_vprint(ANDROID_LOG_ERROR, XLQ_LOG_TAG, pFormat, ap);
    va_end(ap);
}
