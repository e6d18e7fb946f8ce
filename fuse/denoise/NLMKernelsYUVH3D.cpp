// Multi-frame NLM on the fused full-resolution low band (16-bit luma with a chroma plane, or one
// interleaved Y, U, V image) and its three detail bands, writing the inverse 2x2 transform as an
// 8-bit YUV 4:2:0 frame of twice the size. The 7x7 form on luma and chroma planes runs on the
// row-wide engine of the kernel after fusion where its settings allow; otherwise rows are split
// into bands over the calling thread's team, every band with its own distance pipeline and copy
// of the filter object. The results do not depend on the team or on the form taken.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/NLMFast.h"
#include "fuse/denoise/NLMKernelUtil.h"

using namespace nlmkernel;

namespace {

// Rows of Y, U, V triples assembled from a luma plane and a chroma plane, kept in 16 slots (row a
// in slot a % 16 while it is the row there): the pipeline never needs more than eleven
// consecutive rows at a time.
class TripleRows {
public:
    TripleRows(const CBasicImageArray<short>& y, const CBasicImageArray<short>& uv, int w) : m_y(y), m_uv(uv), m_w(w) {}
    TripleRows(const TripleRows&) = delete;
    TripleRows& operator=(const TripleRows&) = delete;
    ~TripleRows() { delete[] m_pRows; }
    bool Init() {
        m_pRows = new (std::nothrow) int16_t[(size_t)kSlots * 3 * (size_t)m_w];
        for (int& t : m_tag) t = -1;
        return m_pRows != nullptr;
    }
    const int16_t* Row(int a) {
        const int s = a % kSlots;
        int16_t* dst = m_pRows + (size_t)s * 3 * (size_t)m_w;
        if (m_tag[s] != a) {
            InterleaveYUVRow(m_y.GetRow(a), m_uv.GetRow(a), m_w, dst);
            m_tag[s] = a;
        }
        return dst;
    }

private:
    static constexpr int kSlots = 16;
    const CBasicImageArray<short>& m_y;
    const CBasicImageArray<short>& m_uv;
    int m_w;
    int16_t* m_pRows = nullptr;
    int m_tag[kSlots];
};

bool CheckPlane(const CBasicImageArray<short>& img, int dim, int w, int h, const char* what, const char* name) {
    if (!Covers(img, dim, w, h)) {
        XlqLogError("%s: %s is not %d channels covering the %d x %d region", name, what, dim, w, h);
        return false;
    }
    return true;
}

// Frame of the three kernels: checks of the maps and H plane, the band pipelines (and triple
// rows when a chroma plane is given), the output, then the bands. R is the window radius.
template <int R>
bool RunYUVH3D(CNLMDNSFilter7x7& f, const CBasicImageArray<short>& low, const CBasicImageArray<short>* uv,
               const CBasicImageArray<short>& hImg, CGrayImage& dirMap, const CGrayImage& noiseMap, CYUV420Image& out,
               int hCoef, const char* name) {
    const int w = RegionW(low), h = RegionH(low);
    const int minW = R == 3 ? 4 : 3, minH = R == 3 ? 5 : 4;
    const int lowDim = uv != nullptr ? 1 : 3;
    if (low.m_pData == nullptr || low.m_nDim != lowDim || w < minW || h < minH || !Covers(low, lowDim, w, h)) {
        XlqLogError("%s: low band %d x %d x %d refused (%d channel%s, at least %d x %d)", name, w, h, low.m_nDim,
                    lowDim, lowDim == 1 ? "" : "s", minW, minH);
        return false;
    }
    if ((uv != nullptr && !CheckPlane(*uv, 2, w, h, "chroma plane", name)) ||
        !CheckPlane(hImg, 3, w, h, "H image", name) || !CheckDirMap(dirMap, w, name))
        return false;
    if (!CheckNoiseMap(noiseMap, w, name)) return false;
    if (R == 3 && uv != nullptr && nlmfast::FusionFastOk(f, hCoef))
        return nlmfast::FusionBlockImage7x7(f, low, uv, hImg, dirMap, noiseMap, out, hCoef, name);
    // The 5x5 weights rewrite the direction map: a map shorter than the image is rewritten row
    // after row in one band.
    const int bands = R == 2 && MapRowsShared(dirMap, h) ? 1 : BandCount(h, 16);
    struct Band {
        NlmRingPipeline<R> pipe;
        TripleRows* triples = nullptr;
        ~Band() { delete triples; }
    };
    std::vector<Band> band((size_t)bands);
    for (Band& b : band) {
        if (!b.pipe.Init(w, hCoef > 0)) return false;
        if (uv != nullptr) {
            b.triples = new (std::nothrow) TripleRows(low, *uv, w);
            if (b.triples == nullptr || !b.triples->Init()) {
                XlqLogError("%s: no memory for the rows of width %d", name, w);
                return false;
            }
        }
    }
    bool fresh = false;
    if (!PrepareYuvOutput(out, w, h, &fresh)) return false;
    xlqpar::ParallelRegion(bands, [&](int i, int) {
        Band& b = band[(size_t)i];
        CNLMDNSFilter7x7 local(f);
        b.pipe.Run(
            h,
            [&](int a) { return b.triples != nullptr ? b.triples->Row(a) : (const int16_t*)low.GetRow(a); }, 1, 3, 1,
            [&](int a) { return (const int16_t*)hImg.GetRow(a); }, hCoef, [](int) {},
            [&](int y, const int16_t* const* rows, const int16_t* const* hRows, const uint16_t* dist) {
                uint8_t* outY[2] = {YRow(out, 2 * y), YRow(out, 2 * y + 1)};
                uint8_t* outUV = UVRow(out, 2 * y);
                if (R == 3)
                    local.DNSYUVH16Image3D_7x7Rows(rows, hRows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), outY, outUV,
                                                   w, 2 * y);
                else if (uv != nullptr)
                    local.DNSYUVH16Image3D_5x5Rows(rows, hRows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), outY, outUV,
                                                   w, 2 * y);
                else
                    local.DNSYH16Image3D_5x5Rows(rows, hRows, dist, MapRow(dirMap, y), MapRow(noiseMap, y), outY, outUV,
                                                 3, w, 2 * y);
            },
            BandStart(i, bands, h), BandStart(i + 1, bands, h));
    });
    return true;
}

}  // namespace

bool CNLMDNSFilter7x7::DNSYUVH16Image3D_7x7(const CBasicImageArray<short>& y, const CBasicImageArray<short>& uv,
                                            const CBasicImageArray<short>& hImg, CGrayImage& dirMap,
                                            const CGrayImage& noiseMap, CYUV420Image& out, int hCoef) {
    return RunYUVH3D<3>(*this, y, &uv, hImg, dirMap, noiseMap, out, hCoef, "DNSYUVH16Image3D_7x7");
}

bool CNLMDNSFilter7x7::DNSYUVH16Image3D_5x5(const CBasicImageArray<short>& y, const CBasicImageArray<short>& uv,
                                            const CBasicImageArray<short>& hImg, CGrayImage& dirMap,
                                            const CGrayImage& noiseMap, CYUV420Image& out, int hCoef) {
    return RunYUVH3D<2>(*this, y, &uv, hImg, dirMap, noiseMap, out, hCoef, "DNSYUVH16Image3D_5x5");
}

bool CNLMDNSFilter7x7::DNSYH16Image3D_5x5(const CBasicImageArray<short>& low, const CBasicImageArray<short>& hImg,
                                          CGrayImage& dirMap, const CGrayImage& noiseMap, CYUV420Image& out,
                                          int hCoef) {
    return RunYUVH3D<2>(*this, low, nullptr, hImg, dirMap, noiseMap, out, hCoef, "DNSYH16Image3D_5x5");
}
