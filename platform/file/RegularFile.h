// Opening a named file for reading without trusting what the name points at.
//
// fopen on a FIFO blocks until a writer appears, and a device such as /dev/zero never
// reaches end of file; a directory opens but reads fail. The readers of the libraries take
// only regular files: the name is opened without blocking, the descriptor that was opened
// is checked (so the check and the read see the same file), and anything else is refused
// like a file that cannot be opened. The debug dumps open their files for writing the same way.
#ifndef XLQ_PLATFORM_FILE_REGULARFILE_H
#define XLQ_PLATFORM_FILE_REGULARFILE_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xlqplat {

// Why OpenRegularFile gave no stream.
enum RegularFileRefusal {
    kRegularFileOpened = 0,
    kRegularFileNotOpened = 1,  // missing, not permitted, no name, ...
    kRegularFileDirectory = 2,  // the name is a directory
    kRegularFileNotRegular = 3  // FIFO, socket, character or block device
};

// Whether the opened descriptor fd is a regular file. If it is not, fd is closed, the reason goes
// to *why (when why is not NULL) and errno is set: EISDIR for a directory, EINVAL otherwise.
static inline bool KeepIfRegular(int fd, RegularFileRefusal* why) {
    struct stat st;
    const bool statOk = fstat(fd, &st) == 0;
    if (statOk && S_ISREG(st.st_mode)) return true;
    const bool dir = statOk && S_ISDIR(st.st_mode);
    close(fd);
    if (why != nullptr && statOk) *why = dir ? kRegularFileDirectory : kRegularFileNotRegular;
    errno = dir ? EISDIR : EINVAL;
    return false;
}

// A read-only stdio stream ("rb") on path when it names a regular file, else NULL with the
// reason in *why (when why is not NULL) and errno set (EISDIR for a directory, EINVAL for
// another kind of file).
static inline FILE* OpenRegularFile(const char* path, RegularFileRefusal* why = nullptr) {
    if (why != nullptr) *why = kRegularFileNotOpened;
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (!KeepIfRegular(fd, why)) return nullptr;
    // Reads of a regular file ignore the flag; it is dropped all the same.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) close(fd);
    if (f != nullptr && why != nullptr) *why = kRegularFileOpened;
    return f;
}

// The writing counterpart of OpenRegularFile, for the debug dumps: a stdio stream in `mode`
// ("w..." or "a...", optionally with 'b', 't' or '+') on path when the name is, or is created
// as, a regular file; else NULL with the reason in *why and errno set as OpenRegularFile sets
// it. The name is opened without blocking, so a FIFO never stalls the caller: with no reader
// it cannot be opened (ENXIO), with one it is opened and refused. The descriptor is checked
// before anything is truncated, so nothing but a regular file is ever emptied or written.
static inline FILE* OpenRegularFileForWrite(const char* path, const char* mode, RegularFileRefusal* why = nullptr) {
    if (why != nullptr) *why = kRegularFileNotOpened;
    if (path == nullptr || mode == nullptr || (mode[0] != 'w' && mode[0] != 'a')) {
        errno = EINVAL;
        return nullptr;
    }
    bool update = false;
    for (const char* m = mode + 1; *m != '\0'; ++m)
        if (*m == '+') update = true;
    const bool append = mode[0] == 'a';
    const int fd = open(path, (update ? O_RDWR : O_WRONLY) | O_CREAT | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0),
                        0666);
    if (fd < 0) {
        // A directory cannot be opened for writing; a FIFO without a reader, a socket or a
        // device without its driver give ENXIO with O_NONBLOCK.
        if (errno == EISDIR) {
            if (why != nullptr) *why = kRegularFileDirectory;
        } else if (errno == ENXIO) {
            if (why != nullptr) *why = kRegularFileNotRegular;
            errno = EINVAL;
        }
        return nullptr;
    }
    if (!KeepIfRegular(fd, why)) return nullptr;
    if (!append && ftruncate(fd, 0) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    // Writes to a regular file ignore the flag; it is dropped all the same.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        const int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (why != nullptr) *why = kRegularFileOpened;
    return f;
}

// A short text for a refusal, for log lines.
static inline const char* RegularFileRefusalText(RegularFileRefusal why) {
    switch (why) {
    case kRegularFileOpened:
        return "opened";
    case kRegularFileDirectory:
        return "is a directory";
    case kRegularFileNotRegular:
        return "is not a regular file";
    default:
        return "can not be opened";
    }
}

}  // namespace xlqplat

#endif
