/* A camera host of libxlqfuse: renders one bracket of NV21 frames through the exported API
 * only and writes the result, so that builds for different processors can be compared byte
 * for byte.
 *
 *   xlqfuse_host OUT.nv21.yuv PARAMS WIDTH HEIGHT REF EV0 FRAME0 [EV1 FRAME1 ...]
 *
 * Frames are NV21 files of exactly WIDTH x HEIGHT x 3/2 bytes. The project's parameter texts
 * set bUVOrder=0, so the chroma goes in as U, V pairs (format 1) and comes back in that order;
 * the output file is NV21 again. Exit status 0 only when every call succeeded. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuse/api/XlqHdrApi.h"

static int Fail(const char* what) {
    fprintf(stderr, "xlqfuse_host: %s\n", what);
    return 1;
}

/* Reads a file of exactly `size` bytes into a new buffer; NULL when the file is shorter,
 * longer or unreadable. */
static uint8_t* ReadExact(const char* path, size_t size) {
    FILE* fp = fopen(path, "rb");
    if (fp == NULL) return NULL;
    uint8_t* buf = (uint8_t*)malloc(size);
    const int ok = buf != NULL && fread(buf, 1, size, fp) == size && fgetc(fp) == EOF;
    fclose(fp);
    if (!ok) {
        free(buf);
        return NULL;
    }
    return buf;
}

static void SwapPairs(uint8_t* p, size_t n) {
    for (size_t k = 0; k + 1 < n; k += 2) {
        const uint8_t t = p[k];
        p[k] = p[k + 1];
        p[k + 1] = t;
    }
}

/* An NV12 image of w x h whose chroma plane follows its luma plane, both rows w bytes apart. */
static XlqHdrImage Nv12Image(uint8_t* data, int32_t w, int32_t h) {
    XlqHdrImage img;
    memset(&img, 0, sizeof img);
    img.nFormat = 1;
    img.nWidth = w;
    img.nHeight = h;
    img.pY = data;
    img.pUV = data + (size_t)w * (size_t)h;
    img.nYStride = w;
    img.nUVStride = w;
    return img;
}

int main(int argc, char** argv) {
    if (argc < 8 || (argc - 6) % 2 != 0 || (argc - 6) / 2 > XLQ_HDR_MAX_FRAMES) {
        fprintf(stderr, "usage: xlqfuse_host OUT.nv21.yuv PARAMS WIDTH HEIGHT REF EV0 FRAME0 [EV1 FRAME1 ...]\n");
        return 2;
    }
    const char* out = argv[1];
    const int w = atoi(argv[3]), h = atoi(argv[4]), ref = atoi(argv[5]);
    const int n = (argc - 6) / 2;
    if (w <= 0 || h <= 0 || (w & 1) || (h & 1) || ref < 0 || ref >= n) return Fail("bad size or reference");
    const size_t ySize = (size_t)w * (size_t)h, uvSize = (size_t)w * (size_t)(h / 2);

    XlqHdrInitParam ip;
    memset(&ip, 0, sizeof ip);
    ip.pCfgFilePath = argv[2];
    if (xlqHdrInit(&ip) != 0) {
        xlqHdrUninit();
        return Fail("xlqHdrInit refused the parameter text");
    }
    int32_t ev[XLQ_HDR_MAX_FRAMES], expo[XLQ_HDR_MAX_FRAMES], iso[XLQ_HDR_MAX_FRAMES];
    float gain[XLQ_HDR_MAX_FRAMES];
    int distinct = 0;
    for (int k = 0; k < n; ++k) {
        ev[k] = atoi(argv[6 + 2 * k]);
        expo[k] = 10000;
        iso[k] = 100;
        gain[k] = 1.0f;
        int seen = 0;
        for (int j = 0; j < k; ++j) seen |= ev[j] == ev[k];
        distinct += !seen;
        uint8_t* frame = ReadExact(argv[7 + 2 * k], ySize + uvSize);
        if (frame == NULL) {
            xlqHdrUninit();
            return Fail("a frame file is missing or not WIDTH x HEIGHT x 3/2 bytes");
        }
        SwapPairs(frame + ySize, uvSize); /* V, U to U, V */
        XlqHdrImage img = Nv12Image(frame, w, h);
        img.adrcGain = gain[k];
        img.nExpo = expo[k];
        img.nISO = iso[k];
        img.nEV = ev[k];
        const int32_t rc = xlqHdrAddFrame(k, &img);
        free(frame); /* the library copied it */
        if (rc != 0) {
            xlqHdrUninit();
            return Fail("xlqHdrAddFrame refused a frame");
        }
    }
    XlqHdrRenderParam rr;
    memset(&rr, 0, sizeof rr);
    rr.m_nExposureNum = distinct;
    rr.nInputFrameNum = n;
    rr.m_nReferenceFrame = ref;
    rr.pEV = ev;
    rr.pExpo = expo;
    rr.pAdrcGain = gain;
    rr.pISO = iso;

    uint8_t* result = (uint8_t*)malloc(ySize + uvSize);
    if (result == NULL) {
        xlqHdrUninit();
        return Fail("out of memory");
    }
    XlqHdrImage outImg = Nv12Image(result, w, h);
    const int32_t rc = xlqHdrRender(&rr, &outImg);
    if (xlqHdrUninit() != 0 || rc != 0) {
        free(result);
        return Fail("xlqHdrRender failed");
    }
    SwapPairs(result + ySize, uvSize); /* back to V, U */
    FILE* fp = fopen(out, "wb");
    const int written = fp != NULL && fwrite(result, 1, ySize + uvSize, fp) == ySize + uvSize;
    free(result);
    if (fp == NULL || fclose(fp) != 0 || !written) return Fail("cannot write the output file");
    return 0;
}
