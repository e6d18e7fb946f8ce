// Whole renders beside OpenCV's MergeMertens (and AlignMTB + MergeMertens) on the same frames:
// the committed demo bracket (data/demo/desk, 320x436) and a 3 x 12 MP bracket (the quality
// kit's Desk-static-12mp, EV -2/0/+2, NV21; those cases fail with a message when it is not
// rendered in XLQ_QUALITY_DIR). Counters: peak RSS of the process (MiB) and, for our render,
// the driver's stage groups (ms) from its own timer lines. The render loads a copy of its
// parameter text and its printed timer lines pass through a file; both are temporary files
// made with mkstemp in $TMPDIR (default /tmp) and removed afterwards.
//
// The "loaded" cases run two busy threads beside the work for its whole duration. They
// inherit the CPUs and nice value of the benchmark's thread, which a render hands back as
// it found them: the busy threads run at ordinary priority on all of the process's CPUs,
// so under `taskset -c 0-3` they compete for the same four CPUs as the render (whose own
// placement cannot leave that set). Run once without
// OMP_WAIT_POLICY and once with OMP_WAIT_POLICY=passive to see what spinning teams cost.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuse/api/HdrApiState.h"
#include "fuse/api/HdrRender.h"
#include "tests/fuse/api/ApiRecords.h"
#include "fuse/api/XlqHdrApi.h"
#include "fuse/core/ParallelFor.h"

namespace {

struct BracketSource {
    const char* dir;
    int w, h;
    const char* params;  // parameter text the render loads
};
const BracketSource kDesk12 = {XLQ_QUALITY_DIR "/brackets/Desk-static-12mp", 4000, 3000,
                             XLQ_SOURCE_DIR "/data/quality/params.txt"};
const BracketSource kDemo = {XLQ_SOURCE_DIR "/data/demo/desk", 320, 436, XLQ_SOURCE_DIR "/data/demo/desk/params.txt"};

struct Bracket {
    std::vector<uint8_t> y[3], uv[3];
    std::vector<cv::Mat> bgr;
    int kW = 0, kH = 0;
    bool ok = false;
    explicit Bracket(const BracketSource& source) : kW(source.w), kH(source.h) {
        const char* names[3] = {"ev-2", "ev0", "ev+2"};
        for (int k = 0; k < 3; ++k) {
            std::ifstream in(std::string(source.dir) + "/" + names[k] + ".nv21.yuv", std::ios::binary);
            std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (raw.size() != (size_t)kW * kH * 3 / 2) return;
            y[k].assign(raw.begin(), raw.begin() + kW * kH);
            uv[k].assign(raw.begin() + kW * kH, raw.end());
            cv::Mat nv21(kH * 3 / 2, kW, CV_8UC1, raw.data()), b;
            cv::cvtColor(nv21, b, cv::COLOR_YUV2BGR_NV21);
            bgr.push_back(b);
        }
        ok = true;
    }
};

const Bracket& Data(const BracketSource& source) {
    static Bracket desk12(kDesk12), demo(kDemo);
    return &source == &kDemo ? demo : desk12;
}

// A new empty file in $TMPDIR (default /tmp), made by mkstemp: its descriptor (-1 on failure)
// and its path in *path.
int MakeTempFile(const char* stem, std::string* path) {
    const char* dir = getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr && dir[0] != 0 ? dir : "/tmp") + "/" + stem + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    const int fd = mkstemp(buf.data());
    *path = fd >= 0 ? buf.data() : "";
    return fd;
}

double PeakRssMiB() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

// Two threads that keep their CPUs busy while they live.
struct Load {
    std::atomic<bool> stop{false};
    std::vector<std::thread> t;
    explicit Load(bool on) {
        if (!on) return;
        for (int i = 0; i < 2; ++i)
            t.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~Load() {
        stop = true;
        for (auto& th : t) th.join();
    }
};

// Stage groups of the driver's timer lines against their budgets.
std::map<std::string, double> StageGroups(const std::string& printed) {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> kGroups = {
        {"align_ms", {"--HistogramMapY_Ref--", "--DownScaleYImageMapped--", "--Wait m_ThreadPyramidY--",
                      "--AlignImages--"}},
        {"ghost_ms", {"--DetectGhostCorrelation--", "--GhostMapPostProcess--", "--GhostFindRefAndDropImage--",
                      "--GhostPasteImage--"}},
        {"fusion_ms", {"--BuildWeightLUT--", "--DownScaleImageHF--", "--Wait m_ThreadDownHF--",
                       "--DownScaleImageLFY--", "--BuildWeight--", "--PyramidFusionY--", "--PyramidFusionUV--",
                       "--GetVImage--", "--Wait m_ThreadFusioWeight--", "--UpFusion--"}},
        {"tone_ms", {"--YShift--", "---StretchUV---", "--PasteUV--", "--Sharpen--"}},
        {"front_ms", {"--SortEV--", "--BuildHist--", "--SharpnessCalculation--", "--SelectFrame--"}},
    };
    static const std::regex kLine("^(.*\\S) +([0-9]+\\.[0-9]+) ms$");
    std::map<std::string, double> label;
    std::istringstream in(printed);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, kLine)) label[m[1]] += std::stod(m[2]);
    }
    std::map<std::string, double> out;
    for (const auto& g : kGroups)
        for (const std::string& l : g.second) out[g.first] += label.count(l) ? label[l] : 0.0;
    return out;
}

// The loop runtime's wait accounting, per region: calls, wall, the caller's waits for helpers
// and the helpers' claim delays (ms over all timed renders), members run by helpers.
void PrintWaitAccounting(const char* name) {
    xlqpar::SetWaitAccounting(false);
    static xlqpar::RegionStats r[256];
    const int n = xlqpar::TakeWaitAccounting(r, 256);
    double wall = 0, wait = 0;
    for (int i = 0; i < n && i < 256; ++i) {
        wall += r[i].wallNs * 1e-6;
        wait += r[i].callerWaitNs * 1e-6;
    }
    fprintf(stderr, "%s: %d regions, wall %.1f ms, caller waiting %.1f ms\n", name, n, wall, wait);
    fprintf(stderr, "%-14s %6s %6s %8s %9s %9s %8s %9s %8s\n", "offset", "calls", "inline", "members", "byhelper",
            "wall_ms", "wait_ms", "maxwait", "claim_ms");
    for (int i = 0; i < n && i < 256; ++i) {
        Dl_info info;
        uintptr_t off = (uintptr_t)r[i].fn;
        if (dladdr(r[i].fn, &info) != 0 && info.dli_fbase != nullptr) off -= (uintptr_t)info.dli_fbase;
        fprintf(stderr, "0x%-12lx %6lld %6lld %8lld %9lld %9.2f %8.2f %9.3f %8.2f\n", (unsigned long)off,
                (long long)r[i].calls, (long long)r[i].inlineCalls, (long long)r[i].members,
                (long long)r[i].helperMembers, r[i].wallNs * 1e-6, r[i].callerWaitNs * 1e-6,
                r[i].maxCallerWaitNs * 1e-6, r[i].claimDelayNs * 1e-6);
    }
}

void BM_Render(benchmark::State& state, const BracketSource* source, bool loaded) {
    const Bracket& b = Data(*source);
    const int kW = b.kW, kH = b.kH;
    if (!b.ok) {
        state.SkipWithError((std::string("bracket missing: ") + source->dir).c_str());
        return;
    }
    // The render loads a private copy of the parameter text; the committed file is never handed
    // to the library.
    std::string params;
    const int paramsFd = MakeTempFile("xlq_bench_render_params", &params);
    if (paramsFd < 0) {
        state.SkipWithError("no temporary file for the parameter text");
        return;
    }
    close(paramsFd);
    {
        std::ifstream in(source->params);
        std::ofstream(params) << in.rdbuf();
    }
    XlqHdrInitParam ip;
    memset(&ip, 0, sizeof(ip));
    ip.pCfgFilePath = params.c_str();
    if (xlqHdrInit(&ip) != 0) {
        unlink(params.c_str());
        state.SkipWithError("init failed");
        return;
    }
    apitest::BracketRequest req;
    std::vector<uint8_t> oy((size_t)kW * kH), ouv((size_t)kW * kH / 2);
    XlqHdrImage out = apitest::PlaneRecord(kW, kH, oy.data(), ouv.data());
    std::map<std::string, double> groups;
    // XLQ_WAIT_ACCOUNTING=1: the loop runtime's per-region wait accounting of the timed
    // renders goes to stderr (code offsets in this binary; `addr2line -fCi -e` names them).
    const bool accounting = getenv("XLQ_WAIT_ACCOUNTING") != nullptr;
    Load load(loaded);
    if (accounting) {
        xlqpar::TakeWaitAccounting(nullptr, 0);
        xlqpar::SetWaitAccounting(true);
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < 3; ++k) {
            const XlqHdrImage img = apitest::PlaneRecord(kW, kH, const_cast<uint8_t*>(b.y[k].data()),
                                                         const_cast<uint8_t*>(b.uv[k].data()), req.ev[k]);
            xlqHdrAddFrame(k, &img);
        }
        fflush(stdout);
        std::string printedPath;
        const int fd = MakeTempFile("xlq_bench_render", &printedPath);
        if (fd < 0) {
            state.SkipWithError("no temporary file for the printed lines");
            break;
        }
        const int saved = dup(1);
        dup2(fd, 1);
        state.ResumeTiming();
        const int32_t rc = xlqHdrRender(&req.rr, &out);
        state.PauseTiming();
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(fd);
        std::ifstream in(printedPath);
        std::stringstream ss;
        ss << in.rdbuf();
        unlink(printedPath.c_str());
        if (rc != 0) {
            state.SkipWithError("render failed");
            break;
        }
        groups = StageGroups(ss.str());
        state.ResumeTiming();
    }
    if (accounting) PrintWaitAccounting(loaded ? "loaded" : "quiet");
    xlqHdrUninit();
    unlink(params.c_str());
    for (const auto& g : groups) state.counters[g.first] = g.second;
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_MergeMertens(benchmark::State& state, const BracketSource* source, bool align, bool loaded) {
    const Bracket& b = Data(*source);
    if (!b.ok) {
        state.SkipWithError((std::string("bracket missing: ") + source->dir).c_str());
        return;
    }
    cv::setNumThreads(cv::getNumberOfCPUs());
    Load load(loaded);
    for (auto _ : state) {
        std::vector<cv::Mat> in = b.bgr;
        if (align) {
            std::vector<cv::Mat> aligned;
            cv::createAlignMTB()->process(in, aligned);
            in = aligned;
        }
        cv::Mat fused;
        cv::createMergeMertens()->process(in, fused);
        benchmark::DoNotOptimize(fused.data);
    }
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

}  // namespace

#define XLQ_BENCH(...) BENCHMARK_CAPTURE(__VA_ARGS__)->Unit(benchmark::kMillisecond)->UseRealTime()
XLQ_BENCH(BM_Render, demo_quiet, &kDemo, false)->Iterations(20);
XLQ_BENCH(BM_Render, demo_loaded, &kDemo, true)->Iterations(20);
XLQ_BENCH(BM_MergeMertens, demo_mertens, &kDemo, false, false)->Iterations(20);
XLQ_BENCH(BM_MergeMertens, demo_mertens_loaded, &kDemo, false, true)->Iterations(20);
XLQ_BENCH(BM_Render, quiet, &kDesk12, false)->Iterations(3);
XLQ_BENCH(BM_Render, loaded, &kDesk12, true)->Iterations(3);
XLQ_BENCH(BM_MergeMertens, mertens, &kDesk12, false, false)->Iterations(3);
XLQ_BENCH(BM_MergeMertens, align_mertens, &kDesk12, true, false)->Iterations(3);
XLQ_BENCH(BM_MergeMertens, mertens_loaded, &kDesk12, false, true)->Iterations(3);
BENCHMARK_MAIN();
