// Chroma-stretch gain written from the stage description (normal and skin gain mixed, then the
// limits), shared by the tests of the stretch forms.
#pragma once

#include <stdint.h>

#include "fuse/tone/ColourStretch.h"

inline int RefGain(const UVStretchParams& p, const int16_t* E, const int16_t* S, int Ye, int Yr, int R, int X) {
    const int T0 = p.nUVStretchYThres[0], T1 = p.nUVStretchYThres[1];
    int gn = 256;
    if (!(Ye <= T0 || Ye >= T1)) gn = (R > Ye) ? E[Ye] * R / Ye : (512 - E[Yr]) * R / Ye;
    if (Ye != 0 && X != 0) {
        int gs = 256;
        if (!(Ye <= T0 || Ye >= T1)) gs = (R > Ye) ? S[Yr] * R / Ye : (512 - S[Yr]) * R / Ye;
        int g = ((128 - X) * gn + X * gs + 64) / 128;
        const int hi = ((128 - X) * p.nUVStretchRate[1] + X * p.nUVStretchRateSkin[1] + 64) / 128;
        const int lo = ((128 - X) * p.nUVStretchRate[0] + X * p.nUVStretchRateSkin[0] + 64) / 128;
        return g > hi ? hi : (g < lo ? lo : g);
    }
    return gn > p.nUVStretchRate[1] ? p.nUVStretchRate[1] : (gn < p.nUVStretchRate[0] ? p.nUVStretchRate[0] : gn);
}
