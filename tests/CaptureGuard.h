// A gtest capture of stdout or stderr that is closed on every way out of its scope. A fatal
// assertion between the start of a capture and its read returns from the test with the capture
// still open, and the next capture in the program then aborts it; a capture held by one of
// these objects is closed by its destructor instead.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace xlqtest {

template <bool kStderr>
class ScopedCapture {
public:
    ScopedCapture() {
        if (kStderr)
            testing::internal::CaptureStderr();
        else
            testing::internal::CaptureStdout();
    }
    ~ScopedCapture() { Take(); }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    // The text captured so far; ends the capture (later calls give an empty text).
    std::string Take() {
        if (!m_open) return std::string();
        m_open = false;
        return kStderr ? testing::internal::GetCapturedStderr() : testing::internal::GetCapturedStdout();
    }

private:
    bool m_open = true;
};

using StdoutCapture = ScopedCapture<false>;
using StderrCapture = ScopedCapture<true>;

}  // namespace xlqtest
