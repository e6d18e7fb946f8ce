// The order of the virtual operations is part of the interface: the flows and
// filters that inherit the kernel class repeat it in their own tables.
#include <gtest/gtest.h>
#include <string.h>

#include "PyramidTestUtil.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {

// Slot of a virtual member in the table (Itanium C++ ABI on x86-64: a pointer
// to a virtual member holds 1 + the byte offset of its slot).
template <typename F>
long Slot(F f) {
    // This is the two-word Itanium representation of a pointer to member function: the function
    // word and the this adjustment.
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    // Compilation fails if the member pointer is not exactly those two words.
    static_assert(sizeof(F) == sizeof(rep), "pointer-to-member layout");
    memcpy(&rep, &f, sizeof(rep));
    // An even function word marks a non-virtual member; -1 then never matches a position, so the
    // test reports it.
    if ((rep.ptr & 1) == 0) return -1;
    // The virtual flag is removed and the byte offset turned into a slot index: with 8-byte
    // pointers, a word of 17 gives slot 2.
    return long((rep.ptr - 1) / sizeof(void*));
}

}  // namespace

// Every listed operation must be virtual and sit exactly at its list position, starting from slot
// 0. Inserting, removing or reordering any virtual member before the last one shifts the positions
// and fails here.
TEST(KernelTable, VirtualOperationsStandInTheirPositions) {
    typedef CGaussianPyramid2 G;
    const long slots[] = {
        Slot(&G::DownScaleByteImage2_opt),      Slot(&G::UpScaleByteImage2_opt),
        Slot(&G::DownScaleShortImage2_opt),     Slot(&G::UpScaleShortImage2_opt),
        Slot(&G::DownScaleUShortImage5Tap),     Slot(&G::UpScaleUShortImage2),
        Slot(&G::DownScaleIntImage5Tap),        Slot(&G::UpScaleIntImage2),
        Slot(&G::DownScaleByteImage6Tap_opt),   Slot(&G::UpScaleByteImageBilinear_opt),
        Slot(&G::UpScaleByteImageBilinear2_opt), Slot(&G::DownScaleShortImage6Tap),
        Slot(&G::UpScaleShortImageBilinear),    Slot(&G::DownScaleUShortImage6Tap),
        Slot(&G::UpScaleUShortImageBilinear),   Slot(&G::DownScaleIntImage6Tap),
        Slot(&G::UpScaleIntImageBilinear),      Slot(&G::DownScaleByteRows5Tap),
        Slot(&G::DownScaleByteColumns5Tap),     Slot(&G::DownScaleShortRows5Tap),
        Slot(&G::DownScaleShortColumns5Tap),    Slot(&G::DownScaleByteRows6Tap),
        Slot(&G::DownScaleByteColumns6Tap),     Slot(&G::DownScaleShortRows6Tap),
        Slot(&G::DownScaleShortColumns6Tap),    Slot(&G::DownScaleUShortRows6Tap),
        Slot(&G::DownScaleUShortColumns6Tap),   Slot(&G::UpScaleByteRows),
        Slot(&G::UpScaleByteColumns),           Slot(&G::UpScaleShortRows),
        Slot(&G::UpScaleShortColumns),          Slot(&G::UpScaleUShortRows),
        Slot(&G::UpScaleUShortColumns),         Slot(&G::ExtendByteImage),
        Slot(&G::ExtendShortImage),             Slot(&G::ExtendUShortImage),
        Slot(&G::ExtendIntImage),               Slot(&G::SubtractByteImage),
        Slot(&G::SubtractByteEdge),             Slot(&G::AddBackByteEdge),
        Slot(&G::AddShortImage),                Slot(&G::SubtractShortEdge),
        Slot(&G::AddShortEdge),                 Slot(&G::AddShortEdgeScaled),
        Slot(&G::SubtractUShortImage),          Slot(&G::AddBackUShortEdge),
        Slot(&G::SubtractIntImage),             Slot(&G::AddBackIntEdge),
        Slot(&G::AvgDownScaleByteRows),         Slot(&G::AvgDownScaleByteColumns),
        Slot(&G::AvgDownScaleByteImage),        Slot(&G::AvgDownScaleShortRows),
        Slot(&G::AvgDownScaleShortColumns),     Slot(&G::AvgDownScaleShortImage),
        Slot(&G::LinearUpScaleByteRows),        Slot(&G::LinearUpScaleByteColumns),
        Slot(&G::LinearUpScaleShortRows),       Slot(&G::LinearUpScaleShortColumns),
        Slot(&G::UpScaleByteImageCubic),        Slot(&G::UpScaleShortImageCubic),
    };
    // This keeps the list length and the loop bound in step.
    static_assert(sizeof(slots) / sizeof(slots[0]) == 60, "one entry per virtual operation");
    // Positions in the failure message count from 1.
    for (long i = 0; i < 60; ++i) EXPECT_EQ(slots[i], i) << "position " << i + 1;
}
#endif
