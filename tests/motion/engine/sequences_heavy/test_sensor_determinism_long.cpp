// The same frames give the same answer over whole sequences: mire-2 (60 frames of a fixed camera
// and a box moved by hand) and 200 frames of vtest at 640 x 480, in every condition of the short
// determinism test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "../../CubeFrames.h"
#include "../../SequenceFrames.h"
#include "../SensorReplay.h"
#include "platform/testing/PlatformTestHooks.h"

namespace {

const std::string kData = XLQ_TESTDATA_DIR;

TEST(SensorDeterminismLong, FixedCameraHandMovedBox) {
    PlatformPropertyClearAll();
    std::vector<cv::Mat> frames = readPgmFrames(kData, "visp-mire2", 1);
    ASSERT_GE(frames.size(), 60u) << "the mire-2 frames are missing in " << kData
                                  << "/visp-mire2: run scripts/fetch-test-data.sh";
    frames.resize(60);
    expectSensorDeterministic(frames, "mire-2");
}

TEST(SensorDeterminismLong, FixedCameraWalkers) {
    PlatformPropertyClearAll();
    const Sequence s = readVideo(kData + "/vtest.avi", 200, cv::Size(640, 480));
    ASSERT_EQ(s.grey.size(), 200u) << kData << "/vtest.avi is missing or cannot be read: run scripts/fetch-test-data.sh";
    expectSensorDeterministic(s.grey, "vtest 640x480");
}

}  // namespace
