// Named integer tuning parameters of a filter and their text format.
//
// A filter registers each tuning member once under a key with a closed range.
// The list reads a section of a parameter text (from a stream or from a text
// buffer), checks the values against their ranges and writes them back out.
// One item line reads "key=value;\t\tRange=[min,max] comment". Every failure
// is reported by a line on standard output and a false result.
#ifndef XLQ_FUSE_FRAMEWORK_FILTERPARAMETERLIST_H
#define XLQ_FUSE_FRAMEWORK_FILTERPARAMETERLIST_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Longest key in characters (vector and matrix keys included).
#define XLQ_PARAM_MAX_KEY 63
// Longest item line read from a stream, in characters.
#define XLQ_PARAM_MAX_LINE 1023

struct CFilterParameterItem {
    uint8_t bLoaded;        // a loader stored a value since the flags were last cleared
    char szName[71];        // the key, NUL-terminated, at most 63 characters
    int32_t* pValue;        // the bound member of the filter (not owned)
    int32_t nMin;           // lowest accepted value
    int32_t nMax;           // highest accepted value
    char szComment[256];    // written after the range when saving
    CFilterParameterItem* next;
    uint8_t bOptional;      // an optional item that is not loaded is not missing
};

// Outcome of splitting one item line into its key and value.
enum ParamLineStatus {
    kParamLineOk,        // key and value read
    kParamLineEmptyKey,  // the line carries no key (it ends a section)
    kParamLineNoValue,   // a key without a readable integer
    kParamLineOverflow,  // a key whose integer lies outside the 32-bit range
};

class CFilterParameterList {
public:
    CFilterParameterList();
    ~CFilterParameterList();
    CFilterParameterList(const CFilterParameterList&) = delete;
    CFilterParameterList& operator=(const CFilterParameterList&) = delete;

    // Appends one item bound to *value. False for a null name or value, a key
    // longer than 63 characters or when memory runs out.
    bool Add(const char* name, int32_t* value, int32_t min, int32_t max,
             const char* comment = nullptr, bool optional = false);
    // Appends n items name_0 .. name_(n-1) bound to base[0 .. n-1]; name_0 is
    // appended whatever n is.
    bool AddVector(const char* name, int32_t* base, int32_t n, int32_t min, int32_t max,
                   const char* comment = nullptr, bool optional = false);
    // Appends name_row_0 .. name_row_(n-1) bound to base[0 .. n-1] (base
    // points at the row).
    bool AddMatrixRow(const char* name, int32_t* base, int32_t row, int32_t n, int32_t min,
                      int32_t max, const char* comment = nullptr, bool optional = false);

    void Clear();
    void ResetLoadedFlags();
    // Prints "Missing to load %s!!!" for every non-optional item not loaded;
    // true when nothing was printed.
    bool CheckAllLoaded();
    // The loaded flag of the first optional item; false when there is none.
    bool GetFirstOptionalLoaded() const;

    // Parses one item line: the key (at most 63 characters, stored into name,
    // which must hold 64) and the decimal value after the separators. False
    // when the key is too long, or when no integer within the 32-bit range
    // follows it.
    static bool GetNameValue(const char* line, char* name, int32_t* value);
    // Splits the len characters of line (no terminator needed) into a key,
    // the leading run of characters other than space, '=', CR and LF, whose
    // full length goes to keyLen, and the decimal integer after the spaces
    // and '=' that follow it. Nothing beyond len is read.
    static ParamLineStatus ParseItemLine(const char* line, size_t len, size_t* keyLen, int32_t* value);
    // Stores value under name: unknown keys and keys given twice fail (with
    // the missing report), out-of-range values are clamped with a message.
    bool SetItemValue(const char* name, int32_t value);

    bool SaveToFile(FILE* f) const;
    bool LoadFromFile(FILE* f);
    bool LoadUserFromFile(FILE* f);
    bool LoadFromString(const char* text, int32_t* consumed);
    bool LoadUserFromString(const char* text, int32_t* consumed);

    int32_t GetCount() const { return m_nCount; }
    const CFilterParameterItem* GetHead() const { return m_pHead; }
    // The item registered under name, or NULL.
    const CFilterParameterItem* Find(const char* name) const;

private:
    CFilterParameterItem* FindItem(const char* name, size_t len) const;
    bool StoreLine(const char* line, size_t len);
    bool LoadStream(FILE* f, bool resetFlags);
    bool LoadText(const char* text, int32_t* consumed, bool resetFlags);

    int32_t m_nCount;
    CFilterParameterItem* m_pHead;
    CFilterParameterItem* m_pTail;
};

#endif
