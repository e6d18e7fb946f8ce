// Multi-exposure fusion structural similarity (MEF-SSIM) of a fused luma
// image against the luma of its exposure bracket, after Ma, Zeng and Wang,
// "Perceptual quality assessment for multi-exposure image fusion", IEEE
// Transactions on Image Processing, 2015.
//
// At every 11 x 11 window (windows fully inside the image) the bracket gives a
// desired patch. Over the uniform patch each exposure has a contrast c_k (the
// length of its deviation from the patch mean, plus 0.001) and a structure
// (the deviation over that length). The desired patch has the largest contrast
// and the contrast-weighted mean structure, with weights (c_k / 11)^p, where
// p = tan(pi R / 2), at most 10, and R is the length of the summed deviations
// over the sum of their lengths: consistent structures (R near 1) favour the
// strongest exposure, inconsistent ones average. The window's score is the SSIM
// contrast-structure term between the desired and the fused patch under a
// Gaussian window of sigma 1.5, with C = (0.03 x 255)^2. The scale's score is
// the mean over the windows; three
// scales, each the 2 x 2 mean of the one before (an odd last row or column
// is kept as it is), are combined as the product of the scale scores raised
// to 0.0448, 0.2856 and 0.3001, normalised to sum 1.
#ifndef XLQ_TOOLS_XLQTOOL_MEFSSIM_H
#define XLQ_TOOLS_XLQTOOL_MEFSSIM_H

#include <stdint.h>

#include <string>
#include <vector>

struct LumaPlane {
    int w = 0;
    int h = 0;
    std::vector<double> v;  // row-major, w * h samples in 0..255
};

// Score of one scale (the mean window score).
double MefSsimScale(const std::vector<LumaPlane>& seq, const LumaPlane& fused);
// The 3-scale score. Returns -1 when the sizes disagree or the images are
// smaller than one window at the last scale.
double MefSsim(const std::vector<LumaPlane>& seq, const LumaPlane& fused);
// The 2 x 2 mean halving used between scales.
LumaPlane HalveLuma(const LumaPlane& p);

// Luma of an image file: a raw 4:2:0 file (".yuv", its first w x h bytes,
// w and h given) or a PNG (8-bit gray or RGB, converted with the library's
// full-range BT.601). False with a message in *err.
bool LoadLuma(const std::string& path, int w, int h, LumaPlane* out, std::string* err);

// Reads an 8-bit RGB or gray PNG as B, G, R bytes. False with a message.
bool ReadPngBGR(const std::string& path, int* w, int* h, std::vector<uint8_t>* bgr, std::string* err);
// Writes B, G, R bytes as an RGB PNG.
bool WritePngBGR(const std::string& path, int w, int h, const uint8_t* bgr, std::string* err);

#endif
