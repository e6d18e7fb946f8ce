/*
 * Registers every tuning field of the up-scale filter with the shared parameter list under its own
 * name, then gives each field its default value. The constructor names the instance and fills the
 * list, and CreateFilter sets the class name. Scalars go in through Add with a pointer and a lower
 * and upper bound. Arrays go in through AddVector, which takes their element count before the
 * bounds.
 */
#include "fuse/resample/PyramidUpScaleFilter.h"

#include "fuse/framework/ParamDefaults.h"

CPyramidUpScaleFilter::CPyramidUpScaleFilter() {
    SetInstanceName("CPyramidUpScaleFilter");
    // The qualified call runs this class's own registration directly.
    CPyramidUpScaleFilter::InitParamList();
}

void CPyramidUpScaleFilter::CreateFilter() { SetClassName("CPyramidUpScaleFilter"); }

void CPyramidUpScaleFilter::InitParamList() {
    CFilterParameterList& l = m_ParamList;
    l.Add("bDumpDebugFile", &bDumpDebugFile, 0, 1);
    l.Add("bYUVPyramidEnable", &bYUVPyramidEnable, 0, 1);
    l.Add("nPyramidMatchLevel", &nPyramidMatchLevel, 0, 16);
    // The three-element vectors hold one value per guide channel and are read by RangeThresholds.
    l.AddVector("nYUVThre", nYUVThre, 3, 1, 256);
    l.AddVector("nYUVThreSlope", nYUVThreSlope, 3, 0, 1024);
    l.AddVector("nYUVThreOffset", nYUVThreOffset, 3, 1, 256);
    l.Add("nMatchLevelMofoOption", &nMatchLevelMofoOption, 0, 16);
    l.Add("nMatchLevelMofoWeight", &nMatchLevelMofoWeight, 0, 128);
    l.Add("nMatchLevelFarErosionOption", &nMatchLevelFarErosionOption, 0, 16);
    l.Add("nMatchLevelFarErosionWeight", &nMatchLevelFarErosionWeight, 0, 128);
    l.Add("nMatchLevelCloseErosionOption", &nMatchLevelCloseErosionOption, 0, 16);
    l.Add("nMatchLevelCloseErosionWeight", &nMatchLevelCloseErosionWeight, 0, 128);
    l.Add("bPyramidSmoothBlurMaskEnable", &bPyramidSmoothBlurMaskEnable, 0, 1);
    // Each of these has four entries, one per level of the four-level guided smoothing.
    l.AddVector("nSmoothMaskMaxIt", nSmoothMaskMaxIt, 4, 0, 256);
    l.AddVector("nSmoothMaskWinW", nSmoothMaskWinW, 4, 1, 256);
    l.AddVector("nSmoothMaskDispThre", nSmoothMaskDispThre, 4, 0, 65536);
    l.AddVector("nSmoothMaskDispRatio", nSmoothMaskDispRatio, 4, 0, 1024);
    l.AddVector("nSmoothMaskThre", nSmoothMaskThre, 4, 0, 65536);
    l.AddVector("nSmoothMaskCoef", nSmoothMaskCoef, 4, 1, 16);
    l.Add("bSmoothMaskStretchEnable", &bSmoothMaskStretchEnable, 0, 1);
    l.Add("nUpScaleWinW", &nUpScaleWinW, 1, 16);
    l.Add("nUpScaleMaskThre", &nUpScaleMaskThre, 0, 65536);
    l.Add("nSharpMaskP", &nSharpMaskP, 0, 65536);
    l.Add("nSharpMaskN", &nSharpMaskN, 0, 65536);
    l.Add("nSharpThreP", &nSharpThreP, 0, 128);
    l.Add("nSharpThreN", &nSharpThreN, 0, 128);
    l.Add("nUpScaleMofoOption", &nUpScaleMofoOption, 0, 16);
    l.Add("nUpScaleMofoWeight", &nUpScaleMofoWeight, 0, 128);
    l.Add("nLevel1Erosion", &nLevel1Erosion, 0, 16);
    l.Add("nLevel1ErosionWeight", &nLevel1ErosionWeight, 0, 128);
    l.Add("nMaskThreshold", &nMaskThreshold, 0, 255);
    l.Add("nBoxFilterKernelSize", &nBoxFilterKernelSize, 1, 11);
    l.Add("nBinaryRate", &nBinaryRate, 1, 255);

    // Debug images are written only when m_bOwnerDumpEnable is also set, and it defaults to 0.
    bDumpDebugFile = 1;
    bYUVPyramidEnable = 0;
    nPyramidMatchLevel = 3;
    // With these three defaults, RangeThresholds gives min(128, 8 + 4s) for a guide sample s: s =
    // 10 gives 48, and any s of 30 or more reaches the cap of 128.
    FillParamValues(nYUVThre, 128);
    FillParamValues(nYUVThreSlope, 512);
    FillParamValues(nYUVThreOffset, 8);
    nMatchLevelMofoOption = 2;
    nMatchLevelMofoWeight = 64;
    nMatchLevelFarErosionOption = 0;
    nMatchLevelFarErosionWeight = 16;
    nMatchLevelCloseErosionOption = 0;
    nMatchLevelCloseErosionWeight = 16;
    bPyramidSmoothBlurMaskEnable = 1;
    SetParamValues(nSmoothMaskMaxIt, {1, 4, 16, 64});
    SetParamValues(nSmoothMaskWinW, {2, 1, 1, 1});
    FillParamValues(nSmoothMaskDispThre, 16);
    SetParamValues(nSmoothMaskDispRatio, {16, 32, 64, 128});
    FillParamValues(nSmoothMaskThre, 256);
    SetParamValues(nSmoothMaskCoef, {14, 12, 10, 9});
    bSmoothMaskStretchEnable = 0;
    // This is the radius of the matching window, so the default of 3 spans 7 x 7 pixels.
    nUpScaleWinW = 3;
    nUpScaleMaskThre = 512;
    nSharpMaskP = 64;
    nSharpMaskN = 64;
    nSharpThreP = 0;
    nSharpThreN = 0;
    nUpScaleMofoOption = 0;
    nUpScaleMofoWeight = 64;
    nLevel1Erosion = 16;
    nLevel1ErosionWeight = 64;
    // BinarizeMask turns these two into a lower threshold of ((70 * 256 / 100) * 45) >> 8 = 31, so
    // mask values ramp from 0 at 31 to 255 at 70.
    nMaskThreshold = 70;
    nBoxFilterKernelSize = 3;
    nBinaryRate = 45;
}
