// The adaptations of the two original models to the tensor signatures the library uses.
#ifndef XLQ_TOOLS_ADAPT_H_
#define XLQ_TOOLS_ADAPT_H_

#include <string>

#include "ModelEdit.h"

namespace modeladapt {

struct FaceAdaptOptions {
  int height = 240, width = 320;
  int rows = 4420;  // candidate rows of the outputs; rows past the anchors score 0
  bool bgr = true;  // the library's three-channel images hold B, G, R
};

struct SegAdaptOptions {
  int size = 449;  // side of the square input and output
  bool bgr = true;
};

// Face detector: input "input_1" [1,H,W,3]; outputs "Identity" [1,rows,4] normalised
// corners (x1, y1, x2, y2) and "Identity_1" [1,rows,2] = (1 - s, s).
bool AdaptFace(xlqtfl::ModelT* m, const FaceAdaptOptions& o, std::string* error);
// Segmentation: input "input_1" [1,S,S,3] resized in the graph to the body's size; the
// logits resized back before the last logistic: "Identity" [1,S,S,1].
bool AdaptSegmentation(xlqtfl::ModelT* m, const SegAdaptOptions& o, std::string* error);

// Recomputes the declared shape of every operator output from the graph input shapes.
bool InferShapes(xlqtfl::ModelT* m, std::string* error);

// Anchor centres (x, y) of the face detector in output order, normalised to the input.
std::vector<float> FaceAnchors(int height, int width);

}  // namespace modeladapt

#endif  // XLQ_TOOLS_ADAPT_H_
