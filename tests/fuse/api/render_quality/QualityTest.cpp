// Quality of whole renders on the quality kit's brackets (EV -2/0/+2, native size),
// rendered with the shipped quality parameter text and scored with the kit's scorer.
// Goals: static scenes at least the better of the two reference fusions (Desk 0.954,
// StillLife 0.952); shaken scenes within 0.01 of fusion on the ideal aligned input (Desk
// 0.944, StillLife 0.945); a moving object with ghost_ms at least 0.85; under 1 % of pixels
// at Y <= 1. Cases for goals this build does not reach are kept, disabled, below.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <regex>
#include <string>

#include "tests/QualityKitTools.h"

namespace {

using xlqtest::Exists;
using xlqtest::Field;
using xlqtest::RunCommand;

struct Scores {
    double kit = -1, ours = -1, ghost = -1, clipLo = -1;
};

// The kit's output folder (brackets and scorer), rendered by scripts/install-deps.sh; "" with
// the reason when it is not there.
std::string Brackets(std::string* why) {
    const std::string out = XLQ_QUALITY_OUT;
    if (!Exists(out + "/brackets/StillLife-motion/bracket.txt") || !Exists(out + "/bin/score")) {
        *why = "the quality brackets or the kit's scorer are missing under " + out +
               " (scripts/install-deps.sh renders them)";
        return "";
    }
    return out;
}

// Renders one bracket with the tool and scores it with both scorers.
Scores RenderAndScore(const std::string& dir, const std::string& tag) {
    Scores s;
    int w = 0, h = 0;
    FILE* f = fopen((dir + "/bracket.txt").c_str(), "r");
    if (f == nullptr) return s;
    char line[512];
    while (fgets(line, sizeof(line), f) != nullptr)
        if (sscanf(line, "size: %d %d", &w, &h) == 2) break;
    fclose(f);
    const std::string out = std::string(XLQ_RENDER_OUT) + "/render_" + tag;
    const std::string cmd = std::string(XLQ_TOOL_PATH) + " render " + out + " --frames " + dir + "/ev-2.nv21.yuv," +
                            dir + "/ev0.nv21.yuv," + dir + "/ev+2.nv21.yuv --evs -2,0,2 --ref 1 --size " +
                            std::to_string(w) + "x" + std::to_string(h) + " --params " + XLQ_QUALITY_PARAMS +
                            " > " + out + ".log 2>&1";
    EXPECT_EQ(0, system(cmd.c_str())) << cmd;
    const std::string kit = RunCommand(std::string(XLQ_QUALITY_OUT) + "/bin/score --bracket " + dir + " " + out + ".nv21.yuv");
    const size_t last = kit.rfind("{\"fused\"");
    const std::string tail = last == std::string::npos ? kit : kit.substr(last);
    s.kit = Field(tail, "mef_ms");
    s.ghost = Field(tail, "ghost_ms");
    s.clipLo = Field(tail, "clip_lo");
    s.ours = Field(RunCommand(std::string(XLQ_TOOL_PATH) + " score --bracket " + dir + " " + out + ".nv21.yuv"), "mef_ms");
    printf("%s: kit mef_ms %.4f, ours %.4f, ghost_ms %.4f, clip_lo %.2f %%\n", tag.c_str(), s.kit, s.ours, s.ghost,
           s.clipLo);
    return s;
}

const std::map<std::string, Scores>& All(std::string* why) {
    static std::map<std::string, Scores> all;
    static std::string reason;
    if (all.empty() && reason.empty()) {
        const std::string root = Brackets(&reason);
        if (!root.empty()) {
            for (const char* scene : {"Desk", "StillLife"})
                for (const char* v : {"static", "shift", "motion"}) {
                    const std::string tag = std::string(scene) + "-" + v;
                    all[tag] = RenderAndScore(root + "/brackets/" + tag, tag);
                }
            all["demo"] = RenderAndScore(XLQ_DEMO_DIR, "demo");
        }
    }
    *why = reason;
    return all;
}

#define NEED_KIT(all)                                   \
    std::string why;                                    \
    const auto& all = All(&why);                        \
    ASSERT_FALSE(all.empty()) << why;

TEST(RenderQuality, StaticScenesBeatTheReferenceFusions) {
    NEED_KIT(all);
    EXPECT_GE(all.at("Desk-static").kit, 0.954);
    EXPECT_GE(all.at("StillLife-static").kit, 0.952);
}

TEST(RenderQuality, OurScoreAgreesWithTheKit) {
    NEED_KIT(all);
    for (const auto& kv : all) {
        ASSERT_GT(kv.second.kit, 0.0) << kv.first;
        EXPECT_NEAR(kv.second.kit, kv.second.ours, 0.002) << kv.first;
    }
}

TEST(RenderQuality, ShakenScenesNearTheIdeal) {
    NEED_KIT(all);
    EXPECT_GE(all.at("Desk-shift").kit, 0.934);
    EXPECT_GE(all.at("StillLife-shift").kit, 0.935);
}

// The moving object shows in one place only: its region takes the exposure that carries most of
// the fusion weight there (the reference), pasted into the others through the full tone curves.
TEST(RenderQuality, MovingObjectWithoutGhosts) {
    NEED_KIT(all);
    EXPECT_GE(all.at("Desk-motion").ghost, 0.85);
    EXPECT_GE(all.at("StillLife-motion").ghost, 0.85);
}

// The shipped text lets the brightness shift only brighten, leaves the shadow detail boost off and
// lowers the dark point bound: the downward shift and the doubled shadow detail drove 2 to 4 % of
// the pixels to Y <= 1.
TEST(RenderQuality, FewCrushedBlacks) {
    NEED_KIT(all);
    for (const auto& kv : all) EXPECT_LT(kv.second.clipLo, 1.0) << kv.first;
}

}  // namespace
