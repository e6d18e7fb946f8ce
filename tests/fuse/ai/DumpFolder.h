// A scratch working folder for the tests of the debug dumps: made with mkdtemp under $TMPDIR
// (else /tmp) with the dump subfolder, entered on construction, left and removed with everything
// written into it on destruction.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/ScratchDir.h"

namespace aitest {

class DumpFolder {
public:
    explicit DumpFolder(const char* subfolder) {
        if (dir_.Path().empty() || mkdir(dir_.File(subfolder).c_str(), 0755) != 0) return;
        cwd_ = std::make_unique<xlqtest::WorkingDir>(dir_.Path());
    }
    // True when the folder was made and entered.
    bool ok() const { return cwd_ && cwd_->ok(); }

private:
    xlqtest::ScratchDir dir_;
    std::unique_ptr<xlqtest::WorkingDir> cwd_;  // left first: the working folder is restored before removal
};

}  // namespace aitest
