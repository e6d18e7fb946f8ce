// Parameter-text commands: writing the engine's default text and checking a
// parameter file item by item.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "tools/xlqtool/Commands.h"

namespace {

// Largest parameter file the checker reads.
const long kMaxParamFile = 64L * 1024 * 1024;

// The nothrow form of new yields an empty pointer instead of throwing when allocation fails, so
// each caller tests the result and reports out of memory.
std::unique_ptr<CMultiExposureHDRProcessFlowOpt> NewFlow() {
    return std::unique_ptr<CMultiExposureHDRProcessFlowOpt>(new (std::nothrow) CMultiExposureHDRProcessFlowOpt);
}

// The filters whose sections make up the flow's text, in text order.
void CollectSections(CFilter* f, std::vector<CFilter*>* out) {
    // The filter goes in before its children, a depth-first pre-order, so a nested flow's own
    // section comes ahead of those of the filters in its list, in list order.
    out->push_back(f);
    CMultipleFilterProcessFlow* flow = dynamic_cast<CMultipleFilterProcessFlow*>(f);
    if (flow == nullptr) return;
    for (FilterListNode* n = flow->m_FilterList.pHead; n != nullptr; n = n->next) CollectSections(n->pFilter, out);
}

// Appends the file to text in 64 KiB blocks and returns false if it cannot be opened or would grow
// past kMaxParamFile; a file of exactly 64 MiB still passes because the test is strictly greater.
bool ReadFile(const char* path, std::string* text) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        if ((long)(text->size() + n) > kMaxParamFile) {
            ok = false;
            break;
        }
        text->append(buf, n);
    }
    fclose(f);
    return ok;
}

// Strips only spaces, tabs and carriage returns from both ends, so CRLF lines compare like LF
// lines; an all-blank line becomes empty.
std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// One header line and the key=value lines that follow it, in file order.
struct Section {
    std::string header;
    std::vector<std::string> lines;
};

// A header is a non-empty line without '='; every other non-empty line
// belongs to the section above it.
std::vector<Section> SplitSections(const std::string& text, std::vector<std::string>* stray) {
    std::vector<Section> out;
    size_t pos = 0;
    // The <= lets a last line without a trailing newline be read: for "A\nk=1" the second pass
    // finds no newline, takes "k=1" and sets pos to 5, past the size of 4, ending the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        if (line.find('=') == std::string::npos) {
            out.push_back(Section{line, {}});
        } else if (out.empty()) {
            // Key=value lines that appear before any header have no section, so they are handed
            // back for the caller to report.
            stray->push_back(line);
        } else {
            out.back().lines.push_back(line);
        }
    }
    return out;
}

// problems counts faults that fail the check; outOfRange only counts values outside an item's
// bounds, which are reported but do not change the exit status.
struct Tally {
    int problems = 0;
    int outOfRange = 0;
};

// Parses each line into a key and an integer, finds the item by key and tracks items already met
// by pointer, then walks the whole parameter list to report required items that never appeared.
void CheckSection(const CFilter* filter, const Section& sec, Tally* t) {
    std::set<const CFilterParameterItem*> seen;
    for (const std::string& line : sec.lines) {
        size_t keyLen = 0;
        int32_t value = 0;
        const ParamLineStatus st = CFilterParameterList::ParseItemLine(line.data(), line.size(), &keyLen, &value);
        // When the parsed key is empty the message below prints the whole line instead.
        const std::string key = line.substr(0, keyLen);
        const CFilterParameterItem* item = filter->m_ParamList.Find(key.c_str());
        if (st == kParamLineEmptyKey || item == nullptr) {
            printf("Can not find parameter name %s!!!\n", key.empty() ? line.c_str() : key.c_str());
            ++t->problems;
            continue;
        }
        // A repeated item is reported before its value is looked at, so the value on the second
        // occurrence is never range-checked.
        if (seen.count(item)) {
            printf("%s has been loaded more than once!!!\n", item->szName);
            ++t->problems;
            continue;
        }
        // The item counts as present even if its value turns out unreadable, so a bad value is not
        // also reported as missing.
        seen.insert(item);
        if (st == kParamLineNoValue) {
            printf("%s has no readable integer value!!!\n", item->szName);
            ++t->problems;
        } else if (st == kParamLineOverflow) {
            printf("%s value is out of the 32-bit range!!!\n", item->szName);
            ++t->problems;
        } else if (value < item->nMin || value > item->nMax) {
            printf("%s value %d is out of range [%d,%d]!!!\n", item->szName, value, item->nMin, item->nMax);
            ++t->outOfRange;
        }
    }
    for (const CFilterParameterItem* it = filter->m_ParamList.GetHead(); it != nullptr; it = it->next) {
        // Items flagged bOptional may be left out of the text without a report.
        if (!it->bOptional && !seen.count(it)) {
            printf("Missing to load %s!!!\n", it->szName);
            ++t->problems;
        }
    }
}

// Runs the engine's own loader with its messages silenced; true on success.
bool LoaderAccepts(const char* path) {
    std::unique_ptr<CMultiExposureHDRProcessFlowOpt> flow = NewFlow();
    if (!flow) return false;
    // Flushing before the redirect keeps this tool's earlier buffered output from being thrown
    // away; the flush after it sends whatever the loader buffered to /dev/null instead of the
    // terminal.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int devnull = open("/dev/null", O_WRONLY);
    // If either the dup or the open fails, the loader runs with stdout left as it is.
    if (saved >= 0 && devnull >= 0) dup2(devnull, STDOUT_FILENO);
    const bool ok = flow->LoadParameterFile(path);
    fflush(stdout);
    if (saved >= 0 && devnull >= 0) dup2(saved, STDOUT_FILENO);
    if (devnull >= 0) close(devnull);
    if (saved >= 0) close(saved);
    return ok;
}

}  // namespace

// With a path, the text goes to that file and the confirmation to stderr; without one, the text is
// written to stdout. Returns 1 when allocation or saving fails.
int CmdParamsDefault(int argc, char** argv) {
    std::unique_ptr<CMultiExposureHDRProcessFlowOpt> flow = NewFlow();
    if (!flow) {
        fprintf(stderr, "xlqtool: out of memory\n");
        return 1;
    }
    if (argc >= 1) {
        if (!flow->SaveParameterFile(argv[0])) return 1;
        fprintf(stderr, "xlqtool: default parameter text written to %s\n", argv[0]);
        return 0;
    }
    return flow->SaveParamToFile(stdout) ? 0 : 1;
}

int CmdParamsCheck(int argc, char** argv) {
    if (argc < 1) {
        fprintf(stderr, "usage: xlqtool params-check FILE\n");
        return 2;
    }
    const char* path = argv[0];
    std::string text;
    if (!ReadFile(path, &text)) {
        printf("Open file %s fail!!! errcode=%d\n", path, 0);
        return 1;
    }
    std::unique_ptr<CMultiExposureHDRProcessFlowOpt> flow = NewFlow();
    if (!flow) {
        fprintf(stderr, "xlqtool: out of memory\n");
        return 1;
    }
    std::vector<CFilter*> filters;
    // A fresh flow gives the expected sections in order, one entry per filter.
    CollectSections(flow.get(), &filters);

    std::vector<std::string> stray;
    const std::vector<Section> sections = SplitSections(text, &stray);
    Tally t;
    for (const std::string& line : stray) {
        printf("Line outside any section: %s\n", line.c_str());
        ++t.problems;
    }
    std::set<const CFilter*> checked;
    // Each section is compared by position with the filter at the same index, and sections beyond
    // the filter count are compared with "(end of text)". It is then matched by name to any
    // filter, so with filters B, A and text A, B both headers are reported but both sections are
    // still checked.
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& sec = sections[i];
        const char* expected = i < filters.size() ? filters[i]->m_szFilterName : "(end of text)";
        if (sec.header != expected) {
            printf("Filter %s find non-matched name %s!!!\n", expected, sec.header.c_str());
            ++t.problems;
        }
        const CFilter* target = nullptr;
        for (const CFilter* f : filters) {
            if (sec.header == f->m_szFilterName) target = f;
        }
        // Only the first section with a given name is checked; a later one with the same header is
        // skipped.
        if (target == nullptr || checked.count(target)) continue;
        checked.insert(target);
        CheckSection(target, sec, &t);
    }
    // A filter whose name matched no section had none of its items checked, so it counts as one
    // problem.
    for (const CFilter* f : filters) {
        if (!checked.count(f)) {
            printf("Filter %s is missing to load parameters!!!\n", f->m_szFilterName);
            ++t.problems;
        }
    }
    const bool loads = LoaderAccepts(path);
    printf("%s: %d sections, %d problems, %d values out of range (clamped on load); the engine's loader %s it\n",
           path, (int)sections.size(), t.problems, t.outOfRange, loads ? "accepts" : "rejects");
    // Passing needs both the engine's loader and a clean structural check; out-of-range values
    // alone still give exit status 0.
    return (loads && t.problems == 0) ? 0 : 1;
}
