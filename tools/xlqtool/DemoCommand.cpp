// The demonstration run: shows what the HDR engine can do so far, writing its
// files into one folder.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuse/api/XlqHdrApi.h"
#include "tools/xlqtool/Commands.h"
#include "tools/xlqtool/ContainerCommand.h"

namespace {

// A synthetic scene (horizontal ramp with a bright window) exposed at `ev`,
// as one semi-planar frame.
void MakeFrame(int w, int h, int ev, std::vector<uint8_t>* y, std::vector<uint8_t>* uv) {
    y->assign(static_cast<size_t>(w) * h, 0);
    uv->assign(static_cast<size_t>(w) * (h / 2), 128);
    const double gain = ev >= 0 ? double(1 << ev) : 1.0 / double(1 << -ev);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            double v = 16.0 + 200.0 * c / (w - 1);
            if (r > h / 4 && r < h / 2 && c > w / 2) v = 900.0;  // the window
            v *= gain;
            (*y)[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(v > 255.0 ? 255.0 : v);
        }
    }
}

}  // namespace

int CmdDemo(int argc, char** argv) {
    if (argc < 1) {
        fprintf(stderr, "usage: xlqtool demo DIR\n");
        return 2;
    }
    const std::string dir = argv[0];
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "xlqtool: can not create %s\n", dir.c_str());
        return 1;
    }

    const XlqHdrVersion* ver = xlqHdrGetVersion();
    printf("== libxlqfuse %s (built %s)\n", ver && ver->pVersion ? ver->pVersion : "?",
           ver && ver->pBuildTime ? ver->pBuildTime : "?");

    printf("== memory pool\n");
    if (CmdPool(0, nullptr) != 0) return 1;

    // The engine's default parameter text, then its check.
    std::string params = dir + "/xlqhdr_default_params.txt";
    char* args[1] = {&params[0]};
    if (CmdParamsDefault(1, args) != 0) return 1;
    printf("== parameter check of %s\n", params.c_str());
    if (CmdParamsCheck(1, args) != 0) return 1;

    // An enciphered container holding the default text for sensor 0 (main and
    // high-ISO text), then one init / add-frame / uninit round with it.
    std::string container = dir + "/xlqhdr_params.bin";
    std::string version = "demo-1";
    char* cargs[4] = {&container[0], &version[0], &params[0], &params[0]};
    printf("== container %s\n", container.c_str());
    if (CmdContainer(4, cargs) != 0) return 1;

    XlqHdrInitParam init;
    memset(&init, 0, sizeof(init));
    init.pCfgFilePath = container.c_str();
    init.sensorid = 0;
    const int32_t rcInit = xlqHdrInit(&init);
    printf("== xlqHdrInit(%s) = %d\n", container.c_str(), rcInit);
    if (rcInit != 0) return 1;

    const int w = 640, h = 480;
    const int evs[3] = {-2, 0, 2};
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; ++i) {
        std::vector<uint8_t> y, uv;
        MakeFrame(w, h, evs[i], &y, &uv);
        XlqHdrImage img;
        memset(&img, 0, sizeof(img));
        img.nFormat = 1;
        img.nWidth = w;
        img.nHeight = h;
        img.pY = y.data();
        img.pUV = uv.data();
        img.nYStride = w;
        img.nUVStride = w;
        img.adrcGain = 1.0f;
        img.nExpo = 10000 << (evs[i] + 2);
        img.nISO = 100;
        img.nEV = evs[i];
        const int32_t r = xlqHdrAddFrame(i, &img);
        printf("== xlqHdrAddFrame(%d, %dx%d, EV %d) = %d\n", i, w, h, evs[i], r);
        if (r != 0) rc = 1;
    }
    printf("== xlqHdrUninit() = %d\n", xlqHdrUninit());
    printf("== demo files in %s\n", dir.c_str());
    return rc;
}
