// Test-only controls of the host stand-ins for the Android log and properties.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PlatformLogHook)(int prio, const char* tag, const char* msg, void* user);

// Every log line is also passed to `hook` (after formatting). NULL removes the hook.
void PlatformLogSetHook(PlatformLogHook hook, void* user);

// Sets a property override for this process; a NULL value removes it.
void PlatformPropertySet(const char* name, const char* value);
// Removes every override.
void PlatformPropertyClearAll(void);

#ifdef __cplusplus
}
#endif
