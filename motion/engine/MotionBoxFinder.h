// Motion boxes: per-point relative motion on a lattice over the region of interest becomes a few
// rectangles around moving objects (point strengths, integral image, local-maximum box search,
// selection and refinement), which are then tracked from update to update, scored, ordered and
// optionally predicted. A per-track motion-pattern classifier rides along.
#ifndef MOTION_ENGINE_MOTIONBOXFINDER_H
#define MOTION_ENGINE_MOTIONBOXFINDER_H

#include <stdint.h>

#include "motion/common/ComContainers.h"
#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/models/WarpMesh.h"

// One box slot. An empty slot has rect and cells all -1, score -1.0 and id -1.
struct MotionBox {
    int32_t rect[4];  // x0, y0, x1, y1 in pixels
    double dir[2];    // direction of the contents
    uint32_t trackCount;
    int32_t cells[4];  // lattice indices cx0, cy0, cx1, cy1
    uint32_t carry;
    int32_t predictionAge;
    uint32_t predictionAhead;
    double score;
    int32_t id;
    double slopes[4];
    double fitted[4];
    double mdir[2];  // measured direction
    int32_t hist[3][4];
};

// Empties a slot.
void MotionBox_setEmpty(MotionBox* b);

// Per-track motion pattern: horizontal or vertical back-and-forth, rotation.
struct MotionPattern {
    ComHeap* heap;
    int32_t region[4];
    int32_t regionSize[2];
    uint32_t cls;
    double prevDir[2];
    double angle;
    uint32_t tolerance;
    double lastH;
    uint32_t idleH, reversalsH;
    double lastV;
    uint32_t idleV, reversalsV;
    uint32_t run;
};

typedef double (*MotionBoxScoreFn)(void* arg, const int32_t* searchRect, const MotionBox* box);

// Bands of top edges the detection search is split into.
enum { MOTION_BOX_SEARCH_BANDS = 8 };

// Box candidate of the detection queue.
struct MotionBoxCandidate {
    int32_t rect[4];
    int32_t cells[4];
    int32_t area;
};

struct MotionBoxFinder {
    ComHeap* heap;
    ComWorkerPool* pool;
    int32_t frameSize[2];
    int32_t roiSize[2];
    uint32_t flags;
    MotionPattern* patterns;
    int32_t frameRect[4];
    int32_t roiRect[4];
    int32_t searchRect[4];
    int32_t searchRectSet;
    const AuxStore* lattice;
    const double* vectors;
    ComImage strength;
    ComImage integral;
    MotionBox* current;
    MotionBox* previous;
    MotionBox* slots;  // one block holding both arrays
    int32_t slotCount;
    int32_t maxBoxes;
    int32_t count;
    int32_t prevCount;
    MotionBox prediction;
    double sizeDivisor;
    uint32_t updates;
    void* scoreArg;
    MotionBoxScoreFn score;
    ComHeapQueue queue;
    // Candidates of each search band, pushed into the queue band after band once the search
    // jobs are done, so that the queue sees the same push order however the jobs ran.
    ComVector bandCandidates[MOTION_BOX_SEARCH_BANDS];
    int32_t started;
};

enum { MOTION_BOX_MAX = 16, MOTION_BOX_FINDER_BYTES = 221696 };

uint32_t MotionBoxFinder_construct(MotionBoxFinder* f, ComHeap* heap);
uint32_t MotionBoxFinder_destroy(MotionBoxFinder* f);
uint32_t MotionBoxFinder_start(MotionBoxFinder* f, const int32_t* frameRect, const int32_t* roiRect,
                               const AuxStore* lattice);
uint32_t MotionBoxFinder_setSensitivity(MotionBoxFinder* f, uint32_t mode);
uint32_t MotionBoxFinder_setMaxBoxes(MotionBoxFinder* f, uint32_t n);
uint32_t MotionBoxFinder_setPool(MotionBoxFinder* f, ComWorkerPool* pool);
uint32_t MotionBoxFinder_setScoreCallback(MotionBoxFinder* f, void* arg, MotionBoxScoreFn fn);
uint32_t MotionBoxFinder_setSearchRect(MotionBoxFinder* f, const int32_t* rect);
// One update over cols x rows (vx, vy) pairs of the lattice.
uint32_t MotionBoxFinder_update(MotionBoxFinder* f, const double* vectors);
uint32_t MotionBoxFinder_getCount(const MotionBoxFinder* f, int32_t* out);
// Box i (0 <= i < count): rect and direction; other indices are refused.
uint32_t MotionBoxFinder_getBox(const MotionBoxFinder* f, int32_t* rect, double* dx, double* dy, int32_t i);
uint32_t MotionBoxFinder_getFlags(const MotionBoxFinder* f, uint32_t* out);
uint32_t MotionBoxFinder_clearBoxes(MotionBoxFinder* f);
// Motion threshold T = max(roiW, roiH) / sizeDivisor in pixels.
double MotionBoxFinder_threshold(const MotionBoxFinder* f);
uint32_t MotionBoxFinder_measureBox(MotionBoxFinder* f, MotionBox* slot);

// Tracking, scoring and prediction.
uint32_t MotionBoxFinder_addBox(MotionBoxFinder* f, MotionBox* source, uint32_t weight);
double MotionBoxFinder_defaultScore(void* arg, const int32_t* r, const MotionBox* b);
uint32_t MotionBoxFinder_predict(MotionBoxFinder* f, int32_t i, int32_t ahead);
uint32_t MotionBoxFinder_getPrediction(const MotionBoxFinder* f, int32_t* rect, double* vx, double* vy);
uint32_t MotionBoxFinder_scorePrediction(MotionBoxFinder* f, int32_t* out);
uint32_t MotionBoxFinder_getScore(const MotionBoxFinder* f, int32_t* out, int32_t i);
uint32_t MotionBoxFinder_getTrackLength(const MotionBoxFinder* f, int32_t* out, int32_t i);
uint32_t MotionBoxFinder_getTrackId(const MotionBoxFinder* f, int32_t* out, int32_t i);
uint32_t MotionBoxFinder_directionOfRect(const MotionBoxFinder* f, const int32_t* rect, double* outX, double* outY);
uint32_t MotionBoxFinder_measureFrame(const MotionBoxFinder* f, double* outX, double* outY);
uint32_t MotionBoxFinder_measureRect(const MotionBoxFinder* f, double* outX, double* outY, const int32_t* rect);
uint32_t MotionBoxFinder_classifyPatterns(MotionBoxFinder* f);
uint32_t MotionBoxFinder_getPattern(const MotionBoxFinder* f, uint32_t* cls, uint32_t* run, int32_t i);
uint32_t MotionBoxFinder_resetPatterns(MotionBoxFinder* f);
// The tracking stages of an update (carry-over, matching, nesting, ids) and the scoring stage.
uint32_t MotionBoxFinder_track(MotionBoxFinder* f);
uint32_t MotionBoxFinder_scoreAndOrder(MotionBoxFinder* f);

uint32_t MotionPattern_construct(MotionPattern* p, ComHeap* heap);
uint32_t MotionPattern_destroy(MotionPattern* p);
uint32_t MotionPattern_start(MotionPattern* p, const int32_t* roi);
uint32_t MotionPattern_update(MotionPattern* p, const MotionBox* slot);
uint32_t MotionPattern_reset(MotionPattern* p);
uint32_t MotionPattern_get(const MotionPattern* p, uint32_t* cls, uint32_t* run);

// Task bodies of the detection stage.
uint32_t MotionCore_cellStrengthBand(void* task, int32_t job, const ComJobContext* ctx);
uint32_t MotionCore_cellStrengthJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                                     uint32_t cpuMask, uint32_t* bound);
uint32_t MotionBoxFinder_searchBand(void* task, int32_t job, const ComJobContext* ctx);
uint32_t MotionBoxFinder_searchJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                                    uint32_t cpuMask, uint32_t* bound);
uint32_t MotionBoxFinder_refineBox(void* task, int32_t job, const ComJobContext* ctx);
uint32_t MotionBoxFinder_refineJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                                    uint32_t cpuMask, uint32_t* bound);

#endif
