// A host that loads a shared library for each camera session: the entry points looked up by
// name, the bytes the process holds from its allocator (to see what a session leaves behind), and
// the libraries that loading one brings in, held loaded so that their own one-time allocations do
// not count as the session's.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <malloc.h>

#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes keep their own allocator; it reports what it holds (declared here, as
// the compiler's own sanitizer headers are not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define XLQ_SANITIZER_ALLOCATOR 1
#endif

namespace sessiontest {

// Bytes the process holds from the allocator.
inline size_t LiveBytes() {
#ifdef XLQ_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// The entry point `name` of a loaded library, as a pointer of type F (null when it is missing).
template <typename F>
F Entry(void* lib, const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

// Whether the library at `path` is loaded in the process.
inline bool IsLoaded(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return false;
    dlclose(lib);
    return true;
}

// Names of the objects loaded in the process.
inline std::set<std::string> LoadedObjects() {
    std::set<std::string> names;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
            return 0;
        },
        &names);
    return names;
}

// Keeps loaded the libraries that loading the library at `path` brings in (GL and OpenMP
// runtimes, say); the caller closes the handles returned when it is done.
inline std::vector<void*> PinDependencies(const char* path) {
    std::vector<void*> pins;
    const std::set<std::string> before = LoadedObjects();
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        ADD_FAILURE() << dlerror();
        return pins;
    }
    struct link_map* self = nullptr;
    dlinfo(lib, RTLD_DI_LINKMAP, &self);
    for (const std::string& name : LoadedObjects()) {
        if (before.count(name) != 0 || (self != nullptr && name == self->l_name)) continue;
        if (void* pin = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) pins.push_back(pin);
    }
    dlclose(lib);
    return pins;
}

}  // namespace sessiontest
