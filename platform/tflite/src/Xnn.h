// Convolution operators of the runtime: on XNNPACK where the build has it, otherwise
// plain loops.
#ifndef XLQ_TFLITE_XNN_H_
#define XLQ_TFLITE_XNN_H_

#include <cstdint>

struct pthreadpool;

namespace tflite {
namespace impl {

struct ConvDesc {
  enum Kind { kConv, kDepthwise, kTranspose } kind = kConv;
  int batch = 1, in_h = 0, in_w = 0, in_c = 0;
  int out_h = 0, out_w = 0, out_c = 0;
  int k_h = 1, k_w = 1, stride_h = 1, stride_w = 1, dil_h = 1, dil_w = 1;
  int pad_top = 0, pad_left = 0, pad_bottom = 0, pad_right = 0;
  int adj_h = 0, adj_w = 0;  // extra output rows/columns of a transposed convolution
  int depth_multiplier = 1;
  float out_min = -1.0f / 0.0f, out_max = 1.0f / 0.0f;
};

class XnnOp {
 public:
  // Weights in the container's layout: [out][kh][kw][in] (convolutions, transposed too),
  // [1][kh][kw][in*multiplier] (depthwise). Bias may be null.
  static XnnOp* Create(const ConvDesc& d, const float* weights, const float* bias);
  ~XnnOp();
  bool Run(const float* input, float* output, pthreadpool* pool);

 private:
  XnnOp() = default;
  ConvDesc d_;
  [[maybe_unused]] void* op_ = nullptr;
  [[maybe_unused]] const float* weights_ = nullptr;  // plain path
  [[maybe_unused]] const float* bias_ = nullptr;
};

bool XnnInitialize();
pthreadpool* CreatePool(int threads);
void DestroyPool(pthreadpool* pool);

}  // namespace impl
}  // namespace tflite

#endif  // XLQ_TFLITE_XNN_H_
