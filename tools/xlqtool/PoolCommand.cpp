// Memory-pool figures over one init, allocation and release round.
#include <stdio.h>
#include <stdlib.h>

#include "fuse/core/MemPool.h"
#include "tools/xlqtool/Commands.h"

namespace {

// One line of the pool's counters, labelled with the stage it follows.
void Print(const char* stage) {
    MemPoolStats s;
    MemPool::GetStats(&s);
    printf("%-22s refs=%d used=%d chunks=%llu segments=%llu chunk_bytes=%llu cursor=%lld\n", stage,
           s.nRefCount, s.nUsedSize, (unsigned long long)s.nChunkCount, (unsigned long long)s.nSegmentCount,
           (unsigned long long)s.nChunkBytes, (long long)s.nCursor);
}

}  // namespace

// Takes an optional pool size in MiB, defaulting to 64; the end-pointer test rejects trailing
// characters and empty input. The third request is 1 MiB larger than the size given to Init.
// Freeing b first shows a release in the middle of the round. Exits 1 if any allocation returned
// null.
int CmdPool(int argc, char** argv) {
    long mib = 64;
    if (argc >= 1) {
        char* end = nullptr;
        mib = strtol(argv[0], &end, 10);
        if (end == argv[0] || *end != '\0' || mib < 1 || mib > 4096) {
            fprintf(stderr, "xlqtool: pool size must be 1 to 4096 MiB\n");
            return 2;
        }
    }
    Print("start");
    MemPool::Init((size_t)mib * 1024 * 1024);
    Print("after Init");
    void* a = MemPool::Alloc(1000);
    Print("after Alloc 1000");
    void* b = MemPool::Alloc(1u << 20);
    Print("after Alloc 1 MiB");
    void* c = MemPool::Alloc((size_t)(mib + 1) * 1024 * 1024);
    Print("after Alloc > chunk");
    MemPool::Free(b);
    Print("after Free 1 MiB");
    MemPool::Free(a);
    MemPool::Free(c);
    Print("after Free all");
    MemPool::Release();
    Print("after Release");
    return (a != nullptr && b != nullptr && c != nullptr) ? 0 : 1;
}
