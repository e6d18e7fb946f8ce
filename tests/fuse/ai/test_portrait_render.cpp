// Whole renders with the embedded models loaded by init, on the committed demo bracket and on a
// bracket made from the astronaut photo: the detector runs on the reference when the host gives
// no face, and the portrait-mask thread segments and refines the mask beside the render when it
// gives one. The same cases run under ThreadSanitizer (tsan.fuse_ai.portrait_render and, for the
// photo, tsan.fuse_ai.portrait_render_photo).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "PortraitRenderUtil.h"
#include "fuse/tfutils/AIModels.h"

using namespace portraittest;

namespace {

// Renders the bracket without a host face (the detector runs) and with one (the mask thread
// segments and refines beside the render), and checks that the models init loaded served it.
void RendersServedByTheModels(const Bracket& bracket) {
    // Without the models built in (XLQ_AI_MODELS=OFF) the renders go on without face and mask.
    const bool models = FaceModelSize > 0 && SegModelSize > 0;
    apitest::ScratchDir dir;
    const struct {
        int32_t faces;
        const char* ran;  // a line only the model run prints
    } cases[] = {{0, "AI Face GPU Invoke Done"}, {1, "--RefineMaskImage--"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("faces " + std::to_string(c.faces));
        std::vector<uint8_t> y;
        std::string printed;
        ASSERT_EQ(0, PortraitRender(dir, bracket, c.faces, &y, &printed));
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

}  // namespace

TEST(PortraitRender, ModelsLoadedByInitServeTheRender) { RendersServedByTheModels(DemoBracket()); }

// The astronaut photo (512 x 512) from the fetched test data: the host's face box around her face.
TEST(PortraitRenderPhoto, ModelsLoadedByInitServeTheRender) {
    const Bracket astronaut = PhotoBracket(std::string(XLQ_TESTDATA_DIR) + "/astronaut.png", {170, 40, 300, 210});
    ASSERT_EQ(3u, astronaut.frames.size()) << "astronaut.png missing from " << XLQ_TESTDATA_DIR
                                           << " (scripts/install-deps.sh fetches it)";
    RendersServedByTheModels(astronaut);
}
