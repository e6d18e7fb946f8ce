// Memory pool against malloc/free on the buffer sizes of one render: full
// frames of 4000 x 3000 (x 1.5 for YUV 4:2:0, x 2 for 16-bit planes), half-size
// planes, pyramid levels and small scratch buffers.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <random>
#include <vector>

#include "fuse/core/MemPool.h"

namespace {

constexpr size_t kW = 4000;
constexpr size_t kH = 3000;

// One render's worth of requests, as the image containers make them (+128).
std::vector<size_t> RenderMix() {
    std::vector<size_t> sizes;
    for (int f = 0; f < 3; ++f) sizes.push_back(kW * kH * 3 / 2 + 128);      // frames
    for (int f = 0; f < 3; ++f) sizes.push_back(kW / 2 * kH / 2 * 2 + 128);  // half-size 16-bit Y
    for (int l = 1; l < 8; ++l) {                                             // pyramid levels
        sizes.push_back((kW >> l) * (kH >> l) * 2 + 128);
        sizes.push_back((kW >> l) * (kH >> l) + 128);
    }
    for (int s = 0; s < 8; ++s) sizes.push_back(4096 + 977 * s);  // scratch
    return sizes;
}

// Writes one byte per 4 KiB page, as a first pass over a buffer would.
void TouchPages(void* p, size_t n, bool touch) {
    if (!touch) return;
    volatile unsigned char* b = static_cast<unsigned char*>(p);
    for (size_t k = 0; k < n; k += 4096) b[k] = 1;
}

// The pool as a render sees it: the first chunk of 500 MiB, kept from being
// given back between iterations by one small long-lived buffer (a render holds
// its working images the whole time).
struct PoolScope {
    PoolScope() {
        MemPool::Init(500u * 1024u * 1024u);
        m_pKeep = MemPool::Alloc(4096);
    }
    ~PoolScope() {
        MemPool::Free(m_pKeep);
        MemPool::Release();
    }
    void* m_pKeep;
};

// Allocate the whole mix, then free it in a shuffled order.
void BM_MemPool_RenderMix(benchmark::State& state) {
    const bool touch = state.range(0) != 0;
    PoolScope scope;
    const std::vector<size_t> sizes = RenderMix();
    std::vector<void*> ptrs(sizes.size());
    std::vector<size_t> order(sizes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 rng(5);
    for (auto _ : state) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            ptrs[i] = MemPool::Alloc(sizes[i]);
            TouchPages(ptrs[i], sizes[i], touch);
        }
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) MemPool::Free(ptrs[i]);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sizes.size()));
}
BENCHMARK(BM_MemPool_RenderMix)->Arg(0)->Arg(1)->ArgName("touch");

void BM_Malloc_RenderMix(benchmark::State& state) {
    const bool touch = state.range(0) != 0;
    const std::vector<size_t> sizes = RenderMix();
    std::vector<void*> ptrs(sizes.size());
    std::vector<size_t> order(sizes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 rng(5);
    for (auto _ : state) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            ptrs[i] = malloc(sizes[i]);
            TouchPages(ptrs[i], sizes[i], touch);
        }
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) free(ptrs[i]);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sizes.size()));
}
BENCHMARK(BM_Malloc_RenderMix)->Arg(0)->Arg(1)->ArgName("touch");

// One 12 MP YUV 4:2:0 frame allocated and freed again.
void BM_MemPool_Frame(benchmark::State& state) {
    PoolScope scope;
    const size_t n = kW * kH * 3 / 2 + 128;
    for (auto _ : state) {
        void* p = MemPool::Alloc(n);
        benchmark::DoNotOptimize(p);
        MemPool::Free(p);
    }
}
BENCHMARK(BM_MemPool_Frame);

void BM_Malloc_Frame(benchmark::State& state) {
    const size_t n = kW * kH * 3 / 2 + 128;
    for (auto _ : state) {
        void* p = malloc(n);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_Malloc_Frame);

// Churn of mixed sizes from several threads at once (the pool has one mutex).
template <bool kPool>
void Churn(benchmark::State& state) {
    if (kPool) {
        // One pool for every run and thread of the churn benchmarks.
        static PoolScope scope;
    }
    std::mt19937 rng(100 + state.thread_index());
    std::vector<void*> live;
    for (auto _ : state) {
        if (live.size() < 32 && (live.empty() || rng() % 2 == 0)) {
            const size_t n = (rng() % 16 == 0) ? 1 + rng() % (6u << 20) : 1 + rng() % 65536;
            live.push_back(kPool ? MemPool::Alloc(n) : malloc(n));
        } else {
            const size_t k = rng() % live.size();
            if (kPool) {
                MemPool::Free(live[k]);
            } else {
                free(live[k]);
            }
            live[k] = live.back();
            live.pop_back();
        }
    }
    for (void* p : live) {
        if (kPool) {
            MemPool::Free(p);
        } else {
            free(p);
        }
    }
}

void BM_MemPool_Churn(benchmark::State& state) { Churn<true>(state); }
void BM_Malloc_Churn(benchmark::State& state) { Churn<false>(state); }
BENCHMARK(BM_MemPool_Churn)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Malloc_Churn)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
