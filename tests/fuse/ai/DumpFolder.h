// A scratch working folder for the tests of the debug dumps: made with mkdtemp under $TMPDIR
// (else /tmp) with the dump subfolder, entered on construction, left and removed with everything
// written into it on destruction.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace aitest {

class DumpFolder {
public:
    explicit DumpFolder(const char* subfolder) {
        if (getcwd(saved_, sizeof(saved_)) == nullptr) saved_[0] = '\0';
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/xlqaidump_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            ADD_FAILURE() << "no scratch folder " << tmpl;
            return;
        }
        dir_ = buf.data();
        ok_ = mkdir((dir_ + "/" + subfolder).c_str(), 0755) == 0 && saved_[0] != '\0' && chdir(dir_.c_str()) == 0;
    }
    ~DumpFolder() {
        if (saved_[0] != '\0') {
            EXPECT_EQ(0, chdir(saved_));
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            EXPECT_FALSE(ec) << "could not remove " << dir_ << ": " << ec.message();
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
