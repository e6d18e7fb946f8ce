// Class-name texts of the concrete filters and the flow initialisation: a new filter holds an
// empty class name until CreateFilter writes its own text; a flow's Initialize builds its child
// list and registers its parameters again without writing the class name.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuse/ai/AIClass.h"
#include "fuse/align/HomographMappingFilter.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/denoise/YUVDNSSharpenProcessFlow.h"
#include "fuse/filters/CheckSharpnessFilter.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/resample/PyramidUpScaleFilter.h"
#include "fuse/tone/LocalAutoCurveFilter.h"
#include "fuse/tone/YUV420USMFilter.h"

namespace {

struct ClassNameCase {
    const char* label;
    std::function<std::unique_ptr<CFilter>()> make;
    const char* classText;  // what CreateFilter writes
    const char* instance;   // the instance name the construction gives
    bool flow;
    std::vector<std::string> children;  // instance names of the children, in list order
};

std::vector<std::string> ChildNamesOfFlow(const CFilter& f) {
    std::vector<std::string> names;
    const auto* flow = dynamic_cast<const CMultipleFilterProcessFlow*>(&f);
    if (flow == nullptr) return names;
    for (const FilterListNode* n = flow->m_FilterList.pHead; n != nullptr; n = n->next)
        names.push_back(n->pFilter->m_szFilterName);
    return names;
}

template <class T>
std::unique_ptr<CFilter> MakeCreateFilterSubject() {
    return std::unique_ptr<CFilter>(static_cast<CFilter*>(new T()));
}

const std::vector<ClassNameCase>& ClassNameCases() {
    static const std::vector<ClassNameCase> cases = {
        {"HDR flow", MakeCreateFilterSubject<CMultiExposureHDRProcessFlow>, "CMultiExposureHDRProcessFlow",
         "CMultiExposureHDRProcessFlow", true,
         {"CMultipleImagesAlignFilter", "CGhostProcessFilter", "CLocalAutoCurveFilter", "CYUV420USMFilter",
          "CYUVDNSSharpenProcessFlow"}},
        {"align", MakeCreateFilterSubject<CMultipleImagesAlignFilter>, "CMultipleImagesAlignFilter",
         "CMultipleImagesAlignFilter", true, {"CFeaturePointDetection", "CHomographMappingFilter"}},
        {"homography mapping", MakeCreateFilterSubject<CHomographMappingFilter>, "CHomographMappingFilter",
         "CHomographMappingFilter", false, {}},
        {"ghost", MakeCreateFilterSubject<CGhostProcessFilter>, "CGhostProcessFilter", "CGhostProcessFilter", true,
         {}},
        {"local curve", MakeCreateFilterSubject<CLocalAutoCurveFilter>, "CLocalAutoCurveFilter",
         "CLocalAutoCurveFilter", false, {}},
        {"sharpening", MakeCreateFilterSubject<CYUV420USMFilter>, "CYUV420USMFilter", "CYUV420USMFilter", false, {}},
        {"denoise and sharpen", MakeCreateFilterSubject<CYUVDNSSharpenProcessFlow>, "CYUVDNSSharpenProcessFlow",
         "CYUVDNSSharpenProcessFlow", true, {"CMultiFrameYUVDNSFilter", "CCheckSharpnessFilter"}},
        {"multi-frame denoise", MakeCreateFilterSubject<CMultiFrameYUVDNSFilter>, "CMultiFrameYUVDNSFilter",
         "CMultiFrameYUVDNSFilter", true, {}},
        {"sharpness check", MakeCreateFilterSubject<CCheckSharpnessFilter>, "CCheckSharpnessFilter",
         "CCheckSharpnessFilter", false, {}},
        {"pyramid up-scale", MakeCreateFilterSubject<CPyramidUpScaleFilter>, "CPyramidUpScaleFilter",
         "CPyramidUpScaleFilter", false, {}},
        {"AI", MakeCreateFilterSubject<AIClass>, "CAIFlow", "CAIFlow", true, {}},
    };
    return cases;
}

// CreateFilter, called through the CFilter base, writes the class's own text and nothing else;
// construction leaves the text empty (the owners never call CreateFilter).
TEST(FilterClassNames, CreateFilterWritesEachClassText) {
    for (const ClassNameCase& c : ClassNameCases()) {
        SCOPED_TRACE(c.label);
        testing::internal::CaptureStdout();
        std::unique_ptr<CFilter> f = c.make();
        testing::internal::GetCapturedStdout();
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->m_szClassName, "");
        EXPECT_STREQ(f->m_szFilterName, c.instance);
        const int32_t params = f->m_ParamList.GetCount();
        const std::vector<std::string> before = ChildNamesOfFlow(*f);
        EXPECT_EQ(before, c.children);
        f->CreateFilter();
        EXPECT_STREQ(f->m_szClassName, c.classText);
        // Writing the class name touches neither the instance name, the parameters nor the children.
        EXPECT_STREQ(f->m_szFilterName, c.instance);
        EXPECT_EQ(f->m_ParamList.GetCount(), params);
        EXPECT_EQ(ChildNamesOfFlow(*f), before);
        // A second call writes the same text (no appending).
        f->CreateFilter();
        EXPECT_STREQ(f->m_szClassName, c.classText);
    }
}

// A flow's Initialize builds the child list (the same children once more behind those its
// construction added) and then declares the parameters again; it never writes the class name.
// A plain filter's Initialize writes the class name, then declares its parameters again.
TEST(FilterClassNames, InitializeOfFlowsAndPlainFilters) {
    for (const ClassNameCase& c : ClassNameCases()) {
        SCOPED_TRACE(c.label);
        testing::internal::CaptureStdout();
        std::unique_ptr<CFilter> f = c.make();
        testing::internal::GetCapturedStdout();
        ASSERT_NE(f, nullptr);
        const int32_t params = f->m_ParamList.GetCount();
        EXPECT_GT(params, 0);
        f->Initialize();
        EXPECT_EQ(f->m_ParamList.GetCount(), 2 * params);
        EXPECT_STREQ(f->m_szFilterName, c.instance);
        if (c.flow) {
            EXPECT_STREQ(f->m_szClassName, "");
            std::vector<std::string> twice = c.children;
            twice.insert(twice.end(), c.children.begin(), c.children.end());
            EXPECT_EQ(ChildNamesOfFlow(*f), twice);
            const auto* flow = dynamic_cast<const CMultipleFilterProcessFlow*>(f.get());
            ASSERT_NE(flow, nullptr);
            EXPECT_EQ(flow->m_FilterList.nCount, (int32_t)twice.size());
            EXPECT_TRUE(f->FilterListBuilt());
        } else {
            EXPECT_STREQ(f->m_szClassName, c.classText);
        }
    }
}

}  // namespace
