// HDR scene decision: the handle object Chdrmode (a flow holding the frame history
// and the EV-list parameters) and its child filter Chdrmodeday (image thresholds
// and EV tables).
#ifndef XLQ_SCENE_HDRMODE_H
#define XLQ_SCENE_HDRMODE_H

#include <stdint.h>

#include "scene/SceneFilter.h"
#include "scene/XlqHdrDetect.h"

namespace xlqscene {

constexpr int kHistoryLength = 20;

class Chdrmodeday : public CFilter {
public:
    Chdrmodeday();

    CFilter* UpdateInternalParameter() override { return this; }
    bool InitParamList() override;
    void CreateFilter() override;

    // 256-bin histogram of the thumbnail (plain or weighted by nADGWeightMap, as
    // histogramopt says); sets m_nHistTotal; returns the mean luma modulo 256.
    unsigned histogram(const uint8_t* img, int width, int height, unsigned* hist256);
    // Block scores and this frame's two flags (flags[0] OP, flags[1] UD).
    void getmode(const uint8_t* img, bool* flags, int width, int height, const unsigned* hist256,
                 float* opScore, float* udScore, int iso, float adrGain, int exp);
    // Frame count of each EV group for the product ISO x gain.
    void SetNum(float isoXgain, int* evs, int* counts);
    // EV of each group, face shift, then merging of equal groups.
    void SetEV(float opScore, float udScore, int* evs, int* counts, int iso, float adrGain, int exp,
               int faceLuma);

    // Noise cap on the brighter group's EV at this ISO and gain.
    int NoiseEVPlusCap(int iso, float adrGain) const;

    int32_t CameraNum;
    int32_t nVarThres;
    int32_t nOPThres;
    int32_t nUDThres;
    int32_t FrontCamera_ISOxadrGain_Thres_0;
    int32_t FrontCamera_ISOxadrGain_Thres_1;
    int32_t FrontCamera_Satu_EV_Num_0;
    int32_t FrontCamera_Satu_EV_Num_1;
    int32_t FrontCamera_Satu_EV_Num_2;
    int32_t BackCamera_ISOxadrGain_Thres_0;
    int32_t BackCamera_Satu_EV_Num_0_0;
    int32_t BackCamera_Satu_EV_Num_0_1;
    int32_t BackCamera_Satu_EV_Num_1_0;
    int32_t BackCamera_Satu_EV_Num_1_1;
    int32_t nHistBlock[16];
    int32_t nHistBlockWeightOP[16];
    int32_t nHistBlockWeightUD[16];
    int32_t nISONum;
    int32_t nISOList[8];
    int32_t nYNoiseList[8];
    int32_t nNoiseLevel[8];
    int32_t nNoiseLevelEVPlusThres[8];
    int32_t bInterPolation;
    int32_t nNighTimeISOxadrGainThres;
    int32_t nRearOPScoreLevel[8];
    int32_t nRearEVMinus[8];
    int32_t nRearOPScoreLevelNightTime[8];
    int32_t nRearEVMinusNightTime[8];
    int32_t nRearUDScoreLevel[8];
    int32_t nRearEVPlus[8];
    int32_t nRearUDScoreLevelNightTime[8];
    int32_t nRearEVPlusNightTime[8];
    int32_t nFrontOPScoreLevel[8];
    int32_t nFrontEVMinus[8];
    int32_t nFrontOPScoreLevelNightTime[8];
    int32_t nFrontEVMinusNightTime[8];
    int32_t nFrontUDScoreLevel[8];
    int32_t nFrontEVPlus[8];
    int32_t nFrontUDScoreLevelNightTime[8];
    int32_t nFrontEVPlusNightTime[8];
    int32_t histogramopt;
    int32_t nADGWeightMap[3][4];
    uint32_t m_nHistTotal;  // sum of the last histogram (weights included)
    int32_t nFaceMode;
    int32_t nFaceShiftMode;
    int32_t nFaceShift_ISOxadrGain_Thres;
    int32_t nFaceNumThres;
    int32_t nFaceIntensityShiftInterPolation;
    int32_t nFaceIntensityShift[9];
    int32_t nEVMPRate;
    int32_t nEVABSThres;

private:
    // EV from a score through a level list and its EV list.
    int ScoreToEV(float score, const int32_t* levels, const int32_t* evList, bool capMiddle,
                  int cap) const;
};

class Chdrmode : public CMultiFilterProcessFlow {
public:
    Chdrmode();
    ~Chdrmode() override;

    CFilter* UpdateInternalParameter() override { return this; }
    bool InitParamList() override;
    void CreateFilter() override;
    bool CreateFilterList() override;

    // Builds the child and the flow with their declared defaults; afterwards the
    // frame counter and hdrnum are 0. False when memory ran out.
    bool Setup();
    // Clears the first hdrnum entries of the four histories.
    void ClearHistory();

    // Runs the decision on the current thumbnail (m_nFrameWidth/2 x m_nFrameHeight/2)
    // for one analysed frame and fills `out`.
    void Decide(const XLQHDRDetectInput& in, int mode, XLQHDRDetectOutput* out);

    // Mean luma of the first face over the thumbnail, or -1.
    int FaceMeanLuma(const XLQHDRDetectInput& in) const;
    // Fills the EV list of the output from the group EVs and counts.
    void BuildEVList(const int* evs, const int* counts, XLQHDRDetectOutput* out) const;

    Chdrmodeday m_hdrmodeday;
    uint8_t m_bOPHistory[kHistoryLength];
    uint8_t m_bUDHistory[kHistoryLength];
    float m_fOPScoreHistory[kHistoryLength];
    float m_fUDScoreHistory[kHistoryLength];
    int32_t hdrEVsequence;
    int32_t hdrdynamicEV;
    int32_t hdrnum;
    int32_t hdropin;
    int32_t hdrudin;
    int32_t hdrScoreAVGNum;
    int32_t nMaxEVStep;
    int64_t m_nFrameCount;
    int32_t m_nProcessType;
    char m_szCfgVersion[256];
    uint8_t* m_pThumbnail;   // array new; owned
    int32_t m_nFrameWidth;
    int32_t m_nFrameHeight;
    int32_t m_nThumbWidth;
    int32_t m_nThumbHeight;
    char* m_pCfgText;        // array new; owned; zero-terminated
    int32_t m_nCfgTextLen;
};

}  // namespace xlqscene

#endif
