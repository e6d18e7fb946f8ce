// Checkpoint of the global-motion estimator: everything an estimate changes, saved before it begins
// and put back whole when it fails or is taken back. What it copies each estimate is small (the
// transforms, the feature lists, the templates and the level models' sums); the level images are
// never copied, only their places, since an estimate writes the new frame's images into the spare
// set (GmeEstimate.cpp).
#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/models/Gme.h"

namespace {

// The block's parts, in order, each starting on a 16-byte boundary.
enum { kFrameTransforms, kLevelTransforms, kFeatures, kCounts, kTemplates, kTemplateBytes, kModels, kParts };

inline uint64_t round16(uint64_t n) { return (n + 15u) & ~static_cast<uint64_t>(15); }

// Bytes of one template's pixels and gradients (as GmeLevelTemplates_setup takes them).
inline uint64_t templateCells(int32_t t) { return static_cast<uint64_t>((2 * t + 1) * (2 * t + 1) + 15); }

// Offsets of the parts and the block's size.
uint64_t layout(int32_t F, int32_t L, int32_t n, int32_t t, uint32_t modelBytes, uint64_t* at) {
    const uint64_t lists = static_cast<uint64_t>(F) * L + 1;
    uint64_t bytes[kParts];
    bytes[kFrameTransforms] = static_cast<uint64_t>(F) * sizeof(MotionTransform);
    bytes[kLevelTransforms] = static_cast<uint64_t>(L) * F * sizeof(MotionTransform);
    bytes[kFeatures] = lists * n * sizeof(GmeFeature);
    bytes[kCounts] = lists * sizeof(int32_t);
    bytes[kTemplates] = static_cast<uint64_t>(L) * n * sizeof(GmeTemplate);
    bytes[kTemplateBytes] = static_cast<uint64_t>(L) * n * 5 * templateCells(t);
    bytes[kModels] = static_cast<uint64_t>(L) * modelBytes;
    uint64_t total = 0;
    for (int i = 0; i < kParts; ++i) {
        at[i] = total;
        total += round16(bytes[i]);
    }
    return total;
}

// The feature lists in the order of the saved ones: frame by frame, level by level, then the saved list.
template <typename F>
void forEachList(GmeContext* g, F f) {
    const int32_t L = g->modelCount;
    for (int32_t k = 0; k < g->frameCount; ++k)
        for (int32_t l = 0; l < L; ++l) f(&g->frames[k].lists[l], k * L + l);
    f(&g->saved, g->frameCount * L);
}

}  // namespace

uint64_t Gme_checkpointBytes(int32_t F, int32_t L, int32_t n, int32_t t, uint32_t modelBytes) {
    if (F < 1 || L < 0 || n < 0 || t < 0) return UINT64_MAX;
    uint64_t at[kParts];
    return layout(F, L, n, t, modelBytes, at);
}

uint32_t Gme_createCheckpoint(GmeContext* g) {
    if (!g) return COM_E_INVALID_ARG;
    uint32_t st = Gme_releaseCheckpoint(g);
    if (st) return st;
    GmeCheckpoint* c = &g->checkpoint;
    // The sizes the start gave the lists, the templates and the models (Gme_start sets them up from
    // the configuration just before this call).
    const uint32_t modelBytes = Gme_modelStateBytes(g->config.modelCode, g->frameCount);
    if (modelBytes == 0xFFFFFFFFu) return COM_E_INVALID_ARG;
    const int32_t n = static_cast<int32_t>(g->config.featureCount), t = g->config.templateRadius;
    uint64_t at[kParts];
    const uint64_t total = layout(g->frameCount, g->modelCount, n, t, modelBytes, at);
    if (total > 0xFFFFFFF0u) return COM_E_NO_MEMORY;
    c->block = static_cast<uint8_t*>(ComHeap_alloc(g->heap, static_cast<uint32_t>(total)));
    if (!c->block) return COM_E_NO_MEMORY;
    memset(c->block, 0, static_cast<size_t>(total));
    c->frameTransforms = reinterpret_cast<MotionTransform*>(c->block + at[kFrameTransforms]);
    c->levelTransforms = reinterpret_cast<MotionTransform*>(c->block + at[kLevelTransforms]);
    c->features = reinterpret_cast<GmeFeature*>(c->block + at[kFeatures]);
    c->counts = reinterpret_cast<int32_t*>(c->block + at[kCounts]);
    c->templates = reinterpret_cast<GmeTemplate*>(c->block + at[kTemplates]);
    c->templateBytes = c->block + at[kTemplateBytes];
    c->models = c->block + at[kModels];
    c->featureCount = n;
    c->templateCells = static_cast<int32_t>(templateCells(t));
    c->modelBytes = modelBytes;
    return 0;
}

uint32_t Gme_releaseCheckpoint(GmeContext* g) {
    if (!g) return COM_E_INVALID_ARG;
    GmeCheckpoint* c = &g->checkpoint;
    if (c->block) {
        const uint32_t st = ComHeap_free(g->heap, c->block);
        if (st) return st;
    }
    memset(c, 0, sizeof *c);
    return 0;
}

namespace {

// Copies every part between the estimator and its checkpoint: into the checkpoint (save) or back
// from it. Arrays keep their owners; a template record put back keeps its own pixel buffers.
uint32_t exchange(GmeContext* g, bool save) {
    GmeCheckpoint* c = &g->checkpoint;
    if (!c->block) return COM_E_INVALID_STATE;
    c->held = 0;
    auto bytes = [save](void* live, void* kept, uint64_t n) {
        if (n > 0) memcpy(save ? kept : live, save ? live : kept, static_cast<size_t>(n));
    };
    auto value = [save](auto& live, auto& kept) {
        if (save) kept = live;
        else live = kept;
    };
    // Indexed by the sizes the block was laid out with; a setter called after the start changes
    // nothing here.
    const int32_t F = g->frameCount, L = g->modelCount, n = c->featureCount;
    bytes(g->frameTransforms, c->frameTransforms, sizeof(MotionTransform) * F);
    for (int32_t l = 0; l < L; ++l)
        bytes(g->levelTransforms[l], c->levelTransforms + l * F, sizeof(MotionTransform) * F);
    uint32_t st = 0;
    forEachList(g, [&](GmeFeatureList* list, int32_t i) {
        if (save && (list->count > n || list->count < 0)) st = COM_E_INVALID_STATE;
        if (st) return;
        value(list->count, c->counts[i]);
        bytes(list->data, c->features + static_cast<int64_t>(i) * n, sizeof(GmeFeature) * list->count);
    });
    if (st) return st;
    const uint64_t cells = static_cast<uint64_t>(c->templateCells);
    for (int32_t l = 0; l < L; ++l) {
        GmeLevelTemplates& t = g->templates[l];
        for (int32_t i = 0; i < t.count && i < n; ++i) {
            GmeTemplate& live = t.templates[i];
            const int64_t j = static_cast<int64_t>(l) * n + i;
            uint8_t* kept = c->templateBytes + j * 5 * cells;
            uint8_t* pixels = live.pixels;
            int16_t* gx = live.gx;
            int16_t* gy = live.gy;
            value(live, c->templates[j]);
            live.pixels = pixels;
            live.gx = gx;
            live.gy = gy;
            bytes(pixels, kept, cells);
            bytes(gx, kept + cells, 2 * cells);
            bytes(gy, kept + 3 * cells, 2 * cells);
        }
    }
    for (int32_t l = 0; l < L; ++l) {
        MotionModel* m = &g->models[l];
        uint8_t* kept = c->models + static_cast<uint64_t>(l) * c->modelBytes;
        if (!m->saveState || !m->restoreState) st |= COM_E_UNSUPPORTED;
        else st |= save ? m->saveState(m->state, kept) : m->restoreState(m->state, kept);
        if (st && save) return st;
    }
    for (int32_t k = 0; k < F; ++k) {
        value(g->frames[k].levels, c->levels[k]);
        value(g->frames[k].status, c->frameStatus[k]);
    }
    value(g->spareLevels, c->spareLevels);
    value(g->current, c->current);
    value(g->prevAccumulated, c->prevAccumulated);
    value(g->accumulated, c->accumulated);
    value(g->estimateCount, c->estimateCount);
    value(g->status, c->status);
    value(g->meanWeight, c->meanWeight);
    value(g->outlierRatio, c->outlierRatio);
    value(g->topLevel, c->topLevel);
    value(g->advanceCountdown, c->advanceCountdown);
    return st;
}

}  // namespace

uint32_t Gme_saveCheckpoint(GmeContext* g) { return g ? exchange(g, true) : COM_E_INVALID_ARG; }

uint32_t Gme_restoreCheckpoint(GmeContext* g) { return g ? exchange(g, false) : COM_E_INVALID_ARG; }
