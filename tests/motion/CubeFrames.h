// The frames of the handheld "cube" sequence (fetched into build/testdata/visp-cube by
// scripts/fetch-test-data.sh), read as 8-bit grey images in order until the first missing one.
#ifndef TESTS_MOTION_CUBEFRAMES_H
#define TESTS_MOTION_CUBEFRAMES_H

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

inline std::vector<cv::Mat> readCubeFrames(const std::string& dataDir) {
    std::vector<cv::Mat> frames;
    for (int k = 0;; ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "/visp-cube/image.%04d.pgm", k);
        if (!std::ifstream(dataDir + name).good()) break;
        cv::Mat f = cv::imread(dataDir + name, cv::IMREAD_GRAYSCALE);
        if (f.empty()) break;
        frames.push_back(f);
    }
    return frames;
}

#endif
