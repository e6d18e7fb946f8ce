// Opening a debug dump file for writing.
#ifndef XLQ_FUSE_CORE_DUMPFILE_H
#define XLQ_FUSE_CORE_DUMPFILE_H

#include <stdio.h>

#include "platform/file/RegularFile.h"

namespace xlqcore {

// A stdio stream in `mode` ("w..." or "a...") on path when the name is, or is created as, a
// regular file; else NULL. A name that is anything else (a FIFO, a device, a directory) is skipped
// with a log line; it is never opened in a way that blocks. A name that cannot be opened at all is
// left to the caller's own message.
inline FILE* OpenDumpFile(const char* path, const char* mode) {
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
    FILE* f = xlqplat::OpenRegularFileForWrite(path, mode, &why);
    if (f == nullptr && why != xlqplat::kRegularFileNotOpened)
        printf("Dump file %s %s, skipped\n", path, xlqplat::RegularFileRefusalText(why));
    return f;
}

}  // namespace xlqcore

#endif
