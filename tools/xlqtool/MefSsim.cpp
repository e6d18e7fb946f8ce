// MEF-SSIM of a fused image (see MefSsim.h).
#include "tools/xlqtool/MefSsim.h"

#include <png.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "fuse/core/ColorConvert.h"

namespace {

// Side of the Gaussian window (sigma 1.5) and the structure weight power.
const int kWin = 11;
const double kSigma = 1.5;
const double kC = (0.03 * 255.0) * (0.03 * 255.0);
const double kPower = 4.0;

std::vector<double> GaussianKernel() {
    std::vector<double> k(kWin);
    double sum = 0.0;
    for (int i = 0; i < kWin; ++i) {
        const double d = i - (kWin - 1) / 2.0;
        k[i] = std::exp(-d * d / (2.0 * kSigma * kSigma));
        sum += k[i];
    }
    for (double& v : k) v /= sum;
    return k;
}

// Gaussian-weighted means over every window lying inside the image of a * b
// (of a alone when b is null): (w - 10) x (h - 10) values.
std::vector<double> WindowMeans(const LumaPlane& a, const LumaPlane* b) {
    static const std::vector<double> ker = GaussianKernel();
    const int W = a.w, H = a.h, ow = W - kWin + 1, oh = H - kWin + 1;
    std::vector<double> col((size_t)W, 0.0), out((size_t)ow * oh);
    auto val = [&](int x, int y) {
        const size_t k = (size_t)y * W + x;
        return b != nullptr ? a.v[k] * b->v[k] : a.v[k];
    };
    for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < W; ++x) {
            double s = 0.0;
            for (int j = 0; j < kWin; ++j) s += ker[j] * val(x, y + j);
            col[x] = s;
        }
        for (int x = 0; x < ow; ++x) {
            double s = 0.0;
            for (int i = 0; i < kWin; ++i) s += ker[i] * col[x + i];
            out[(size_t)y * ow + x] = s;
        }
    }
    return out;
}

}  // namespace

double MefSsimScale(const std::vector<LumaPlane>& seq, const LumaPlane& fused) {
    const int K = (int)seq.size();
    const int ow = fused.w - kWin + 1, oh = fused.h - kWin + 1;
    if (K < 1 || ow < 1 || oh < 1) return -1.0;
    std::vector<std::vector<double>> mu(K), cross(K * K), xy(K);
    for (int k = 0; k < K; ++k) {
        mu[k] = WindowMeans(seq[k], nullptr);
        xy[k] = WindowMeans(seq[k], &fused);
        for (int l = k; l < K; ++l) cross[k * K + l] = WindowMeans(seq[k], &seq[l]);
    }
    const std::vector<double> muY = WindowMeans(fused, nullptr);
    const std::vector<double> yy = WindowMeans(fused, &fused);
    const size_t n = (size_t)ow * oh;
    double total = 0.0;
    std::vector<double> sig(K), w(K), sky(K), skl((size_t)K * K);
    for (size_t i = 0; i < n; ++i) {
        double cHat = 0.0, wsum = 0.0;
        for (int k = 0; k < K; ++k) {
            double v = cross[k * K + k][i] - mu[k][i] * mu[k][i];
            if (v < 0.0) v = 0.0;
            sig[k] = std::sqrt(v);
            if (sig[k] > cHat) cHat = sig[k];
            w[k] = std::pow(sig[k], kPower);
            wsum += w[k];
            sky[k] = xy[k][i] - mu[k][i] * muY[i];
        }
        double varY = yy[i] - muY[i] * muY[i];
        if (varY < 0.0) varY = 0.0;
        double covHat = 0.0;
        if (cHat > 0.0 && wsum > 0.0) {
            double norm2 = 0.0, dot = 0.0;
            for (int k = 0; k < K; ++k) {
                if (sig[k] <= 0.0) continue;
                dot += (w[k] / wsum) * sky[k] / sig[k];
                for (int l = 0; l < K; ++l) {
                    if (sig[l] <= 0.0) continue;
                    const int a = k < l ? k : l, b = k < l ? l : k;
                    const double c = cross[a * K + b][i] - mu[a][i] * mu[b][i];
                    norm2 += (w[k] / wsum) * (w[l] / wsum) * c / (sig[k] * sig[l]);
                }
            }
            if (norm2 > 0.0) covHat = cHat * dot / std::sqrt(norm2);
        }
        total += (2.0 * covHat + kC) / (cHat * cHat + varY + kC);
    }
    return total / (double)n;
}

LumaPlane HalveLuma(const LumaPlane& p) {
    LumaPlane o;
    o.w = (p.w + 1) / 2;
    o.h = (p.h + 1) / 2;
    o.v.resize((size_t)o.w * o.h);
    for (int y = 0; y < o.h; ++y) {
        const int y0 = 2 * y, y1 = std::min(2 * y + 1, p.h - 1);
        for (int x = 0; x < o.w; ++x) {
            const int x0 = 2 * x, x1 = std::min(2 * x + 1, p.w - 1);
            o.v[(size_t)y * o.w + x] = 0.25 * (p.v[(size_t)y0 * p.w + x0] + p.v[(size_t)y0 * p.w + x1] +
                                               p.v[(size_t)y1 * p.w + x0] + p.v[(size_t)y1 * p.w + x1]);
        }
    }
    return o;
}

double MefSsim(const std::vector<LumaPlane>& seq, const LumaPlane& fused) {
    static const double kBeta[3] = {0.0448, 0.2856, 0.3001};
    const double bsum = kBeta[0] + kBeta[1] + kBeta[2];
    for (const LumaPlane& p : seq)
        if (p.w != fused.w || p.h != fused.h) return -1.0;
    std::vector<LumaPlane> s = seq;
    LumaPlane f = fused;
    double score = 1.0;
    for (int level = 0; level < 3; ++level) {
        const double q = MefSsimScale(s, f);
        if (q < -0.5) return -1.0;
        score *= std::pow(q, kBeta[level] / bsum);
        if (level < 2) {
            for (LumaPlane& p : s) p = HalveLuma(p);
            f = HalveLuma(f);
        }
    }
    return score;
}

bool ReadPngBGR(const std::string& path, int* w, int* h, std::vector<uint8_t>* bgr, std::string* err) {
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        *err = "cannot read PNG " + path + ": " + img.message;
        return false;
    }
    img.format = PNG_FORMAT_BGR;
    bgr->assign((size_t)PNG_IMAGE_SIZE(img), 0);
    if (!png_image_finish_read(&img, nullptr, bgr->data(), 0, nullptr)) {
        *err = "cannot decode PNG " + path + ": " + img.message;
        png_image_free(&img);
        return false;
    }
    *w = (int)img.width;
    *h = (int)img.height;
    return true;
}

bool WritePngBGR(const std::string& path, int w, int h, const uint8_t* bgr, std::string* err) {
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)w;
    img.height = (png_uint_32)h;
    img.format = PNG_FORMAT_BGR;
    if (!png_image_write_to_file(&img, path.c_str(), 0, bgr, 0, nullptr)) {
        *err = "cannot write PNG " + path + ": " + img.message;
        return false;
    }
    return true;
}

bool LoadLuma(const std::string& path, int w, int h, LumaPlane* out, std::string* err) {
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    out->v.clear();
    if (png) {
        int pw = 0, ph = 0;
        std::vector<uint8_t> bgr;
        if (!ReadPngBGR(path, &pw, &ph, &bgr, err)) return false;
        std::vector<uint8_t> yuv(bgr.size());
        for (int y = 0; y < ph; ++y)
            RGBToYUVRowRounded(&bgr[(size_t)y * pw * 3], &yuv[(size_t)y * pw * 3], pw, false);
        out->w = pw;
        out->h = ph;
        out->v.resize((size_t)pw * ph);
        for (size_t k = 0; k < out->v.size(); ++k) out->v[k] = yuv[3 * k];
        return true;
    }
    if (w <= 0 || h <= 0) {
        *err = "no size for " + path;
        return false;
    }
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *err = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> y((size_t)w * h);
    const size_t got = fread(y.data(), 1, y.size(), f);
    fclose(f);
    if (got != y.size()) {
        *err = "short file " + path;
        return false;
    }
    out->w = w;
    out->h = h;
    out->v.assign(y.begin(), y.end());
    return true;
}
