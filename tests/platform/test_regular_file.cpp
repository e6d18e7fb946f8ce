// The opener of the debug dumps: regular files only, opened without blocking, truncated only
// once the descriptor is known to be a regular file.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file/RegularFile.h"
#include "tests/HostileInput.h"
#include "tests/ScratchDir.h"

namespace regularfiletest {

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Opens on a thread of its own, so that an open that blocks fails the test instead of
// hanging the suite (a FIFO's blocked writer is released by opening its read end).
FILE* OpenGuarded(const std::string& path, const char* mode, xlqplat::RegularFileRefusal* why, int* err,
                  const std::string& fifo = "") {
    FILE* f = nullptr;
    int rc = 0;
    const bool returned = hostile::ReturnsWithoutHanging(
        [&] {
            f = xlqplat::OpenRegularFileForWrite(path.c_str(), mode, why);
            *err = errno;
            return 0;
        },
        &rc,
        [fifo] {
            if (fifo.empty()) return;
            const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
        });
    EXPECT_TRUE(returned) << path << " mode " << mode << ": the open blocked";
    return returned ? f : nullptr;
}

// Regular files: a new name is created, an existing file is truncated by "w" modes and
// appended to by "a" modes, an update mode can read back what it wrote, and a symbolic link
// to a regular file is followed as the reader follows it.
TEST(RegularFileForWrite, RegularFilesAreCreatedTruncatedOrAppended) {
    xlqtest::ScratchDir dir;
    const std::string target = dir.File("target.txt");
    const std::string link = dir.File("link.txt");
    struct Case {
        const char* what;
        std::string path;
        const char* mode;
        const char* before;  // nullptr: no file there
        const char* want;    // contents after writing "xy"
    } cases[] = {
        {"new file", dir.File("new.bin"), "wb", nullptr, "xy"},
        {"truncated", target, "w", "0123456789", "xy"},
        {"truncated, text mode", target, "wt", "0123456789", "xy"},
        {"truncated, update", target, "wb+", "0123456789", "xy"},
        {"appended", target, "a", "0123456789", "0123456789xy"},
        {"appended, update", target, "ab+", "0123", "0123xy"},
        {"link to a regular file", link, "wb", "0123456789", "xy"},
    };
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before != nullptr) Put(target, c.before);
        xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
        int err = 0;
        FILE* f = OpenGuarded(c.path, c.mode, &why, &err);
        ASSERT_NE(nullptr, f) << strerror(err);
        EXPECT_EQ(xlqplat::kRegularFileOpened, why);
        EXPECT_EQ(2u, fwrite("xy", 1, 2, f));
        if (strchr(c.mode, '+') != nullptr) {
            char back[16] = {};
            ASSERT_EQ(0, fseek(f, 0, SEEK_SET));
            EXPECT_EQ(strlen(c.want), fread(back, 1, sizeof back, f));
            EXPECT_STREQ(c.want, back);
        }
        // The stream blocks as an ordinary one does: the open's O_NONBLOCK is gone.
        EXPECT_EQ(0, fcntl(fileno(f), F_GETFL) & O_NONBLOCK);
        EXPECT_NE(0, fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(0, fclose(f));
        const std::string at = c.path == link ? target : c.path;
        EXPECT_EQ(c.want, Contents(at));
    }
    struct stat st;
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Everything but a regular file is refused at once, with the reason and errno the reader
// gives: a FIFO with no reader and one with a reader waiting (neither blocks; nothing is
// ever written into the FIFO), a link to a FIFO, a directory, a device. A mode that does not
// write is refused too.
TEST(RegularFileForWrite, AnythingButARegularFileIsRefusedWithoutBlocking) {
    xlqtest::ScratchDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string fifoLink = dir.File("fifo_link");
    ASSERT_EQ(0, symlink(fifo.c_str(), fifoLink.c_str()));
    const std::string sub = dir.File("subdir");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    struct Case {
        const char* what;
        std::string path;
        const char* mode;
        bool reader;  // a reader holds the FIFO open
        xlqplat::RegularFileRefusal why;
        int err;
    } cases[] = {
        {"FIFO, no reader", fifo, "wb", false, xlqplat::kRegularFileNotRegular, EINVAL},
        {"FIFO, no reader, update", fifo, "wb+", false, xlqplat::kRegularFileNotRegular, EINVAL},
        {"FIFO, no reader, append", fifo, "a", false, xlqplat::kRegularFileNotRegular, EINVAL},
        {"FIFO, a reader", fifo, "wb", true, xlqplat::kRegularFileNotRegular, EINVAL},
        {"FIFO, a reader, update", fifo, "w+", true, xlqplat::kRegularFileNotRegular, EINVAL},
        {"link to a FIFO, a reader", fifoLink, "wt", true, xlqplat::kRegularFileNotRegular, EINVAL},
        {"directory", sub, "wb", false, xlqplat::kRegularFileDirectory, EISDIR},
        {"directory, update", sub, "wb+", false, xlqplat::kRegularFileDirectory, EISDIR},
        {"/dev/null", "/dev/null", "wb", false, xlqplat::kRegularFileNotRegular, EINVAL},
        {"/dev/null, append", "/dev/null", "a", false, xlqplat::kRegularFileNotRegular, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int reader = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        if (c.reader) {
            ASSERT_GE(reader, 0);
        }
        xlqplat::RegularFileRefusal why = xlqplat::kRegularFileOpened;
        int err = 0;
        FILE* f = OpenGuarded(c.path, c.mode, &why, &err, fifo);
        EXPECT_EQ(nullptr, f);
        if (f != nullptr) fclose(f);
        EXPECT_EQ(c.why, why);
        EXPECT_EQ(c.err, err);
        if (c.reader) {
            int pending = -1;
            EXPECT_EQ(0, ioctl(reader, FIONREAD, &pending));
            EXPECT_EQ(0, pending) << "bytes were written into the FIFO";
            close(reader);
        }
    }
    // Still a FIFO and a folder: nothing was created or replaced.
    struct stat st;
    ASSERT_EQ(0, stat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(0, stat(sub.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // No name, no mode, or a mode that does not write.
    const std::string plain = dir.File("plain.txt");
    Put(plain, "keep");
    for (const char* mode : {"r", "rb+", "", "x"}) {
        xlqplat::RegularFileRefusal why = xlqplat::kRegularFileOpened;
        errno = 0;
        EXPECT_EQ(nullptr, xlqplat::OpenRegularFileForWrite(plain.c_str(), mode, &why)) << mode;
        EXPECT_EQ(xlqplat::kRegularFileNotOpened, why) << mode;
        EXPECT_EQ(EINVAL, errno) << mode;
    }
    EXPECT_EQ(nullptr, xlqplat::OpenRegularFileForWrite(nullptr, "wb"));
    EXPECT_EQ(nullptr, xlqplat::OpenRegularFileForWrite(plain.c_str(), nullptr));
    EXPECT_EQ("keep", Contents(plain));
    // A name in a folder that does not exist cannot be opened; the reason says so.
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileOpened;
    EXPECT_EQ(nullptr, xlqplat::OpenRegularFileForWrite(dir.File("absent/x.bin").c_str(), "wb", &why));
    EXPECT_EQ(xlqplat::kRegularFileNotOpened, why);
    EXPECT_EQ(ENOENT, errno);
}

}  // namespace regularfiletest
