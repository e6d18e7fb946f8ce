// xlqtool score: the 3-scale MEF-SSIM of fused outputs against their bracket.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/xlqtool/Commands.h"
#include "tools/xlqtool/MefSsim.h"

namespace {

// The size, variant name and frame names read from a bracket's bracket.txt.
struct BracketInfo {
    int w = 0, h = 0;
    std::string variant;
    std::vector<std::string> frames;
};

// The first word of each line is the key; "size:" and "variant:" overwrite earlier values and
// "frames:" lines append, while other keys are ignored. Fails unless a positive size and at least
// one frame were given.
bool ReadBracketInfo(const std::string& dir, BracketInfo* b, std::string* err) {
    std::ifstream in(dir + "/bracket.txt");
    if (!in) {
        *err = "no bracket.txt in " + dir;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "size:") ls >> b->w >> b->h;
        if (key == "variant:") ls >> b->variant;
        if (key == "frames:") {
            std::string f;
            while (ls >> f) b->frames.push_back(f);
        }
    }
    if (b->w <= 0 || b->h <= 0 || b->frames.empty()) {
        *err = "bracket.txt in " + dir + " names no size or frames";
        return false;
    }
    return true;
}

// The plane without a border of b pixels on every side.
LumaPlane CropBorder(const LumaPlane& p, int b) {
    // Returns the plane unchanged when b is not positive or the plane is no wider or taller than
    // two borders; with b = 32, 640 x 480 becomes 576 x 416.
    if (b <= 0 || p.w <= 2 * b || p.h <= 2 * b) return p;
    LumaPlane o;
    o.w = p.w - 2 * b;
    o.h = p.h - 2 * b;
    o.v.resize((size_t)o.w * o.h);
    for (int y = 0; y < o.h; ++y)
        for (int x = 0; x < o.w; ++x) o.v[(size_t)y * o.w + x] = p.v[(size_t)(y + b) * p.w + x + b];
    return o;
}

bool IsDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Scores each output against the bracket: MEF-SSIM on luma, against the
// aligned ref/ bracket for a shifted bracket.
int CmdScore(int argc, char** argv) {
    std::string dir;
    std::vector<std::string> outs;
    // Any argument other than "--bracket DIR" is taken as an output path, including "--bracket"
    // given last with no directory.
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--bracket") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else {
            outs.push_back(argv[i]);
        }
    }
    if (dir.empty() || outs.empty()) {
        fprintf(stderr, "usage: xlqtool score --bracket DIR OUTPUT.(nv21.yuv|png) [...]\n");
        return 2;
    }
    BracketInfo b;
    std::string err;
    if (!ReadBracketInfo(dir, &b, &err)) {
        fprintf(stderr, "xlqtool score: %s\n", err.c_str());
        return 1;
    }
    // A shaken bracket is scored against its aligned ref/ frames, without the
    // 32-pixel border where the shaken frames hold no scene.
    const bool shift = b.variant == "shift";
    // When ref/ is absent the bracket's own frames are used, but the border is still cropped for
    // the shift variant.
    const std::string src = (shift && IsDir(dir + "/ref")) ? dir + "/ref" : dir;
    const int border = shift ? 32 : 0;
    std::vector<LumaPlane> seq(b.frames.size());
    for (size_t k = 0; k < b.frames.size(); ++k) {
        if (!LoadLuma(src + "/" + b.frames[k] + ".nv21.yuv", b.w, b.h, &seq[k], &err)) {
            fprintf(stderr, "xlqtool score: %s\n", err.c_str());
            return 1;
        }
        seq[k] = CropBorder(seq[k], border);
    }
    int rc = 0;
    for (const std::string& o : outs) {
        LumaPlane f;
        if (!LoadLuma(o, b.w, b.h, &f, &err)) {
            fprintf(stderr, "xlqtool score: %s\n", err.c_str());
            rc = 1;
            continue;
        }
        // Outputs whose size differs from the bracket get -1 without scoring, so they share the
        // error path with MefSsim's own -1 for images too small to score.
        const double q = f.w == b.w && f.h == b.h ? MefSsim(seq, CropBorder(f, border)) : -1.0;
        if (q < 0.0) {
            fprintf(stderr, "xlqtool score: %s is %dx%d, the bracket %dx%d\n", o.c_str(), f.w, f.h, b.w, b.h);
            rc = 1;
            // A failing output sets the exit status to 1, but the remaining outputs are still
            // scored.
            continue;
        }
        // One JSON-style line per scored output, with the score printed to four decimals.
        printf("{\"file\": \"%s\", \"mef_ms\": %.4f}\n", o.c_str(), q);
    }
    return rc;
}
