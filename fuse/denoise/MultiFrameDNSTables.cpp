// Brightness tables of the multi-frame denoise filter: the auto boost gains, the two gamma
// tables with the chroma gain that goes with the second, the colour-kill table and the
// operations that apply the gamma tables.
#include <cstdio>

#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

void CMultiFrameYUVDNSFilter::BuildColorKillLUT(int32_t kill[256]) const {
    printf("Build Color Kill LUT\n");
    const int* Y = nKillColorYList;
    const int* C = nKillColorCoef;
    for (int y = 0; y < 256; ++y) {
        int v;
        // A segment is entered only when y lies above its lower knot and at most at its upper
        // one, so its knots differ and the division is defined.
        if (y <= Y[0])
            v = C[0];
        else if (y <= Y[1])
            v = C[0] + (y - Y[0]) * (C[1] - C[0]) / (Y[1] - Y[0]);
        else if (y <= Y[2])
            v = C[1] + (y - Y[1]) * (C[2] - C[1]) / (Y[2] - Y[1]);
        else if (y <= Y[3])
            v = C[2] + (y - Y[2]) * (C[3] - C[2]) / (Y[3] - Y[2]);
        else
            v = C[3];
        kill[y] = v < 0 ? 0 : (v > 256 ? 256 : v);
    }
}
