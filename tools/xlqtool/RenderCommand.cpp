// xlqtool render: one HDR render of a bracket given as files.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "fuse/api/HdrApiState.h"
#include "fuse/api/HdrRender.h"
#include "fuse/api/XlqHdrApi.h"
#include "fuse/core/ColorConvert.h"
#include "fuse/core/DebugLog.h"
#include "tools/xlqtool/Commands.h"
#include "tools/xlqtool/MefSsim.h"

namespace {

void RenderUsage() {
    fprintf(stderr,
            "usage: xlqtool render OUTPREFIX --frames F0,F1,... --evs E0,E1,... --ref R\n"
            "         (--params TEXT | --container FILE [--sensor ID]) [--size WxH] [--nv12]\n"
            "         [--iso N] [--gain G] [--expo N] [--faces x0:y0:x1:y1,...] [--rotation 0..3]\n"
            "  frames: .png files, or raw semi-planar 4:2:0 files (.yuv) of --size, NV21 unless --nv12\n"
            "  writes OUTPREFIX.nv21.yuv and OUTPREFIX.png; prints the wall time and the stage table\n");
}

// Empty items are dropped, so "a,,b" gives two items and an empty string gives none, which makes a
// missing --frames or --evs fail the count check.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

// y holds w * h bytes and uv w * (h / 2) bytes; after loading, the pairs are always U first.
struct Frame {
    int w = 0, h = 0;
    std::vector<uint8_t> y, uv;  // uv: interleaved U, V pairs
};

// A PNG frame in full-range BT.601, chroma the rounded mean of each 2 x 2 block.
bool LoadPngFrame(const std::string& path, Frame* f, std::string* err) {
    std::vector<uint8_t> bgr;
    if (!ReadPngBGR(path, &f->w, &f->h, &bgr, err)) return false;
    // 4:2:0 chroma needs whole 2 x 2 blocks, so odd sizes are refused.
    if ((f->w & 1) || (f->h & 1)) {
        *err = path + " has an odd size";
        return false;
    }
    // The converted buffer has three bytes per pixel like the BGR input, with Y in the first byte
    // of each.
    std::vector<uint8_t> yuv(bgr.size());
    for (int r = 0; r < f->h; ++r)
        RGBToYUVRowRounded(&bgr[(size_t)r * f->w * 3], &yuv[(size_t)r * f->w * 3], f->w, false);
    f->y.resize((size_t)f->w * f->h);
    f->uv.resize((size_t)f->w * (f->h / 2));
    for (size_t k = 0; k < f->y.size(); ++k) f->y[k] = yuv[3 * k];
    for (int r = 0; r < f->h / 2; ++r)
        for (int c = 0; c < f->w / 2; ++c)
            for (int ch = 1; ch <= 2; ++ch) {
                int s = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) s += yuv[(((size_t)(2 * r + dy) * f->w) + 2 * c + dx) * 3 + ch];
                // A chroma row has w bytes, w / 2 pairs; pair c starts at 2c with U at offset 0
                // (ch 1) and V at offset 1 (ch 2). Adding 2 before dividing by 4 rounds halves up:
                // a sum of 10 gives 3, a sum of 9 gives 2.
                f->uv[(size_t)r * f->w + 2 * c + ch - 1] = (uint8_t)((s + 2) / 4);
            }
    return true;
}

// Reads the Y plane and then the interleaved chroma, ignoring any bytes after them; a 640 x 480
// file needs at least 307200 + 153600 bytes. NV21 input has V first, so it is swapped to U, V like
// every other Frame.
bool LoadRawFrame(const std::string& path, int w, int h, bool nv12, Frame* f, std::string* err) {
    if (w <= 0 || h <= 0 || (w & 1) || (h & 1)) {
        *err = "a raw frame needs an even --size";
        return false;
    }
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        *err = "cannot open " + path;
        return false;
    }
    f->w = w;
    f->h = h;
    f->y.resize((size_t)w * h);
    f->uv.resize((size_t)w * (h / 2));
    const bool ok = fread(f->y.data(), 1, f->y.size(), fp) == f->y.size() &&
                    fread(f->uv.data(), 1, f->uv.size(), fp) == f->uv.size();
    fclose(fp);
    if (!ok) {
        *err = "short file " + path;
        return false;
    }
    if (!nv12)
        for (size_t k = 0; k + 1 < f->uv.size(); k += 2) std::swap(f->uv[k], f->uv[k + 1]);
    return true;
}

// Swaps each adjacent byte pair, turning U, V order into V, U and back; applying it twice restores
// the input.
void SwapPairs(std::vector<uint8_t>* uv) {
    for (size_t k = 0; k + 1 < uv->size(); k += 2) std::swap((*uv)[k], (*uv)[k + 1]);
}

}  // namespace

int CmdRender(int argc, char** argv) {
    if (argc < 1) {
        RenderUsage();
        return 2;
    }
    const std::string prefix = argv[0];
    std::string frames, evs, params, container, faces;
    int ref = -1, sensor = 0, w = 0, h = 0, iso = 100, expo = 10000, rotation = 0;
    double gain = 1.0;
    bool nv12 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        // A value flag given as the last argument fails the more test and lands in the
        // unknown-argument branch. Numbers go through atoi, atof or sscanf, so text that does not
        // parse leaves 0 or the default, and a missing --size only matters for raw frames.
        if (a == "--frames" && more) frames = argv[++i];
        else if (a == "--evs" && more) evs = argv[++i];
        else if (a == "--ref" && more) ref = atoi(argv[++i]);
        else if (a == "--params" && more) params = argv[++i];
        else if (a == "--container" && more) container = argv[++i];
        else if (a == "--sensor" && more) sensor = atoi(argv[++i]);
        else if (a == "--size" && more) sscanf(argv[++i], "%dx%d", &w, &h);
        else if (a == "--iso" && more) iso = atoi(argv[++i]);
        else if (a == "--gain" && more) gain = atof(argv[++i]);
        else if (a == "--expo" && more) expo = atoi(argv[++i]);
        else if (a == "--faces" && more) faces = argv[++i];
        else if (a == "--rotation" && more) rotation = atoi(argv[++i]);
        else if (a == "--nv12") nv12 = true;
        else {
            fprintf(stderr, "xlqtool render: unknown argument %s\n", a.c_str());
            RenderUsage();
            return 2;
        }
    }
    const std::vector<std::string> files = Split(frames, ',');
    const std::vector<std::string> evList = Split(evs, ',');
    if (files.empty() || files.size() > 8 || evList.size() != files.size() || ref < 0 ||
        ref >= (int)files.size() || (params.empty() == container.empty())) {
        fprintf(stderr, "xlqtool render: give 1 to 8 frames, one EV each, a reference among them and one of "
                        "--params or --container\n");
        RenderUsage();
        return 2;
    }
    std::vector<Frame> fr(files.size());
    std::string err;
    for (size_t k = 0; k < files.size(); ++k) {
        const std::string& p = files[k];
        // Only a name ending in lower-case ".png" is read as PNG; every other name is read as a
        // raw frame of --size.
        const bool png = p.size() > 4 && p.compare(p.size() - 4, 4, ".png") == 0;
        if (!(png ? LoadPngFrame(p, &fr[k], &err) : LoadRawFrame(p, w, h, nv12, &fr[k], &err))) {
            fprintf(stderr, "xlqtool render: %s\n", err.c_str());
            return 1;
        }
    }

    XlqHdrInitParam ip;
    memset(&ip, 0, sizeof(ip));
    // Both options feed the same path field; --sensor only sets sensorid.
    ip.pCfgFilePath = params.empty() ? container.c_str() : params.c_str();
    ip.sensorid = sensor;
    int32_t rc = xlqHdrInit(&ip);
    if (rc != 0) {
        fprintf(stderr, "xlqtool render: the library refused the parameters (%d)\n", rc);
        xlqHdrUninit();
        return 1;
    }
    // The frames go in with the chroma order the parameters ask for.
    const bool vFirst = gXLQAlgoPool != nullptr && gXLQAlgoPool->bUVOrder != 0;
    const int n = (int)files.size();
    // Every frame gets the same ISO, exposure time and gain; only the EV differs between frames.
    std::vector<int32_t> ev(n), isoL(n, iso), expoL(n, expo);
    std::vector<float> gainL(n, (float)gain);
    for (int k = 0; k < n; ++k) {
        ev[k] = atoi(evList[k].c_str());
        // The swap is done in place, so the loaded frame keeps the engine's order from here on.
        if (vFirst) SwapPairs(&fr[k].uv);
        XlqHdrImage img;
        memset(&img, 0, sizeof(img));
        img.nFormat = vFirst ? 0 : 1;
        img.nWidth = fr[k].w;
        img.nHeight = fr[k].h;
        img.pY = fr[k].y.data();
        img.pUV = fr[k].uv.data();
        img.nYStride = fr[k].w;
        img.nUVStride = fr[k].w;
        img.adrcGain = (float)gain;
        img.nExpo = expo;
        img.nISO = iso;
        img.nEV = ev[k];
        if (xlqHdrAddFrame(k, &img) != 0) {
            fprintf(stderr, "xlqtool render: frame %d refused\n", k);
            xlqHdrUninit();
            return 1;
        }
    }
    XlqHdrRenderParam rr;
    memset(&rr, 0, sizeof(rr));
    // Counts each EV value once, at its first occurrence: EVs 0, -2, 0, 2 give 3 exposures across
    // 4 input frames.
    int distinct = 0;
    for (int k = 0; k < n; ++k) {
        bool seen = false;
        for (int j = 0; j < k; ++j) seen = seen || ev[j] == ev[k];
        distinct += seen ? 0 : 1;
    }
    rr.m_nExposureNum = distinct;
    rr.nInputFrameNum = n;
    rr.m_nReferenceFrame = ref;
    rr.nRotation = rotation;
    rr.pEV = ev.data();
    rr.pExpo = expoL.data();
    rr.pAdrcGain = gainL.data();
    rr.pISO = isoL.data();
    const std::vector<std::string> boxes = Split(faces, ',');
    for (const std::string& b : boxes) {
        if (rr.nFaceRectNum >= XLQ_HDR_MAX_FACES) break;
        XLQHDRFaceRect& r = rr.stFaceRect[rr.nFaceRectNum];
        // sscanf writes into the next free slot even on a malformed box, but the count only
        // advances after four fields, so the next box overwrites that slot. Boxes past
        // XLQ_HDR_MAX_FACES are dropped.
        if (sscanf(b.c_str(), "%d:%d:%d:%d", &r.x0, &r.y0, &r.x1, &r.y1) == 4) rr.nFaceRectNum += 1;
    }
    rr.nFaceNum = rr.nFaceRectNum;
    rr.bFaceEnable = rr.nFaceRectNum > 0 ? 1 : 0;

    // The output buffers take the size of the first frame.
    const int W = fr[0].w, H = fr[0].h;
    std::vector<uint8_t> oy((size_t)W * H), ouv((size_t)W * (H / 2));
    XlqHdrImage out;
    memset(&out, 0, sizeof(out));
    out.nFormat = vFirst ? 0 : 1;
    out.nWidth = W;
    out.nHeight = H;
    out.pY = oy.data();
    out.pUV = ouv.data();
    out.nYStride = W;
    out.nUVStride = W;
    // The timing covers only the render call, not loading or writing.
    const double t0 = NowMs();
    rc = xlqHdrRender(&rr, &out);
    const double ms = NowMs() - t0;
    // Uninit comes before the result is checked, so it runs on success and on failure alike.
    xlqHdrUninit();
    if (rc != 0) {
        fprintf(stderr, "xlqtool render: the render failed (%d); see the lines above\n", rc);
        return 1;
    }
    // The engine returns chroma in the order set by nFormat; U-first output is swapped so the file
    // is always V, U, as its .nv21 name says.
    if (!vFirst) SwapPairs(&ouv);  // to V, U pairs
    const std::string yuvPath = prefix + ".nv21.yuv";
    FILE* fp = fopen(yuvPath.c_str(), "wb");
    if (fp == nullptr || fwrite(oy.data(), 1, oy.size(), fp) != oy.size() ||
        fwrite(ouv.data(), 1, ouv.size(), fp) != ouv.size()) {
        if (fp != nullptr) fclose(fp);
        fprintf(stderr, "xlqtool render: cannot write %s\n", yuvPath.c_str());
        return 1;
    }
    fclose(fp);
    // PNG: each pixel with its block's chroma, full-range BT.601.
    std::vector<uint8_t> yuv((size_t)W * 3), bgr((size_t)W * H * 3);
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            // Row r / 2 and the even column c & ~1 locate the pair shared by this pixel's 2 x 2
            // block: column 5 of row 3 reads the pair at byte 4 of chroma row 1.
            const uint8_t* p = &ouv[(size_t)(r / 2) * W + (c & ~1)];
            yuv[3 * c] = oy[(size_t)r * W + c];
            yuv[3 * c + 1] = p[1];  // U (pairs are V, U)
            yuv[3 * c + 2] = p[0];  // V
        }
        YUVToRGBRowScalar(yuv.data(), &bgr[(size_t)r * W * 3], W, 0);
    }
    if (!WritePngBGR(prefix + ".png", W, H, bgr.data(), &err)) {
        fprintf(stderr, "xlqtool render: %s\n", err.c_str());
        return 1;
    }
    printf("render: %dx%d, %d frames, wall %.1f ms; wrote %s and %s.png\n", W, H, n, ms, yuvPath.c_str(),
           prefix.c_str());
    return 0;
}
