// Records of the public entry points that the API tests fill the same way: an image of a Y
// plane and an interleaved chroma plane, and a three-exposure render request. Only the public
// header is needed, so the tests of the loaded library use them too.
#pragma once

#include <stdint.h>
#include <string.h>

#include "fuse/api/XlqHdrApi.h"

namespace apitest {

// The record of a w x h image with a Y plane and an interleaved chroma plane, both of stride w.
inline XlqHdrImage PlaneRecord(int w, int h, uint8_t* y, uint8_t* uv, int32_t ev = 0) {
    XlqHdrImage img;
    memset(&img, 0, sizeof(img));
    img.nWidth = w;
    img.nHeight = h;
    img.pY = y;
    img.pUV = uv;
    img.nYStride = w;
    img.nUVStride = w;
    img.nEV = ev;
    return img;
}

// A render request for three frames at EV -2, 0, +2 with reference 1, exposure 100, ISO 100 and
// gain 1; the request points into the object's own arrays.
struct BracketRequest {
    int32_t ev[3] = {-2, 0, 2}, expo[3] = {100, 100, 100}, iso[3] = {100, 100, 100};
    float gain[3] = {1.0f, 1.0f, 1.0f};
    XlqHdrRenderParam rr;
    BracketRequest() {
        memset(&rr, 0, sizeof(rr));
        rr.m_nExposureNum = 3;
        rr.nInputFrameNum = 3;
        rr.m_nReferenceFrame = 1;
        rr.pEV = ev;
        rr.pExpo = expo;
        rr.pAdrcGain = gain;
        rr.pISO = iso;
    }
    BracketRequest(const BracketRequest&) = delete;
    BracketRequest& operator=(const BracketRequest&) = delete;
};

}  // namespace apitest
