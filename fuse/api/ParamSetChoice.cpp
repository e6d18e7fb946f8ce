/*
 * Keeps the parameter values of the whole filter tree switchable from one render to the next.
 * CaptureMainParameterSet snapshots every parameter value in tree order, together with the 45
 * knob-target values, into the context as the main set. ApplyParameterSetForIso then does one of
 * three things: it loads the high-ISO text, writes the snapshot back, or only undoes the previous
 * knob writes. It records the resulting knob values as the new base. It then brackets the
 * reference ISO among the "ISO" sections of the user configuration, loads the chosen section and
 * lets xlqHdrSetParams write its knobs through the pointer table built by GetKnobTargets. Capture
 * must run before Apply for any restore to take effect.
 */
#include "fuse/api/ParamSetChoice.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "fuse/core/DebugLog.h"

namespace {

// Positions in the list of knob targets.
enum {
    kT_b2DDenoise = 0,
    kT_nYNoiseScale1,
    kT_nYNoiseScale2,
    kT_nUVNoiseScale1,
    kT_nUVNoiseScale2,
    kT_nYShrinkCoef0,
    kT_nYShrinkCoef1,
    kT_nUShrinkCoef0,
    kT_nUShrinkCoef1,
    kT_nVShrinkCoef0,
    kT_nVShrinkCoef1,
    kT_nGhostLimitPerTh,
    kT_nMinConnectAreaPer,
    kT_nOverExposureNumDropThres,
    kT_nContrastLevel,
    kT_nSatuBoostWeight0,
    // nSatuBoostWeight occupies the 17 slots 15..31, so nBoostGammaRange sits at 32 and the
    // entries that follow count on from there.
    kT_nBoostGammaRange = kT_nSatuBoostWeight0 + 17,
    kT_nBoostGamma,
    kT_nBoostGammaRangeFace,
    kT_nBoostGammaFace,
    kT_nHLPercetage,
    kT_nHLPercetageFace,
    kT_nDarkPercetage,
    kT_nDarkPercetageFace,
    kT_bShadowDetailEnhanceEnable,
    kT_nLevelSharpen0,
    // The four nLevelSharpen slots are 41..44, so the table ends at 45 entries.
    kT_End = kT_nLevelSharpen0 + 4,
};
// Every pointer table in this file is sized by XLQ_KNOB_TARGET_COUNT, so a target added to the
// enum without raising that constant stops the build.
static_assert(kT_End == XLQ_KNOB_TARGET_COUNT, "knob target count");

// Calls fn(filter) for the flow and every filter below it, in text order.
template <typename Fn>
void ForEachFilter(CFilter* f, Fn&& fn) {
    // Pre-order: a node comes before its children. Capture, count and restore therefore all see
    // the parameters in one and the same order.
    fn(f);
    // Only a flow has children, so a plain filter ends the recursion here.
    CMultipleFilterProcessFlow* flow = dynamic_cast<CMultipleFilterProcessFlow*>(f);
    if (flow == nullptr) return;
    for (FilterListNode* n = flow->m_FilterList.pHead; n != nullptr; n = n->next) ForEachFilter(n->pFilter, fn);
}

// Derived values follow every change of the parameters.
void RefreshDerivedValues(CMultiExposureHDRProcessFlowOpt* ctx) {
    // Needed after any direct write into parameter storage, such as a restore or a knob mapping,
    // so that each filter's internal values match its parameters again.
    ForEachFilter(ctx, [](CFilter* f) { f->UpdateInternalParameter(); });
}

int32_t CountParameters(CMultiExposureHDRProcessFlowOpt* ctx) {
    // Summed in 64 bits so that a total beyond the int32 range comes back as -1 instead of
    // wrapping.
    int64_t count = 0;
    ForEachFilter(ctx, [&count](CFilter* f) { count += f->m_ParamList.GetCount(); });
    return count > INT32_MAX ? -1 : (int32_t)count;
}

// True once CaptureMainParameterSet has recorded the set and its knob targets.
bool BaseCaptured(const CMultiExposureHDRProcessFlowOpt* ctx) { return ctx->m_pMainParamValues != nullptr; }

// Writes the snapshot back by walking the tree in the same order as the capture. Items past the
// recorded count keep their current value but still advance the index, so the positions stay
// aligned.
void RestoreMainParameterSet(CMultiExposureHDRProcessFlowOpt* ctx) {
    // Without a snapshot there is nothing to write back.
    if (!BaseCaptured(ctx)) return;
    int32_t i = 0;
    ForEachFilter(ctx, [ctx, &i](CFilter* f) {
        for (const CFilterParameterItem* p = f->m_ParamList.GetHead(); p != nullptr; p = p->next) {
            if (i < ctx->m_nMainParamCount) *p->pValue = ctx->m_pMainParamValues[i];
            ++i;
        }
    });
    // The restored values bypass the filters' own setters, so the derived values must be
    // refreshed.
    RefreshDerivedValues(ctx);
}

// The knob values of the set now in force become the base that the next render with the same set
// returns to.
void SaveKnobTargetBase(CMultiExposureHDRProcessFlowOpt* ctx) {
    int32_t* t[XLQ_KNOB_TARGET_COUNT];
    GetKnobTargets(ctx, t);
    for (int32_t i = 0; i < XLQ_KNOB_TARGET_COUNT; ++i) ctx->m_nKnobTargetBase[i] = *t[i];
}

void RestoreKnobTargetBase(CMultiExposureHDRProcessFlowOpt* ctx) {
    // Without a recorded base there is nothing to undo: the values stand as they are.
    if (!BaseCaptured(ctx)) return;
    int32_t* t[XLQ_KNOB_TARGET_COUNT];
    GetKnobTargets(ctx, t);
    for (int32_t i = 0; i < XLQ_KNOB_TARGET_COUNT; ++i) *t[i] = ctx->m_nKnobTargetBase[i];
}

// The number after "ISO" read the way a string-to-int conversion reads it:
// leading white space, an optional sign, digits up to the first other
// character. Values beyond the 32-bit range saturate.
int32_t ParseSectionIso(const char* p) {
    // Reads at most 10 characters, stopping early at ';' or the end. For example "800;x" gives
    // "800" and then 800, while eleven digits are cut to ten.
    char buf[11];
    size_t n = 0;
    while (n < 10 && p[n] != '\0' && p[n] != ';') {
        buf[n] = p[n];
        ++n;
    }
    buf[n] = '\0';
    // Leading white space is skipped as a string-to-int conversion would skip it.
    size_t i = 0;
    while (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\n' || buf[i] == '\r' || buf[i] == '\v' || buf[i] == '\f')
        ++i;
    bool neg = false;
    if (buf[i] == '+' || buf[i] == '-') {
        neg = buf[i] == '-';
        ++i;
    }
    // Ten digits at most fit in 64 bits, so the accumulation cannot overflow before the saturation
    // below.
    int64_t v = 0;
    while (buf[i] >= '0' && buf[i] <= '9') {
        v = v * 10 + (buf[i] - '0');
        ++i;
    }
    // Negation comes before the clamp, so "-9999999999" saturates to INT32_MIN.
    if (neg) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return (int32_t)v;
}

}  // namespace

// The slots must follow the kT_ indices, because xlqHdrSetParams writes through them by index. The
// pointers lead into the flow itself, its multi-frame denoise filter and its local-curve filter.
void GetKnobTargets(CMultiExposureHDRProcessFlowOpt* ctx, int32_t* t[XLQ_KNOB_TARGET_COUNT]) {
    CMultiFrameYUVDNSFilter& mf = ctx->m_DNSSharpenFlow.m_MultiFrameDNSFilter;
    t[kT_b2DDenoise] = &ctx->b2DDenoise;
    t[kT_nYNoiseScale1] = &ctx->nYNoiseScale[1];
    t[kT_nYNoiseScale2] = &ctx->nYNoiseScale[2];
    t[kT_nUVNoiseScale1] = &ctx->nUVNoiseScale[1];
    t[kT_nUVNoiseScale2] = &ctx->nUVNoiseScale[2];
    t[kT_nYShrinkCoef0] = &mf.nYShrinkCoef[0];
    t[kT_nYShrinkCoef1] = &mf.nYShrinkCoef[1];
    t[kT_nUShrinkCoef0] = &mf.nUShrinkCoef[0];
    t[kT_nUShrinkCoef1] = &mf.nUShrinkCoef[1];
    t[kT_nVShrinkCoef0] = &mf.nVShrinkCoef[0];
    t[kT_nVShrinkCoef1] = &mf.nVShrinkCoef[1];
    t[kT_nGhostLimitPerTh] = &ctx->nGhostLimitPerTh;
    t[kT_nMinConnectAreaPer] = &ctx->nMinConnectAreaPer;
    t[kT_nOverExposureNumDropThres] = &ctx->nOverExposureNumDropThres;
    t[kT_nContrastLevel] = &ctx->m_LocalCurveFilter.nContrastLevel;
    // All 17 saturation weights are addressed individually, so the knob can shift the whole table.
    for (int32_t i = 0; i < 17; ++i) t[kT_nSatuBoostWeight0 + i] = &ctx->nSatuBoostWeight[i];
    t[kT_nBoostGammaRange] = &ctx->nBoostGammaRange;
    t[kT_nBoostGamma] = &ctx->nBoostGamma;
    t[kT_nBoostGammaRangeFace] = &ctx->nBoostGammaRangeFace;
    t[kT_nBoostGammaFace] = &ctx->nBoostGammaFace;
    t[kT_nHLPercetage] = &ctx->nHLPercetage;
    t[kT_nHLPercetageFace] = &ctx->nHLPercetageFace;
    t[kT_nDarkPercetage] = &ctx->nDarkPercetage;
    t[kT_nDarkPercetageFace] = &ctx->nDarkPercetageFace;
    t[kT_bShadowDetailEnhanceEnable] = &ctx->bShadowDetailEnhanceEnable;
    // Four sharpen levels, slots 41..44.
    for (int32_t i = 0; i < 4; ++i) t[kT_nLevelSharpen0 + i] = &ctx->nLevelSharpen[i];
}

int32_t FindUserSections(const char* text, XlqUserSection* out, int32_t maxCount) {
    // A null text or output array yields no sections. A maxCount of zero or less does the same,
    // since the loop never runs.
    if (text == nullptr || out == nullptr) return 0;
    int32_t count = 0;
    const char* from = text;
    while (count < maxCount) {
        const char* hit = strstr(from, "ISO");
        if (hit == nullptr) break;
        // The number is read from just after "ISO". "ISO1600;" gives 1600, and a mark with no
        // digits after it gives 0.
        out[count].nISO = ParseSectionIso(hit + 3);
        // The offset points at the "I" of the mark, so the loader later starts reading at this
        // section's name.
        out[count].nOffset = (size_t)(hit - text);
        printf("ISO = %d \n", out[count].nISO);
        ++count;
        // The next search starts past this mark. Any "ISO" inside a value, not only a section
        // name, is also counted as a section.
        from = hit + 3;
    }
    return count;
}

// The bracketing is meaningful only when the sections are in ascending ISO order; nothing here
// sorts them.
int32_t ChooseUserSection(int32_t refIso, const XlqUserSection* s, int32_t count) {
    if (s == nullptr || count <= 0) return -1;
    // The unsigned cast makes a negative ISO larger than any section, so it picks the last
    // section.
    const uint32_t ref = (uint32_t)refIso;
    // For example, with sections 100, 400 and 800, a reference of 100 or less gives index 0.
    if (ref <= (uint32_t)s[0].nISO) return 0;
    // With the same sections, 801 gives index 2.
    if (ref > (uint32_t)s[count - 1].nISO) return count - 1;
    for (int32_t d = 1; d < count; ++d) {
        printf("usercfg %d ISO = %d \n", d, s[d].nISO);
        // Returns the section before the first one that reaches the reference. Reference 500 gives
        // index 1 (ISO 400), and reference 400 gives index 0 (ISO 100), because 400 >= 400.
        if ((uint32_t)s[d].nISO >= ref) return d - 1;
    }
    return count - 1;
}

int32_t SelectParamReferenceFrame(const int32_t* ev, int32_t frameNum, int32_t refIndex) {
    int32_t ref = -1;
    if (ev != nullptr) {
        // Only the first eight frames are looked at, so a larger frameNum never reads beyond the
        // slots.
        const int32_t n = frameNum < XLQ_INPUT_SLOTS ? frameNum : XLQ_INPUT_SLOTS;
        for (int32_t i = 0; i < n; ++i) {
            // The last frame with EV 0 wins. For example, ev = {-2, 0, 0, 2} gives 2.
            if (ev[i] == 0) ref = i;
        }
    }
    if (ref < 0) ref = refIndex;
    // A fallback refIndex outside 0..7 gives -1.
    return (ref >= 0 && ref < XLQ_INPUT_SLOTS) ? ref : -1;
}

bool CaptureMainParameterSet(CMultiExposureHDRProcessFlowOpt* ctx) {
    if (ctx == nullptr) return false;
    const int32_t count = CountParameters(ctx);
    if (count < 0) return false;
    // At least one element is allocated, so an empty tree still gets a non-null snapshot, which
    // BaseCaptured depends on.
    int32_t* values = new (std::nothrow) int32_t[count > 0 ? count : 1];
    if (values == nullptr) {
        XlqLogError("No memory to keep the parameter set (%d values)", count);
        return false;
    }
    int32_t i = 0;
    // Same walk order as RestoreMainParameterSet, so position i refers to the same parameter in
    // both.
    ForEachFilter(ctx, [values, count, &i](CFilter* f) {
        for (const CFilterParameterItem* p = f->m_ParamList.GetHead(); p != nullptr; p = p->next) {
            if (i < count) values[i] = *p->pValue;
            ++i;
        }
    });
    // A second capture replaces the earlier snapshot and frees its memory.
    delete[] ctx->m_pMainParamValues;
    ctx->m_pMainParamValues = values;
    ctx->m_nMainParamCount = count;
    // The switch point is fixed here from the main set. Later renders compare against this copy,
    // not against whatever nParaISOThre a loaded high-ISO text leaves behind.
    ctx->m_nMainParaISOThre = ctx->nParaISOThre;
    ctx->m_nActiveParamSet = kParamSetMain;
    // The base starts as the main set's own knob values.
    SaveKnobTargetBase(ctx);
    return true;
}

bool ApplyParameterSetForIso(CMultiExposureHDRProcessFlowOpt* ctx, int32_t refIso, const char* highIsoText) {
    if (ctx == nullptr) return false;
    // High-ISO switch, compared as unsigned numbers.
    if (highIsoText != nullptr && (uint32_t)refIso > (uint32_t)ctx->m_nMainParaISOThre) {
        // When the load fails, the set marker and the knob base stay as they were.
        if (!ctx->LoadParameterFromString(highIsoText, nullptr)) return false;
        RefreshDerivedValues(ctx);
        ctx->m_nActiveParamSet = kParamSetHighIso;
        // The base is taken after the high-ISO load, so the next render at this ISO undoes the
        // knobs back to the high-ISO values.
        SaveKnobTargetBase(ctx);
    } else if (ctx->m_nActiveParamSet != kParamSetMain) {
        // Back to the set loaded at init after a high-ISO render.
        RestoreMainParameterSet(ctx);
        // The marker is reset so the next render at low ISO only undoes the knobs.
        ctx->m_nActiveParamSet = kParamSetMain;
        SaveKnobTargetBase(ctx);
    } else {
        // Same set as before: only the knobs of the previous section are undone.
        RestoreKnobTargetBase(ctx);
    }

    // Without a user configuration, the chosen set stands as it is.
    if (ctx->m_pUserCfgText == nullptr) return true;
    XlqUserSection sections[XLQ_MAX_USER_SECTIONS];
    const int32_t count = FindUserSections(ctx->m_pUserCfgText, sections, XLQ_MAX_USER_SECTIONS);
    const int32_t chosen = ChooseUserSection(refIso, sections, count);
    if (chosen < 0) return true;
    char name[16];
    // "ISO" plus a signed 32-bit number needs at most 14 characters and a NUL, so 16 bytes never
    // truncate.
    snprintf(name, sizeof(name), "ISO%d", sections[chosen].nISO);
    printf("Load usercfg %s\n", name);
    XlqLogInfo("Load usercfg %s", name);
    // Each render reads its section afresh.
    ctx->m_UserParamList.ResetLoadedFlags();
    // Loading starts at the chosen section's mark. When the load fails, the knobs are not applied,
    // but the call still reports success.
    if (ctx->LoadUserParamFromString(ctx->m_pUserCfgText + sections[chosen].nOffset)) {
        xlqHdrSetParams(ctx);
    } else {
        XlqLogError("Can not open user hdr parameter file \n");
    }
    return true;
}

// Writes the loaded user knobs through the target table and then refreshes the derived values. One
// high-frequency knob feeds both Y shrink coefficients, and the UV knob feeds all four U and V
// coefficients.
int32_t xlqHdrSetParams(CMultiExposureHDRProcessFlowOpt* ctx) {
    const int32_t* k = ctx->m_UserKnobs;
    int32_t* t[XLQ_KNOB_TARGET_COUNT];
    GetKnobTargets(ctx, t);
    *t[kT_b2DDenoise] = k[kKnob_bDenoise];
    *t[kT_nYNoiseScale1] = k[kKnob_YDenoise_Level_EV0];
    *t[kT_nYNoiseScale2] = k[kKnob_YDenosie_Level_EVPlus];
    *t[kT_nUVNoiseScale1] = k[kKnob_UVDenoise_Level_EV0];
    *t[kT_nUVNoiseScale2] = k[kKnob_UVDenosie_Level_EVPlus];
    *t[kT_nYShrinkCoef0] = k[kKnob_Y_HighFreq_Denoise_Level];
    *t[kT_nYShrinkCoef1] = k[kKnob_Y_HighFreq_Denoise_Level];
    *t[kT_nUShrinkCoef0] = k[kKnob_UV_HighFreq_Denoise_Level];
    *t[kT_nUShrinkCoef1] = k[kKnob_UV_HighFreq_Denoise_Level];
    *t[kT_nVShrinkCoef0] = k[kKnob_UV_HighFreq_Denoise_Level];
    *t[kT_nVShrinkCoef1] = k[kKnob_UV_HighFreq_Denoise_Level];
    *t[kT_nGhostLimitPerTh] = k[kKnob_Ghost_Area_Max];
    *t[kT_nMinConnectAreaPer] = k[kKnob_Ghost_Area_Min];
    *t[kT_nOverExposureNumDropThres] = k[kKnob_Ghost_NG_Max];
    *t[kT_nContrastLevel] = k[kKnob_Contrast_Level];
    // The saturation knob shifts the whole weight table (no clamping); the
    // table holds the values of the set in force when this runs.
    for (int32_t i = 0; i < 17; ++i) *t[kT_nSatuBoostWeight0 + i] += k[kKnob_Saturate_Level] * 16;
    *t[kT_nBoostGammaRange] = k[kKnob_Dark_Gamma_Range];
    *t[kT_nBoostGamma] = k[kKnob_Dark_Gamma_Value];
    *t[kT_nBoostGammaRangeFace] = k[kKnob_Dark_Gamma_Range_Face];
    *t[kT_nBoostGammaFace] = k[kKnob_Dark_Gamma_Value_Face];
    *t[kT_nHLPercetage] = k[kKnob_Bright_Detail_Level];
    *t[kT_nHLPercetageFace] = k[kKnob_Bright_Detail_Level_Face];
    *t[kT_nDarkPercetage] = k[kKnob_Dark_Detail_Level];
    *t[kT_nDarkPercetageFace] = k[kKnob_Dark_Detail_Level_Face];
    *t[kT_bShadowDetailEnhanceEnable] = k[kKnob_bSharpen];
    *t[kT_nLevelSharpen0 + 0] = k[kKnob_Sharpen_High_Freq_Level];
    *t[kT_nLevelSharpen0 + 1] = k[kKnob_Sharpen_MidHigh_Freq_Level];
    *t[kT_nLevelSharpen0 + 2] = k[kKnob_Sharpen_MidLow_Freq_Level];
    *t[kT_nLevelSharpen0 + 3] = k[kKnob_Sharpen_Low_Freq_Level];
    // The knob writes bypass the filters' own setters, so the derived values are refreshed before
    // the render uses them.
    RefreshDerivedValues(ctx);

    // Logs the raw knob values rather than the parameters written, so a saturation shift shows as
    // its knob level.
    XlqLogInfo("xlqHdrSetParams");
    XlqLogInfo("bDenoise = %d", k[kKnob_bDenoise]);
    XlqLogInfo("YDenoise_Level_EV0 = %d YDenosie_Level_EVPlus = %d", k[kKnob_YDenoise_Level_EV0],
               k[kKnob_YDenosie_Level_EVPlus]);
    XlqLogInfo("UVDenoise_Level_EV0 = %d UVDenosie_Level_EVPlus = %d", k[kKnob_UVDenoise_Level_EV0],
               k[kKnob_UVDenosie_Level_EVPlus]);
    XlqLogInfo("Y_HighFreq_Denoise_Level = %d UV_HighFreq_Denoise_Level = %d", k[kKnob_Y_HighFreq_Denoise_Level],
               k[kKnob_UV_HighFreq_Denoise_Level]);
    XlqLogInfo("Ghost_Area_Max = %d Ghost_Area_Min = %d Ghost_NG_Max = %d", k[kKnob_Ghost_Area_Max],
               k[kKnob_Ghost_Area_Min], k[kKnob_Ghost_NG_Max]);
    XlqLogInfo("Contrast_Level = %d Saturate_Level = %d", k[kKnob_Contrast_Level], k[kKnob_Saturate_Level]);
    XlqLogInfo("Dark_Gamma_Range = %d Dark_Gamma_Value = %d", k[kKnob_Dark_Gamma_Range], k[kKnob_Dark_Gamma_Value]);
    XlqLogInfo("Dark_Gamma_Range_Face = %d Dark_Gamma_Value_Face = %d", k[kKnob_Dark_Gamma_Range_Face],
               k[kKnob_Dark_Gamma_Value_Face]);
    XlqLogInfo("Bright_Detail_Level = %d Bright_Detail_Level_Face = %d", k[kKnob_Bright_Detail_Level],
               k[kKnob_Bright_Detail_Level_Face]);
    XlqLogInfo("Dark_Detail_Level = %d Dark_Detail_Level_Face = %d", k[kKnob_Dark_Detail_Level],
               k[kKnob_Dark_Detail_Level_Face]);
    XlqLogInfo("bSharpen = %d", k[kKnob_bSharpen]);
    XlqLogInfo("Sharpen_High_Freq_Level = %d Sharpen_MidHigh_Freq_Level = %d", k[kKnob_Sharpen_High_Freq_Level],
               k[kKnob_Sharpen_MidHigh_Freq_Level]);
    XlqLogInfo("Sharpen_MidLow_Freq_Level = %d Sharpen_Low_Freq_Level = %d", k[kKnob_Sharpen_MidLow_Freq_Level],
               k[kKnob_Sharpen_Low_Freq_Level]);
    return 0;
}
