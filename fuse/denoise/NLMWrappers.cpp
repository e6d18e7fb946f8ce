// Parameter wrappers of the NLM filter (store the parameter block, print one line, run one
// kernel) and the filling of the tuning fields from the denoise flow's parameters.
#include <cstdint>
#include <cstdio>

#include "fuse/core/DebugLog.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace {

// What one wrapper stores. Null pointers mark the values the wrapper does not take.
struct ParamBlock {
    // Function name that CheckBlock puts into its error lines, so a refused call can be traced
    // back to the wrapper that built the block.
    const char* name;
    // Copied to m_nMaxY unchanged; each wrapper passes the m_nMaxValue of the image it filters
    // (the level image on the 8-bit paths, the Y image on the split ones).
    int32_t maxY;
    // Y noise bounds as the caller gives them; StoreBlock shifts them only on the 8-bit paths, and
    // the fusion noise is derived from the stored, shifted values.
    int minYNoise;
    int maxYNoise;
    // When takesUV is set, exactly two entries are read, for U and V. CheckBlock refuses a null
    // pointer in that case, so the printf lines after StoreBlock can dereference it.
    const int* uvNoise;
    bool takesUV;
    int alpha;
    int addBackY;
    // For each of these pointers, null leaves the matching member as an earlier call set it rather
    // than clearing it.
    const int* addBackUV;
    const int* addBackH;
    // Q4 coefficient: each fusion noise is (coef x noise + 8) >> 4, so 16 keeps the noise as it is
    // and 24 raises a noise of 100 to 150.
    const int* aftFusionYNoiseCoef;
    int ghostLowered;  // number of m_nGhostAddBack entries lowered (0, 2 or 3)
    const int* shift;  // 16-bit paths: 0..15
    bool eightBit;     // noise values shifted right by Shift, at least 1; Shift 0..9
};

// Checks the block before anything is stored: a missing UVNoise pair or a Shift outside 0..15.
bool CheckBlock(const ParamBlock& b) {
    // The UV test runs first, so a block with both faults logs only the missing pair.
    if (b.takesUV && b.uvNoise == nullptr) {
        XlqLogError("%s: no UVNoise values", b.name);
        return false;
    }
    // 8-bit blocks allow Shift up to 9 and 16-bit ones up to 15. A null shift pointer, as the
    // H-band wrappers pass, skips the range test entirely.
    const int maxShift = b.eightBit ? 9 : 15;
    if (b.shift != nullptr && (*b.shift < 0 || *b.shift > maxShift)) {
        XlqLogError("%s: Shift %d outside 0..%d", b.name, *b.shift, maxShift);
        return false;
    }
    return true;
}

// Stores the block in wrapper order: MaxY, noise values, Q15 reciprocals, Alpha and add-backs,
// fusion noise, ghost lowering.
void StoreBlock(CNLMDNSFilter7x7& f, const ParamBlock& b) {
    f.m_nMaxY = b.maxY;
    // The 8-bit image is the level shifted right by Shift: so are its noise values.
    auto noise = [&](int v) {
        if (!b.eightBit) return v;
        // The & 31 keeps the shift count inside the int width. Every 8-bit block carries a shift
        // that CheckBlock has already held to 0..9.
        const int s = v >> (*b.shift & 31);
        return s > 0 ? s : 1;
    };
    f.m_nMinYNoise = noise(b.minYNoise);
    f.m_nMaxYNoise = noise(b.maxYNoise);
    // Without UV, both m_nUVNoise entries and their reciprocals keep their earlier values.
    if (b.takesUV) {
        for (int i = 0; i < 2; ++i) {
            f.m_nUVNoise[i] = noise(b.uvNoise[i]);
            // Q15 reciprocal 32768 / noise, truncated: a noise of 64 gives 512 and a noise of 300
            // gives 109. A zero noise, possible only on 16-bit paths, stores 0 instead of
            // dividing.
            f.m_nUVNoiseRecip[i] = f.m_nUVNoise[i] != 0 ? 0x8000 / f.m_nUVNoise[i] : 0;
        }
    }
    // The selections use Alpha as alpha/128 of the gap between the smallest and the middle
    // directional distance. At 128 the threshold sits at the middle distance, and at 0 at the
    // smallest.
    f.m_nAlpha = b.alpha;
    f.m_nAddBackYCoef = b.addBackY;
    if (b.addBackUV != nullptr) f.m_nAddBackUVCoef = *b.addBackUV;
    if (b.addBackH != nullptr) f.m_nAddBackHCoef = *b.addBackH;
    // Computed from m_nMinYNoise and m_nMaxYNoise after they were stored, so on 8-bit paths the
    // coefficient scales the already shifted noise. The product is formed in 64 bits.
    if (b.aftFusionYNoiseCoef != nullptr) {
        const int64_t c = *b.aftFusionYNoiseCoef;
        // m_nFusionMaxYNoise feeds SelectDirectionThresholdFusion, which blends it with
        // m_nMaxYNoise when m_nNoiseCoefThre is at most 127 and uses it alone otherwise.
        f.m_nFusionMinYNoise = (int32_t)((c * f.m_nMinYNoise + 8) >> 4);
        f.m_nFusionMaxYNoise = (int32_t)((c * f.m_nMaxYNoise + 8) >> 4);
    }
    // Ghost add-backs are only ever lowered: each entry becomes the smaller of its current value
    // and the new coefficient, so a sequence of calls leaves the minimum seen. A block with
    // ghostLowered 2 or 3 must carry addBackUV, and one with 3 must also carry addBackH, since
    // both are dereferenced here. Every such wrapper passes them.
    if (b.ghostLowered >= 2) {
        if (b.addBackY < f.m_nGhostAddBack[0]) f.m_nGhostAddBack[0] = b.addBackY;
        if (*b.addBackUV < f.m_nGhostAddBack[1]) f.m_nGhostAddBack[1] = *b.addBackUV;
    }
    if (b.ghostLowered >= 3 && *b.addBackH < f.m_nGhostAddBack[2]) f.m_nGhostAddBack[2] = *b.addBackH;
}

// Line of the after-fusion and 5x5 Y, U, V wrappers (ghost values as lowered).
void PrintYUVGhostLine(const CNLMDNSFilter7x7& f, int minYNoise, int maxYNoise, const int* uvNoise, int alpha,
                       int addBackY, int addBackUV, int shift) {
    // Reads m_nGhostAddBack, so it must run after StoreBlock to show the lowered entries. The
    // noise values it prints are the caller's, not the shifted ones stored.
    printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackYUV=[%d,%d] Shift=%d GhostAddBack=[%d,%d]\n",
           minYNoise, maxYNoise, uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV, shift, f.m_nGhostAddBack[0],
           f.m_nGhostAddBack[1]);
}

// Line of the multi-frame wrappers with H bands (ghost values as lowered).
void PrintYUVHGhostLine(const CNLMDNSFilter7x7& f, int minYNoise, int maxYNoise, const int* uvNoise, int alpha,
                        int addBackY, int addBackUV, int addBackH) {
    // Same rule as the two-entry line. The H add-back appears third among the arguments and the
    // third ghost entry is the lowered H one.
    printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackYUVH=[%d,%d,%d] GhostAddBack=[%d,%d,%d]\n",
           minYNoise, maxYNoise, uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV, addBackH, f.m_nGhostAddBack[0],
           f.m_nGhostAddBack[1], f.m_nGhostAddBack[2]);
}

// Line of the Y with H wrappers.
void PrintYHLine(int minYNoise, int maxYNoise, int alpha, int addBackY, int addBackH) {
    printf("MinYNoise=%d MaxYNoise=%d Alpha=%d AddBackY=%d AddBackH=%d\n", minYNoise, maxYNoise, alpha, addBackY,
           addBackH);
}

}  // namespace

// Returns false and changes no member when it refuses the level or the frame size. The level bound
// matters because the level indexes nDirNLM.
bool CNLMDNSFilter7x7::SetTuningFromFlow(const CMultiFrameYUVDNSFilter& flow, int level, int frameWidth,
                                          int frameHeight) {
    if (level < 0 || level > 3 || frameWidth <= 0 || frameHeight <= 0) {
        XlqLogError("SetTuningFromFlow: level %d or frame %d x %d refused (level 0..3, positive size)", level,
                    frameWidth, frameHeight);
        return false;
    }
    // Nine knots: LumaNoiseGain clamps luma to 0..255 and reads entries luma >> 5 and the next one
    // (at most 7 and 8), interpolating by the low five bits. Its result is that gain squared over
    // 128.
    for (int i = 0; i < 9; ++i) m_nLumaNoiseTable[i] = flow.nCurveGainList[i];
    for (int i = 0; i < 3; ++i) m_nDirCoef[i] = flow.nDirCoef[i];
    m_bAddBackLocalGainEnable = flow.bAddBackLocalGainEnable != 0;
    // Copied as is, unlike the local-gain flag above. The 3x3, 5x5 abs-diff and fusion weight
    // paths apply the radial gain only when this equals exactly 1.
    m_bRadiusGainEnable = flow.bRadiusGainEnable;
    for (int i = 0; i < 2; ++i) m_nRadiusT[i] = flow.nRadiusT[i];
    for (int i = 0; i < 3; ++i) m_nRadiusGainSlope[i] = flow.nRadiusGainSlope[i];
    // RadialGain shifts the squared radius right by this value, masked to 0..31, before it
    // compares the result with the two radius thresholds.
    m_nR2Shift = flow.nR2Shift;
    // Integer halves: a 4000 x 3000 frame centres at (2000, 1500), and a 4001-wide frame also at x
    // = 2000. RadialGain measures every pixel position it is given from this centre.
    m_nCenterX = frameWidth / 2;
    m_nCenterY = frameHeight / 2;
    // Only the entry for the chosen level is taken.
    m_bDirWeightEnable = flow.nDirNLM[level];
    // When this is at most 127, SelectDirectionThresholdFusion moves the noise from m_nMaxYNoise
    // toward m_nFusionMaxYNoise by (v - T) / (128 - T). For example, T = 64 and v = 96 land
    // halfway. Above 127 it takes the fusion noise alone.
    m_nNoiseCoefThre = flow.nNoiseCoefTH;
    return true;
}

// Each wrapper builds the block, checks it, stores it, prints and then returns the kernel's
// result. A refused block returns false before any member changes. This wrapper lowers no ghost
// entry and takes no fusion coefficient.
bool CNLMDNSFilter7x7::RunDNSYUV16Image2D(CMultiChannelImage& img, CGrayImage& dirMap, int minYNoise, int maxYNoise,
                                          const int* uvNoise, int alpha, int addBackY, int addBackUV, int shift) {
    const ParamBlock b = {"RunDNSYUV16Image2D", img.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, nullptr, nullptr, 0, &shift, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    // Prints the caller's arguments, which on this 16-bit path are also the stored noise values.
    printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackY=%d AddBackUV=%d Shift=%d\n", minYNoise,
           maxYNoise, uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV, shift);
    return DNSYUV16Image2D(img, dirMap, shift);
}

bool CNLMDNSFilter7x7::RunDNSY16Image2D(CMultiChannelImage& img, CGrayImage& dirMap, int minYNoise, int maxYNoise,
                                        int alpha, int addBackY, int shift) {
    // Y only: takesUV is false and the UV pointers are null, so m_nUVNoise, its reciprocals and
    // m_nAddBackUVCoef stay as earlier calls left them. It runs the same kernel as the YUV
    // wrapper.
    const ParamBlock b = {"RunDNSY16Image2D", img.m_nMaxValue, minYNoise, maxYNoise, nullptr, false, alpha,
                          addBackY, nullptr, nullptr, nullptr, 0, &shift, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    printf("MinYNoise=%d MaxYNoise=%d Alpha=%d AddBackY=%d Shift=%d\n", minYNoise, maxYNoise, alpha, addBackY, shift);
    return DNSYUV16Image2D(img, dirMap, shift);
}

bool CNLMDNSFilter7x7::RunDNSYUV16Image3D(CMultiChannelImage& img, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                          int minYNoise, int maxYNoise, int aftFusionYNoiseCoef, int alpha,
                                          const int* uvNoise, int addBackY, int addBackUV, int shift) {
    // Lowers the Y and UV ghost entries and derives both fusion noises. noiseMap only reaches the
    // kernel.
    const ParamBlock b = {"RunDNSYUV16Image3D", img.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, nullptr, &aftFusionYNoiseCoef, 2, &shift, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, shift);
    return DNSYUV16Image3D(img, dirMap, noiseMap, shift);
}

bool CNLMDNSFilter7x7::RunDNSYUV16Image3D_L(CMultiChannelImage& yImg, CMultiChannelImage& uvImg, CGrayImage& dirMap,
                                            const CGrayImage& noiseMap, int minYNoise, int maxYNoise,
                                            int aftFusionYNoiseCoef, int alpha, const int* uvNoise, int addBackY,
                                            int addBackUV, int shift) {
    // MaxY comes from the Y image; the UV image only reaches the kernel.
    const ParamBlock b = {"RunDNSYUV16Image3D_L", yImg.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, nullptr, &aftFusionYNoiseCoef, 2, &shift, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, shift);
    return DNSYUV16Image3D_L(yImg, uvImg, dirMap, noiseMap, shift);
}

bool CNLMDNSFilter7x7::RunDNSYUVH16Image2D(const CMultiChannelImage& main, const CBasicImageArray<short>& h,
                                           CGrayImage& dirMap, CYUV420Image& out, int minYNoise, int maxYNoise,
                                           const int* uvNoise, int alpha, int addBackY, int addBackUV, int addBackH,
                                           int hCoef) {
    // With no shift pointer, CheckBlock tests only the UV pair. hCoef goes straight to the kernel
    // and is never stored.
    const ParamBlock b = {"RunDNSYUVH16Image2D", main.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, &addBackH, nullptr, 0, nullptr, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackY=%d AddBackUV=%d AddBackH=%d\n", minYNoise,
           maxYNoise, uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV, addBackH);
    return DNSYUVH16Image2D(main, h, dirMap, out, hCoef);
}

bool CNLMDNSFilter7x7::RunDNSYUVH16Image3D(const CMultiChannelImage& main, const CBasicImageArray<short>& h,
                                           CGrayImage& dirMap, const CGrayImage& noiseMap, CYUV420Image& out,
                                           int minYNoise, int maxYNoise, int aftFusionYNoiseCoef, const int* uvNoise,
                                           int alpha, int addBackY, int addBackUV, int addBackH, int hCoef) {
    const ParamBlock b = {"RunDNSYUVH16Image3D", main.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, &addBackH, &aftFusionYNoiseCoef, 3, nullptr, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVHGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, addBackH);
    return DNSYUVH16Image3D(main, h, dirMap, noiseMap, out, hCoef);
}

bool CNLMDNSFilter7x7::RunDNSYH16Image2D(const CMultiChannelImage& main, const CBasicImageArray<short>& h,
                                         CGrayImage& dirMap, CGrayImage& out, int minYNoise, int maxYNoise, int alpha,
                                         int addBackY, int addBackH, int hCoef) {
    // Stored without CheckBlock. With takesUV false and a null shift, the check could not refuse
    // this block anyway. No ghost entry is lowered.
    const ParamBlock b = {"RunDNSYH16Image2D", main.m_nMaxValue, minYNoise, maxYNoise, nullptr, false, alpha,
                          addBackY, nullptr, &addBackH, nullptr, 0, nullptr, false};
    StoreBlock(*this, b);
    PrintYHLine(minYNoise, maxYNoise, alpha, addBackY, addBackH);
    return DNSYH16Image2D(main, h, dirMap, out, hCoef);
}

bool CNLMDNSFilter7x7::RunDNSYH16Image2D_5x5(const CMultiChannelImage& main, const CBasicImageArray<short>& h,
                                             CGrayImage& dirMap, CGrayImage& out, int minYNoise, int maxYNoise,
                                             int alpha, int addBackY, int addBackH, int hCoef) {
    // Same block as the 7x7 Y with H wrapper; only the kernel differs.
    const ParamBlock b = {"RunDNSYH16Image2D_5x5", main.m_nMaxValue, minYNoise, maxYNoise, nullptr, false, alpha,
                          addBackY, nullptr, &addBackH, nullptr, 0, nullptr, false};
    StoreBlock(*this, b);
    PrintYHLine(minYNoise, maxYNoise, alpha, addBackY, addBackH);
    return DNSYH16Image2D_5x5(main, h, dirMap, out, hCoef);
}

bool CNLMDNSFilter7x7::RunDNSYUV8Image2D(const CRGBYUVImage& src, CMultiChannelImage& level, CGrayImage& dirMap,
                                         int minYNoise, int maxYNoise, int alpha, const int* uvNoise, int addBackY,
                                         int addBackUV, int shift) {
    // 8-bit block: the noise values are shifted right by Shift before storing, and Shift must lie
    // in 0..9. Two ghost entries are lowered although no fusion coefficient is taken. MaxY comes
    // from the level image, not from src.
    const ParamBlock b = {"RunDNSYUV8Image2D", level.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, nullptr, nullptr, 2, &shift, true};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackYUV=[%d,%d] Shift=%d\n", minYNoise, maxYNoise,
           uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV, shift);
    return DNSYUV8Image2D(src, dirMap, level, shift);
}

bool CNLMDNSFilter7x7::RunDNSYUV8Image2D_L(const CRGBYUVImage& src, CMultiChannelImage& level, CGrayImage& dirMap,
                                           const CGrayImage& noiseMap, int minYNoise, int maxYNoise,
                                           int aftFusionYNoiseCoef, int alpha, const int* uvNoise, int addBackY,
                                           int addBackUV, int shift) {
    const ParamBlock b = {"RunDNSYUV8Image2D_L", level.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, nullptr, &aftFusionYNoiseCoef, 2, &shift, true};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    // Prints the caller's unshifted noise and raw coefficient. The two fields named after members
    // show the arguments, which StoreBlock copied into those members unchanged.
    printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackYUV=[%d,%d] Shift=%d GhostAddBack=[%d,%d] "
           "nAftFusionYNoiseCoef=%d m_nAddBackYCoef=%d m_nAddBackUVCoef=%d\n",
           minYNoise, maxYNoise, uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV, shift, m_nGhostAddBack[0],
           m_nGhostAddBack[1], aftFusionYNoiseCoef, addBackY, addBackUV);
    return DNSYUV8Image2D_L(src, dirMap, level, noiseMap, shift);
}

bool CNLMDNSFilter7x7::RunDNSYUV8Image2D_5x5(const CRGBYUVImage& src, CMultiChannelImage& level, CGrayImage& dirMap,
                                             int minYNoise, int maxYNoise, int alpha, const int* uvNoise, int addBackY,
                                             int addBackUV, int shift) {
    const ParamBlock b = {"RunDNSYUV8Image2D_5x5", level.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, nullptr, nullptr, 2, &shift, true};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, shift);
    return DNSYUV8Image2D_5x5(src, dirMap, level, shift);
}

bool CNLMDNSFilter7x7::RunDNSYUV8Image2D_5x5UpWeights(const CRGBYUVImage& src, CMultiChannelImage& level,
                                                      CGrayImage& dirMap, CMultiChannelImage& upWeights, int minYNoise,
                                                      int maxYNoise, int alpha, const int* uvNoise, int addBackY,
                                                      int addBackUV, int shift) {
    // The upWeights image only reaches the kernel; the block matches the plain 8-bit 5x5 wrapper.
    const ParamBlock b = {"RunDNSYUV8Image2D_5x5UpWeights", level.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true,
                          alpha, addBackY, &addBackUV, nullptr, nullptr, 2, &shift, true};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, shift);
    return DNSYUV8Image2D_5x5UpWeights(src, dirMap, level, upWeights, shift);
}

bool CNLMDNSFilter7x7::RunDNSYUVH16Image3D_7x7(const CMultiChannelImage& y, const CBasicImageArray<short>& uv,
                                               const CBasicImageArray<short>& h, CGrayImage& dirMap,
                                               const CGrayImage& noiseMap, CYUV420Image& out, int minYNoise,
                                               int maxYNoise, int aftFusionYNoiseCoef, const int* uvNoise, int alpha,
                                               int addBackY, int addBackUV, int addBackH, int hCoef) {
    // Lowers all three ghost entries. This is a 16-bit block with no shift, so the noise values
    // are stored as given.
    const ParamBlock b = {"RunDNSYUVH16Image3D_7x7", y.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, &addBackH, &aftFusionYNoiseCoef, 3, nullptr, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVHGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, addBackH);
    return DNSYUVH16Image3D_7x7(y, uv, h, dirMap, noiseMap, out, hCoef);
}

bool CNLMDNSFilter7x7::RunDNSYUVH16Image3D_5x5(const CMultiChannelImage& y, const CBasicImageArray<short>& uv,
                                               const CBasicImageArray<short>& h, CGrayImage& dirMap,
                                               const CGrayImage& noiseMap, CYUV420Image& out, int minYNoise,
                                               int maxYNoise, int aftFusionYNoiseCoef, const int* uvNoise, int alpha,
                                               int addBackY, int addBackUV, int addBackH, int hCoef) {
    const ParamBlock b = {"RunDNSYUVH16Image3D_5x5", y.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, &addBackH, &aftFusionYNoiseCoef, 3, nullptr, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVHGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, addBackH);
    return DNSYUVH16Image3D_5x5(y, uv, h, dirMap, noiseMap, out, hCoef);
}

bool CNLMDNSFilter7x7::RunDNSYH16Image3D_5x5(const CMultiChannelImage& low, const CBasicImageArray<short>& h,
                                             CGrayImage& dirMap, const CGrayImage& noiseMap, CYUV420Image& out,
                                             int minYNoise, int maxYNoise, int aftFusionYNoiseCoef,
                                             const int* uvNoise, int alpha, int addBackY, int addBackUV, int addBackH,
                                             int hCoef) {
    // Stores the UV noise and the UV add-back as the YUVH wrappers do, and lowers all three ghost
    // entries.
    const ParamBlock b = {"RunDNSYH16Image3D_5x5", low.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, &addBackH, &aftFusionYNoiseCoef, 3, nullptr, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVHGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, addBackH);
    return DNSYH16Image3D_5x5(low, h, dirMap, noiseMap, out, hCoef);
}

bool CNLMDNSFilter7x7::RunDNSYUV8Image3D_L(const CRGBYUVImage& src, CMultiChannelImage& yImg,
                                           CMultiChannelImage& uvImg, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                           int minYNoise, int maxYNoise, int aftFusionYNoiseCoef, int alpha,
                                           const int* uvNoise, int addBackY, int addBackUV, int shift) {
    // 8-bit split variant: the noise values are shifted before the fusion noise is derived from
    // them.
    const ParamBlock b = {"RunDNSYUV8Image3D_L", yImg.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, nullptr, &aftFusionYNoiseCoef, 2, &shift, true};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, shift);
    return DNSYUV8Image3D_L(src, dirMap, noiseMap, yImg, uvImg, shift);
}

bool CNLMDNSFilter7x7::RunDNSYUV8Image3D_5x5(const CRGBYUVImage& src, CMultiChannelImage& yImg,
                                             CMultiChannelImage& uvImg, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                             int minYNoise, int maxYNoise, int aftFusionYNoiseCoef, int alpha,
                                             const int* uvNoise, int addBackY, int addBackUV, int shift) {
    const ParamBlock b = {"RunDNSYUV8Image3D_5x5", yImg.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, nullptr, &aftFusionYNoiseCoef, 2, &shift, true};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, shift);
    return DNSYUV8Image3D_5x5(src, dirMap, noiseMap, yImg, uvImg, shift);
}

bool CNLMDNSFilter7x7::RunDNSYUV16Image2D_5x5(CMultiChannelImage& img, CGrayImage& dirMap, int minYNoise,
                                              int maxYNoise, int alpha, const int* uvNoise, int addBackY,
                                              int addBackUV, int shift) {
    // Unlike RunDNSYUV16Image2D, this 16-bit 5x5 wrapper lowers two ghost entries, though it still
    // takes no fusion coefficient.
    const ParamBlock b = {"RunDNSYUV16Image2D_5x5", img.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, nullptr, nullptr, 2, &shift, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, shift);
    return DNSYUV16Image2D_5x5(img, dirMap, shift);
}

bool CNLMDNSFilter7x7::RunDNSYUV16Image3D_5x5(CMultiChannelImage& yImg, CMultiChannelImage& uvImg,
                                              CGrayImage& dirMap, const CGrayImage& noiseMap, int minYNoise,
                                              int maxYNoise, int aftFusionYNoiseCoef, int alpha, const int* uvNoise,
                                              int addBackY, int addBackUV, int shift) {
    // Same block as the 16-bit 3D wrappers; MaxY comes from the Y image.
    const ParamBlock b = {"RunDNSYUV16Image3D_5x5", yImg.m_nMaxValue, minYNoise, maxYNoise, uvNoise, true, alpha,
                          addBackY, &addBackUV, nullptr, &aftFusionYNoiseCoef, 2, &shift, false};
    if (!CheckBlock(b)) return false;
    StoreBlock(*this, b);
    PrintYUVGhostLine(*this, minYNoise, maxYNoise, uvNoise, alpha, addBackY, addBackUV, shift);
    return DNSYUV16Image3D_5x5(yImg, uvImg, dirMap, noiseMap, shift);
}
