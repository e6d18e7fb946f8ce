// Frames of a video file fetched into build/testdata by scripts/fetch-test-data.sh, read with
// OpenCV: 8-bit luma and the colour frames, optionally resized.
#ifndef TESTS_MOTION_SEQUENCEFRAMES_H
#define TESTS_MOTION_SEQUENCEFRAMES_H

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <string>
#include <vector>

struct Sequence {
    std::vector<cv::Mat> grey;  // 8-bit luma
    std::vector<cv::Mat> bgr;   // colour frames when the source has them
};

// Up to maxFrames frames; a non-empty `size` resizes each frame (area interpolation) first.
inline Sequence readVideo(const std::string& path, size_t maxFrames, cv::Size size = cv::Size()) {
    Sequence s;
    cv::VideoCapture cap(path);
    cv::Mat f, r, g;
    while (s.grey.size() < maxFrames && cap.read(f)) {
        if (size.area() > 0)
            cv::resize(f, r, size, 0, 0, cv::INTER_AREA);
        else
            r = f;
        cv::cvtColor(r, g, cv::COLOR_BGR2GRAY);
        s.grey.push_back(g.clone());
        s.bgr.push_back(r.clone());
    }
    return s;
}

#endif
