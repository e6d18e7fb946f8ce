// The same frames give the same answer on a video: the first frames of a fixed camera with walkers,
// resized to 640 x 480, replayed through the exported API twice in one process, with two handles
// interleaved, in every input format with the same luma, and with 1 and 4 workers.
#include <gtest/gtest.h>

#include <string>

#include "XlqTestPaths.h"
#include "../../SequenceFrames.h"
#include "../SensorReplay.h"
#include "platform/testing/PlatformTestHooks.h"

namespace {

const std::string kData = XLQ_TESTDATA_DIR;

TEST(SensorDeterminismVideo, FixedCameraWalkers) {
    PlatformPropertyClearAll();
    const Sequence s = readVideo(kData + "/vtest.avi", 16, cv::Size(640, 480));
    ASSERT_EQ(s.grey.size(), 16u) << kData << "/vtest.avi is missing or cannot be read: run scripts/fetch-test-data.sh";
    expectSensorDeterministic(s.grey, "vtest 640x480");
}

}  // namespace
