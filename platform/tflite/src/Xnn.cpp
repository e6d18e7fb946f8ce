/*
 * Wraps one convolution, depthwise convolution or transposed convolution behind XnnOp: Create
 * fixes shapes, padding, dilation, clamp range and weights from a ConvDesc, and Run applies them
 * to one input and one output buffer. With XNNPACK, Create builds one XNNPACK operator, and each
 * Run sets it up with the batch and input size stored at creation before running it on the
 * optional thread pool. Without XNNPACK the same interface runs direct loops over the weight and
 * bias pointers kept by Create. XnnInitialize, CreatePool and DestroyPool give callers one
 * process-wide initialisation and a pool only when more than one thread is asked for.
 */
#include "Xnn.h"

#include <algorithm>
#include <mutex>
#include <new>

#ifdef XLQ_TFLITE_HAVE_XNNPACK
#include <pthreadpool.h>
#include <xnnpack.h>
#endif

namespace tflite {
namespace impl {

#ifdef XLQ_TFLITE_HAVE_XNNPACK
// The result of the first attempt is cached: if xnn_initialize fails once, every later call
// returns false without retrying.
bool XnnInitialize() {
  // One initialisation for the process; XNNPACK keeps its state until unload.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = xnn_initialize(nullptr) == xnn_status_success; });
  return ok;
}

// A count of 0 or 1 gives a null pool, which XNNPACK treats as running on the calling thread.
pthreadpool* CreatePool(int threads) {
  return threads > 1 ? pthreadpool_create(static_cast<size_t>(threads)) : nullptr;
}
void DestroyPool(pthreadpool* pool) {
  if (pool) pthreadpool_destroy(pool);
}

XnnOp* XnnOp::Create(const ConvDesc& d, const float* weights, const float* bias) {
  if (!XnnInitialize()) return nullptr;
  xnn_operator_t op = nullptr;
  xnn_status st = xnn_status_invalid_parameter;
  if (d.kind == ConvDesc::kConv) {
    // An ordinary convolution: one group with in_c input and out_c output channels, and both pixel
    // strides equal to the channel counts. out_min and out_max clamp the result.
    st = xnn_create_convolution2d_nhwc_f32(d.pad_top, d.pad_right, d.pad_bottom, d.pad_left, d.k_h, d.k_w,
                                           d.stride_h, d.stride_w, d.dil_h, d.dil_w, 1, d.in_c, d.out_c, d.in_c,
                                           d.out_c, weights, bias, d.out_min, d.out_max, 0, &op);
  } else if (d.kind == ConvDesc::kDepthwise) {
    // A depthwise convolution: in_c groups, each with one input channel and depth_multiplier
    // outputs. The depthwise flag makes XNNPACK read the weights in the [1][kh][kw][in*multiplier]
    // layout.
    st = xnn_create_convolution2d_nhwc_f32(d.pad_top, d.pad_right, d.pad_bottom, d.pad_left, d.k_h, d.k_w,
                                           d.stride_h, d.stride_w, d.dil_h, d.dil_w, d.in_c, 1,
                                           d.depth_multiplier, d.in_c, d.out_c, weights, bias, d.out_min,
                                           d.out_max, XNN_FLAG_DEPTHWISE_CONVOLUTION, &op);
  } else {
    // A transposed convolution with one group. Its output size is settled in Run from adj_h and
    // adj_w.
    st = xnn_create_deconvolution2d_nhwc_f32(d.pad_top, d.pad_right, d.pad_bottom, d.pad_left, d.k_h, d.k_w,
                                             d.stride_h, d.stride_w, d.dil_h, d.dil_w, 1, d.in_c, d.out_c,
                                             d.in_c, d.out_c, weights, bias, d.out_min, d.out_max, 0, &op);
  }
  // Failed creation leaves no XNNPACK operator behind, so nothing has to be deleted here.
  if (st != xnn_status_success) return nullptr;
  XnnOp* x = new (std::nothrow) XnnOp;
  // The operator was created but its wrapper was not, so the operator is deleted here to avoid
  // leaking it.
  if (!x) {
    xnn_delete_operator(op);
    return nullptr;
  }
  x->d_ = d;
  x->op_ = op;
  return x;
}

XnnOp::~XnnOp() {
  if (op_) xnn_delete_operator(static_cast<xnn_operator_t>(op_));
}

// The batch and input size come from the descriptor given to Create, so the buffers must match the
// shapes planned at creation. Setup runs on every call because the buffers may change between
// calls.
bool XnnOp::Run(const float* input, float* output, pthreadpool* pool) {
  xnn_operator_t op = static_cast<xnn_operator_t>(op_);
  xnn_status st;
  if (d_.kind == ConvDesc::kTranspose)
    st = xnn_setup_deconvolution2d_nhwc_f32(op, d_.batch, d_.in_h, d_.in_w, d_.adj_h, d_.adj_w, input, output, pool);
  else
    st = xnn_setup_convolution2d_nhwc_f32(op, d_.batch, d_.in_h, d_.in_w, input, output, pool);
  if (st != xnn_status_success) return false;
  return xnn_run_operator(op, pool) == xnn_status_success;
}

#else  // plain loops (builds without XNNPACK, e.g. the cross-compile check)

bool XnnInitialize() { return true; }
pthreadpool* CreatePool(int) { return nullptr; }
void DestroyPool(pthreadpool*) {}

// Only the weight and bias pointers are kept, so both arrays must stay valid for as long as this
// XnnOp exists.
XnnOp* XnnOp::Create(const ConvDesc& d, const float* weights, const float* bias) {
  XnnOp* x = new (std::nothrow) XnnOp;
  if (!x) return nullptr;
  x->d_ = d;
  x->weights_ = weights;
  x->bias_ = bias;
  return x;
}
XnnOp::~XnnOp() = default;

bool XnnOp::Run(const float* in, float* out, pthreadpool*) {
  const ConvDesc& d = d_;
  // Output and input images are dense NHWC, one plane per batch item. For example, out_h 4, out_w
  // 4 and out_c 8 give 128 floats per item.
  const int64_t plane = int64_t(d.out_h) * d.out_w * d.out_c;
  for (int b = 0; b < d.batch; ++b) {
    const float* src = in + int64_t(b) * d.in_h * d.in_w * d.in_c;
    float* dst = out + b * plane;
    if (d.kind == ConvDesc::kTranspose) {
      // The transposed path scatters into the output, so every element is first set to its
      // channel's bias (or 0), and contributions are added on top.
      for (int64_t i = 0; i < plane; ++i) dst[i] = bias_ ? bias_[i % d.out_c] : 0.0f;
      for (int y = 0; y < d.in_h; ++y)
        for (int x = 0; x < d.in_w; ++x)
          for (int ky = 0; ky < d.k_h; ++ky)
            for (int kx = 0; kx < d.k_w; ++kx) {
              // Input pixel (y, x) with kernel tap (ky, kx) lands at y*stride + ky*dil - pad. For
              // example, y 1, stride 2, ky 1, dil 1 and pad 0 give oy 3. Taps falling outside the
              // output are skipped.
              const int oy = y * d.stride_h + ky * d.dil_h - d.pad_top;
              const int ox = x * d.stride_w + kx * d.dil_w - d.pad_left;
              if (oy < 0 || oy >= d.out_h || ox < 0 || ox >= d.out_w) continue;
              for (int o = 0; o < d.out_c; ++o) {
                float acc = 0.0f;
                // Transposed weights use the [out][kh][kw][in] layout, the same as ordinary
                // convolutions.
                const float* w = weights_ + ((int64_t(o) * d.k_h + ky) * d.k_w + kx) * d.in_c;
                const float* s = src + (int64_t(y) * d.in_w + x) * d.in_c;
                for (int c = 0; c < d.in_c; ++c) acc += s[c] * w[c];
                dst[(int64_t(oy) * d.out_w + ox) * d.out_c + o] += acc;
              }
            }
      // Clamping waits until every contribution is summed. Clamping partial sums would change the
      // result.
      for (int64_t i = 0; i < plane; ++i) dst[i] = std::min(std::max(dst[i], d.out_min), d.out_max);
      continue;
    }
    for (int oy = 0; oy < d.out_h; ++oy)
      for (int ox = 0; ox < d.out_w; ++ox)
        for (int o = 0; o < d.out_c; ++o) {
          // The gathering path starts from the bias of output channel o and adds every in-bounds
          // tap. Padding positions contribute nothing.
          float acc = bias_ ? bias_[o] : 0.0f;
          for (int ky = 0; ky < d.k_h; ++ky) {
            const int iy = oy * d.stride_h + ky * d.dil_h - d.pad_top;
            if (iy < 0 || iy >= d.in_h) continue;
            for (int kx = 0; kx < d.k_w; ++kx) {
              const int ix = ox * d.stride_w + kx * d.dil_w - d.pad_left;
              if (ix < 0 || ix >= d.in_w) continue;
              const float* s = src + (int64_t(iy) * d.in_w + ix) * d.in_c;
              if (d.kind == ConvDesc::kDepthwise) {
                // Depthwise output channel o reads input channel o / depth_multiplier. With
                // multiplier 2, outputs 4 and 5 both read input 2, and the weight is taken from
                // [ky][kx][o].
                acc += s[o / d.depth_multiplier] * weights_[(int64_t(ky) * d.k_w + kx) * d.out_c + o];
              } else {
                const float* w = weights_ + ((int64_t(o) * d.k_h + ky) * d.k_w + kx) * d.in_c;
                for (int c = 0; c < d.in_c; ++c) acc += s[c] * w[c];
              }
            }
          }
          dst[(int64_t(oy) * d.out_w + ox) * d.out_c + o] = std::min(std::max(acc, d.out_min), d.out_max);
        }
  }
  return true;
}
#endif

}  // namespace impl
}  // namespace tflite
