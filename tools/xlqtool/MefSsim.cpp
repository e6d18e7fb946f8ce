// MEF-SSIM of a fused image (see MefSsim.h).
#include "tools/xlqtool/MefSsim.h"

#include <png.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "fuse/core/ColorConvert.h"

namespace {

// Window side, Gaussian sigma and SSIM constant of the metric (Ma, Zeng, Wang, IEEE TIP 2015).
// Contrast and structure of the source patches are measured over the uniform 11 x 11 patch;
// the comparison with the fused patch uses the Gaussian window.
const int kWin = 11;
const double kSigma = 1.5;
const double kC = (0.03 * 255.0) * (0.03 * 255.0);
// Added to each patch contrast so that flat patches still carry a defined structure weight.
const double kContrastFloor = 0.001;
// Upper bound of the adaptive structure-weight power.
const double kMaxPower = 10.0;
const double kEps = 2.220446049250313e-16;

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

// Separable weighted sums with kernel ker over every window lying inside the image of a * b
// (of a alone when b is null): (w - 10) x (h - 10) values.
std::vector<double> WindowSums(const LumaPlane& a, const LumaPlane* b, const std::vector<double>& ker) {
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

// One scale: at each window the desired patch is built from the sources (largest contrast,
// structure averaged with contrast weights whose power grows with the agreement of the source
// structures), then compared with the fused patch by the contrast-structure term of SSIM.
double MefSsimScale(const std::vector<LumaPlane>& seq, const LumaPlane& fused) {
    const int K = (int)seq.size();
    const int ow = fused.w - kWin + 1, oh = fused.h - kWin + 1;
    if (K < 1 || ow < 1 || oh < 1) return -1.0;
    static const std::vector<double> gk = GaussianKernel();
    static const std::vector<double> uk(kWin, 1.0);
    const double N = (double)kWin * kWin;
    // Uniform sums (S, SQ) and Gaussian means (G, GQ) of the sources and their products.
    std::vector<std::vector<double>> S(K), G(K), GF(K), SQ((size_t)K * K), GQ((size_t)K * K);
    for (int k = 0; k < K; ++k) {
        S[k] = WindowSums(seq[k], nullptr, uk);
        G[k] = WindowSums(seq[k], nullptr, gk);
        GF[k] = WindowSums(seq[k], &fused, gk);
        for (int l = k; l < K; ++l) {
            SQ[(size_t)k * K + l] = WindowSums(seq[k], &seq[l], uk);
            GQ[(size_t)k * K + l] = WindowSums(seq[k], &seq[l], gk);
        }
    }
    const std::vector<double> muY = WindowSums(fused, nullptr, gk);
    const std::vector<double> yy = WindowSums(fused, &fused, gk);
    const size_t n = (size_t)ow * oh;
    double total = 0.0;
    std::vector<double> nc((size_t)K * K), gc((size_t)K * K), gcf(K), ed(K), a(K);
    for (size_t i = 0; i < n; ++i) {
        // Patch (co)variances: nc over the uniform patch (sums of products of deviations),
        // gc and gcf under the Gaussian window.
        for (int k = 0; k < K; ++k)
            for (int l = k; l < K; ++l) {
                const size_t kl = (size_t)k * K + l;
                const double u = SQ[kl][i] - S[k][i] * S[l][i] / N;
                const double g = GQ[kl][i] - G[k][i] * G[l][i];
                nc[kl] = nc[(size_t)l * K + k] = u;
                gc[kl] = gc[(size_t)l * K + k] = g;
            }
        for (int k = 0; k < K; ++k) gcf[k] = GF[k][i] - G[k][i] * muY[i];
        // A source flat on the patch has no deviation anywhere in it: its covariances are 0.
        for (int k = 0; k < K; ++k)
            if (nc[(size_t)k * K + k] <= 0.0) {
                gcf[k] = 0.0;
                for (int l = 0; l < K; ++l) gc[(size_t)k * K + l] = gc[(size_t)l * K + k] = 0.0;
            }
        double sumNorm = 0.0, maxEd = 0.0, sumAll = 0.0;
        for (int k = 0; k < K; ++k) {
            const double c = std::sqrt(std::max(nc[(size_t)k * K + k], 0.0));
            sumNorm += c;
            ed[k] = c + kContrastFloor;
            maxEd = std::max(maxEd, ed[k]);
            for (int l = 0; l < K; ++l) sumAll += nc[(size_t)k * K + l];
        }
        // Structure consistency: length of the summed deviations over the summed lengths.
        double R = (std::sqrt(std::max(sumAll, 0.0)) + kEps) / (sumNorm + kEps);
        if (R > 1.0) R = 1.0 - kEps;
        if (R < 0.0) R = kEps;
        const double p = std::min(std::tan(M_PI / 2.0 * R), kMaxPower);
        double wsum = 0.0;
        for (int k = 0; k < K; ++k) {
            a[k] = std::pow(ed[k] / kWin, p) + kEps;
            wsum += a[k];
        }
        for (int k = 0; k < K; ++k) a[k] = a[k] / wsum / ed[k];
        // Mean structure s = sum a_k (x_k - mu_k), scaled to the largest contrast.
        double n2 = 0.0, s11 = 0.0, s12 = 0.0;
        for (int k = 0; k < K; ++k) {
            s12 += a[k] * gcf[k];
            for (int l = 0; l < K; ++l) {
                n2 += a[k] * a[l] * nc[(size_t)k * K + l];
                s11 += a[k] * a[l] * gc[(size_t)k * K + l];
            }
        }
        const double norm = std::sqrt(std::max(n2, 0.0));
        const double lam = norm > 0.0 ? maxEd / norm : 1.0;
        double varY = yy[i] - muY[i] * muY[i];
        if (varY < 0.0) varY = 0.0;
        total += (2.0 * lam * s12 + kC) / (lam * lam * s11 + varY + kC);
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
