// Whole renders with the embedded models loaded by init, on the committed demo bracket and on a
// bracket made from the astronaut photo: the detector runs on the reference when the host gives
// no face, and the portrait-mask thread segments and refines the mask beside the render when it
// gives one. The same cases run under ThreadSanitizer (tsan.fuse_ai.portrait_render).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "PortraitRenderUtil.h"
#include "fuse/tfutils/AIModels.h"

using namespace portraittest;

TEST(PortraitRender, ModelsLoadedByInitServeTheRender) {
    // Without the models built in (XLQ_AI_MODELS=OFF) the renders go on without face and mask.
    const bool models = FaceModelSize > 0 && SegModelSize > 0;
    apitest::ScratchDir dir;
    const Bracket demo = DemoBracket();
    // The astronaut photo (512 x 512): the host's face box around her face.
    const Bracket astronaut = PhotoBracket(std::string(XLQ_TESTDATA_DIR) + "/astronaut.png", {170, 40, 300, 210});
    ASSERT_EQ(3u, astronaut.frames.size()) << "astronaut.png missing from " << XLQ_TESTDATA_DIR
                                           << " (scripts/install-deps.sh fetches it)";
    const struct {
        const Bracket* bracket;
        int32_t faces;
        const char* ran;  // a line only the model run prints
    } cases[] = {{&demo, 0, "AI Face GPU Invoke Done"},
                 {&demo, 1, "--RefineMaskImage--"},
                 {&astronaut, 0, "AI Face GPU Invoke Done"},
                 {&astronaut, 1, "--RefineMaskImage--"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bracket == &demo ? "demo" : "astronaut") + " faces " + std::to_string(c.faces));
        std::vector<uint8_t> y;
        std::string printed;
        ASSERT_EQ(0, PortraitRender(dir, *c.bracket, c.faces, &y, &printed));
        ASSERT_NE(nullptr, gXLQAlgoPool);
        EXPECT_EQ(models, gXLQAlgoPool->m_AIClass.m_TFLiteModel[kAISegModel].HasInterpreter());
        EXPECT_EQ(models, gXLQAlgoPool->m_AIClass.m_TFLiteModel[kAIFaceModel].HasInterpreter());
        EXPECT_EQ(models, printed.find(c.ran) != std::string::npos);
        if (c.faces == 1) {
            EXPECT_EQ(models, printed.find("--Invoke--") != std::string::npos);
            EXPECT_NE(std::string::npos, printed.find("--Wait Maskthread--"));
        }
        EXPECT_FALSE(gXLQAlgoPool->Maskthread.joinable());
        EXPECT_FALSE(std::all_of(y.begin(), y.end(), [](uint8_t v) { return v == 0x3C; }));
        EXPECT_EQ(0, xlqHdrUninit());
    }
}
