/* A camera host of libtalvikgyro: feeds a short synthetic preview sequence (a still textured
 * scene that a textured square crosses ever faster, gyro samples before every frame) through
 * the exported API only, and writes every field the host gets back, so that builds for
 * different processors can be compared byte for byte.
 *
 *   talvikgyro_host OUT.bin [FRAMES]
 *
 * Every frame asks for the global motion; every third frame asks for the grid as well (a call
 * with both outputs runs the engine twice on the frame). The frames are made with integer
 * arithmetic alone, so that they are the same bytes on every processor. Exit status 0 only
 * when every call succeeded and the engine saw the motion. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "motion/engine/TalvikMotionSensor.h"

enum { kWidth = 320, kHeight = 240, kFormatNv21 = 49, kCellW = 32, kCellH = 24 };
enum { kCells = (kWidth / kCellW) * (kHeight / kCellH) };

/* A triangle wave of u with the given period, from -period to period. */
static int32_t Tri(int32_t u, int32_t period) {
    const int32_t m = ((u % period) + period) % period;
    return 2 * abs(2 * m - period) - period;
}

static uint8_t Clamp(int32_t v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

/* Smooth textures of a few crossing waves (periods of 12 to 80 pixels). */
static uint8_t Background(int32_t x, int32_t y) {
    return Clamp(128 + 40 * Tri(11 * x + 4 * y, 571) / 571 + 35 * Tri(8 * y - 6 * x + 100, 785) / 785 +
                 20 * Tri(19 * x + 15 * y + 200, 330) / 330);
}

static uint8_t Object(int32_t x, int32_t y) {
    return Clamp(128 + 60 * (Tri(50 * x, 628) * Tri(45 * y + 150, 698) / 628) / 698 +
                 30 * Tri(23 * (x + y), 2732) / 2732);
}

/* Frame k: a 96 x 80 square at (40 + k + k(k-1)/4, 80) over the still background. */
static void MakeFrame(uint8_t* nv21, int32_t k) {
    const int32_t sx = 40 + k + k * (k - 1) / 4, sy = 80;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const int in = x >= sx && x < sx + 96 && y >= sy && y < sy + 80;
            nv21[(size_t)y * kWidth + x] = in ? Object(x - sx, y - sy) : Background(x, y);
        }
    memset(nv21 + (size_t)kWidth * kHeight, 128, (size_t)kWidth * (kHeight / 2));
}

static int Put(FILE* fp, const void* p, size_t n) { return fwrite(p, 1, n, fp) == n; }

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: talvikgyro_host OUT.bin [FRAMES]\n");
        return 2;
    }
    const int32_t frames = argc > 2 ? atoi(argv[2]) : 12;
    const size_t frameSize = (size_t)kWidth * kHeight + (size_t)kWidth * (kHeight / 2);
    uint8_t* frame = (uint8_t*)malloc(frameSize);
    double* vectors = (double*)malloc(sizeof(double) * 2 * kCells);
    FILE* fp = fopen(argv[1], "wb");
    TalvikMotionSensorHandle* handle = NULL;
    const TalvikMotionSensorInitParams ip = {kWidth, kHeight, kWidth, kFormatNv21, 30};
    uint32_t st = 0;
    int ok = frames >= 2 && frame != NULL && vectors != NULL && fp != NULL;
    if (!ok) fprintf(stderr, "talvikgyro_host: setup failed (at least 2 frames)\n");
    if (ok) {
        st = TalvikMotionSensor_init(&handle, &ip);
        if (st == 0) st = TalvikMotionSensor_setDropFramePercent(&handle, 0.0); /* every frame processed */
        ok = st == 0;
        if (!ok) fprintf(stderr, "talvikgyro_host: init returned 0x%08x\n", st);
    }
    int sawMotion = 0;
    for (int32_t k = 0; ok && k < frames; ++k) {
        TalvikMotionSensorGyroData gyro[2];
        for (int i = 0; i < 2; ++i) {
            gyro[i].x = 0.01 * (k + i);
            gyro[i].y = -0.02;
            gyro[i].z = 0.005 * i;
            gyro[i].timestamp = (int64_t)(2 * k + i) * 16666666;
        }
        st = TalvikMotionSensor_addGyroData(&handle, gyro, 2);
        MakeFrame(frame, k);
        TalvikMotionSensorImage img;
        memset(&img, 0, sizeof img);
        img.width = kWidth;
        img.height = kHeight;
        img.plane[0] = frame;
        img.plane[1] = frame + (size_t)kWidth * kHeight;
        img.stride[0] = img.stride[1] = kWidth;
        TalvikMotionSensorParams params;
        memset(&params, 0, sizeof params);
        params.platform_exposure_time = 33.0;
        TalvikMotionSensorMotionInfo motion;
        memset(&motion, 0, sizeof motion);
        TalvikMotionSensorGridInfo grid;
        memset(&grid, 0, sizeof grid);
        grid.grid_size_width = kCellW;
        grid.grid_size_height = kCellH;
        grid.grid_vector_size = kCells;
        grid.grid_vector = vectors;
        for (int i = 0; i < 2 * kCells; ++i) vectors[i] = -7.0;
        st |= TalvikMotionSensor_process(&handle, &img, &params, &motion, k % 3 == 2 ? &grid : NULL);
        if (st != 0) {
            fprintf(stderr, "talvikgyro_host: frame %d returned 0x%08x\n", (int)k, st);
            ok = 0;
            break;
        }
        sawMotion |= motion.global_motion > 0.0 && params.motion_count > 0;
        ok = Put(fp, &params.motion_count, sizeof params.motion_count) && Put(fp, params.boxes, sizeof params.boxes) &&
             Put(fp, &motion.global_motion, sizeof(double)) && Put(fp, &motion.target_exposure_time, sizeof(double)) &&
             Put(fp, &grid.motion_number, sizeof grid.motion_number) &&
             Put(fp, &grid.target_exposure_time, sizeof(double)) && Put(fp, vectors, sizeof(double) * 2 * kCells);
        printf("frame %d: global motion %.17g, advice %.17g, boxes %d, motion number %d\n", (int)k,
               motion.global_motion, motion.target_exposure_time, params.motion_count, grid.motion_number);
    }
    if (handle != NULL && TalvikMotionSensor_uninit(&handle) != 0) ok = 0;
    if (fp != NULL && fclose(fp) != 0) ok = 0;
    free(frame);
    free(vectors);
    if (ok && !sawMotion) fprintf(stderr, "talvikgyro_host: no frame reported global motion and a motion box\n");
    return ok && sawMotion ? 0 : 1;
}
