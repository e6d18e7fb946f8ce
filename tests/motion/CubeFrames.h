// Numbered grey frames fetched into build/testdata by scripts/fetch-test-data.sh: the handheld
// "cube" sequence (visp-cube, from image.0000.pgm) and the hand-moved box of "mire-2"
// (visp-mire2, from image.0001.pgm), read as 8-bit grey images in order until the first missing one.
#ifndef TESTS_MOTION_CUBEFRAMES_H
#define TESTS_MOTION_CUBEFRAMES_H

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

inline std::vector<cv::Mat> readPgmFrames(const std::string& dataDir, const char* folder, int first) {
    std::vector<cv::Mat> frames;
    for (int k = first;; ++k) {
        char name[96];
        std::snprintf(name, sizeof name, "/%s/image.%04d.pgm", folder, k);
        if (!std::ifstream(dataDir + name).good()) break;
        cv::Mat f = cv::imread(dataDir + name, cv::IMREAD_GRAYSCALE);
        if (f.empty()) break;
        frames.push_back(f);
    }
    return frames;
}

inline std::vector<cv::Mat> readCubeFrames(const std::string& dataDir) { return readPgmFrames(dataDir, "visp-cube", 0); }

#endif
