// A scratch folder for the files a test writes: made with mkdtemp under $TMPDIR (else /tmp) and
// removed with everything in it when the object goes, and a scope that makes a folder the working
// directory (for the stages that write their dumps relative to it) and restores the previous one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace xlqtest {

class ScratchDir {
public:
    ScratchDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/xlqtest_XXXXXX";
        std::error_code ec;
        if (mkdtemp(&tmpl[0]) != nullptr)
            path_ = std::filesystem::absolute(tmpl, ec).string();  // still valid after a change of folder
        else
            ADD_FAILURE() << "no scratch folder " << tmpl;  // and nothing to remove at the end
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The working directory is `dir` while the object lives (ok() says whether the change took place).
class WorkingDir {
public:
    explicit WorkingDir(const std::string& dir) {
        std::error_code ec;
        old_ = std::filesystem::current_path(ec);
        if (!ec && !dir.empty()) std::filesystem::current_path(dir, ec);
        ok_ = !ec && !dir.empty();
        if (!ok_) ADD_FAILURE() << "cannot work in " << dir;
    }
    ~WorkingDir() {
        std::error_code ec;
        if (ok_) std::filesystem::current_path(old_, ec);
    }
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;
    bool ok() const { return ok_; }

private:
    std::filesystem::path old_;
    bool ok_ = false;
};

}  // namespace xlqtest
