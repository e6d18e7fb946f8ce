/*
 * Keeps a singly linked list of integer parameter items, each bound by pointer to a member of a
 * filter, and fills them from a stream or a text buffer one item line at a time. ParseItemLine
 * splits a line into key and value, StoreLine looks the key up and rejects unknown keys, repeated
 * keys and unreadable values, and SetItemValue clamps the value to the item's range and marks it
 * loaded. A load stops at a line without a key, or after as many lines as there are items, and
 * then CheckAllLoaded reports each required item still unloaded. The user loaders keep the loaded
 * flags of an earlier load, so a key already loaded there fails as a repeat.
 */
#include "fuse/framework/FilterParameterList.h"

#include <new>
#include <string.h>

namespace {

// A tab is a key character, so "gain\t=3" yields the key "gain\t", which does not match a name
// registered as "gain".
bool IsKeyChar(char c) {
    return c != ' ' && c != '=' && c != '\r' && c != '\n' && c != '\0';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

}  // namespace

// Example "gain = -12;": the key "gain" gives keyLen 4, the spaces and '=' are skipped, '-' sets
// negative, the digits give 12, and the scan stops at ';', so value is -12; anything after the
// digits is ignored.
ParamLineStatus CFilterParameterList::ParseItemLine(const char* line, size_t len, size_t* keyLen,
                                                    int32_t* value) {
    size_t i = 0;
    while (i < len && IsKeyChar(line[i])) ++i;
    *keyLen = i;
    // A line that starts with a space, '=', CR, LF or NUL has no key; the loaders take this as the
    // end of the section.
    if (i == 0) return kParamLineEmptyKey;
    while (i < len && (line[i] == ' ' || line[i] == '=')) ++i;
    while (i < len && IsBlank(line[i])) ++i;
    bool negative = false;
    if (i < len && (line[i] == '+' || line[i] == '-')) {
        negative = line[i] == '-';
        ++i;
    }
    // A sign with no digit after it, as in "gain=-x", counts as no value.
    if (i >= len || line[i] < '0' || line[i] > '9') return kParamLineNoValue;
    int64_t v = 0;
    bool overflow = false;
    while (i < len && line[i] >= '0' && line[i] <= '9') {
        if (!overflow) {
            v = v * 10 + (line[i] - '0');
            // The bound is INT32_MAX + 1 so that "-2147483648" still fits after negation; once
            // past it, accumulation stops, so a long run of digits cannot overflow the 64-bit sum.
            // "2147483648" without a sign then fails the range test below.
            if (v > (int64_t)INT32_MAX + 1) overflow = true;
        }
        ++i;
    }
    if (negative) v = -v;
    if (overflow || v > INT32_MAX || v < INT32_MIN) return kParamLineOverflow;
    *value = (int32_t)v;
    return kParamLineOk;
}

namespace {

// dst must hold XLQ_PARAM_MAX_KEY + 1 bytes; a longer key fails before anything is written.
bool CopyKey(char* dst, const char* src, size_t len) {
    if (len > XLQ_PARAM_MAX_KEY) return false;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

}  // namespace

CFilterParameterList::CFilterParameterList() : m_nCount(0), m_pHead(nullptr), m_pTail(nullptr) {}

CFilterParameterList::~CFilterParameterList() { Clear(); }

// Items are appended at the tail, so list order is registration order, and that order is the order
// SaveToFile writes. A repeated name is not rejected; lookups return the earlier item.
bool CFilterParameterList::Add(const char* name, int32_t* value, int32_t min, int32_t max,
                               const char* comment, bool optional) {
    if (name == nullptr || value == nullptr) return false;
    const size_t len = strlen(name);
    if (len == 0 || len > XLQ_PARAM_MAX_KEY) {
        printf("Parameter name %s is not valid!!!\n", name);
        return false;
    }
    CFilterParameterItem* item = new (std::nothrow) CFilterParameterItem;
    if (item == nullptr) return false;
    // Zeroing leaves szComment empty when no comment is given, so SaveToFile writes an empty
    // comment.
    memset(item, 0, sizeof(*item));
    memcpy(item->szName, name, len + 1);
    item->pValue = value;
    item->nMin = min;
    item->nMax = max;
    if (comment != nullptr) {
        // Comments longer than 255 characters are cut to fit.
        strncpy(item->szComment, comment, sizeof(item->szComment) - 1);
        item->szComment[sizeof(item->szComment) - 1] = '\0';
    }
    item->bOptional = optional ? 1 : 0;
    item->next = nullptr;
    if (m_pTail == nullptr) {
        m_pHead = item;
    } else {
        m_pTail->next = item;
    }
    m_pTail = item;
    ++m_nCount;
    return true;
}

// Example: name "lut" with n 3 adds lut_0, lut_1 and lut_2 bound to base[0..2]. A failing Add
// stops the loop but leaves the items already added in the list.
bool CFilterParameterList::AddVector(const char* name, int32_t* base, int32_t n, int32_t min,
                                     int32_t max, const char* comment, bool optional) {
    if (name == nullptr || base == nullptr) return false;
    char key[XLQ_PARAM_MAX_KEY + 1];
    int32_t count = n < 1 ? 1 : n;
    for (int32_t i = 0; i < count; ++i) {
        const int w = i == 0 ? snprintf(key, sizeof(key), "%s_0", name)
                             : snprintf(key, sizeof(key), "%s_%d", name, i);
        // A key that would exceed 63 characters with its suffix is caught here as a truncated
        // snprintf result.
        if (w < 0 || (size_t)w >= sizeof(key)) {
            printf("Parameter name %s is not valid!!!\n", name);
            return false;
        }
        if (!Add(key, base + i, min, max, comment, optional)) return false;
    }
    return true;
}

// Example: name "w", row 2, n 3 adds w_2_0, w_2_1 and w_2_2; the row key is built first and
// AddVector appends the column suffix.
bool CFilterParameterList::AddMatrixRow(const char* name, int32_t* base, int32_t row, int32_t n,
                                        int32_t min, int32_t max, const char* comment,
                                        bool optional) {
    if (name == nullptr) return false;
    char key[XLQ_PARAM_MAX_KEY + 1];
    const int w = snprintf(key, sizeof(key), "%s_%d", name, row);
    if (w < 0 || (size_t)w >= sizeof(key)) {
        printf("Parameter name %s is not valid!!!\n", name);
        return false;
    }
    return AddVector(key, base, n, min, max, comment, optional);
}

// Frees only the items; the filter members they point at are untouched.
void CFilterParameterList::Clear() {
    CFilterParameterItem* p = m_pHead;
    while (p != nullptr) {
        CFilterParameterItem* next = p->next;
        delete p;
        p = next;
    }
    m_pHead = nullptr;
    m_pTail = nullptr;
    m_nCount = 0;
}

void CFilterParameterList::ResetLoadedFlags() {
    for (CFilterParameterItem* p = m_pHead; p != nullptr; p = p->next) p->bLoaded = 0;
}

// Every missing item is reported, not only the first, before the result is returned.
bool CFilterParameterList::CheckAllLoaded() {
    bool ok = true;
    for (CFilterParameterItem* p = m_pHead; p != nullptr; p = p->next) {
        if (!p->bOptional && !p->bLoaded) {
            printf("Missing to load %s!!!\n", p->szName);
            ok = false;
        }
    }
    return ok;
}

// Only the first optional item in list order is consulted; later optional items do not affect the
// result.
bool CFilterParameterList::GetFirstOptionalLoaded() const {
    for (const CFilterParameterItem* p = m_pHead; p != nullptr; p = p->next) {
        if (p->bOptional) return p->bLoaded != 0;
    }
    return false;
}

// name is filled even when the value cannot be read; it is emptied only when the key is too long.
// *value changes only on success.
bool CFilterParameterList::GetNameValue(const char* line, char* name, int32_t* value) {
    if (line == nullptr || name == nullptr || value == nullptr) return false;
    size_t keyLen = 0;
    int32_t v = 0;
    const ParamLineStatus st = ParseItemLine(line, strlen(line), &keyLen, &v);
    if (!CopyKey(name, line, keyLen)) {
        name[0] = '\0';
        return false;
    }
    if (st == kParamLineOk) *value = v;
    return st == kParamLineOk;
}

CFilterParameterItem* CFilterParameterList::FindItem(const char* name, size_t len) const {
    if (len > XLQ_PARAM_MAX_KEY) return nullptr;
    for (CFilterParameterItem* p = m_pHead; p != nullptr; p = p->next) {
        // The length test plus the terminator check make the match exact, so the prefix "gain"
        // does not find "gain_0"; name needs no terminator after len characters.
        if (strncmp(p->szName, name, len) == 0 && p->szName[len] == '\0') return p;
    }
    return nullptr;
}

const CFilterParameterItem* CFilterParameterList::Find(const char* name) const {
    if (name == nullptr) return nullptr;
    return FindItem(name, strlen(name));
}

bool CFilterParameterList::SetItemValue(const char* name, int32_t value) {
    if (name == nullptr) return false;
    CFilterParameterItem* item = FindItem(name, strlen(name));
    if (item == nullptr) {
        printf("Can not find parameter name %s!!!\n", name);
        CheckAllLoaded();
        return false;
    }
    if (item->bLoaded) {
        printf("%s has been loaded more than once!!!\n", name);
        CheckAllLoaded();
        return false;
    }
    // Example: with range [0,10], 15 prints a message, stores 10, marks the item loaded and still
    // returns true.
    if (value < item->nMin || value > item->nMax) {
        printf("%s value %d is out of range [%d,%d]!!!\n", name, value, item->nMin, item->nMax);
        if (value < item->nMin) value = item->nMin;
        if (value > item->nMax) value = item->nMax;
    }
    *item->pValue = value;
    item->bLoaded = 1;
    return true;
}

// Applies one line that carries a key: false (after the message and the
// missing report) when the key is unknown, given twice or has no valid value.
bool CFilterParameterList::StoreLine(const char* line, size_t len) {
    size_t keyLen = 0;
    int32_t value = 0;
    const ParamLineStatus st = ParseItemLine(line, len, &keyLen, &value);
    // The key in line need not be NUL-terminated, so the message prints it with a precision of at
    // most XLQ_PARAM_MAX_LINE characters.
    const int shown = keyLen > (size_t)XLQ_PARAM_MAX_LINE ? XLQ_PARAM_MAX_LINE : (int)keyLen;
    // The lookup comes before the status checks, so an unknown key is reported as unknown even
    // when its value is also bad.
    CFilterParameterItem* item = FindItem(line, keyLen);
    if (item == nullptr) {
        printf("Can not find parameter name %.*s!!!\n", shown, line);
        CheckAllLoaded();
        return false;
    }
    if (item->bLoaded) {
        printf("%s has been loaded more than once!!!\n", item->szName);
        CheckAllLoaded();
        return false;
    }
    if (st == kParamLineNoValue) {
        printf("%s has no readable integer value!!!\n", item->szName);
        CheckAllLoaded();
        return false;
    }
    if (st == kParamLineOverflow) {
        printf("%s value is out of the 32-bit range!!!\n", item->szName);
        CheckAllLoaded();
        return false;
    }
    // Passing the stored name makes SetItemValue find the same item again, which is the first one
    // carrying that name.
    return SetItemValue(item->szName, value);
}

bool CFilterParameterList::LoadStream(FILE* f, bool resetFlags) {
    if (f == nullptr) return false;
    if (resetFlags) ResetLoadedFlags();
    char line[XLQ_PARAM_MAX_LINE + 1];
    for (int32_t n = 0; n < m_nCount; ++n) {
        if (fgets(line, sizeof(line), f) == nullptr) break;
        const size_t len = strlen(line);
        size_t keyLen = 0;
        int32_t value = 0;
        // A blank line such as "\n" has an empty key and ends the section; fgets has already
        // consumed it from the stream.
        if (ParseItemLine(line, len, &keyLen, &value) == kParamLineEmptyKey) break;
        if (!StoreLine(line, len)) return false;
    }
    return CheckAllLoaded();
}

bool CFilterParameterList::LoadText(const char* text, int32_t* consumed, bool resetFlags) {
    if (text == nullptr) return false;
    if (resetFlags) ResetLoadedFlags();
    size_t pos = 0;
    for (int32_t n = 0; n < m_nCount; ++n) {
        // The gap before a key: everything that is neither a letter nor '_'.
        int lf = 0;
        int cr = 0;
        for (;;) {
            const char c = text[pos];
            // A key therefore has to begin with a letter or '_'; digits and other characters
            // before it are skipped as part of the gap.
            if (c == '\0' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
            if (c == '\n') ++lf;
            if (c == '\r') ++cr;
            ++pos;
        }
        // Two line breaks of one kind in the gap: a blank line ends the section.
        if (lf > 1 || cr > 1) break;
        const char* line = text + pos;
        size_t len = 0;
        while (line[len] != '\0' && line[len] != '\r' && line[len] != '\n') ++len;
        pos += len;
        size_t keyLen = 0;
        int32_t value = 0;
        // line starts with a letter, '_' or the terminator here, so an empty key only happens at
        // the end of the text.
        if (ParseItemLine(line, len, &keyLen, &value) == kParamLineEmptyKey) break;
        if (!StoreLine(line, len)) return false;
    }
    // consumed tells the caller where the next section of the text begins.
    if (consumed != nullptr) *consumed = pos > (size_t)INT32_MAX ? INT32_MAX : (int32_t)pos;
    return CheckAllLoaded();
}

bool CFilterParameterList::LoadFromFile(FILE* f) { return LoadStream(f, true); }

bool CFilterParameterList::LoadUserFromFile(FILE* f) { return LoadStream(f, false); }

bool CFilterParameterList::LoadFromString(const char* text, int32_t* consumed) {
    return LoadText(text, consumed, true);
}

bool CFilterParameterList::LoadUserFromString(const char* text, int32_t* consumed) {
    return LoadText(text, consumed, false);
}

bool CFilterParameterList::SaveToFile(FILE* f) const {
    if (f == nullptr) return false;
    for (const CFilterParameterItem* p = m_pHead; p != nullptr; p = p->next) {
        // Example output: "gain=5;\t\tRange=[0,10] note"; on reading back, ParseItemLine stops at
        // ';' and ignores the range and the comment.
        if (fprintf(f, "%s=%d;\t\tRange=[%d,%d] %s\n", p->szName, *p->pValue, p->nMin, p->nMax,
                    p->szComment) < 0)
            return false;
    }
    return true;
}
