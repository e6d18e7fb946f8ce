// The face-detection and portrait-segmentation models embedded in the library (model
// containers, 16-byte aligned). Sizes are 0 in builds without the models.
#ifndef XLQ_FUSE_TFUTILS_AIMODELS_H
#define XLQ_FUSE_TFUTILS_AIMODELS_H

#include <cstddef>

extern const unsigned char FaceModel[];
extern const size_t FaceModelSize;
extern const unsigned char SegModel[];
extern const size_t SegModelSize;

#endif
