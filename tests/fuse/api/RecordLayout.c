/* Byte layout of the exported records, checked by the C compiler the host
 * uses; the functions let the C++ tests compare both languages' views. */
#include <stddef.h>

#include "fuse/api/XlqHdrApi.h"

/* Each use becomes a compile-time check, so a record whose field sits at another offset stops the
   build with the message "type.field" (for example "XlqHdrImage.pY"). */
#define CHECK_AT(type, field, off) _Static_assert(offsetof(type, field) == (off), #type "." #field)

CHECK_AT(XlqHdrInitParam, pCfgFilePath, 0);
CHECK_AT(XlqHdrInitParam, pReserved0, 8);
CHECK_AT(XlqHdrInitParam, nReserved, 16);
CHECK_AT(XlqHdrInitParam, nReserved1, 20);
CHECK_AT(XlqHdrInitParam, sensorid, 24);
CHECK_AT(XlqHdrInitParam, nReserved2, 28);
CHECK_AT(XlqHdrInitParam, AISegstr, 32);
CHECK_AT(XlqHdrInitParam, AIFacestr, 40);
CHECK_AT(XlqHdrInitParam, szUserCfgPath, 48);
/* The record ends exactly where szUserCfgPath's XLQ_HDR_USER_CFG_PATH_LEN bytes end, so there is
   no tail padding after the path. */
_Static_assert(sizeof(XlqHdrInitParam) == 48 + XLQ_HDR_USER_CFG_PATH_LEN, "XlqHdrInitParam size");

CHECK_AT(XlqHdrImage, nFormat, 0);
CHECK_AT(XlqHdrImage, nWidth, 4);
CHECK_AT(XlqHdrImage, nHeight, 8);
CHECK_AT(XlqHdrImage, nReserved0, 12);
CHECK_AT(XlqHdrImage, pY, 16);
CHECK_AT(XlqHdrImage, pUV, 24);
CHECK_AT(XlqHdrImage, pV, 32);
CHECK_AT(XlqHdrImage, pReserved1, 40);
CHECK_AT(XlqHdrImage, nYStride, 48);
CHECK_AT(XlqHdrImage, nUVStride, 52);
CHECK_AT(XlqHdrImage, nReserved2, 56);
/* nReserved2 starts at 56 and adrcGain at 64, so eight bytes lie between them. */
CHECK_AT(XlqHdrImage, adrcGain, 64);
CHECK_AT(XlqHdrImage, nExpo, 68);
CHECK_AT(XlqHdrImage, nISO, 72);
CHECK_AT(XlqHdrImage, nEV, 76);
CHECK_AT(XlqHdrImage, nReserved3, 80);
_Static_assert(sizeof(XlqHdrImage) == 88, "XlqHdrImage size");

CHECK_AT(XLQHDRFaceRect, x0, 0);
CHECK_AT(XLQHDRFaceRect, y0, 4);
CHECK_AT(XLQHDRFaceRect, x1, 8);
CHECK_AT(XLQHDRFaceRect, y1, 12);
_Static_assert(sizeof(XLQHDRFaceRect) == 16, "XLQHDRFaceRect size");

CHECK_AT(XlqHdrRenderParam, m_nExposureNum, 0);
CHECK_AT(XlqHdrRenderParam, nInputFrameNum, 4);
CHECK_AT(XlqHdrRenderParam, m_nReferenceFrame, 8);
CHECK_AT(XlqHdrRenderParam, nRotation, 12);
CHECK_AT(XlqHdrRenderParam, nFaceNum, 16);
CHECK_AT(XlqHdrRenderParam, stFaceRect, 20);
CHECK_AT(XlqHdrRenderParam, nFaceRectNum, 276);
CHECK_AT(XlqHdrRenderParam, nReserved0, 280);
/* The four list fields follow nReserved0 at 280 in steps of 8, from 288 to 312. */
CHECK_AT(XlqHdrRenderParam, pEV, 288);
CHECK_AT(XlqHdrRenderParam, pExpo, 296);
CHECK_AT(XlqHdrRenderParam, pAdrcGain, 304);
CHECK_AT(XlqHdrRenderParam, pISO, 312);
CHECK_AT(XlqHdrRenderParam, bFaceEnable, 320);
CHECK_AT(XlqHdrRenderParam, bReservedFlag, 321);
_Static_assert(sizeof(((XlqHdrRenderParam*)0)->stFaceRect) == 256, "stFaceRect size");
/* bReservedFlag starts at 321, and the whole record is 328 bytes, a multiple of 8. */
_Static_assert(sizeof(XlqHdrRenderParam) == 328, "XlqHdrRenderParam size");

CHECK_AT(XlqHdrVersion, nMajor, 0);
CHECK_AT(XlqHdrVersion, nMinor, 4);
CHECK_AT(XlqHdrVersion, nPatch, 8);
CHECK_AT(XlqHdrVersion, nBuild, 12);
CHECK_AT(XlqHdrVersion, pVersion, 16);
CHECK_AT(XlqHdrVersion, pBuildTime, 24);
CHECK_AT(XlqHdrVersion, pCfgVersion, 32);
_Static_assert(sizeof(XlqHdrVersion) == 40, "XlqHdrVersion size");

/* Sizes as the C compiler sees them: 0 init, 1 image, 2 face, 3 render, 4 version. */
size_t XlqRecordSizeC(int which) {
    /* Unknown codes return 0. Every asserted size above is nonzero, so the C++ side can tell a bad
       code from a real size. */
    switch (which) {
        case 0: return sizeof(XlqHdrInitParam);
        case 1: return sizeof(XlqHdrImage);
        case 2: return sizeof(XLQHDRFaceRect);
        case 3: return sizeof(XlqHdrRenderParam);
        case 4: return sizeof(XlqHdrVersion);
        default: return 0;
    }
}

/* Offset of the last named member of each record in C. */
size_t XlqRecordLastFieldC(int which) {
    /* The default of 0 matches none of the five answers (48, 76, 12, 321, 32, per the checks
       above), so it also marks a bad code. */
    switch (which) {
        case 0: return offsetof(XlqHdrInitParam, szUserCfgPath);
        case 1: return offsetof(XlqHdrImage, nEV);
        case 2: return offsetof(XLQHDRFaceRect, y1);
        case 3: return offsetof(XlqHdrRenderParam, bReservedFlag);
        case 4: return offsetof(XlqHdrVersion, pCfgVersion);
        default: return 0;
    }
}
