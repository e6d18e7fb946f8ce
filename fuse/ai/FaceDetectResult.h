// One detected face, in quarter-pixel units of the full-resolution frame.
#ifndef XLQ_FUSE_AI_FACEDETECTRESULT_H
#define XLQ_FUSE_AI_FACEDETECTRESULT_H

#include <vector>

struct FaceDetectResult {
    double score = 0.0;             // face probability (second class score of the model)
    std::vector<double> box;        // x1, y1, x2, y2: left, top, right, bottom
    std::vector<double> landmarks;  // x, y pairs; empty on the render path
};

#endif
