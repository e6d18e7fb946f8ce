// Host stand-in for the Android system-property reader.
// Values come from a process-local override table (set by tests) and then from a
// "name=value" file named by the environment variable XLQ_PROPERTY_FILE.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

// Copies the value of `name` into `value` (room for PROP_VALUE_MAX bytes) and returns
// its length; an unknown property gives the empty string and 0.
int __system_property_get(const char* name, char* value);

#ifdef __cplusplus
}
#endif
