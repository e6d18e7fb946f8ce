// A scratch working folder for the tests of the debug dumps: made under /tmp with the dump
// subfolder, entered on construction, left and removed with its files on destruction.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace aitest {

class DumpFolder {
public:
    explicit DumpFolder(const char* subfolder) {
        if (getcwd(saved_, sizeof(saved_)) == nullptr) saved_[0] = '\0';
        char tmpl[] = "/tmp/xlqaidump_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        ok_ = mkdir((dir_ + "/" + subfolder).c_str(), 0755) == 0 && saved_[0] != '\0' && chdir(dir_.c_str()) == 0;
    }
    ~DumpFolder() {
        if (saved_[0] != '\0') {
            EXPECT_EQ(0, chdir(saved_));
        }
        if (!dir_.empty()) {
            EXPECT_EQ(0, system(("rm -rf " + dir_).c_str()));
        }
    }
    DumpFolder(const DumpFolder&) = delete;
    DumpFolder& operator=(const DumpFolder&) = delete;
    // True when the folder was made and entered.
    bool ok() const { return ok_; }

private:
    char saved_[4096];
    std::string dir_;
    bool ok_ = false;
};

}  // namespace aitest
