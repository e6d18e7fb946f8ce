// Render quality beside OpenCV's MergeMertens on the same brackets: every scene of the quality
// kit (XLQ_QUALITY_DIR/brackets, rendered by scripts/install-deps.sh) as still, shaken and moving
// bracket. Our render goes through the exported API by the xlqtool render command with the
// shipped quality text (XLQ_QUALITY_PARAMS overrides it); MergeMertens fuses the same three
// frames; the kit's scorer scores both and the reference frame alone. One benchmark case per
// bracket; its counters hold the scores, and a table of all of them is printed at the end.
// Quality, not speed: each case runs once.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* kScenes[] = {"Desk", "StillLife", "city", "courtyard", "forest", "night", "studio", "sunset"};
const char* kVariants[] = {"static", "shift", "motion"};

std::string Kit() { return XLQ_QUALITY_DIR; }
std::string OutDir() { return XLQ_BINARY_DIR "/bench_quality"; }
std::string Params() {
    const char* p = getenv("XLQ_QUALITY_PARAMS");
    return p != nullptr ? p : XLQ_SOURCE_DIR "/data/quality/params.txt";
}

std::string Run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The number after "key": in the last JSON line of the scorer; -1 when absent.
double Field(const std::string& text, const std::string& key) {
    const size_t last = text.rfind("{\"fused\"");
    const std::string tail = last == std::string::npos ? text : text.substr(last);
    std::smatch m;
    return std::regex_search(tail, m, std::regex("\"" + key + "\": ?([0-9.]+)")) ? std::stod(m[1]) : -1.0;
}

struct Row {
    double ours = -1, oursGhost = -1, oursLo = -1;
    double mertens = -1, mertensGhost = -1, mertensLo = -1;
    double ev0 = -1, ev0Ghost = -1, ev0Lo = -1;
};
std::vector<std::pair<std::string, Row>> g_rows;  // in the order the cases ran

bool Size(const std::string& dir, int* w, int* h) {
    FILE* f = fopen((dir + "/bracket.txt").c_str(), "r");
    if (f == nullptr) return false;
    char line[512];
    bool ok = false;
    while (!ok && fgets(line, sizeof(line), f) != nullptr) ok = sscanf(line, "size: %d %d", w, h) == 2;
    fclose(f);
    return ok;
}

void BM_Quality(benchmark::State& state, std::string tag) {
    const std::string dir = Kit() + "/brackets/" + tag, score = Kit() + "/bin/score --bracket " + dir + " ";
    int w = 0, h = 0;
    if (!Size(dir, &w, &h)) {
        state.SkipWithError(("no bracket at " + dir + " (scripts/install-deps.sh renders it)").c_str());
        return;
    }
    mkdir(OutDir().c_str(), 0755);
    const std::string out = OutDir() + "/" + tag;
    Row r;
    for (auto _ : state) {
        const std::string cmd = std::string("OMP_WAIT_POLICY=passive ") + XLQ_TOOL_PATH + " render " + out +
                                " --frames " + dir + "/ev-2.nv21.yuv," + dir + "/ev0.nv21.yuv," + dir +
                                "/ev+2.nv21.yuv --evs -2,0,2 --ref 1 --size " + std::to_string(w) + "x" +
                                std::to_string(h) + " --params " + Params() + " > " + out + ".log 2>&1";
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError(("render failed: " + out + ".log").c_str());
            return;
        }
        std::vector<cv::Mat> in;
        for (const char* ev : {"ev-2", "ev0", "ev+2"}) in.push_back(cv::imread(dir + "/" + ev + ".png"));
        cv::Mat fused, u8;
        cv::createMergeMertens()->process(in, fused);
        fused.convertTo(u8, CV_8UC3, 255.0);
        cv::imwrite(out + "_mertens.png", u8);
    }
    const std::string o = Run(score + out + ".nv21.yuv"), m = Run(score + out + "_mertens.png"),
                      e = Run(score + dir + "/ev0.nv21.yuv");
    r = {Field(o, "mef_ms"), Field(o, "ghost_ms"), Field(o, "clip_lo"), Field(m, "mef_ms"), Field(m, "ghost_ms"),
         Field(m, "clip_lo"), Field(e, "mef_ms"), Field(e, "ghost_ms"), Field(e, "clip_lo")};
    g_rows.emplace_back(tag, r);
    state.counters["ours"] = r.ours;
    state.counters["mertens"] = r.mertens;
    state.counters["ev0"] = r.ev0;
    if (r.oursGhost >= 0) {
        state.counters["ghost_ours"] = r.oursGhost;
        state.counters["ghost_mertens"] = r.mertensGhost;
        state.counters["ghost_ev0"] = r.ev0Ghost;
    }
    state.counters["clip_lo_ours"] = r.oursLo;
    state.counters["clip_lo_mertens"] = r.mertensLo;
}

void PrintTable() {
    printf("\nparameter text: %s\n", Params().c_str());
    printf("3-scale MEF-SSIM (ghost_ms for moving brackets), clip_lo = %% of pixels at Y <= 1\n");
    printf("%-18s %8s %8s %8s | %8s %8s %8s\n", "bracket", "ours", "Mertens", "EV0", "lo ours", "lo Mert",
           "lo EV0");
    for (const auto& kv : g_rows) {
        const Row& r = kv.second;
        const bool moving = r.oursGhost >= 0;
        printf("%-18s %8.4f %8.4f %8.4f | %8.3f %8.3f %8.3f\n", kv.first.c_str(), moving ? r.oursGhost : r.ours,
               moving ? r.mertensGhost : r.mertens, moving ? r.ev0Ghost : r.ev0, r.oursLo, r.mertensLo, r.ev0Lo);
        if (moving)
            printf("%-18s %8.4f %8.4f %8.4f   (whole-image MEF-SSIM)\n", "", r.ours, r.mertens, r.ev0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* s : kScenes)
        for (const char* v : kVariants) {
            const std::string tag = std::string(s) + "-" + v;
            benchmark::RegisterBenchmark(("BM_Quality/" + tag).c_str(), BM_Quality, tag)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    PrintTable();
    benchmark::Shutdown();
    return 0;
}
