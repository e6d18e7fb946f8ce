// The cluster probe compares the maximum clock rates of CPU 0 and CPU 7 as the CPU-frequency
// files give them; a file that cannot be read counts as 0. The expected answer is read from the
// same files here, so the test holds on machines with and without them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fuse/api/HdrApiState.h"

namespace {

long MaxFreqOrZero(int cpu) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_max_freq");
    long khz = 0;
    if (!(in >> khz) || khz < 0) return 0;
    return khz;
}

}  // namespace

TEST(ClusterProbe, FirstClusterFasterWhenCpu7IsSlower) {
    const long f0 = MaxFreqOrZero(0), f7 = MaxFreqOrZero(7);
    testing::internal::CaptureStdout();
    const int32_t r = ProbeCpuClusters();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, f7 < f0 ? 1 : 0);
    EXPECT_NE(out.find("cpu0freq " + std::to_string(f0) + " cpu7freq " + std::to_string(f7) + " \n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("freq0 " + std::to_string(f0) + " \n"), std::string::npos) << out;
}
