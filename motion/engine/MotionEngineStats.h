// Per-frame statistics of the engine's vector field: robust mean, moving cells, the largest
// connected moving region and the box-finder vectors.
#ifndef MOTION_ENGINE_MOTIONENGINESTATS_H
#define MOTION_ENGINE_MOTIONENGINESTATS_H

#include <stdint.h>

#include "motion/common/ComContainers.h"
#include "motion/common/ComHeap.h"
#include "motion/engine/MotionEngineSettings.h"

// Cell entry: key, vector, grid position. Cells are numbered k = row * columns + column.
struct MotionCellEntry {
    double key;
    double vx, vy;
    int32_t column, row;
};

// Growth entry of the region growing.
struct MotionGrowEntry {
    int32_t column, row;
    double key;
};

// The box finder's lattice as the statistics write it: points every `step` pixels from
// (x0, y0), `cols` x `rows` of them, two f64 per point.
struct MotionBoxLattice {
    double* vectors;
    int32_t cols, rows;
    int32_t step;
    int32_t x0, y0;
};

struct MotionEngineStats {
    ComHeap* heap;
    ComHeapQueue sortQueue;   // MotionCellEntry, largest key on top
    ComVector cellsInOrder;   // MotionCellEntry
    ComVector cellsSorted;    // MotionCellEntry
    ComHeapQueue growQueue;   // MotionGrowEntry, largest key on top
    int32_t* labels;          // one region label per grid cell
    float* growThreshold;     // per grid cell
    float* seedThreshold;     // per grid cell
    int32_t columns, rows;
};

uint32_t MotionEngineStats_construct(MotionEngineStats* st, ComHeap* heap);
uint32_t MotionEngineStats_destroy(MotionEngineStats* st);
// Sizes the per-cell maps for the settings' grid, fills the position-weighted thresholds and
// empties the containers.
uint32_t MotionEngineStats_start(MotionEngineStats* st, const MotionEngineSettings* s);
// One frame: `vectors` holds (vx, vy) in full-resolution pixels for every grid cell in order.
// Writes the statistics into `s`; with motionBoxStatus set and a lattice given, writes each
// cell's relative vector (or (0, 0)) at the lattice point of the cell's grid position.
uint32_t MotionEngineStats_update(MotionEngineStats* st, MotionEngineSettings* s,
                                  const double* vectors, const MotionBoxLattice* lattice);

#endif
