/*
 * Binds named int32 fields of a filter to list items that hold a pointer to the field and its
 * allowed range. These values move to and from two text forms: a file of "name=value" lines after
 * a filter-name word, and a string section of "name value" lines. CMultiFilterProcessFlow holds
 * child filters and handles its own section first, then each child's section, when saving and
 * loading. Values loaded from a file are clamped into range, while values loaded from a string are
 * refused when out of range. Lists never own the bound fields, and the filter list never owns its
 * children.
 */
#include "scene/SceneFilter.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "platform/file/RegularFile.h"

namespace xlqscene {

// Shared by every list. 0 writes decimal, 1 and 2 write at least two and four hex digits, and any
// other value writes eight.
int32_t CFilterParameterList::m_tOutputFormat = 0;

namespace {

// Digits cannot start a name, so separator skipping in the string form stops only at a letter or
// underscore.
bool IsNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Copies at most cap-1 characters of src and terminates.
void CopyBounded(char* dst, size_t cap, const char* src, size_t len) {
    // cap must be at least 1.
    if (len >= cap) len = cap - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Decimal integer that must fit 32 bits; skips leading blanks like "%d".
bool ParseDecimal(const char* s, int& value, const char** end) {
    // Cleared because strtoll sets errno only on overflow. Text after the digits is not checked,
    // so "12;x" gives 12, and "3000000000" is refused as beyond 32 bits.
    errno = 0;
    char* e = nullptr;
    long long v = strtoll(s, &e, 10);
    if (e == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int>(v);
    if (end) *end = e;
    return true;
}

// Hexadecimal 32-bit pattern read as "%x" reads it: leading blanks skipped, then an
// optional sign, then the digits (an optional "0x"); a '-' negates the pattern modulo
// 2^32, so "-5" gives -5. Digits beyond 32 bits are refused.
bool ParseHex(const char* s, int& value) {
    const char* p = s;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // strtoull would take blanks and a second sign here; "%x" takes neither.
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    char* e = nullptr;
    const unsigned long long v = strtoull(p, &e, 16);
    if (e == p || errno == ERANGE || v > 0xFFFFFFFFull) return false;
    const uint32_t pattern = static_cast<uint32_t>(v);
    // "FFFFFFFF" gives -1, and "-FFFFFFFF" gives 0 - 0xFFFFFFFF = 1.
    value = static_cast<int>(negative ? 0u - pattern : pattern);
    return true;
}

// Longest run of blank space ReadWord skips.
const long kMaxBlankRun = 1L << 20;

// Reads a whitespace-delimited word after skipping blank space, like " %s ".
// False when no word is there; a word longer than `cap - 1` is reported as too long.
// Reading is bounded by the bytes read: a word too long for `word` ends the read at once,
// and a blank run longer than kMaxBlankRun is not skipped further.
bool ReadWord(FILE* fp, char* word, size_t cap, bool& tooLong) {
    tooLong = false;
    int c;
    long blank = 0;
    do {
        c = fgetc(fp);
    } while (c != EOF && isspace(c) && ++blank < kMaxBlankRun);
    if (c == EOF || isspace(c)) return false;
    size_t n = 0;
    while (c != EOF && !isspace(c)) {
        // A too-long word returns true with the part read so far; the rest of the word stays in
        // the stream.
        if (n + 1 >= cap) {
            tooLong = true;
            word[n] = '\0';
            return true;
        }
        word[n++] = static_cast<char>(c);
        c = fgetc(fp);
    }
    word[n] = '\0';
    // Skip the blank space after the word, as far as the next word.
    blank = 0;
    while (c != EOF && isspace(c) && blank++ < kMaxBlankRun) c = fgetc(fp);
    // Putting back the next non-blank lets a following fgets read that line from its start.
    if (c != EOF) ungetc(c, fp);
    return true;
}

}  // namespace

// Names of 1 to kMaxParamName characters are accepted. Items are appended, so the save order is
// the registration order. count is the number of lines LoadFromFile reads. Duplicate names are
// kept, but FindItem sees only the first.
bool CFilterParameterList::Add(const char* name, int32_t* value, int32_t min, int32_t max) {
    if (name == nullptr || value == nullptr) return false;
    size_t len = strlen(name);
    if (len == 0 || len > static_cast<size_t>(kMaxParamName)) {
        printf("Parameter name %s is too long!!!\n", name);
        return false;
    }
    CFilterParameterItem* item = new (std::nothrow) CFilterParameterItem;
    if (item == nullptr) return false;
    memcpy(item->szName, name, len + 1);
    item->pValue = value;
    item->nMin = min;
    item->nMax = max;
    item->next = nullptr;
    if (tail) {
        tail->next = item;
    } else {
        head = item;
    }
    tail = item;
    ++count;
    return true;
}

// Registers name_0 to name_{n-1}, each bound to base[i]; "gain" with n 3 gives gain_0, gain_1 and
// gain_2. A too-long name skips only its element but makes the result false. An n of zero or less
// adds nothing and returns true.
bool CFilterParameterList::AddVector(const char* name, int32_t* base, int n, int32_t min,
                                     int32_t max) {
    if (name == nullptr || base == nullptr) return false;
    bool ok = true;
    char key[kMaxParamName + 2];
    for (int i = 0; i < n; ++i) {
        int w = snprintf(key, sizeof(key), "%s_%d", name, i);
        // The buffer holds one character beyond the limit, so an overlong key shows up in w
        // instead of being cut silently.
        if (w < 0 || w > kMaxParamName) {
            printf("Parameter name %s_%d is too long!!!\n", name, i);
            ok = false;
            continue;
        }
        // Add is called before && so later elements are still registered after an earlier failure.
        ok = Add(key, base + i, min, max) && ok;
    }
    return ok;
}

// Prefixes the row number, then registers the row as a vector: "m", row 2 and n 2 give m_2_0 and
// m_2_1.
bool CFilterParameterList::AddMatrixRow(const char* name, int32_t* base, int row, int n,
                                        int32_t min, int32_t max) {
    if (name == nullptr) return false;
    char key[kMaxParamName + 2];
    int w = snprintf(key, sizeof(key), "%s_%d", name, row);
    if (w < 0 || w > kMaxParamName) {
        printf("Parameter name %s_%d is too long!!!\n", name, row);
        return false;
    }
    return AddVector(key, base, n, min, max);
}

// Linear, case-sensitive exact match; the first match is returned.
CFilterParameterItem* CFilterParameterList::FindItem(const char* name) const {
    if (name == nullptr) return nullptr;
    for (CFilterParameterItem* it = head; it; it = it->next) {
        if (strcmp(it->szName, name) == 0) return it;
    }
    return nullptr;
}

void CFilterParameterList::Clear() {
    CFilterParameterItem* it = head;
    while (it) {
        CFilterParameterItem* next = it->next;
        delete it;
        it = next;
    }
    head = tail = nullptr;
    count = 0;
}

// The name is everything before the first '=' with no trimming, so "gain =5" gives "gain ", which
// matches nothing. nameOut must hold kMaxParamName + 1 bytes. Parsing stops at the first
// non-digit, so the ";\trange=[..]" tail that SaveToFile writes is ignored:
// "gain=H1F;\trange=[00,FF]" gives gain = 31.
bool CFilterParameterList::GetNameValue(const char* line, char* nameOut, int& value) {
    if (line == nullptr || nameOut == nullptr) return false;
    const char* eq = strchr(line, '=');
    if (eq == nullptr) return false;
    size_t len = static_cast<size_t>(eq - line);
    if (len > static_cast<size_t>(kMaxParamName)) return false;
    memcpy(nameOut, line, len);
    nameOut[len] = '\0';
    int v = 0;
    if (eq[1] == 'H' || eq[1] == 'h') {
        if (!ParseHex(eq + 2, v)) return false;
    } else {
        if (!ParseDecimal(eq + 1, v, nullptr)) return false;
    }
    value = v;
    return true;
}

// Reads exactly count lines, one per item, in any order. A repeated name can leave another item
// unset. Values stored before a failure keep their new value.
bool CFilterParameterList::LoadFromFile(FILE* fp) {
    if (fp == nullptr) return false;
    char line[kMaxFileLine + 2];
    char name[kMaxParamName + 1];
    for (int i = 0; i < count; ++i) {
        if (fgets(line, sizeof(line), fp) == nullptr) return false;
        size_t len = strlen(line);
        // A full buffer that does not end in a newline is taken as a line longer than
        // kMaxFileLine.
        if (len == sizeof(line) - 1 && line[len - 1] != '\n') {
            printf("Parameter line %.32s... is too long!!!\n", line);
            return false;
        }
        int value = 0;
        if (!GetNameValue(line, name, value)) return false;
        CFilterParameterItem* item = FindItem(name);
        if (item == nullptr) {
            printf("Unknown Parameter %s!!!\n", name);
            return false;
        }
        if (value < item->nMin || value > item->nMax) {
            printf("%s value %d is out of range [%d,%d]!!!\n", name, value, item->nMin, item->nMax);
            // With range [0,10], 15 becomes 10 and -3 becomes 0.
            value = value < item->nMin ? item->nMin : item->nMax;
        }
        *item->pValue = value;
    }
    return true;
}

// The hex forms print the unsigned bit pattern with a minimum width, so -1 under format 1 prints
// HFFFFFFFF. GetNameValue reads both the decimal and the hex form back. Output stops at the first
// failed write.
bool CFilterParameterList::SaveToFile(FILE* fp) const {
    if (fp == nullptr) return false;
    for (CFilterParameterItem* it = head; it; it = it->next) {
        int w;
        const unsigned v = static_cast<unsigned>(*it->pValue);
        const unsigned lo = static_cast<unsigned>(it->nMin);
        const unsigned hi = static_cast<unsigned>(it->nMax);
        switch (m_tOutputFormat) {
        case 0:
            w = fprintf(fp, "%s=%d;\trange=[%d,%d]\n", it->szName, *it->pValue, it->nMin, it->nMax);
            break;
        case 1:
            w = fprintf(fp, "%s=H%02X;\trange=[%02X,%02X]\n", it->szName, v, lo, hi);
            break;
        case 2:
            w = fprintf(fp, "%s=H%04X;\trange=[%04X,%04X]\n", it->szName, v, lo, hi);
            break;
        default:
            w = fprintf(fp, "%s=H%08X;\trange=[%08X,%08X]\n", it->szName, v, lo, hi);
            break;
        }
        if (w < 0) return false;
    }
    return true;
}

CFilter::CFilter() { m_szFilterName[0] = '\0'; }

// A null name becomes empty, and a long name is cut to fit the buffer.
void CFilter::SetFilterName(const char* name) {
    CopyBounded(m_szFilterName, sizeof(m_szFilterName), name ? name : "", name ? strlen(name) : 0);
}

bool CFilter::Initialize() {
    // CreateFilter runs before InitParamList, and only InitParamList's result is returned.
    CreateFilter();
    return InitParamList();
}

bool CFilter::LoadParamFromFile(FILE* fp) {
    if (!m_ParamList.LoadFromFile(fp)) return false;
    // Runs only after every line loaded. On failure, fields already set keep their values without
    // this update.
    UpdateInternalParameter();
    return true;
}

bool CFilter::SaveParamToFile(FILE* fp) {
    if (fp == nullptr) return false;
    // Writes a blank line and the name on its own line, which is the layout LoadParameterFile
    // reads: ReadWord skips the blank line.
    if (fprintf(fp, "\n%s\n", m_szFilterName) < 0) return false;
    return m_ParamList.SaveToFile(fp);
}

bool CFilter::LoadParameterFile(const char* path) {
    if (path == nullptr) return false;
    // Regular files only: a FIFO would block the open, a device such as /dev/zero never ends.
    xlqplat::RegularFileRefusal why = xlqplat::kRegularFileNotOpened;
    FILE* fp = xlqplat::OpenRegularFile(path, &why);
    if (fp == nullptr) {
        // A plain failed open prints nothing; other refusals print their reason.
        if (why != xlqplat::kRegularFileNotOpened)
            printf("Parameter file %s %s!!!\n", path, xlqplat::RegularFileRefusalText(why));
        return false;
    }
    // Two spare bytes let a word longer than any name be flagged as tooLong instead of being cut
    // and matched by its prefix.
    char word[kMaxFilterName + 2];
    bool tooLong = false;
    bool ok = ReadWord(fp, word, sizeof(word), tooLong);
    if (!ok || tooLong || strcmp(word, m_szFilterName) != 0) {
        printf("Can not match filter name %s!!!\n", ok ? word : "");
        fclose(fp);
        return false;
    }
    ok = LoadParamFromFile(fp);
    fclose(fp);
    return ok;
}

bool CFilter::SaveParameterFile(const char* path) {
    if (path == nullptr) return false;
    FILE* fp = fopen(path, "w");
    if (fp == nullptr) return false;
    bool ok = SaveParamToFile(fp);
    // Buffered output is written at close, so a failed close counts as a failed save.
    if (fclose(fp) != 0) ok = false;
    return ok;
}

bool CFilter::LoadParameterFromString(const char* text, int* consumed) {
    return LoadListFromString(text, consumed);
}

// The first word must equal the filter name exactly. Up to count lines follow. A blank line, an
// empty line or a line without a name ends the section early, and that still returns true.
// consumed is the offset where parsing stopped, and is set only on success.
bool CFilter::LoadListFromString(const char* text, int* consumed) {
    if (text == nullptr) return false;
    const char* p = text;
    // Leading blank space, then the section name.
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    const char* word = p;
    while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    size_t wordLen = static_cast<size_t>(p - word);
    if (wordLen != strlen(m_szFilterName) || strncmp(word, m_szFilterName, wordLen) != 0) {
        char shown[kMaxFilterName + 1];
        CopyBounded(shown, sizeof(shown), word, wordLen);
        printf("Filter %s find non-matched name %s!!!\n", m_szFilterName, shown);
        return false;
    }

    for (int i = 0; i < m_ParamList.count; ++i) {
        // Separator run up to the next name; a blank line ends the section.
        int newlines = 0;
        int returns = 0;
        while (*p && !IsNameStart(*p)) {
            if (*p == '\n') ++newlines;
            if (*p == '\r') ++returns;
            ++p;
        }
        // A CRLF line end counts one of each and does not end the section. "a 1\r\n\r\nb 2" counts
        // two of each and breaks.
        if (newlines > 1 || returns > 1) break;

        // The rest of the line.
        const char* line = p;
        while (*p && *p != '\r' && *p != '\n') ++p;
        size_t lineLen = static_cast<size_t>(p - line);
        if (lineLen == 0) break;
        if (lineLen > static_cast<size_t>(kMaxStringLine)) {
            printf("Filter %s parameter line is too long!!!\n", m_szFilterName);
            printf("Filter %s loading parameter fail!!!\n", m_szFilterName);
            return false;
        }

        // name, a run of ' ' and '=', then a decimal number.
        size_t nameLen = 0;
        while (nameLen < lineLen && line[nameLen] != ' ' && line[nameLen] != '=') ++nameLen;
        if (nameLen == 0) break;
        char name[kMaxParamName + 1];
        CopyBounded(name, sizeof(name), line, nameLen);
        CFilterParameterItem* item =
            nameLen > static_cast<size_t>(kMaxParamName) ? nullptr : m_ParamList.FindItem(name);
        if (item == nullptr) {
            printf("Can not find parameter name %s!!!\n", name);
            printf("Filter %s loading parameter fail!!!\n", m_szFilterName);
            return false;
        }
        size_t q = nameLen;
        while (q < lineLen && (line[q] == ' ' || line[q] == '=')) ++q;
        int value = 0;
        // The number must lie inside the line; copy it out so that the scan stops there.
        char number[kMaxStringLine + 1];
        CopyBounded(number, sizeof(number), line + q, lineLen - q);
        // q == nameLen means no separator, as in "gain5", whose whole text is taken as the name.
        if (q == nameLen || !ParseDecimal(number, value, nullptr)) {
            printf("Can not read value of parameter %s!!!\n", name);
            printf("Filter %s loading parameter fail!!!\n", m_szFilterName);
            return false;
        }
        if (value < item->nMin || value > item->nMax) {
            printf("%s value %d is out of range [%d,%d]!!!\n", name, value, item->nMin, item->nMax);
            printf("Filter %s loading parameter fail!!!\n", m_szFilterName);
            return false;
        }
        *item->pValue = value;
    }
    if (consumed) *consumed = static_cast<int>(p - text);
    return true;
}

bool CMultiFilterProcessFlow::Initialize() {
    CreateFilter();
    // InitParamList runs even when creating the child list failed, and both results count.
    bool ok = CreateFilterList();
    return InitParamList() && ok;
}

// Reads its own count lines first, then count child sections, each a name word followed by that
// child's lines. Children are found by name, so they may appear in any order, and one child may be
// loaded twice while another is skipped.
bool CMultiFilterProcessFlow::LoadParamFromFile(FILE* fp) {
    if (!m_ParamList.LoadFromFile(fp)) return false;
    char word[kMaxFilterName + 2];
    for (int i = 0; i < m_FilterList.count; ++i) {
        bool tooLong = false;
        if (!ReadWord(fp, word, sizeof(word), tooLong)) return false;
        // A too-long word is never searched, since its cut part could match a name; the message
        // then shows the cut word.
        CFilter* child = tooLong ? nullptr : FindItem(word);
        if (child == nullptr) {
            printf("Can not find filter name %s!!!\n", word);
            return false;
        }
        if (!child->LoadParamFromFile(fp)) return false;
    }
    return true;
}

// Writes its own section first, then each child in list order, which LoadParamFromFile reads back.
bool CMultiFilterProcessFlow::SaveParamToFile(FILE* fp) {
    if (!CFilter::SaveParamToFile(fp)) return false;
    for (FilterListNode* n = m_FilterList.head; n; n = n->next) {
        if (!n->pFilter->SaveParamToFile(fp)) return false;
    }
    return true;
}

// Unlike the file form, children must follow in list order. Each child starts where the previous
// section stopped, and total is the running offset from text.
bool CMultiFilterProcessFlow::LoadParameterFromString(const char* text, int* consumed) {
    int total = 0;
    if (!LoadListFromString(text, &total)) return false;
    for (FilterListNode* n = m_FilterList.head; n; n = n->next) {
        int used = 0;
        if (!n->pFilter->LoadParameterFromString(text + total, &used)) return false;
        total += used;
    }
    if (consumed) *consumed = total;
    return true;
}

// The suffix is appended in place to the child's name and cut to fit; "Blur" with "_1" becomes
// "Blur_1", the name used by section headers and FindItem. Returns the new count, or the unchanged
// count when child is null or allocation fails. Only the pointer is stored.
int CMultiFilterProcessFlow::AddFilter(CFilter* child, const char* suffix) {
    if (child == nullptr) return m_FilterList.count;
    FilterListNode* node = new (std::nothrow) FilterListNode;
    if (node == nullptr) return m_FilterList.count;
    if (suffix) {
        size_t have = strlen(child->m_szFilterName);
        CopyBounded(child->m_szFilterName + have, sizeof(child->m_szFilterName) - have, suffix,
                    strlen(suffix));
    }
    node->pFilter = child;
    node->next = nullptr;
    if (m_FilterList.tail) {
        m_FilterList.tail->next = node;
    } else {
        m_FilterList.head = node;
    }
    m_FilterList.tail = node;
    return ++m_FilterList.count;
}

// Exact name match, with the first match returned; a later child with the same name is never
// found.
CFilter* CMultiFilterProcessFlow::FindItem(const char* name) const {
    if (name == nullptr) return nullptr;
    for (FilterListNode* n = m_FilterList.head; n; n = n->next) {
        if (strcmp(n->pFilter->m_szFilterName, name) == 0) return n->pFilter;
    }
    return nullptr;
}

// Frees the nodes only; the child filters are not deleted.
void CMultiFilterProcessFlow::Clear() {
    FilterListNode* n = m_FilterList.head;
    while (n) {
        FilterListNode* next = n->next;
        delete n;
        n = next;
    }
    m_FilterList.head = m_FilterList.tail = nullptr;
    m_FilterList.count = 0;
}

}  // namespace xlqscene
