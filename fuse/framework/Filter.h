// Bases of every processing stage: a filter owns a named section of the
// parameter text; a flow is a filter with an ordered list of child filters
// whose sections follow its own, depth first.
#ifndef XLQ_FUSE_FRAMEWORK_FILTER_H
#define XLQ_FUSE_FRAMEWORK_FILTER_H

#include <stdint.h>
#include <stdio.h>

#include "fuse/framework/FilterParameterList.h"

#define XLQ_FILTER_NAME_LEN 256

class CFilter {
public:
    CFilter();
    virtual ~CFilter();
    CFilter(const CFilter&) = delete;
    CFilter& operator=(const CFilter&) = delete;

    // Writes the class-name text into m_szClassName.
    virtual void CreateFilter() = 0;
    // Registers the parameters and stores their defaults (once per object).
    virtual void InitParamList() {}
    // Recomputes derived values; runs after every load of the own section.
    virtual bool UpdateInternalParameter() { return true; }
    // CreateFilter, then InitParamList.
    virtual void Initialize();
    // Copies name into the instance name, then InitParamList. False when the
    // name is null or does not fit.
    virtual bool SetFilterName(const char* name);
    virtual bool LoadParamFromFile(FILE* f);
    virtual bool LoadParameterFromString(const char* text, int32_t* consumed);
    virtual bool SaveParamToFile(FILE* f);

    bool LoadParameterFile(const char* path);
    bool SaveParameterFile(const char* path);

    // False when this filter, or a flow below it, could not build its list
    // of children; such a filter must not be used.
    virtual bool FilterListBuilt() const { return true; }

    // Copies name into the instance name without registering parameters.
    bool SetInstanceName(const char* name);
    // Copies text into the class-name text.
    bool SetClassName(const char* text);
    const char* GetFilterName() const { return m_szFilterName; }
    const char* GetClassName() const { return m_szClassName; }

    char m_szClassName[XLQ_FILTER_NAME_LEN];
    CFilterParameterList m_ParamList;
    CFilterParameterList m_UserParamList;
    char m_szFilterName[XLQ_FILTER_NAME_LEN];

protected:
    // Reads a section header from a stream: white space, a token, white
    // space. False (with the mismatch message) unless the token equals the
    // instance name.
    bool ReadHeaderFromFile(FILE* f);
    // Reads a section header from a text; on success *headerEnd is the offset
    // just after the token.
    bool ReadHeaderFromString(const char* text, size_t* headerEnd);
};

struct FilterListNode {
    CFilter* pFilter;     // the child (not owned)
    uint8_t bLoaded;      // the flow's stream loader has loaded the child's section
    uint8_t bPreloaded;   // kept out of the reset of the loaded flags
    FilterListNode* next;
};

struct FilterList {
    int32_t nCount;
    FilterListNode* pHead;
    FilterListNode* pTail;
};

class CMultipleFilterProcessFlow : public CFilter {
public:
    CMultipleFilterProcessFlow();
    ~CMultipleFilterProcessFlow() override;

    // CreateFilterList, then InitParamList; CreateFilter is not called.
    void Initialize() override;
    // Copies name; builds the child list; when that succeeds, InitParamList.
    bool SetFilterName(const char* name) override;
    bool LoadParamFromFile(FILE* f) override;
    bool LoadParameterFromString(const char* text, int32_t* consumed) override;
    bool SaveParamToFile(FILE* f) override;
    // Adds the children in order.
    virtual bool CreateFilterList() = 0;
    virtual bool LoadUserParamFromFile(FILE* f);
    // text points at the "ISO" that opens a user-configuration section.
    virtual bool LoadUserParamFromString(const char* text);
    virtual bool LoadUserParamFile(const char* path);

    // Appends a child (not owned). A non-null suffix is appended to the
    // child's instance name. False for a null filter, a suffix that does not
    // fit the name, or when memory runs out.
    bool AddFilter(CFilter* filter, const char* suffix = nullptr, bool preloaded = false);
    void Clear();
    void ResetLoadedFlags();
    bool CheckAllLoaded();
    // m_bFilterListBuilt here and FilterListBuilt() of every child.
    bool FilterListBuilt() const override;

    FilterList m_FilterList;
    // Cleared when CreateFilterList fails (a constructor, Initialize or
    // SetFilterName records the result).
    bool m_bFilterListBuilt = true;
};

#endif
