/*
 * Reads and writes named parameter sections for single filters and for flows that chain child
 * filters. A section is the filter's name on its own line followed by its parameter list; loading
 * checks the name against the instance name, loads the list, then calls UpdateInternalParameter. A
 * flow handles its own section first, then each child's section in list order from the same file
 * or string, so the order of AddFilter calls fixes the layout. Each list node records whether its
 * child has loaded, and preloaded nodes keep that mark across loads.
 */
#include "fuse/framework/Filter.h"

#include <new>
#include <string.h>

#include "platform/file/RegularFile.h"

namespace {

// Only a flow whose instance name equals this text accepts a user parameter file.
const char kHDRFlowName[] = "CMultiExposureHDRProcessFlow";

// Copies only when the whole name and its terminator fit; a name of exactly XLQ_FILTER_NAME_LEN
// characters is refused and dst keeps its old content. Null fails too.
bool CopyName(char* dst, const char* src) {
    if (src == nullptr) return false;
    const size_t len = strlen(src);
    if (len >= XLQ_FILTER_NAME_LEN) return false;
    memcpy(dst, src, len + 1);
    return true;
}

// Takes an int so fgetc results, EOF included, can be tested directly; EOF is not blank.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Blank space read before a section name at most; a file with more is not a parameter file.
const long kMaxBlankBeforeName = 1L << 20;

// Opens a parameter file for reading: regular files only (see OpenRegularFile). A name
// that opens but is not a regular file is reported here; the caller reports the failure.
FILE* OpenParameterFile(const char* path, const char* what) {
    // Starts as "not opened" so a plain open failure is left for the caller to print, while any
    // other refusal is printed here with its text.
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
    FILE* f = xlqplat::OpenRegularFile(path, &why);
    if (f == nullptr && why != xlqplat::kRegularFileNotOpened)
        printf("The %s %s %s!!!\n", what, path, xlqplat::RegularFileRefusalText(why));
    return f;
}

}  // namespace

// Both names start empty until a setter succeeds.
CFilter::CFilter() {
    m_szClassName[0] = '\0';
    m_szFilterName[0] = '\0';
}

CFilter::~CFilter() {
    m_ParamList.Clear();
    m_UserParamList.Clear();
}

void CFilter::Initialize() {
    CreateFilter();
    InitParamList();
}

bool CFilter::SetInstanceName(const char* name) {
    if (!CopyName(m_szFilterName, name)) {
        printf("Filter name %.64s is not valid!!!\n", name != nullptr ? name : "(null)");
        return false;
    }
    return true;
}

bool CFilter::SetClassName(const char* text) { return CopyName(m_szClassName, text); }

// Renames, then rebuilds the parameter list; a refused name leaves both name and list unchanged.
bool CFilter::SetFilterName(const char* name) {
    if (!SetInstanceName(name)) return false;
    InitParamList();
    return true;
}

bool CFilter::ReadHeaderFromFile(FILE* f) {
    // Same as reading with the pattern "\n%s\n", but bounded by the bytes read:
    // a token longer than the name buffer is a mismatch and ends the read at
    // once, and a run of blank space is skipped only up to kMaxBlankBeforeName.
    char token[XLQ_FILTER_NAME_LEN];
    size_t len = 0;
    bool tooLong = false;
    long blank = 0;
    int c = fgetc(f);
    // Once the blank limit is reached the loop stops on a blank, the token loop reads nothing, and
    // the empty token fails against any non-empty name.
    while (c != EOF && IsSpace(c) && blank < kMaxBlankBeforeName) {
        ++blank;
        c = fgetc(f);
    }
    while (c != EOF && !IsSpace(c)) {
        // len + 1 keeps room for the terminator; with a 64-byte buffer a 64th non-blank character
        // sets tooLong, and that character is consumed and not pushed back.
        if (len + 1 >= sizeof(token)) {
            tooLong = true;
            break;
        }
        token[len++] = (char)c;
        c = fgetc(f);
    }
    blank = 0;
    // Trailing blank is skipped so the parameter list reader starts at its first non-blank
    // character.
    while (!tooLong && c != EOF && IsSpace(c) && blank < kMaxBlankBeforeName) {
        ++blank;
        c = fgetc(f);
    }
    // The first character after the blank run is returned to the stream for the parameter list; on
    // tooLong nothing is returned, but the read has failed anyway.
    if (!tooLong && c != EOF) ungetc(c, f);
    token[len] = '\0';
    if (tooLong || strcmp(token, m_szFilterName) != 0) {
        printf("Filter %s find non-matched name %s!!!\n", m_szFilterName, token);
        return false;
    }
    return true;
}

// Unlike the file reader, only newline, return, tab and space are skipped before the name, though
// any IsSpace character ends it.
bool CFilter::ReadHeaderFromString(const char* text, size_t* headerEnd) {
    size_t p = 0;
    while (text[p] == '\n' || text[p] == '\r' || text[p] == '\t' || text[p] == ' ') ++p;
    size_t e = p;
    while (text[e] != '\0' && !IsSpace((unsigned char)text[e])) ++e;
    const size_t len = e - p;
    // The token must equal the whole name: with name "Blur" and token "Bl", strncmp matches on 2
    // characters but m_szFilterName[2] is 'u', so it is a mismatch.
    if (len >= XLQ_FILTER_NAME_LEN || strncmp(text + p, m_szFilterName, len) != 0 ||
        m_szFilterName[len] != '\0') {
        const int shown = len >= XLQ_FILTER_NAME_LEN ? XLQ_FILTER_NAME_LEN - 1 : (int)len;
        printf("Filter %s find non-matched name %.*s!!!\n", m_szFilterName, shown, text + p);
        return false;
    }
    *headerEnd = e;
    return true;
}

bool CFilter::LoadParamFromFile(FILE* f) {
    if (f == nullptr) return false;
    if (!ReadHeaderFromFile(f)) return false;
    if (!m_ParamList.LoadFromFile(f)) return false;
    return UpdateInternalParameter();
}

// consumed is the header end plus what the list used, e.g. 10 + 120 = 130, clamped to INT32_MAX so
// a flow can add it to its position.
bool CFilter::LoadParameterFromString(const char* text, int32_t* consumed) {
    if (text == nullptr) return false;
    size_t end = 0;
    if (!ReadHeaderFromString(text, &end)) return false;
    int32_t used = 0;
    if (!m_ParamList.LoadFromString(text + end, &used)) {
        printf("Filter %s loading parameter fail!!!\n", m_szFilterName);
        return false;
    }
    if (consumed != nullptr) {
        const size_t total = end + (size_t)used;
        *consumed = total > (size_t)INT32_MAX ? INT32_MAX : (int32_t)total;
    }
    return UpdateInternalParameter();
}

bool CFilter::SaveParamToFile(FILE* f) {
    if (f == nullptr) return false;
    // Writes the blank-delimited name line that ReadHeaderFromFile reads back.
    if (fprintf(f, "\n%s\n", m_szFilterName) < 0) return false;
    return m_ParamList.SaveToFile(f);
}

bool CFilter::LoadParameterFile(const char* path) {
    FILE* f = OpenParameterFile(path, "parameter file");
    if (f == nullptr) {
        printf("Open file %s fail!!! errcode=%d\n", path != nullptr ? path : "(null)", 0);
        return false;
    }
    const bool ok = LoadParamFromFile(f);
    if (!ok) printf("Filter %s loading parameter fail!!!\n", m_szFilterName);
    fclose(f);
    return ok;
}

bool CFilter::SaveParameterFile(const char* path) {
    FILE* f = path != nullptr ? fopen(path, "w") : nullptr;
    if (f == nullptr) {
        printf("Open file %s fail!!! errcode=%d\n", path != nullptr ? path : "(null)", 0);
        return false;
    }
    bool ok = SaveParamToFile(f);
    // A write that fails at close (full disk) is a failed save as well.
    if (fclose(f) != 0) ok = false;
    if (!ok) printf("Filter %s saving parameters fail!!!\n", m_szFilterName);
    return ok;
}

CMultipleFilterProcessFlow::CMultipleFilterProcessFlow() {
    m_FilterList.nCount = 0;
    m_FilterList.pHead = nullptr;
    m_FilterList.pTail = nullptr;
}

CMultipleFilterProcessFlow::~CMultipleFilterProcessFlow() { Clear(); }

void CMultipleFilterProcessFlow::Initialize() {
    // A failed CreateFilterList clears the built flag, but the parameter list is still built.
    if (!CreateFilterList()) m_bFilterListBuilt = false;
    InitParamList();
}

bool CMultipleFilterProcessFlow::SetFilterName(const char* name) {
    if (!SetInstanceName(name)) return false;
    const bool r = CreateFilterList();
    if (r) {
        InitParamList();
    } else {
        m_bFilterListBuilt = false;
    }
    return r;
}

// Asks every child too, so nested flows are checked to any depth.
bool CMultipleFilterProcessFlow::FilterListBuilt() const {
    if (!m_bFilterListBuilt) return false;
    for (const FilterListNode* n = m_FilterList.pHead; n != nullptr; n = n->next)
        if (!n->pFilter->FilterListBuilt()) return false;
    return true;
}

// The suffix length is checked before allocating and appended only after the node exists, so any
// failure leaves the filter's name unchanged; e.g. with a 64-byte limit, 60 + 4 characters is
// refused.
bool CMultipleFilterProcessFlow::AddFilter(CFilter* filter, const char* suffix, bool preloaded) {
    if (filter == nullptr) return false;
    if (suffix != nullptr) {
        const size_t have = strlen(filter->m_szFilterName);
        const size_t add = strlen(suffix);
        if (have + add >= XLQ_FILTER_NAME_LEN) {
            printf("Filter %s can not take the suffix %.64s!!!\n", filter->m_szFilterName, suffix);
            return false;
        }
    }
    FilterListNode* node = new (std::nothrow) FilterListNode;
    if (node == nullptr) return false;
    if (suffix != nullptr) strcat(filter->m_szFilterName, suffix);
    node->pFilter = filter;
    node->bLoaded = preloaded ? 1 : 0;
    node->bPreloaded = preloaded ? 1 : 0;
    node->next = nullptr;
    if (m_FilterList.pTail == nullptr) {
        m_FilterList.pHead = node;
    } else {
        m_FilterList.pTail->next = node;
    }
    m_FilterList.pTail = node;
    ++m_FilterList.nCount;
    return true;
}

// Deletes the list nodes only; the CFilter objects they point to are not deleted here.
void CMultipleFilterProcessFlow::Clear() {
    FilterListNode* n = m_FilterList.pHead;
    while (n != nullptr) {
        FilterListNode* next = n->next;
        delete n;
        n = next;
    }
    m_FilterList.pHead = nullptr;
    m_FilterList.pTail = nullptr;
    m_FilterList.nCount = 0;
}

// Preloaded nodes stay marked loaded, so CheckAllLoaded never reports them.
void CMultipleFilterProcessFlow::ResetLoadedFlags() {
    for (FilterListNode* n = m_FilterList.pHead; n != nullptr; n = n->next) {
        if (!n->bPreloaded) n->bLoaded = 0;
    }
}

bool CMultipleFilterProcessFlow::CheckAllLoaded() {
    bool ok = true;
    for (FilterListNode* n = m_FilterList.pHead; n != nullptr; n = n->next) {
        if (!n->bLoaded) {
            printf("Filter %s is missing to load parameters!!!\n", n->pFilter->m_szFilterName);
            ok = false;
        }
    }
    return ok;
}

// Children read from the same stream in list order; the first failing child ends the load, and it
// and every later node not marked loaded are printed.
bool CMultipleFilterProcessFlow::LoadParamFromFile(FILE* f) {
    if (f == nullptr) return false;
    if (!ReadHeaderFromFile(f)) return false;
    if (!m_ParamList.LoadFromFile(f)) return false;
    if (!UpdateInternalParameter()) return false;
    ResetLoadedFlags();
    for (FilterListNode* n = m_FilterList.pHead; n != nullptr; n = n->next) {
        if (n->pFilter->LoadParamFromFile(f)) {
            n->bLoaded = 1;
        } else {
            for (FilterListNode* m = n; m != nullptr; m = m->next) {
                if (!m->bLoaded)
                    printf("Filter %s is missing to load parameters!!!\n", m->pFilter->m_szFilterName);
            }
            return false;
        }
    }
    return CheckAllLoaded();
}

// Children read from consecutive positions, each advancing pos by what it consumed; unlike the
// file path, no loaded flags are set here.
bool CMultipleFilterProcessFlow::LoadParameterFromString(const char* text, int32_t* consumed) {
    if (text == nullptr) return false;
    size_t end = 0;
    if (!ReadHeaderFromString(text, &end)) return false;
    int32_t used = 0;
    if (!m_ParamList.LoadFromString(text + end, &used)) {
        printf("Filter %s loading parameter fail!!!\n", m_szFilterName);
        return false;
    }
    // Derived values follow every load of the own section, whatever its source.
    if (!UpdateInternalParameter()) return false;
    size_t pos = end + (size_t)used;
    for (FilterListNode* n = m_FilterList.pHead; n != nullptr; n = n->next) {
        int32_t childUsed = 0;
        if (!n->pFilter->LoadParameterFromString(text + pos, &childUsed)) return false;
        pos += (size_t)childUsed;
    }
    if (consumed != nullptr) *consumed = pos > (size_t)INT32_MAX ? INT32_MAX : (int32_t)pos;
    return true;
}

// Own section first, then the children in list order, the layout both loaders expect.
bool CMultipleFilterProcessFlow::SaveParamToFile(FILE* f) {
    if (f == nullptr) {
        printf("Filter %s saving parameters fail!!!\n", m_szFilterName);
        return false;
    }
    if (!CFilter::SaveParamToFile(f)) return false;
    for (FilterListNode* n = m_FilterList.pHead; n != nullptr; n = n->next) {
        if (!n->pFilter->SaveParamToFile(f)) return false;
    }
    return true;
}

bool CMultipleFilterProcessFlow::LoadUserParamFromFile(FILE* f) {
    if (f == nullptr) return false;
    // Any other flow returns false without printing; after a load, children lacking parameters are
    // reported.
    if (strcmp(m_szFilterName, kHDRFlowName) != 0) return false;
    if (!m_UserParamList.LoadUserFromFile(f)) return false;
    return CheckAllLoaded();
}

bool CMultipleFilterProcessFlow::LoadUserParamFromString(const char* text) {
    if (text == nullptr) return false;
    // The caller points at the "ISO" of the section; a shorter text has no
    // section to read.
    bool ok = false;
    // Testing the three characters one at a time stops at a terminator, so text + 3 never passes
    // the end; their values are not compared.
    if (text[0] != '\0' && text[1] != '\0' && text[2] != '\0')
        ok = m_UserParamList.LoadUserFromString(text + 3, nullptr);
    if (!ok) printf("Filter loading parameter fail!!!\n");
    return ok;
}

bool CMultipleFilterProcessFlow::LoadUserParamFile(const char* path) {
    FILE* f = OpenParameterFile(path, "user parameter file");
    if (f == nullptr) {
        printf("Open User Param File %s fail!\n", path != nullptr ? path : "(null)");
        return false;
    }
    const bool ok = LoadUserParamFromFile(f);
    if (!ok) printf("Loading User Param File %s fail!\n", path);
    fclose(f);
    return ok;
}
