// GPU delegate of this platform: runs the graph on the CPU, records its options and keeps
// the program-cache pointer it was given for its lifetime (the bytes stay the caller's).
#include <atomic>
#include <new>

#include "Graph.h"
#include "tensorflow/lite/delegates/gpu/delegate.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/standin_testing.h"

namespace {
struct GpuDelegate {
  TfLiteDelegate base;  // first member: the delegate handle points here
  tflite::standin::GpuDelegateRecord record;
};
std::atomic<int> g_live{0};
std::atomic<int> g_fail_modify{0};
std::atomic<int> g_fail_create{0};
std::atomic<void (*)(const char*)> g_destroy_hook{nullptr};

bool TakeFailure(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}
}  // namespace

extern "C" TfLiteDelegate* TfLiteGpuDelegateCreate_New(const TfLiteGpuDelegateOptions_New* options) {
  if (TakeFailure(g_fail_create)) return nullptr;
  GpuDelegate* d = new (std::nothrow) GpuDelegate{};
  if (!d) return nullptr;
  d->base.data_ = d;
  if (options) {
    d->record.compile_option_0 = options->compile_option_0;
    d->record.compile_option_1 = options->compile_option_1;
    d->record.reserved_0 = options->reserved_0;
    d->record.reserved_1 = options->reserved_1;
    d->record.cache_data = options->serialized_binary_cache_data;
    d->record.cache_size = options->serialized_binary_cache_size;
  }
  ++g_live;
  return &d->base;
}

extern "C" void TfLiteGpuDelegateDelete_New(TfLiteDelegate* delegate) {
  if (!delegate) return;
  --g_live;
  delete static_cast<GpuDelegate*>(delegate->data_);
}

namespace tflite {

TfLiteStatus Interpreter::ModifyGraphWithDelegate(TfLiteDelegate* delegate) {
  if (!delegate) return kTfLiteDelegateError;
  if (TakeFailure(g_fail_modify)) return kTfLiteDelegateError;
  // The delegated graph runs on the CPU kernels; applying it plans the tensors.
  return AllocateTensors() == kTfLiteOk ? kTfLiteOk : kTfLiteDelegateError;
}

namespace impl {
void NotifyInterpreterDestroyed(const char* description) {
  if (auto hook = g_destroy_hook.load()) hook(description);
}
}  // namespace impl

namespace standin {
void SetInterpreterDestroyHook(void (*hook)(const char* model_description)) { g_destroy_hook.store(hook); }
bool GetGpuDelegateRecord(const TfLiteDelegate* delegate, GpuDelegateRecord* out) {
  if (!delegate || !out) return false;
  *out = static_cast<const GpuDelegate*>(delegate->data_)->record;
  return true;
}
int LiveGpuDelegates() { return g_live.load(); }
void FailModifyGraph(int count) { g_fail_modify.store(count); }
void FailDelegateCreate(int count) { g_fail_create.store(count); }
}  // namespace standin
}  // namespace tflite
