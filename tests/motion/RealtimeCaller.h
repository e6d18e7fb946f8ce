// A real-time host thread for the hang checks of the motion runtime.
//
// A camera host makes its threads real-time with SCHED_FIFO | SCHED_RESET_ON_FORK: the threads
// such a thread creates start at ordinary priority, on the CPUs it may use. A caller confined to
// one CPU that spins on its workers keeps them from running until the kernel's real-time
// throttling steps in (about 1 s), or for ever where throttling is off. The body runs on a thread
// of the test's own placed that way; the calling thread keeps watch and, when the body has not
// returned within the watchdog time, drops the thread to ordinary priority so that a hang fails
// the test instead of hanging the run. Nothing process-wide is changed.
#ifndef TESTS_MOTION_REALTIME_CALLER_H
#define TESTS_MOTION_REALTIME_CALLER_H

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

namespace realtime {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TESTS_MOTION_REALTIME_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TESTS_MOTION_REALTIME_SANITIZED 1
#endif
#endif

// A generous bound for one call from the real-time thread: far above what a call takes on a loaded
// 2-core machine, and below the 950 ms of real-time run time per second that the kernel's
// throttling grants before a caller spinning on its workers lets them run. Sanitized builds run
// several times slower and get twice the bound, still below that. Under valgrind, which runs one
// thread at a time and tens of times slower, only a hang beyond the watchdog is caught.
inline double callBoundMs() {
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) return 60000.0;
#endif
#ifdef TESTS_MOTION_REALTIME_SANITIZED
    return 600.0;
#else
    return 300.0;
#endif
}

struct Outcome {
    std::string refused;   // why the thread could not be placed; empty when it was
    bool hung = false;     // the watchdog dropped the thread to ordinary priority
    int cpu = -1;          // the one CPU the thread ran on
    int policyAfter = -1;  // sched_getscheduler of the thread after the body
    bool oneCpuAfter = false;  // its CPU set after the body is still {cpu}
};

// Milliseconds fn() took on the steady clock.
template <typename Fn>
double timedMs(Fn&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs body on a new thread that is SCHED_FIFO | SCHED_RESET_ON_FORK at the given priority and
// confined to the last CPU the calling thread may use.
inline Outcome runOnRealtimeThread(int priority, std::chrono::seconds watchdog, const std::function<void()>& body) {
    Outcome out;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        out.refused = std::string("sched_getaffinity: ") + strerror(errno);
        return out;
    }
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) out.cpu = c;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
        tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(out.cpu, &one);
        sched_param sp{};
        sp.sched_priority = priority;
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            out.refused = std::string("sched_setaffinity to one CPU: ") + strerror(errno);
        } else if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) != 0) {
            out.refused = std::string("sched_setscheduler(SCHED_FIFO | SCHED_RESET_ON_FORK, ") +
                          std::to_string(priority) + "): " + strerror(errno) +
                          " (the test needs the right to raise priority: root or CAP_SYS_NICE)";
        } else {
            body();
            out.policyAfter = sched_getscheduler(0);
            cpu_set_t now;
            CPU_ZERO(&now);
            out.oneCpuAfter = sched_getaffinity(0, sizeof now, &now) == 0 && CPU_EQUAL(&now, &one);
        }
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lk(m);
        if (!cv.wait_for(lk, watchdog, [&] { return done; })) {
            out.hung = true;
            sched_param sp{};
            sched_setscheduler(tid.load(), SCHED_OTHER | SCHED_RESET_ON_FORK, &sp);
            cv.wait(lk, [&] { return done; });
        }
    }
    t.join();
    return out;
}

}  // namespace realtime

#endif
