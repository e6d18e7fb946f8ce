// Host stand-in for the Android system-property reader.
#include <sys/system_properties.h>

#include <map>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "platform/Export.h"
#include "platform/testing/PlatformTestHooks.h"

namespace {

// Guards only the override table; the property file is read without it.
std::mutex gPropMutex;
std::map<std::string, std::string>& Overrides() {
  static std::map<std::string, std::string> table;
  return table;
}

int CopyOut(const std::string& v, char* value) {
  // The value is cut to PROP_VALUE_MAX - 1 bytes so the terminator still fits, and the copied
  // length is returned.
  const size_t n = v.size() < PROP_VALUE_MAX - 1 ? v.size() : PROP_VALUE_MAX - 1;
  memcpy(value, v.data(), n);
  value[n] = '\0';
  return static_cast<int>(n);
}

// Looks `name` up in the file named by XLQ_PROPERTY_FILE ("name=value" lines, '#' comments).
bool LookupFile(const char* name, std::string* out) {
  // The file is opened afresh at each lookup, so edits to it show at the next read.
  const char* path = getenv("XLQ_PROPERTY_FILE");
  if (path == nullptr || path[0] == '\0') return false;
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  const size_t nameLen = strlen(name);
  // A line longer than the buffer arrives in pieces, and each piece is tested as a line of its
  // own.
  while (fgets(line, sizeof(line), f) != nullptr) {
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (line[0] == '#') continue;
    // The '=' must follow the name at once, so "foo" does not match a line "foobar=1".
    if (strncmp(line, name, nameLen) == 0 && line[nameLen] == '=') {
      *out = line + nameLen + 1;
      found = true;  // the last definition wins, as with repeated property assignments
    }
  }
  fclose(f);
  return found;
}

}  // namespace

extern "C" {

XLQ_EXPORT void PlatformPropertySet(const char* name, const char* value) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lock(gPropMutex);
  // A null value drops the override, so later reads fall back to the file.
  if (value == nullptr) {
    Overrides().erase(name);
  } else {
    Overrides()[name] = value;
  }
}

XLQ_EXPORT void PlatformPropertyClearAll(void) {
  std::lock_guard<std::mutex> lock(gPropMutex);
  Overrides().clear();
}

XLQ_EXPORT int __system_property_get(const char* name, char* value) {
  if (value == nullptr) return 0;
  // Emptied first, so each failing path returns 0 with an empty string.
  value[0] = '\0';
  if (name == nullptr) return 0;
  std::string v;
  {
    std::lock_guard<std::mutex> lock(gPropMutex);
    auto it = Overrides().find(name);
    // An override hides the file's definition, even when the override is empty.
    if (it != Overrides().end()) return CopyOut(it->second, value);
  }
  if (LookupFile(name, &v)) return CopyOut(v, value);
  return 0;
}

}  // extern "C"
