// Small helpers of the tests that score frames with the quality kit's command-line scorer: a file
// check, a command's standard output, and one numeric field of the scorer's JSON line.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <regex>
#include <string>

namespace xlqtest {

inline bool Exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Everything the command writes to its standard output; "" when it cannot be started.
inline std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The non-negative number after "key": in a JSON text; -1 when it is not there.
inline double Field(const std::string& json, const std::string& key) {
    const std::regex re("\"" + key + "\": ?([0-9.]+)");
    std::smatch m;
    return std::regex_search(json, m, re) ? std::stod(m[1]) : -1.0;
}

}  // namespace xlqtest
