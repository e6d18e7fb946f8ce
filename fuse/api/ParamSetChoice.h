// Choice of the parameter set for one render: the high-ISO text of the
// container above the ISO threshold, then the user-configuration section
// for the reference ISO with its knobs mapped onto the internal parameters.
//
// Every render starts from the set loaded at init: a render at or below the
// threshold uses the main set again after a high-ISO render, and the knobs of
// a section are applied against the values of the set in force, so nothing
// that one render chose carries over into the next.
#ifndef XLQ_FUSE_API_PARAMSETCHOICE_H
#define XLQ_FUSE_API_PARAMSETCHOICE_H

#include <stddef.h>
#include <stdint.h>

#include "fuse/api/MultiExposureHDRProcessFlow.h"

// Sections of a user configuration that are looked at.
#define XLQ_MAX_USER_SECTIONS 20

struct XlqUserSection {
    int32_t nISO;     // the number after "ISO"
    size_t nOffset;   // where its "ISO" starts in the text
};

// Finds up to maxCount "ISO" marks in the text (each search starting three
// characters after the previous mark) and reads the number after each.
// Returns the number of marks found.
int32_t FindUserSections(const char* text, XlqUserSection* out, int32_t maxCount);

// The section for the reference ISO (numbers compared as unsigned 32-bit):
// the last section whose ISO is below it, the first when none is below, the
// last when all are below. -1 when there is no section.
int32_t ChooseUserSection(int32_t refIso, const XlqUserSection* sections, int32_t count);

// The frame whose ISO chooses the parameter set: the last of the first
// min(frameNum, 8) frames with EV 0, else refIndex. -1 when that index does
// not name an input slot.
int32_t SelectParamReferenceFrame(const int32_t* ev, int32_t frameNum, int32_t refIndex);

// Records the parameter values of the whole filter tree as the set loaded at
// init. False when memory runs out.
bool CaptureMainParameterSet(CMultiExposureHDRProcessFlowOpt* ctx);

// Puts the parameter set for the reference ISO in force: the high-ISO text
// when the ISO is above the main set's nParaISOThre and the text exists,
// otherwise the main set; then the user section for that ISO, when the
// context holds a user configuration. False only when the high-ISO text does
// not load.
bool ApplyParameterSetForIso(CMultiExposureHDRProcessFlowOpt* ctx, int32_t refIso, const char* highIsoText);

// Maps the knobs of a loaded user section onto their parameters. Returns 0.
int32_t xlqHdrSetParams(CMultiExposureHDRProcessFlowOpt* ctx);

// Pointers to the parameters the knobs write, in a fixed order
// (XLQ_KNOB_TARGET_COUNT of them).
void GetKnobTargets(CMultiExposureHDRProcessFlowOpt* ctx, int32_t* targets[XLQ_KNOB_TARGET_COUNT]);

#endif
