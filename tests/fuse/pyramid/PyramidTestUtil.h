// Shared helpers of the pyramid kernel tests: random planes, team-size
// control, log capture and element access with clamped coordinates.
#pragma once

#include <omp.h>
#include <stdint.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"
#include "platform/testing/PlatformTestHooks.h"

namespace pyrtest {

template <typename T>
std::vector<T> RandomPlane(size_t n, int64_t lo, int64_t hi, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int64_t> dist(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = T(dist(gen));
    return v;
}

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Sets the default OpenMP team for the scope of the object.
class TeamScope {
public:
    explicit TeamScope(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~TeamScope() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

// The binomial doublings hand their chunks of rows out last first for the scope of the object.
class ReversedDoublingChunks {
public:
    ReversedDoublingChunks() { xlqpyrup::SetDoublingChunksReversedForTest(true); }
    ~ReversedDoublingChunks() { xlqpyrup::SetDoublingChunksReversedForTest(false); }
};

// Collects the log lines written while the object lives.
class LogCapture {
public:
    LogCapture() { PlatformLogSetHook(&LogCapture::Hook, this); }
    ~LogCapture() { PlatformLogSetHook(nullptr, nullptr); }
    std::string All() {
        std::lock_guard<std::mutex> lock(mu_);
        std::string s;
        for (auto& l : lines_) s += l + "\n";
        return s;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_.size();
    }

private:
    static void Hook(int, const char*, const char* msg, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> lock(self->mu_);
        self->lines_.push_back(msg);
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Element (x, y, ch) of a packed plane of width w and dim channels.
template <typename T>
inline int64_t At(const std::vector<T>& v, int w, int dim, int x, int y, int ch) {
    return int64_t(v[(size_t(y) * w + x) * dim + ch]);
}

inline int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

const int kTeams[] = {1, 2, 3, 4, 7};
const int kDims[] = {1, 2, 3, 4, 13};

}  // namespace pyrtest
