/*
 * Decides, per preview frame, whether a scene needs HDR capture and which EV bracket to use.
 * Chdrmode::Decide histograms a half-size 8-bit thumbnail through Chdrmodeday and scores it twice
 * from 16 histogram blocks; with the default weights, OP rewards the darkest block and UD the
 * brightest ones. It keeps those flags and scores in sliding history arrays and sets opMode and
 * udMode by vote. When dynamic EV is on, SetNum picks frame counts, SetEV turns the averaged
 * scores, the noise cap and the face brightness into three EV groups, and BuildEVList lays them
 * out as the output list. histogram must run before getmode, because getmode reads the
 * m_nHistTotal that histogram stores.
 */
#include "scene/HdrMode.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "scene/SceneState.h"

namespace xlqscene {

namespace {

template <typename T>
void FillN(T* dst, int n, T v) {
    for (int i = 0; i < n; ++i) dst[i] = v;
}

template <typename T>
void CopyN(T* dst, const T* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace

// ---------------------------------------------------------------------------------
// Chdrmodeday

Chdrmodeday::Chdrmodeday() {
    // Every member starts defined; InitParamList stores the declared defaults.
    CameraNum = nVarThres = nOPThres = nUDThres = 0;
    FrontCamera_ISOxadrGain_Thres_0 = FrontCamera_ISOxadrGain_Thres_1 = 0;
    FrontCamera_Satu_EV_Num_0 = FrontCamera_Satu_EV_Num_1 = FrontCamera_Satu_EV_Num_2 = 0;
    BackCamera_ISOxadrGain_Thres_0 = 0;
    BackCamera_Satu_EV_Num_0_0 = BackCamera_Satu_EV_Num_0_1 = 0;
    BackCamera_Satu_EV_Num_1_0 = BackCamera_Satu_EV_Num_1_1 = 0;
    memset(nHistBlock, 0, sizeof(nHistBlock));
    memset(nHistBlockWeightOP, 0, sizeof(nHistBlockWeightOP));
    memset(nHistBlockWeightUD, 0, sizeof(nHistBlockWeightUD));
    nISONum = 1;
    memset(nISOList, 0, sizeof(nISOList));
    memset(nYNoiseList, 0, sizeof(nYNoiseList));
    memset(nNoiseLevel, 0, sizeof(nNoiseLevel));
    memset(nNoiseLevelEVPlusThres, 0, sizeof(nNoiseLevelEVPlusThres));
    bInterPolation = 0;
    nNighTimeISOxadrGainThres = 0;
    memset(nRearOPScoreLevel, 0, sizeof(nRearOPScoreLevel));
    memset(nRearEVMinus, 0, sizeof(nRearEVMinus));
    memset(nRearOPScoreLevelNightTime, 0, sizeof(nRearOPScoreLevelNightTime));
    memset(nRearEVMinusNightTime, 0, sizeof(nRearEVMinusNightTime));
    memset(nRearUDScoreLevel, 0, sizeof(nRearUDScoreLevel));
    memset(nRearEVPlus, 0, sizeof(nRearEVPlus));
    memset(nRearUDScoreLevelNightTime, 0, sizeof(nRearUDScoreLevelNightTime));
    memset(nRearEVPlusNightTime, 0, sizeof(nRearEVPlusNightTime));
    memset(nFrontOPScoreLevel, 0, sizeof(nFrontOPScoreLevel));
    memset(nFrontEVMinus, 0, sizeof(nFrontEVMinus));
    memset(nFrontOPScoreLevelNightTime, 0, sizeof(nFrontOPScoreLevelNightTime));
    memset(nFrontEVMinusNightTime, 0, sizeof(nFrontEVMinusNightTime));
    memset(nFrontUDScoreLevel, 0, sizeof(nFrontUDScoreLevel));
    memset(nFrontEVPlus, 0, sizeof(nFrontEVPlus));
    memset(nFrontUDScoreLevelNightTime, 0, sizeof(nFrontUDScoreLevelNightTime));
    memset(nFrontEVPlusNightTime, 0, sizeof(nFrontEVPlusNightTime));
    histogramopt = 0;
    memset(nADGWeightMap, 0, sizeof(nADGWeightMap));
    m_nHistTotal = 0;
    nFaceMode = nFaceShiftMode = nFaceShift_ISOxadrGain_Thres = nFaceNumThres = 0;
    nFaceIntensityShiftInterPolation = 0;
    memset(nFaceIntensityShift, 0, sizeof(nFaceIntensityShift));
    nEVMPRate = nEVABSThres = 0;
}

void Chdrmodeday::CreateFilter() { SetFilterName("Chdrmodeday"); }

bool Chdrmodeday::InitParamList() {
    CFilterParameterList& L = m_ParamList;
    bool ok = true;
    // Registers the member, then writes the default whether or not registration succeeded; ok
    // collects any failure but every later parameter is still registered.
    auto add = [&](const char* name, int32_t* v, int32_t lo, int32_t hi, int32_t def) {
        ok = L.Add(name, v, lo, hi) && ok;
        *v = def;
    };
    auto vec = [&](const char* name, int32_t* v, int n, int32_t lo, int32_t hi,
                   const int32_t* defs) {
        ok = L.AddVector(name, v, n, lo, hi) && ok;
        CopyN(v, defs, n);
    };
    static const int32_t kLevels[8] = {0, 50, 80, 100, 200, 200, 200, 200};
    static const int32_t kEVMinus[8] = {0, -5, -10, -15, -15, -15, -15, -15};
    static const int32_t kEVPlus[8] = {0, 5, 8, 10, 10, 10, 10, 10};
    static const int32_t kZero8[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    static const int32_t kHistBlock[16] = {0,   1,   2,   6,   14,  30,  62,  128,
                                           194, 226, 242, 250, 254, 255, 256, 256};
    static const int32_t kWeightOP[16] = {100, 10, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static const int32_t kWeightUD[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 5, 10, 100, 100};
    static const int32_t kISOList[8] = {800, 1200, 1600, 2400, 3200, 4800, 6400, 12800};
    static const int32_t kNoise[8] = {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};
    static const int32_t kEVPlusThres[8] = {15, 12, 10, 8, 6, 4, 2, 0};
    static const int32_t kOnes4[4] = {1, 1, 1, 1};
    static const int32_t kZero9[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};

    add("CameraNum", &CameraNum, 0, 10, 0);
    add("nVarThres", &nVarThres, 0, 256, 10);
    add("nOPThres", &nOPThres, 0, 100, 50);
    add("nUDThres", &nUDThres, 0, 100, 50);
    add("FrontCamera_ISOxadrGain_Thres_0", &FrontCamera_ISOxadrGain_Thres_0, 0, 12800, 1000);
    add("FrontCamera_ISOxadrGain_Thres_1", &FrontCamera_ISOxadrGain_Thres_1, 0, 12800, 4000);
    add("FrontCamera_Satu_EV_Num_0", &FrontCamera_Satu_EV_Num_0, 0, 10, 4);
    add("FrontCamera_Satu_EV_Num_1", &FrontCamera_Satu_EV_Num_1, 0, 10, 5);
    add("FrontCamera_Satu_EV_Num_2", &FrontCamera_Satu_EV_Num_2, 0, 10, 6);
    add("BackCamera_ISOxadrGain_Thres_0", &BackCamera_ISOxadrGain_Thres_0, 0, 12800, 1000);
    add("BackCamera_Satu_EV_Num_0_0", &BackCamera_Satu_EV_Num_0_0, 0, 10, 2);
    add("BackCamera_Satu_EV_Num_0_1", &BackCamera_Satu_EV_Num_0_1, 0, 10, 2);
    add("BackCamera_Satu_EV_Num_1_0", &BackCamera_Satu_EV_Num_1_0, 0, 10, 6);
    add("BackCamera_Satu_EV_Num_1_1", &BackCamera_Satu_EV_Num_1_1, 0, 10, 0);
    vec("nHistBlock", nHistBlock, 16, 0, 256, kHistBlock);
    vec("nHistBlockWeightOP", nHistBlockWeightOP, 16, 0, 1000, kWeightOP);
    vec("nHistBlockWeightUD", nHistBlockWeightUD, 16, 0, 1000, kWeightUD);
    add("nISONum", &nISONum, 1, 8, 8);
    vec("nISOList", nISOList, 8, 1, 2147483647, kISOList);
    vec("nYNoiseList", nYNoiseList, 8, 1, 2147483647, kNoise);
    vec("nNoiseLevel", nNoiseLevel, 8, 0, 1024, kZero8);
    vec("nNoiseLevelEVPlusThres", nNoiseLevelEVPlusThres, 8, 0, 1000, kEVPlusThres);
    add("bInterPolation", &bInterPolation, 0, 1, 1);
    add("nNighTimeISOxadrGainThres", &nNighTimeISOxadrGainThres, 0, 12800, 1000);
    vec("nRearOPScoreLevel", nRearOPScoreLevel, 8, 0, 10000, kLevels);
    vec("nRearEVMinus", nRearEVMinus, 8, -1000, 1000, kEVMinus);
    vec("nRearOPScoreLevelNightTime", nRearOPScoreLevelNightTime, 8, 0, 10000, kLevels);
    vec("nRearEVMinusNightTime", nRearEVMinusNightTime, 8, -1000, 1000, kEVMinus);
    vec("nRearUDScoreLevel", nRearUDScoreLevel, 8, 0, 10000, kLevels);
    vec("nRearEVPlus", nRearEVPlus, 8, -1000, 1000, kEVPlus);
    vec("nRearUDScoreLevelNightTime", nRearUDScoreLevelNightTime, 8, 0, 10000, kLevels);
    vec("nRearEVPlusNightTime", nRearEVPlusNightTime, 8, -1000, 1000, kEVPlus);
    vec("nFrontOPScoreLevel", nFrontOPScoreLevel, 8, 0, 10000, kLevels);
    vec("nFrontEVMinus", nFrontEVMinus, 8, -1000, 1000, kEVMinus);
    vec("nFrontOPScoreLevelNightTime", nFrontOPScoreLevelNightTime, 8, 0, 10000, kLevels);
    vec("nFrontEVMinusNightTime", nFrontEVMinusNightTime, 8, -1000, 1000, kEVMinus);
    vec("nFrontUDScoreLevel", nFrontUDScoreLevel, 8, 0, 10000, kZero8);
    vec("nFrontEVPlus", nFrontEVPlus, 8, -1000, 1000, kZero8);
    vec("nFrontUDScoreLevelNightTime", nFrontUDScoreLevelNightTime, 8, 0, 10000, kZero8);
    vec("nFrontEVPlusNightTime", nFrontEVPlusNightTime, 8, -1000, 1000, kZero8);
    add("histogramopt", &histogramopt, 0, 1, 1);
    // Three rows of four region weights, for the top, middle and bottom thirds by the
    // left-to-right quarters; with the default all-ones map, histogramopt 1 counts exactly like
    // histogramopt 0.
    for (int r = 0; r < 3; ++r) {
        ok = L.AddMatrixRow("nADGWeightMap", nADGWeightMap[r], r, 4, 0, 16) && ok;
        CopyN(nADGWeightMap[r], kOnes4, 4);
    }
    add("nFaceMode", &nFaceMode, 0, 2, 1);
    add("nFaceShiftMode", &nFaceShiftMode, 0, 1, 1);
    add("nFaceShift_ISOxadrGain_Thres", &nFaceShift_ISOxadrGain_Thres, 0, 12800, 0);
    add("nFaceNumThres", &nFaceNumThres, 0, 256, 30);
    add("nFaceIntensityShiftInterPolation", &nFaceIntensityShiftInterPolation, 0, 1, 0);
    vec("nFaceIntensityShift", nFaceIntensityShift, 9, -20, 20, kZero9);
    add("nEVMPRate", &nEVMPRate, 0, 1000, 200);
    add("nEVABSThres", &nEVABSThres, 0, 20, 10);
    return ok;
}

unsigned Chdrmodeday::histogram(const uint8_t* img, int width, int height, unsigned* hist256) {
    // For any histogramopt other than 0 or 1 the caller's counts are kept and only summarised
    // below; Decide passes a zeroed array.
    if (histogramopt == 0 || histogramopt == 1) {
        memset(hist256, 0, 256 * sizeof(unsigned));
    }
    if (img != nullptr && width > 0 && height > 0) {
        const size_t pitch = static_cast<size_t>(width);
        if (histogramopt == 0) {
            for (int y = 0; y < height; ++y) {
                const uint8_t* row = img + static_cast<size_t>(y) * pitch;
                for (int x = 0; x < width; ++x) hist256[row[x]] += 1;
            }
        } else if (histogramopt == 1) {
            // Region of a pixel: with height 90 and width 160, row 61 is in group 61/30 = 2 and
            // column 130 is in group 130/40 = 3, clamped so that the remainder rows and columns
            // join the last group.
            const int rowStep = height / 3;
            const int colStep = width / 4;
            for (int y = 0; y < height; ++y) {
                const uint8_t* row = img + static_cast<size_t>(y) * pitch;
                int rg = rowStep > 0 ? y / rowStep : 0;
                if (rg > 2) rg = 2;
                const int32_t* weights = nADGWeightMap[rg];
                for (int x = 0; x < width; ++x) {
                    int cg = colStep > 0 ? x / colStep : 0;
                    if (cg > 3) cg = 3;
                    hist256[row[x]] += static_cast<unsigned>(weights[cg]);
                }
            }
        }
    }
    uint32_t total = 0;
    double weighted = 0.0;
    for (int j = 0; j < 256; ++j) {
        total += hist256[j];
        weighted += static_cast<double>(j) * hist256[j];
    }
    m_nHistTotal = total;
    unsigned mean = 0;
    // The mean is truncated, so 10 pixels of 0 and 10 of 255 give 127; a histogram with no weight
    // returns 0 and leaves m_nHistTotal 0, which getmode checks.
    if (total > 0) mean = static_cast<unsigned>(static_cast<int64_t>(weighted / total) % 256);
    printf("avg: %d\n", static_cast<int>(mean));
    return mean;
}

void Chdrmodeday::getmode(const uint8_t* /*img*/, bool* flags, int /*width*/, int /*height*/,
                          const unsigned* hist256, float* opScore, float* udScore, int /*iso*/,
                          float /*adrGain*/, int /*exp*/) {
    flags[0] = false;
    flags[1] = false;
    *opScore = 0.0f;
    *udScore = 0.0f;
    if (m_nHistTotal == 0) {
        // No pixel carried weight: nothing to judge, treated like a flat frame.
        printf("avg: %f \n", 0.0);
        return;
    }
    const float total = static_cast<float>(m_nHistTotal);

    float block[16];
    FillN(block, 16, 0.0f);
    int i = 0;
    for (int j = 0; j < 256; ++j) {
        // The block index moves up by at most one per bin, once the bin reaches the next boundary.
        // With the default boundaries, bins 3..5 fall in block 2 and bin 255 in block 13, so
        // blocks 14 and 15 stay empty.
        if (i <= 14 && j >= nHistBlock[i + 1]) ++i;
        block[i] += static_cast<float>(hist256[j]);
    }

    float sum = 0.0f;
    for (int j = 0; j < 256; ++j) {
        sum += static_cast<float>(static_cast<uint64_t>(j) * hist256[j]);
    }
    const float mean = sum / total;
    printf("avg: %f \n", mean);

    // Mean absolute deviation from the mean, not a true variance; a frame whose pixels are all one
    // value gives 0.
    float spread = 0.0f;
    for (int j = 0; j < 256; ++j) {
        spread += static_cast<float>(hist256[j]) * fabsf(static_cast<float>(j) - mean);
    }
    spread = spread / total;
    printf("AVG Variance %f \n", spread);
    // A flat frame ends here with both flags false and both scores 0.
    if (spread < static_cast<float>(nVarThres)) return;

    printf("Train Data: ");
    for (int k = 0; k < 16; ++k) {
        // Each block becomes parts per thousand of the total weight, so the scores do not depend
        // on the thumbnail size.
        block[k] = block[k] * 1000.0f / total;
        printf("%f ", block[k]);
    }
    printf("\n");

    float op = 0.0f;
    printf("OP Each Part: ");
    for (int k = 0; k < 16; ++k) {
        // Example: 5% of the weight in block 0 gives 50 per mille, and with the default weight 100
        // the term is 50 x 0.01 x 100 = 50.
        const float term = block[k] * 0.01f * static_cast<float>(nHistBlockWeightOP[k]);
        printf("%f ", term);
        op += term;
    }
    printf("\n");
    float ud = 0.0f;
    printf("UD Each Part: ");
    for (int k = 0; k < 16; ++k) {
        const float term = block[k] * 0.01f * static_cast<float>(nHistBlockWeightUD[k]);
        printf("%f ", term);
        ud += term;
    }
    printf("\n");
    *opScore = op;
    *udScore = ud;
    // Strict comparison: with the default nOPThres 50, the score 50 from the example above does
    // not set the flag.
    flags[0] = op > static_cast<float>(nOPThres);
    flags[1] = ud > static_cast<float>(nUDThres);
    printf("Score OP %f UD %f \n", op, ud);
}

void Chdrmodeday::SetNum(float isoXgain, int* /*evs*/, int* counts) {
    // The reference group always gets one frame. Only CameraNum 1 and 0 change the other counts,
    // and the front branch never writes counts[2].
    counts[0] = 1;
    const float x = isoXgain;
    if (CameraNum == 1) {
        // A non-positive ISO x gain leaves counts[1] as the caller set it.
        if (x > 0.0f && x < static_cast<float>(FrontCamera_ISOxadrGain_Thres_0)) {
            counts[1] = FrontCamera_Satu_EV_Num_0;
        } else if (x >= static_cast<float>(FrontCamera_ISOxadrGain_Thres_0)) {
            counts[1] = x <= static_cast<float>(FrontCamera_ISOxadrGain_Thres_1)
                            ? FrontCamera_Satu_EV_Num_1
                            : FrontCamera_Satu_EV_Num_2;
        }
    } else if (CameraNum == 0) {
        if (x > 0.0f && x < static_cast<float>(BackCamera_ISOxadrGain_Thres_0)) {
            counts[1] = BackCamera_Satu_EV_Num_0_0;
            counts[2] = BackCamera_Satu_EV_Num_0_1;
        } else if (x >= static_cast<float>(BackCamera_ISOxadrGain_Thres_0) && x < 12800.0f) {
            counts[1] = BackCamera_Satu_EV_Num_1_0;
            counts[2] = BackCamera_Satu_EV_Num_1_1;
        }
    }
}

// Interpolates the luma noise for iso from the first nISONum table entries, clamped to 1..8,
// scales it by adrGain/1024 and maps the result to the largest EV+ that noise level allows.
int Chdrmodeday::NoiseEVPlusCap(int iso, float adrGain) const {
    int n = nISONum;
    if (n < 1) n = 1;
    if (n > 8) n = 8;
    int noise;
    if (iso < nISOList[0]) {
        noise = nYNoiseList[0];
    } else if (iso >= nISOList[n - 1]) {
        noise = nYNoiseList[n - 1];
    } else {
        // The loop stops at the first entry above iso, and the entry before it is at or below iso,
        // so den is positive. Example: with the list 800, 1200 and the noise values 1000, 1400,
        // iso 1000 gives 200 x 400 / 400 + 1000 = 1200.
        int l = 1;
        while (l < n - 1 && !(iso < nISOList[l])) ++l;
        // The product can pass 32 bits with large table entries.
        const int64_t num = static_cast<int64_t>(iso - nISOList[l - 1]) *
                            (static_cast<int64_t>(nYNoiseList[l]) - nYNoiseList[l - 1]);
        const int64_t den = static_cast<int64_t>(nISOList[l]) - nISOList[l - 1];
        noise = static_cast<int>(num / den + nYNoiseList[l - 1]);
    }
    const float k = static_cast<float>(static_cast<double>(adrGain) * (1.0 / 1024) * noise);
    // The first level above k picks the cap. With the default levels all 0, no non-negative k is
    // below any level, so the cap is the last threshold, 0 for the defaults.
    for (int j = 0; j < n; ++j) {
        if (k < static_cast<float>(nNoiseLevel[j])) return nNoiseLevelEVPlusThres[j];
    }
    return nNoiseLevelEVPlusThres[n - 1];
}

// Maps a score onto an 8-entry level table: below the first level or at or above the last one, the
// end EVs are returned as they are, and the cap applies only to scores in between.
int Chdrmodeday::ScoreToEV(float score, const int32_t* levels, const int32_t* evList,
                           bool capMiddle, int cap) const {
    if (score < static_cast<float>(levels[0])) return evList[0];
    if (score >= static_cast<float>(levels[7])) return evList[7];
    int j = 1;
    while (j < 7 && !(score < static_cast<float>(levels[j]))) ++j;
    int ev;
    if (bInterPolation == 1) {
        // Example with the default levels and EV minus values: score 65 gives j = 2 and steps =
        // 15, so ev = -5 + (-5 x 15) / 30 = -7 (the division truncates toward zero); without
        // interpolation ev is -10.
        const int64_t steps = static_cast<int64_t>(score - static_cast<float>(levels[j - 1]));
        ev = evList[j - 1] + static_cast<int>((static_cast<int64_t>(evList[j]) - evList[j - 1]) *
                                              steps / (levels[j] - levels[j - 1]));
    } else {
        ev = evList[j];
    }
    if (capMiddle && ev > cap) ev = cap;
    return ev;
}

void Chdrmodeday::SetEV(float opScore, float udScore, int* evs, int* counts, int iso,
                        float adrGain, int exp, int faceLuma) {
    const int cap = NoiseEVPlusCap(iso, adrGain);
    printf("Noise Max EV+: %i \n", cap);

    const float isoXgain = static_cast<float>(iso) * adrGain;
    // At or above nNighTimeISOxadrGainThres the night tables are used.
    const bool night = !(isoXgain < static_cast<float>(nNighTimeISOxadrGainThres));
    // Any non-zero CameraNum selects the front tables, while SetNum assigns counts only for
    // CameraNum 1.
    const bool front = CameraNum != 0;
    const int32_t* opLevels;
    const int32_t* evMinus;
    const int32_t* udLevels;
    const int32_t* evPlus;
    if (front) {
        opLevels = night ? nFrontOPScoreLevelNightTime : nFrontOPScoreLevel;
        evMinus = night ? nFrontEVMinusNightTime : nFrontEVMinus;
        udLevels = night ? nFrontUDScoreLevelNightTime : nFrontUDScoreLevel;
        evPlus = night ? nFrontEVPlusNightTime : nFrontEVPlus;
    } else {
        opLevels = night ? nRearOPScoreLevelNightTime : nRearOPScoreLevel;
        evMinus = night ? nRearEVMinusNightTime : nRearEVMinus;
        udLevels = night ? nRearUDScoreLevelNightTime : nRearUDScoreLevel;
        evPlus = night ? nRearEVPlusNightTime : nRearEVPlus;
    }

    // evs[0] comes from the OP score, and evs[2] from the UD score only when a bright group
    // exists; evs[1] keeps the caller's value, 0 from Decide.
    evs[0] = ScoreToEV(opScore, opLevels, evMinus, false, 0);
    if (counts[2] != 0) evs[2] = ScoreToEV(udScore, udLevels, evPlus, true, cap);

    // Brightness of the face shifts the EVs.
    const float exposure = static_cast<float>(exp > 1 ? exp : 1);
    if (faceLuma > 0 && nFaceMode > 0 &&
        exposure * static_cast<float>(iso) * adrGain >
            static_cast<float>(nFaceShift_ISOxadrGain_Thres)) {
        // Face luma is read in steps of 32 with the step index capped at 8, matching the 9 shift
        // entries. Example: luma 100 gives idx 3 and frac 4, so the interpolated shift is (4 x
        // s[4] + 28 x s[3] + 16) / 32, rounded.
        int idx = faceLuma / 32;
        const int frac = faceLuma % 32;
        if (idx > 8) idx = 8;
        const int next = idx < 8 ? idx + 1 : 8;
        int shift;
        if (nFaceIntensityShiftInterPolation == 0) {
            shift = nFaceIntensityShift[idx];
        } else {
            shift = (frac * nFaceIntensityShift[next] + (32 - frac) * nFaceIntensityShift[idx] + 16) /
                    32;
        }
        if (nFaceShiftMode == 0) {
            evs[0] += shift;
            evs[1] += shift;
            evs[2] += shift;
            printf("Face EV Shift %i\n", shift);
        } else if (nFaceShiftMode == 1 && shift < 0) {
            evs[0] -= evs[2];
            evs[1] -= evs[2];
            evs[2] = 0;
            printf("Face EV Shift %i\n", 0);
        }
    }

    // Merge groups of equal EV.
    if (evs[1] == evs[2]) {
        // The bright group folds into the reference group, and the reference group folds into the
        // dark group too when all three EVs are equal.
        counts[1] += counts[2];
        counts[2] = 0;
        if (evs[0] == evs[1]) {
            counts[0] += counts[1];
            counts[1] = 0;
        }
        evs[2] = 0;
    } else if (evs[1] == evs[0]) {
        counts[0] += counts[1];
        counts[1] = 0;
        if (counts[2] == 0) evs[2] = 0;
    } else if (counts[2] == 0) {
        evs[2] = 0;
    }
    // Compaction moves non-empty groups to the front. Example: evs {0, 0, 8} with counts {1, 2, 2}
    // merge into counts {3, 0, 2}, and this step then gives evs {0, 8, 0} with counts {3, 2, 0}.
    if (counts[1] == 0) {
        evs[1] = evs[2];
        counts[1] = counts[2];
        evs[2] = 0;
        counts[2] = 0;
    }
    if (counts[0] == 0) {
        evs[0] = evs[1];
        counts[0] = counts[1];
        evs[1] = evs[2];
        counts[1] = counts[2];
        evs[2] = 0;
        counts[2] = 0;
    }
}

// ---------------------------------------------------------------------------------
// Chdrmode

Chdrmode::Chdrmode()
    : hdrEVsequence(0),
      hdrdynamicEV(0),
      hdrnum(0),
      hdropin(0),
      hdrudin(0),
      hdrScoreAVGNum(1),
      nMaxEVStep(1),
      m_nFrameCount(0),
      m_nProcessType(0),
      m_pThumbnail(nullptr),
      m_nFrameWidth(0),
      m_nFrameHeight(0),
      m_nThumbWidth(0),
      m_nThumbHeight(0),
      m_pCfgText(nullptr),
      m_nCfgTextLen(0) {
    // The history arrays start zeroed, so votes and score averages over a partly filled window
    // read zeros.
    memset(m_bOPHistory, 0, sizeof(m_bOPHistory));
    memset(m_bUDHistory, 0, sizeof(m_bUDHistory));
    FillN(m_fOPScoreHistory, kHistoryLength, 0.0f);
    FillN(m_fUDScoreHistory, kHistoryLength, 0.0f);
    memset(m_szCfgVersion, 0, sizeof(m_szCfgVersion));
}

// Frees the two buffers this object owns, then empties both parameter lists before Clear() runs.
Chdrmode::~Chdrmode() {
    delete[] m_pCfgText;
    delete[] m_pThumbnail;
    m_hdrmodeday.m_ParamList.Clear();
    m_ParamList.Clear();
    Clear();
}

void Chdrmode::CreateFilter() { SetFilterName("Chdrmode"); }

bool Chdrmode::CreateFilterList() {
    const int before = m_FilterList.count;
    // Succeeds only when AddFilter's result equals the filter count before the call plus one.
    return AddFilter(&m_hdrmodeday, nullptr) == before + 1;
}

bool Chdrmode::InitParamList() {
    bool ok = true;
    auto add = [&](const char* name, int32_t* v, int32_t lo, int32_t hi, int32_t def) {
        ok = m_ParamList.Add(name, v, lo, hi) && ok;
        *v = def;
    };
    add("hdrEVsequence", &hdrEVsequence, 0, 2, 0);
    add("hdrdynamicEV", &hdrdynamicEV, 0, 1, 0);
    // The upper bound keeps the vote window within the history arrays.
    add("hdrnum", &hdrnum, 0, kHistoryLength, 10);
    add("hdropin", &hdropin, 0, 20, 6);
    add("hdrudin", &hdrudin, 0, 20, 6);
    add("hdrScoreAVGNum", &hdrScoreAVGNum, 1, 20, 3);
    add("nMaxEVStep", &nMaxEVStep, 1, 20, 10);
    return ok;
}

bool Chdrmode::Setup() {
    bool ok = m_hdrmodeday.Initialize();
    ok = Initialize() && ok;
    m_nFrameCount = 0;
    // A handle analyses with an empty window until its parameter text sets hdrnum.
    hdrnum = 0;
    return ok;
}

void Chdrmode::ClearHistory() {
    // Clears only the entries of the current window, at most kHistoryLength.
    const int n = hdrnum < kHistoryLength ? hdrnum : kHistoryLength;
    for (int i = 0; i < n; ++i) {
        m_bOPHistory[i] = 0;
        m_bUDHistory[i] = 0;
        m_fOPScoreHistory[i] = 0.0f;
        m_fUDScoreHistory[i] = 0.0f;
    }
}

int Chdrmode::FaceMeanLuma(const XLQHDRDetectInput& in) const {
    const int width = m_nFrameWidth;
    const int height = m_nFrameHeight;
    // Clips to 0..size inclusive, so that x1 and y1 can serve as exclusive ends.
    auto clip = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    const XLQHDRFaceRect& f = in.faces[0];
    const int x0 = clip(f.x0, width);
    const int x1 = clip(f.x1, width);
    const int y0 = clip(f.y0, height);
    const int y1 = clip(f.y1, height);
    printf("face location x0 %i x1 %i y0 %i y1 %i\n", x0, x1, y0, y1);

    unsigned hist[256];
    memset(hist, 0, sizeof(hist));
    // The thumbnail is half the frame size, so frame coordinates are halved to index it.
    const int pitch = width / 2;
    // Faces whose width plus height is 100 frame pixels or less, or that cover no thumbnail row,
    // add nothing, and the result is then -1.
    if ((y1 + x1 - x0 - y0) > 100 && y0 / 2 < y1 / 2 && m_pThumbnail != nullptr) {
        for (int r = y0 / 2; r < y1 / 2; ++r) {
            const uint8_t* row = m_pThumbnail + static_cast<size_t>(r) * pitch;
            for (int c = x0 / 2; c < x1 / 2; ++c) hist[row[c]] += 1;
        }
    }
    int64_t total = 0;
    int64_t weighted = 0;
    // Bins 20..249 count only where they hold more than nFaceNumThres pixels, so sparse levels and
    // near-black or near-white pixels are ignored; the surviving total must also pass that
    // threshold, or -1 means no usable face.
    for (int b = 20; b <= 249; ++b) {
        if (static_cast<int64_t>(hist[b]) > m_hdrmodeday.nFaceNumThres) {
            total += hist[b];
            weighted += static_cast<int64_t>(b) * hist[b];
        }
    }
    if (total > m_hdrmodeday.nFaceNumThres) return static_cast<int>(weighted / total);
    return -1;
}

// Lays the groups out as dark, then the entries bridging to the reference, then the reference,
// then the entries bridging to the bright EV and the bright group. The list is cut at
// XLQ_HDR_DETECT_MAX_EV entries, and RefIdx is set to the reference frame.
void Chdrmode::BuildEVList(const int* evs, const int* counts, XLQHDRDetectOutput* out) const {
    const int m = counts[0];
    const int o = counts[1];
    const int h = counts[2];

    int written = 0;       // entries stored in out->EV
    int total = 0;         // entries the list holds before the record's limit
    int evNum = 0;
    int refStart = 0;
    int prev = 0;          // the last entry appended
    auto append = [&](int v) {
        // Entries past the record's limit are still counted in total and become prev, so later
        // bridging entries stay consistent.
        if (written < XLQ_HDR_DETECT_MAX_EV) out->EV[written++] = v;
        ++total;
        prev = v;
    };
    // A group counts as a distinct EV when at least one of its entries fits the record.
    auto group = [&](int v, int n) {
        if (n <= 0) return;
        if (total < XLQ_HDR_DETECT_MAX_EV) ++evNum;
        for (int i = 0; i < n; ++i) append(v);
    };
    // Appends the entries that keep neighbouring EVs at most nMaxEVStep apart; returns their number.
    auto intermediates = [&](int from, int to) {
        const int gap = to - from;
        const int maxStep = nMaxEVStep > 0 ? nMaxEVStep : 1;
        // Example: from -15 to 0 with nMaxEVStep 10, k = 14 / 10 = 1 and step = 15 / 2 = 7, so -8
        // is inserted. A gap no larger than nMaxEVStep, or a falling one, inserts nothing.
        const int k = (gap - 1) / maxStep;
        if (k <= 0) return 0;
        const int step = gap / (k + 1);
        for (int i = 0; i < k; ++i) group(prev + step, 1);
        return k;
    };

    group(evs[0], m);
    const int below = intermediates(evs[0], evs[1]);
    refStart = total;
    group(evs[1], o);
    if (h > 0) {
        intermediates(evs[1], evs[2]);
        group(evs[2], h);
    }

    // The reference starts after the dark group when a reference group exists, else at 0; the
    // entries inserted below the reference move it up in both cases.
    int refIdx = o > 0 ? refStart : below;
    // The total only passes the limit when written equals the limit, so written - 1 is a valid
    // index.
    if (total > XLQ_HDR_DETECT_MAX_EV) {
        printf("EV list of %d frames cut to %d\n", total, XLQ_HDR_DETECT_MAX_EV);
        LogInfo("EV list of %d frames cut to %d", total, XLQ_HDR_DETECT_MAX_EV);
        if (refIdx >= written) refIdx = written - 1;
    }
    const int n = written;
    out->Total_Frame_Num = n;
    out->EV_Num = evNum;
    out->RefIdx = refIdx;

    // Moves each entry equal to the reference EV ahead of the first darker entry before it, then
    // points RefIdx at the first such entry. Example: {-10, 0, 0} with RefIdx 1 becomes {0, 0,
    // -10} with RefIdx 0.
    if (hdrEVsequence >= 1 && n > 0) {
        const int r = out->EV[out->RefIdx];
        for (int p = n - 1; p >= 1; --p) {
            if (out->EV[p] != r) continue;
            for (int q = 0; q < p; ++q) {
                if (out->EV[q] < r) {
                    const int t = out->EV[p];
                    out->EV[p] = out->EV[q];
                    out->EV[q] = t;
                    break;
                }
            }
        }
        for (int i = 0; i < n; ++i) {
            if (out->EV[i] == r) {
                out->RefIdx = i;
                break;
            }
        }
    }
    // Moves brighter entries ahead of darker ones, for example {0, -10, 6} becomes {0, 6, -10}.
    // The swaps never touch an entry equal to the reference, so RefIdx stays valid.
    if (hdrEVsequence == 2 && n > 0) {
        const int r = out->EV[out->RefIdx];
        for (int p = n - 1; p >= 1; --p) {
            if (out->EV[p] <= r) continue;
            for (int q = 0; q < p; ++q) {
                if (out->EV[q] < r) {
                    const int t = out->EV[p];
                    out->EV[p] = out->EV[q];
                    out->EV[q] = t;
                    break;
                }
            }
        }
    }
}

// Runs once per frame. The thumbnail must already hold (m_nFrameWidth/2) x (m_nFrameHeight/2)
// bytes with a pitch of the half width.
void Chdrmode::Decide(const XLQHDRDetectInput& in, int mode, XLQHDRDetectOutput* out) {
    Chdrmodeday& day = m_hdrmodeday;
    const int w = m_nFrameWidth / 2;
    const int h = m_nFrameHeight / 2;

    unsigned hist[256];
    memset(hist, 0, sizeof(hist));
    day.histogram(m_pThumbnail, w, h, hist);

    const int window = hdrnum < kHistoryLength ? hdrnum : kHistoryLength;
    // Once the window is full, every history array drops its oldest entry, so the newest one goes
    // in the last slot.
    if (m_nFrameCount >= window && window > 1) {
        for (int i = 1; i < window; ++i) {
            m_bOPHistory[i - 1] = m_bOPHistory[i];
            m_bUDHistory[i - 1] = m_bUDHistory[i];
            m_fOPScoreHistory[i - 1] = m_fOPScoreHistory[i];
            m_fUDScoreHistory[i - 1] = m_fUDScoreHistory[i];
        }
    }

    bool flags[2] = {false, false};
    float opScore = 0.0f;
    float udScore = 0.0f;
    day.getmode(m_pThumbnail, flags, w, h, hist, &opScore, &udScore, in.iso, in.adrGain, in.exp);
    // Mode 2 forces both detections, so this frame votes for both and dynamic EV always runs.
    if (mode == 2) {
        flags[0] = true;
        flags[1] = true;
    }

    printf("Chdrmode0--num==%lld,%d\n", static_cast<long long>(m_nFrameCount), hdrnum);
    if (window > 0) {
        // The newest entry sits at index min(frames so far, window - 1); with a window of 0, as
        // after Setup, nothing is recorded and both modes stay 0.
        const int idx = m_nFrameCount < window ? static_cast<int>(m_nFrameCount) : window - 1;
        m_bOPHistory[idx] = flags[0] ? 1 : 0;
        m_bUDHistory[idx] = flags[1] ? 1 : 0;
        m_fOPScoreHistory[idx] = opScore;
        m_fUDScoreHistory[idx] = udScore;
    }
    int sumOP = 0;
    int sumUD = 0;
    for (int i = 0; i < window; ++i) {
        sumOP += m_bOPHistory[i] ? 1 : 0;
        sumUD += m_bUDHistory[i] ? 1 : 0;
    }
    printf("hdrmodeday sum===%d %d\n", sumOP, sumUD);
    // The count is raised before the averaging below, so filled includes this frame.
    ++m_nFrameCount;
    out->opMode = sumOP > hdropin ? 1 : 0;
    out->udMode = sumUD > hdrudin ? 1 : 0;

    int evs[3] = {0, 0, 0};
    // Without dynamic EV, the list has one reference frame at EV 0: EV {0}, Total_Frame_Num 1,
    // EV_Num 1, RefIdx 0.
    int counts[3] = {0, 1, 0};
    const bool dynamic =
        hdrdynamicEV == 1 && (mode == 2 || (mode == 1 && (out->opMode == 1 || out->udMode == 1)));
    if (dynamic) {
        int faceLuma = -1;
        // Face brightness is measured only for nFaceMode 1; with nFaceMode 2 faceLuma stays -1 and
        // SetEV applies no face shift.
        if (day.nFaceMode == 1 && in.faceNum > 0) faceLuma = FaceMeanLuma(in);

        day.SetNum(static_cast<float>(in.iso) * in.adrGain, evs, counts);

        // Averages the last hdrScoreAVGNum stored scores, which end at the newest one. Example:
        // window 10, hdrScoreAVGNum 3 and the fifth frame give filled 5, averaging entries 2..4.
        const int filled = m_nFrameCount < window ? static_cast<int>(m_nFrameCount) : window;
        const int used = hdrScoreAVGNum < filled ? hdrScoreAVGNum : filled;
        float opMean = 0.0f;
        float udMean = 0.0f;
        if (used > 0) {
            for (int i = filled - used; i < filled; ++i) {
                opMean += m_fOPScoreHistory[i];
                udMean += m_fUDScoreHistory[i];
            }
            opMean /= static_cast<float>(used);
            udMean /= static_cast<float>(used);
        }
        day.SetEV(opMean, udMean, evs, counts, in.iso, in.adrGain, in.exp, faceLuma);
    }
    BuildEVList(evs, counts, out);
}

}  // namespace xlqscene
