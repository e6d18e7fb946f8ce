// Host stand-in for the Android log library.
#include <android/log.h>

#include <mutex>
#include <stdio.h>

#include "platform/Export.h"
#include "platform/testing/PlatformTestHooks.h"

namespace {

std::mutex gLogMutex;
PlatformLogHook gHook = nullptr;
void* gHookUser = nullptr;

char PriorityLetter(int prio) {
  switch (prio) {
    case ANDROID_LOG_VERBOSE: return 'V';
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    case ANDROID_LOG_FATAL: return 'F';
    default: return '?';
  }
}

}  // namespace

extern "C" {

XLQ_EXPORT void PlatformLogSetHook(PlatformLogHook hook, void* user) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gHook = hook;
  gHookUser = user;
}

XLQ_EXPORT int __android_log_write(int prio, const char* tag, const char* text) {
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  PlatformLogHook hook = nullptr;
  void* hookUser = nullptr;
  {
    std::lock_guard<std::mutex> lock(gLogMutex);
    // One line per call: a trailing newline in the text is not doubled.
    size_t n = 0;
    while (text[n] != '\0') ++n;
    const int len = (n > 0 && text[n - 1] == '\n') ? static_cast<int>(n - 1) : static_cast<int>(n);
    fprintf(stderr, "%c/%s: %.*s\n", PriorityLetter(prio), tag, len, text);
    hook = gHook;
    hookUser = gHookUser;
  }
  // The hook runs without the lock, so that a hook may log itself.
  if (hook != nullptr) hook(prio, tag, text, hookUser);
  return 1;
}

XLQ_EXPORT int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char buf[4096];
  if (fmt == nullptr) fmt = "";
  vsnprintf(buf, sizeof(buf), fmt, ap);
  return __android_log_write(prio, tag, buf);
}

XLQ_EXPORT int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}

}  // extern "C"
