// The same frames give the same answer: a short prefix of a real sequence replayed through the
// exported API twice in one process, with two handles interleaved, in every input format with the
// same luma, and with 1 and 4 workers. The program reads no video or image codec, so that it also
// runs under valgrind; a video sequence is replayed by the program beside it, the full sequences by
// the heavy program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "XlqTestPaths.h"
#include "../SensorReplay.h"
#include "platform/testing/PlatformTestHooks.h"

namespace {

const std::string kData = XLQ_TESTDATA_DIR;

// A fixed camera and a box moved by hand (384 x 288 grey frames).
TEST(SensorDeterminism, FixedCameraHandMovedBox) {
    PlatformPropertyClearAll();
    std::vector<cv::Mat> frames = readPgmSequence(kData, "visp-mire2", 1, 24);
    ASSERT_EQ(frames.size(), 24u) << "the mire-2 frames are missing in " << kData
                                  << "/visp-mire2: run scripts/fetch-test-data.sh";
    expectSensorDeterministic(frames, "mire-2");
}

// A frame size whose working size is odd both ways (1050 x 750 at scale 6: 175 x 125), so that the
// reduction to the working scale covers all but the last row and column.
TEST(SensorDeterminism, OddWorkingSize) {
    PlatformPropertyClearAll();
    std::vector<cv::Mat> frames = readPgmSequence(kData, "visp-mire2", 1, 8);
    ASSERT_EQ(frames.size(), 8u) << "the mire-2 frames are missing in " << kData
                                 << "/visp-mire2: run scripts/fetch-test-data.sh";
    for (cv::Mat& f : frames) cv::resize(cv::Mat(f), f, cv::Size(1050, 750), 0, 0, cv::INTER_LINEAR);
    expectSensorDeterministic(frames, "mire-2 at 1050x750");
}

}  // namespace
