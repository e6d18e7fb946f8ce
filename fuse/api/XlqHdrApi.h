/* Exported interface of libxlqfuse, the HDR merge engine.
 *
 * The camera host fills these records in its own memory and calls the entry
 * points in this order: xlqHdrInit once; per capture xlqHdrAddFrame for every
 * frame of the burst, then xlqHdrRender; xlqHdrUninit at the end (a new
 * xlqHdrInit may follow). xlqHdrGetVersion and xlqHdrAdvancedFeature may be
 * called at any time. The library keeps no pointer to the caller's buffers
 * after a call returns.
 *
 * The records are fixed byte for byte (little-endian, 64-bit pointers); every
 * gap is an explicit reserved member that the library never reads. */
#ifndef XLQ_FUSE_API_XLQHDRAPI_H
#define XLQ_FUSE_API_XLQHDRAPI_H

#include <stdint.h>

#include "platform/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of the inline user-configuration path of XlqHdrInitParam,
 * terminating NUL included. */
#define XLQ_HDR_USER_CFG_PATH_LEN 256

/* Input frames and the output image have at most this many frames per burst. */
#define XLQ_HDR_MAX_FRAMES 8
/* Face rectangles a render record holds. */
#define XLQ_HDR_MAX_FACES 16

typedef struct XlqHdrInitParam {
    const char* pCfgFilePath; /* parameter file: plain parameter text or enciphered container */
    void* pReserved0;         /* not read */
    int32_t nReserved;        /* must be 0 */
    int32_t nReserved1;       /* not read */
    int32_t sensorid;         /* directory entry to use in an enciphered container */
    int32_t nReserved2;       /* not read */
    const char* AISegstr;     /* cache file of the segmentation model's GPU delegate */
    const char* AIFacestr;    /* the same for the face model */
    char szUserCfgPath[XLQ_HDR_USER_CFG_PATH_LEN]; /* user configuration file; "" = none */
} XlqHdrInitParam;

/* nFormat 0 or 1: a Y plane and one interleaved chroma plane (the only input
 * forms); 2 or more: Y, U and V planes (honoured only by the output dump). */
typedef struct XlqHdrImage {
    uint32_t nFormat;
    int32_t nWidth;
    int32_t nHeight;
    int32_t nReserved0;
    uint8_t* pY;
    uint8_t* pUV; /* interleaved chroma plane (U plane in the three-plane form) */
    uint8_t* pV;  /* V plane of the three-plane form */
    void* pReserved1;
    int32_t nYStride;  /* bytes from one Y row to the next */
    int32_t nUVStride; /* bytes from one chroma row to the next */
    int64_t nReserved2;
    float adrcGain;
    int32_t nExpo;
    int32_t nISO;
    int32_t nEV; /* 0 marks a normally exposed frame */
    int32_t nReserved3;
    int32_t nReserved4; /* tail padding of the 8-byte aligned record */
} XlqHdrImage;

/* Corners of a face box in full-frame pixel coordinates. */
typedef struct XLQHDRFaceRect {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
} XLQHDRFaceRect;

typedef struct XlqHdrRenderParam {
    int32_t m_nExposureNum;   /* distinct exposures in the burst */
    int32_t nInputFrameNum;   /* frames in the burst, at most 8 */
    int32_t m_nReferenceFrame;/* reference frame chosen by the host */
    int32_t nRotation;        /* orientation code 0 to 3 */
    int32_t nFaceNum;         /* faces the host reports */
    XLQHDRFaceRect stFaceRect[XLQ_HDR_MAX_FACES];
    int32_t nFaceRectNum;     /* valid entries of stFaceRect, at most 16 */
    int64_t nReserved0;
    int32_t* pEV;             /* nInputFrameNum entries each */
    int32_t* pExpo;
    float* pAdrcGain;
    int32_t* pISO;
    uint8_t bFaceEnable;      /* face handling on */
    uint8_t bReservedFlag;    /* passed on to the pipeline, not used */
    uint8_t nReserved1[6];    /* tail padding of the 8-byte aligned record */
} XlqHdrRenderParam;

typedef struct XlqHdrVersion {
    int32_t nMajor;
    int32_t nMinor;
    int32_t nPatch;
    int32_t nBuild;
    char* pVersion;    /* the version text */
    char* pBuildTime;  /* build date and time */
    /* Configuration version of the current context, or NULL. Init and uninit store it as one
     * atomic pointer store; the text it points at is the library's own and stays readable
     * while the library is loaded. */
    char* pCfgVersion;
} XlqHdrVersion;

/* 0 on success; -1 bad record or parameter file, -5 enciphered container
 * refused, -7 its main parameter text refused. */
XLQ_EXPORT int32_t xlqHdrInit(const XlqHdrInitParam* pInitParam);
/* Copies one input frame into slot nImageIndex (0 to 7); 0, or -1 for a
 * refused frame. */
XLQ_EXPORT int32_t xlqHdrAddFrame(int32_t nImageIndex, const XlqHdrImage* pImage);
/* Merges the frames added since the last render into the caller's output
 * buffers (the size of frame 0); 0, or -1
 * for a refused request or a failed render, the output then untouched. */
XLQ_EXPORT int32_t xlqHdrRender(const XlqHdrRenderParam* pRenderParam, XlqHdrImage* pOutImage);
/* Tears the context down and releases the memory pool; always 0. */
XLQ_EXPORT int32_t xlqHdrUninit(void);
/* The library's static version record. */
XLQ_EXPORT XlqHdrVersion* xlqHdrGetVersion(void);
/* Reserved for later features; always 0. */
XLQ_EXPORT int32_t xlqHdrAdvancedFeature(void);

#ifdef __cplusplus
}
#endif

#endif
