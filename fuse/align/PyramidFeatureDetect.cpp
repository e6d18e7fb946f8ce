// Features of every frame: detected on a coarse pyramid level and carried to level 0.
#include <cstdio>
#include <new>

#include "fuse/align/AlignDump.h"
#include "fuse/align/MultipleImagesAlignFilter.h"

bool CMultipleImagesAlignFilter::PyramidFeatureDetect(const CGrayImage* pyramid, FeaturePoint** ppFeatures,
                                                      int32_t counts[8], int count, int level, int32_t* pStride) {
    *pStride = kFeatureCapacity;
    // A bad frame count or level returns false with *ppFeatures null; *pStride is already set.
    if (count > kAlignMaxFrames) {
        printf("PyramidFeatureDetect: frame count %d out of range\n", count);
        *ppFeatures = nullptr;
        return false;
    }
    if (level < 0 || level >= kAlignPyramidLevels) {
        printf("PyramidFeatureDetect: level %d out of range\n", level);
        *ppFeatures = nullptr;
        return false;
    }
    // One slab holds kFeatureCapacity points per frame, with frame i at i * kFeatureCapacity. A
    // zero count still allocates one element, so the caller always gets a pointer to delete.
    const size_t n = count > 0 ? (size_t)count * kFeatureCapacity : 0;
    *ppFeatures = new (std::nothrow) FeaturePoint[n > 0 ? n : 1];
    if (*ppFeatures == nullptr) {
        printf("PyramidFeatureDetect: out of memory\n");
        return false;
    }
    if (count <= 0) return true;
    const bool dump = DumpsOn();
    char path[512];
    for (int i = 0; i < count; ++i) {
        FeaturePoint* pts = *ppFeatures + (size_t)i * kFeatureCapacity;
        const CGrayImage* top = &pyramid[level * kAlignMaxFrames + i];
        // A failed detection or upscale returns false with the slab still allocated and owned by
        // the caller.
        if (!m_FeaturePointDetection.DetectFastFeatures(top, pts, &counts[i], kFeatureCapacity, 0, 0,
                                                        top->m_nRight - top->m_nLeft, top->m_nBottom - top->m_nTop))
            return false;
        // Features found at `level` are upscaled once per lower level, so after l = 0 they are in
        // level-0 coordinates. With level 2, they are upscaled at levels 1 and 0.
        for (int l = level; l >= 0; --l) {
            const CGrayImage* im = &pyramid[l * kAlignMaxFrames + i];
            if (l < level && !m_FeaturePointDetection.UpScaleFeatures_opt(im, pts, counts[i])) return false;
            if (!dump) continue;
            if (aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/InitFeature_Lv%i_Image%i.bmp", l, i))
                CFeaturePointDetection::DumpFeatures(path, im, pts, counts[i], 4, 8);
            if (aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/InitFeature_Lv%i_Image%i.txt", l, i))
                aligndump::WriteFeatureText(path, i, pts, counts[i]);
        }
        // The final dump shows the level-0 features on frame i's level-0 image.
        if (dump) {
            if (aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/InitFeature_%i.bmp", i))
                CFeaturePointDetection::DumpFeatures(path, &pyramid[i], pts, counts[i], 4, 8);
            if (aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/InitFeature_Image%i.txt", i))
                aligndump::WriteFeatureText(path, i, pts, counts[i]);
        }
    }
    return true;
}
