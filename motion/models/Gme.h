// Global-motion estimator: a short window of frames with small pyramids, corner features of the
// newest frame tracked into the older frames coarse to fine, one motion model per level fitted
// robustly; the motion from the previous frame to the newest one as a 3x3 matrix.
#ifndef MOTION_MODELS_GME_H
#define MOTION_MODELS_GME_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/geometry/Mat33.h"
#include "motion/models/ImagePyramid.h"
#include "motion/models/MotionModel.h"
#include "motion/models/MotionTransform.h"

enum {
    GME_MAX_FRAMES = 16,
    GME_TRACK_FAILED = -536870912,  // 0xE0000000: tracked position of a failed track
};

struct GmeFeature {
    int32_t x0, y0, x1, y1;  // tile rectangle (level pixels, x1/y1 exclusive)
    int32_t x, y;            // level pixels when detected, Q15 once templates are built
    int32_t trackedX, trackedY;
    int32_t score;
    int32_t templateSum;
    int32_t weight;
};

struct GmeFeatureList {
    GmeFeature* data;
    int32_t count;
    int32_t capacity;
    ComHeap* heap;
};

typedef uint32_t (*GmeImageHook)(void* context, ComImage* levels);

struct GmeConfig {
    uint32_t modelCode;
    int32_t scale;
    int32_t levelCount;
    int32_t searchRadius;
    int32_t templateRadius;
    int32_t responseWindow;
    int32_t fixedReference;
    int32_t spreadThreshold;
    uint64_t inlierDistance2;
    int32_t minLevelArea;
    uint32_t featureCount;
    int32_t advanceInterval;
    int32_t coarseSearch;
    int32_t tileSplitting;
    int32_t subpixelRefine;
    int32_t plainSad;
    int32_t boxDownscale;
    uint32_t focalMode;
    double fieldOfView;
    void* hookContext;
    GmeImageHook hook;
    void* distortContext1;
    MotionTransformUndistortFn distortFn1;
    void* distortContext2;
    MotionTransformDistortFn distortFn2;
};

struct GmeTemplate {
    ComHeap* heap;
    const GmeConfig* config;
    uint8_t* pixels;
    int64_t hxx, hxy, hyy;
    int16_t* gx;
    int16_t* gy;
    int32_t sumGx, sumGy;
    int32_t valid;
    int32_t radius;  // the radius its buffers were sized for (GmeLevelTemplates_setup)
};

struct GmeLevelTemplates {
    ComHeap* heap;
    int32_t count;
    const GmeConfig* config;
    GmeTemplate* templates;
};

struct GmeSearchState {
    int32_t dx, dy;
    int32_t bestDx, bestDy;
    int32_t bestCost;
    int32_t bestMean;
    int32_t s, m;
    int32_t regionStride;
    int32_t R;
};

typedef uint32_t (*GmeSadKernel)(const uint8_t* region, const uint8_t* tmpl, const int16_t* meanTable,
                                 GmeSearchState* state);
typedef uint32_t (*GmeMeanTableKernel)(int16_t* table, int32_t templateSum, const uint16_t* integral,
                                       int32_t integralStrideMinus1, int32_t m);
typedef uint32_t (*GmeRefineKernel)(const uint8_t* region, const GmeTemplate* tmpl, const GmeSearchState* state,
                                    int32_t* outDx, int32_t* outDy);

struct GmeTrackScratch {
    ComHeap* heap;
    const ComImage* image;
    int32_t width, height;
    uint8_t* region;
    uint16_t* integral;
    int16_t* meanTable;
    const GmeConfig* config;
    GmeSadKernel sad;
    GmeMeanTableKernel meanTableKernel;
    GmeRefineKernel refine;
    // The radii its buffers were sized and its kernels chosen for (GmeTrackScratch_setup): the
    // tracking uses these, since a setter may store other radii after the start.
    int32_t searchRadius, templateRadius;
};

struct GmeFrame {
    ComHeap* heap;
    GmeTrackScratch scratch;
    ImagePyramid pyramid;
    const GmeConfig* config;
    int32_t width, height;
    int32_t levelCount;
    ComImage* levels;
    GmeFeatureList* lists;
    int32_t coarseRadiusFraction;
    int32_t coarseFailThreshold;
    uint32_t status;
    ComWorkerPool* pool;
};

// What an estimate changes, as it was before the estimate began (GmeCheckpoint.cpp): taken at the
// start of every estimate and put back whole when the estimate fails or is taken back
// (Gme_undoEstimate). The level images are not copied: an estimate writes the new frame's images
// into the spare set, so only the images' places are kept (a first estimate also fills the
// window's older slots, whose images nothing reads before a first estimate).
struct GmeCheckpoint {
    uint8_t* block;                    // one heap block holding the arrays below
    MotionTransform* frameTransforms;  // F
    MotionTransform* levelTransforms;  // L x F
    GmeFeature* features;              // (F x L + 1) lists of featureCount: the frames' lists, then the saved list
    int32_t* counts;                   // their counts
    GmeTemplate* templates;            // L x featureCount template records
    uint8_t* templateBytes;            // their pixels and gradients
    uint8_t* models;                   // the level models' saved states, modelBytes apart
    // The configured sizes the block was laid out with at the start (its frame and level counts are
    // the estimator's own, which only a start changes). The setters still store after the start,
    // but the lists and templates keep the sizes they were set up with, and so does the block: it
    // is indexed by these, never by the configuration.
    int32_t featureCount;   // features a list and templates a level
    int32_t templateCells;  // bytes of a template's pixels (each gradient array twice that)
    uint32_t modelBytes;
    ComImage* levels[GME_MAX_FRAMES];
    ComImage* spareLevels;
    uint32_t frameStatus[GME_MAX_FRAMES];
    MotionTransform current;
    MotionTransform prevAccumulated;
    MotionTransform accumulated;
    uint64_t estimateCount;
    uint32_t status;
    int32_t meanWeight;
    int32_t outlierRatio;
    int32_t topLevel;
    int32_t advanceCountdown;
    int32_t held;  // 1 while the last estimate can be taken back
};

struct GmeContext {
    ComHeap* heap;
    int32_t width, height;
    int32_t frameCount;
    // What the start set the estimator up with, kept apart from the configuration, whose setters
    // still store after the start: the model code of the level models and transforms (their
    // parameter blocks are that kind's) and, below, the scale the level sizes were divided by (the
    // results are scaled back by it). Both take room the record had between its fields, so its
    // size, which the engine's buffer size counts, is as before.
    uint32_t startedCode;
    MotionModel* models;
    GmeFrame* frames;
    GmeLevelTemplates* templates;
    GmeConfig config;
    int32_t modelCount;
    int32_t topLevel;
    MotionTransform current;
    MotionTransform* frameTransforms;
    MotionTransform** levelTransforms;
    MotionTransform prevAccumulated;
    MotionTransform accumulated;
    ComWorkerPool* pool;
    int32_t meanWeight;
    int32_t outlierRatio;
    uint32_t status;
    uint64_t estimateCount;
    int32_t advanceCountdown;
    int32_t newestIndex;
    GmeFeatureList saved;
    int32_t started;
    int32_t startedScale;  // the scale of the start (see startedCode)
    ComImage* spareLevels;  // a level-image set outside the window: the next frame's images go there
    GmeCheckpoint checkpoint;
};

struct GmeDetectJob {
    GmeFeatureList* list;
    const ComImage* image;
    int32_t featureCount;
    int32_t borderWindow;
    int32_t tileSplitting;
    int32_t gain;
    int32_t responseWindow;
    ComImage response;
    int32_t rect[4];
    int32_t tile;
    int32_t step;
};

// ---- construction, configuration, start (GmeContext.cpp) ----
uint32_t Gme_construct(GmeContext* gme, ComHeap* heap);
uint32_t Gme_destroy(GmeContext* gme);
uint32_t Gme_release(GmeContext* gme);
uint32_t Gme_setModelCode(GmeContext* gme, uint32_t code);
uint32_t Gme_setScale(GmeContext* gme, int32_t scale);
uint32_t Gme_setSearchRadius(GmeContext* gme, int32_t radius);
uint32_t Gme_setTemplateRadius(GmeContext* gme, int32_t radius);
uint32_t Gme_setResponseWindow(GmeContext* gme, int32_t window);
uint32_t Gme_setFixedReference(GmeContext* gme, int32_t on);
uint32_t Gme_setSpreadThreshold(GmeContext* gme, double threshold);
uint32_t Gme_setInlierDistance(GmeContext* gme, double distance);
uint32_t Gme_setMinLevelArea(GmeContext* gme, int32_t area);
uint32_t Gme_setSampleCount(GmeContext* gme, uint32_t count);
uint32_t Gme_setAdvanceInterval(GmeContext* gme, int32_t interval);
uint32_t Gme_setCoarseSearch(GmeContext* gme, int32_t on);
uint32_t Gme_setTileSplitting(GmeContext* gme, int32_t on);
uint32_t Gme_setSubpixelRefine(GmeContext* gme, int32_t on);
uint32_t Gme_setPlainSad(GmeContext* gme, int32_t on);
uint32_t Gme_setBoxDownscale(GmeContext* gme, int32_t on);
uint32_t Gme_setFieldOfView(GmeContext* gme, uint32_t focalMode, double degrees);
uint32_t Gme_setImageHook(GmeContext* gme, void* context, GmeImageHook hook);
uint32_t Gme_setDistortion(GmeContext* gme, void* context1, MotionTransformUndistortFn fn1, void* context2,
                           MotionTransformDistortFn fn2);
uint32_t Gme_setWorkerPool(GmeContext* gme, ComWorkerPool* pool);
uint32_t ComStoreU32(uint32_t* p, uint32_t value);
uint32_t Gme_getBufferSize(int32_t width, int32_t height, int32_t frameCount, int32_t scale, int32_t featureCount);
uint32_t Gme_start(GmeContext* gme, int32_t width, int32_t height, int32_t frameCount);

// A set of `config->levelCount` level images for a working size (each level halved after losing
// two pixels), and its release.
uint32_t GmeLevels_create(ComHeap* heap, const GmeConfig* config, int32_t width, int32_t height, ComImage** out);
uint32_t GmeLevels_destroy(ComHeap* heap, int32_t levelCount, ComImage** levels);

uint32_t GmeFrame_construct(GmeFrame* frame, ComHeap* heap);
uint32_t GmeFrame_setup(GmeFrame* frame, int32_t width, int32_t height, const GmeConfig* config);
uint32_t GmeFrame_release(GmeFrame* frame);
uint32_t GmeFrame_destroy(GmeFrame* frame);
uint32_t GmeLevelTemplates_construct(GmeLevelTemplates* t, ComHeap* heap);
uint32_t GmeLevelTemplates_setup(GmeLevelTemplates* t, const GmeConfig* config);
uint32_t GmeLevelTemplates_release(GmeLevelTemplates* t);
uint32_t GmeTrackScratch_construct(GmeTrackScratch* s, ComHeap* heap);
uint32_t GmeTrackScratch_setup(GmeTrackScratch* s, const GmeConfig* config);
uint32_t GmeTrackScratch_release(GmeTrackScratch* s);

uint32_t GmeFeatureList_init(GmeFeatureList* list, int32_t capacity, ComHeap* heap);
uint32_t GmeFeatureList_release(GmeFeatureList* list);
uint32_t GmeFeatureList_clear(GmeFeatureList* list);
uint32_t GmeFeatureList_append(GmeFeatureList* list, const GmeFeature* entry);
uint32_t GmeFeatureList_copy(GmeFeatureList* dst, const GmeFeatureList* src);

// Level count of the start rule for a working size (0x80000001 when it reaches 100).
uint32_t Gme_countLevels(int32_t width, int32_t height, int32_t scale, int32_t minArea, int32_t* count);

// ---- checkpoint of an estimate (GmeCheckpoint.cpp) ----
// Bytes of the checkpoint's block for F frames, L levels, n features a list, templates of radius t
// and model states of modelBytes each (UINT64_MAX for counts below their least).
uint64_t Gme_checkpointBytes(int32_t F, int32_t L, int32_t n, int32_t t, uint32_t modelBytes);
// Takes the checkpoint's block for the started record's sizes (Gme_start), and gives it back.
uint32_t Gme_createCheckpoint(GmeContext* gme);
uint32_t Gme_releaseCheckpoint(GmeContext* gme);
uint32_t Gme_saveCheckpoint(GmeContext* gme);
uint32_t Gme_restoreCheckpoint(GmeContext* gme);

// ---- estimation (GmeEstimate.cpp) ----
// An estimate that fails, at any step, leaves the estimator as it found it (as if the frame had not
// been offered).
uint32_t Gme_estimate(GmeContext* gme, const ComImage* image);
// Takes back the last estimate: the estimator is as it was before that estimate began, so the next
// estimate is made as if that frame had not been offered. Possible once, until the estimator
// estimates again, is started again or has its frame transforms moved (setReference, apply);
// otherwise 0x80000002 and nothing changes.
uint32_t Gme_undoEstimate(GmeContext* gme);
uint32_t Gme_getTransform(GmeContext* gme, Mat33* out);
uint32_t Gme_getStatus(const GmeContext* gme, uint32_t* out);
uint32_t Gme_getMeanWeight(const GmeContext* gme, uint32_t* out);
uint32_t Gme_getTransformParams(GmeContext* gme, void* out);
uint32_t Gme_getPairTransform(GmeContext* gme, Mat33* out, int32_t k);
uint32_t Gme_getPairParams(GmeContext* gme, void* out, int32_t k);
uint32_t Gme_getAccumulatedTransform(GmeContext* gme, Mat33* out);
uint32_t Gme_getAccumulatedParams(GmeContext* gme, void* out);
uint32_t Gme_getFrameLevels(GmeContext* gme, ComImage** out, int32_t k);
uint32_t Gme_setReferenceParams(GmeContext* gme, const void* block);
uint32_t Gme_setReferenceMatrix(GmeContext* gme, const Mat33* matrix);
uint32_t Gme_applyParams(GmeContext* gme, const void* block);
uint32_t Gme_applyMatrix(GmeContext* gme, const Mat33* matrix);
uint32_t Gme_coarseAlign(GmeFrame* frame, const ComImage* coarsest, MotionTransform* transform, int32_t* outTop);
uint32_t Gme_sadAtOffset(const ComImage* a, const ComImage* b, int32_t dx, int32_t dy, int32_t* bestDx,
                         int32_t* bestDy, uint64_t* bestSum, uint64_t* bestArea);
// The i-th displacement of the spiral order (ring 0, then rings 1, 2, ...).
void Gme_spiralOffset(int32_t i, int32_t* dx, int32_t* dy);

// ---- new-frame analysis (GmeAnalyse.cpp) ----
uint32_t Gme_prepareBaseLevel(GmeFrame* frame, const ComImage* source);
uint32_t Gme_prepareLevelImages(GmeFrame* frame, const ComImage* source);
uint32_t Gme_analyseNewFrame(GmeFrame* frame, GmeLevelTemplates* templates);
uint32_t Gme_detectFeatures(GmeDetectJob* job, ComWorkerPool* pool, int32_t hasDependency, uint32_t dependency,
                            uint32_t* outId, uint32_t* idPair);
uint32_t Gme_prepareResponse(GmeDetectJob* job);
uint32_t Gme_responseBand(GmeDetectJob* job, int32_t band, int32_t bands);
uint32_t Gme_selectFeatures(GmeDetectJob* job);
uint32_t Gme_tileRule(int32_t width, int32_t height, int32_t featureCount, int32_t* tile, int32_t* step);
uint32_t GmeFeatureList_addTileMaximum(GmeFeatureList* list, const int32_t* rect, const ComImage* response,
                                       int32_t step, int32_t strict, int32_t gain);
uint32_t GmeFeatureList_sortByScore(GmeFeatureList* list, int32_t limit);
uint32_t GmeFeatureList_splitTile(GmeFeatureList* list, int32_t index, const ComImage* response, int32_t step,
                                  int32_t gain);
uint32_t Gme_downscaleImage(ComImage* dst, const ComImage* src);
uint32_t Gme_downscaleBandSmooth(ComImage* dst, const ComImage* src, const int32_t* rect);
uint32_t Gme_downscaleBandBox(ComImage* dst, const ComImage* src, const int32_t* rect);
uint32_t Gme_removeLocalMean(ComImage* dst, const ComImage* src);
uint32_t Gme_responseBufferSize(int32_t width, int32_t height, int32_t featureCount);
uint32_t Gme_detectBufferSize(int32_t width, int32_t height, int32_t featureCount);
// Whole-image corner response (window 4) on a grid of `step` pixels, INT32, zero outside the border.
uint32_t Gme_cornerResponseImage(ComImage* dst, const ComImage* src, int32_t step, int32_t borderWindow,
                                 int32_t responseWindow);
// Best tile maxima of a whole image (tile rule for `count`), sorted by score; strict rejects weak
// maxima and splits tiles while fewer than `count` were found.
uint32_t Gme_selectImageFeatures(GmeFeatureList* list, const ComImage* image, int32_t count, int32_t borderWindow,
                                 int32_t strict, int32_t gain, int32_t responseWindow);
// Maps the image through a table that centres its mean at 128 and scales one standard deviation to 64.
uint32_t Gme_normaliseContrast(ComImage* dst, const ComImage* src);
// 1 / sqrt(x) for x and result in Q15 (1.0 = 32768); x <= 0 gives INT32_MAX.
int32_t GmeQ15_reciprocalSqrt(int32_t x);

// ---- tracking (GmeTrack.cpp) ----
uint32_t GmeTemplate_build(GmeTemplate* t, const ComImage* image, GmeFeature* feature);
uint32_t GmeLevelTemplates_build(GmeLevelTemplates* t, const ComImage* image, GmeFeatureList* list);
uint32_t GmeTrackScratch_setImage(GmeTrackScratch* s, const ComImage* image);
uint32_t Gme_trackLevel(GmeFrame* frame, GmeLevelTemplates* templates, MotionTransform* transform, int32_t level);
uint32_t Gme_trackFeature(GmeTrackScratch* s, const GmeTemplate* t, GmeFeature* feature);
uint32_t GmeTrack_sad7(const uint8_t* region, const uint8_t* tmpl, const int16_t* table, GmeSearchState* st);
uint32_t GmeTrack_sad5(const uint8_t* region, const uint8_t* tmpl, const int16_t* table, GmeSearchState* st);
// The pixel-by-pixel form of the two SADs above (template radius 3 or 2), kept as their reference.
uint32_t GmeTrack_sadScalar(const uint8_t* region, const uint8_t* tmpl, const int16_t* table, GmeSearchState* st,
                            int32_t radius);
uint32_t GmeTrack_meanTable7(int16_t* table, int32_t sum, const uint16_t* integral, int32_t strideM1, int32_t m);
uint32_t GmeTrack_meanTable5(int16_t* table, int32_t sum, const uint16_t* integral, int32_t strideM1, int32_t m);
uint32_t GmeTrack_refine7(const uint8_t* region, const GmeTemplate* t, const GmeSearchState* st, int32_t* dx,
                          int32_t* dy);
uint32_t GmeTrack_refine5(const uint8_t* region, const GmeTemplate* t, const GmeSearchState* st, int32_t* dx,
                          int32_t* dy);
// Entries per row of the mean-difference table: 16, or 32 for a search radius of 8.
int32_t GmeTrack_meanTableStride(int32_t searchRadius);
uint32_t GmeLevelTemplates_bufferSize(int32_t t, int32_t n);
// Heap bytes of one template of radius t: 5 (2t+1)^2 + 203.
uint32_t GmeTemplate_bufferSize(int32_t t);
uint32_t GmeTrackScratch_bufferSize(int32_t s, int32_t t);

#endif
