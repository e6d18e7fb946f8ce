// Parameter framework of the scene detector.
//
// Every configurable object is a CFilter: it owns a list of named 32-bit integer
// parameters, each bound to a member with an inclusive range, and loads and saves
// them as text. A CMultiFilterProcessFlow additionally owns an ordered list of child
// filters and handles its own section followed by one section per child.
//
// Text format of one section: the filter name on its own line, then one line per
// parameter "name=value;\trange=[min,max]" in declaration order. Files also accept
// hexadecimal values written as "name=Hxx". Failures are reported on standard output
// and by a false result; values loaded before a failing line are kept.
#ifndef XLQ_SCENE_SCENEFILTER_H
#define XLQ_SCENE_SCENEFILTER_H

#include <stdint.h>
#include <stdio.h>

namespace xlqscene {

// Longest parameter name in characters (the item holds it with its terminating zero).
constexpr int kMaxParamName = 63;
// Longest filter name in characters.
constexpr int kMaxFilterName = 255;
// Longest item line of a file section, in characters.
constexpr int kMaxFileLine = 255;
// Longest item line of a text section, in characters.
constexpr int kMaxStringLine = 1024;

struct CFilterParameterItem {
    char szName[kMaxParamName + 1];
    int32_t* pValue;   // the member this item controls (not owned)
    int32_t nMin;
    int32_t nMax;
    CFilterParameterItem* next;
};

class CFilterParameterList {
public:
    CFilterParameterList() = default;
    ~CFilterParameterList() { Clear(); }
    CFilterParameterList(const CFilterParameterList&) = delete;
    CFilterParameterList& operator=(const CFilterParameterList&) = delete;

    // Appends one item. False for a null or too long name, a null value or when
    // memory runs out (the item is then missing).
    bool Add(const char* name, int32_t* value, int32_t min, int32_t max);
    // Items "name_i" bound to base[i], i = 0..n-1; nothing for n <= 0.
    bool AddVector(const char* name, int32_t* base, int n, int32_t min, int32_t max);
    // Items "name_row_i" bound to base[i].
    bool AddMatrixRow(const char* name, int32_t* base, int row, int n, int32_t min, int32_t max);
    CFilterParameterItem* FindItem(const char* name) const;
    void Clear();

    // Splits "name=value" (value decimal, or hexadecimal after 'H'/'h'); the text
    // after the number is ignored. nameOut holds at least kMaxParamName + 1 bytes.
    static bool GetNameValue(const char* line, char* nameOut, int& value);

    // Reads exactly `count` item lines from the stream, clamping values to their ranges.
    bool LoadFromFile(FILE* fp);
    // Writes one line per item in the number format of m_tOutputFormat.
    bool SaveToFile(FILE* fp) const;

    CFilterParameterItem* head = nullptr;
    CFilterParameterItem* tail = nullptr;
    int32_t count = 0;

    // Number format of saving: 0 decimal, 1 two hex digits, 2 four, otherwise eight.
    static int32_t m_tOutputFormat;
};

class CFilter {
public:
    CFilter();
    virtual ~CFilter() = default;
    CFilter(const CFilter&) = delete;
    CFilter& operator=(const CFilter&) = delete;

    // Hook after a file load; returns this.
    virtual CFilter* UpdateInternalParameter() { return this; }
    // Declares the parameters; false when a declaration failed.
    virtual bool InitParamList() { return true; }
    // Writes the filter name.
    virtual void CreateFilter() = 0;
    // CreateFilter, then InitParamList.
    virtual bool Initialize();
    // Own section from an open stream, positioned after the section name.
    virtual bool LoadParamFromFile(FILE* fp);
    virtual bool SaveParamToFile(FILE* fp);
    virtual bool LoadParameterFile(const char* path);
    virtual bool SaveParameterFile(const char* path);
    // Own section from a text; writes the number of characters consumed through
    // `consumed` when it is not null.
    virtual bool LoadParameterFromString(const char* text, int* consumed);

    const char* GetFilterName() const { return m_szFilterName; }

    char m_szFilterName[kMaxFilterName + 1];
    CFilterParameterList m_ParamList;

protected:
    // Sets the name, cut to kMaxFilterName characters.
    void SetFilterName(const char* name);
    // The string loader of one parameter list, shared by filters and flows.
    bool LoadListFromString(const char* text, int* consumed);
};

struct FilterListNode {
    CFilter* pFilter;
    FilterListNode* next;
};

struct FilterList {
    FilterListNode* head = nullptr;
    FilterListNode* tail = nullptr;
    int32_t count = 0;
};

class CMultiFilterProcessFlow : public CFilter {
public:
    CMultiFilterProcessFlow() = default;
    ~CMultiFilterProcessFlow() override { Clear(); }

    bool Initialize() override;
    bool LoadParamFromFile(FILE* fp) override;
    bool SaveParamToFile(FILE* fp) override;
    bool LoadParameterFromString(const char* text, int* consumed) override;
    // Adds the children.
    virtual bool CreateFilterList() = 0;

    // Appends a child (suffix, when given, is appended to its name). Returns the
    // new child count (unchanged when memory runs out).
    int AddFilter(CFilter* child, const char* suffix);
    // First child whose name equals `name`, or null.
    CFilter* FindItem(const char* name) const;
    // Forgets the children (they are not owned).
    void Clear();

    FilterList m_FilterList;
};

}  // namespace xlqscene

#endif
