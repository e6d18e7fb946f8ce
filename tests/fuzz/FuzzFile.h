// Helpers of the fuzz targets: an anonymous in-memory file reachable by a path (for the
// parsers that read a named file, so nothing touches the disk), a quiet standard output
// and a memory-pool chunk held for the whole run.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <unistd.h>

#include "fuse/core/MemPool.h"

namespace xlqfuzz {

// An in-memory file holding the given bytes, named by Path() while alive.
class MemFile {
public:
    MemFile(const uint8_t* data, size_t size) {
        fd_ = memfd_create("xlqfuzz", 0);
        if (fd_ < 0) return;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0) break;
            done += (size_t)n;
        }
        snprintf(path_, sizeof(path_), "/proc/self/fd/%d", fd_);
    }
    ~MemFile() {
        if (fd_ >= 0) close(fd_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    bool Ok() const { return fd_ >= 0; }
    const char* Path() const { return path_; }

private:
    int fd_ = -1;
    char path_[64] = {};
};

// The readers report refusals on standard output; keep the fuzzer's output readable.
inline void QuietStdout() {
    if (freopen("/dev/null", "w", stdout) == nullptr) return;
}

// Keeps one chunk of the image memory pool for the whole run (the pool gives a chunk back
// once nothing in it is in use, so a small buffer stays taken), so that an image does not
// fetch and give back a fresh chunk on every input. Everything is released at exit.
inline void HoldPoolChunk() {
    MemPool::Init(MemPool::kMinExtend);
    static void* held = MemPool::Alloc(64);
    atexit([] {
        MemPool::Free(held);
        MemPool::Release();
    });
}

}  // namespace xlqfuzz
