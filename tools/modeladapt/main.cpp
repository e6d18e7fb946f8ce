// Model adaptation tool, run on the build machine:
//   modeladapt face|seg|fold <in.tflite> <out.tflite> [--height H --width W --rows N | --size S] [--rgb]
// "fold" only folds the half-precision constants (and replaces the custom transposed
// convolution), keeping everything else of the original.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Adapt.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: modeladapt face|seg|fold <in> <out> [--height H --width W --rows N | --size S] [--rgb]\n");
    return 2;
  }
  const std::string kind = argv[1];
  modeladapt::FaceAdaptOptions fo;
  modeladapt::SegAdaptOptions so;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](int* v) {
      if (i + 1 >= argc) return false;
      *v = std::atoi(argv[++i]);
      return *v > 0;
    };
    bool ok = true;
    if (a == "--height") ok = next(&fo.height);
    else if (a == "--width") ok = next(&fo.width);
    else if (a == "--rows") ok = next(&fo.rows);
    else if (a == "--size") ok = next(&so.size);
    else if (a == "--rgb") fo.bgr = so.bgr = false;
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "modeladapt: bad argument %s\n", a.c_str());
      return 2;
    }
  }
  std::vector<uint8_t> bytes;
  if (!modeladapt::ReadFile(argv[2], &bytes)) {
    std::fprintf(stderr, "modeladapt: cannot read %s\n", argv[2]);
    return 1;
  }
  std::string error;
  auto model = modeladapt::ReadModel(bytes, &error);
  bool ok = model != nullptr;
  if (ok && kind == "face") ok = modeladapt::AdaptFace(model.get(), fo, &error);
  else if (ok && kind == "seg") ok = modeladapt::AdaptSegmentation(model.get(), so, &error);
  else if (ok && kind == "fold") ok = modeladapt::FoldDequantize(model.get()) >= 0 && modeladapt::ReplaceTransposeBias(model.get(), &error) >= 0;
  else if (ok) { error = "unknown kind " + kind; ok = false; }
  if (!ok || !modeladapt::WriteFile(argv[3], modeladapt::WriteModel(*model))) {
    std::fprintf(stderr, "modeladapt: %s: %s\n", argv[2], error.empty() ? "cannot write the result" : error.c_str());
    return 1;
  }
  return 0;
}
