/* A host of kestrelcam_params as the imgsensor HAL uses it: takes the two lookup functions
 * through the exported entry points and writes every tuning structure and flicker record they
 * serve, so that builds for different processors can be compared byte for byte.
 *
 *   kestrelcam_params_host OUT.bin
 *
 * For each data type 0 to 13: the return code, then the structure; the mapping header (type 10)
 * holds pointers into the library, which differ from run to run, so it is written as the HAL
 * reads it, each pointer replaced by the records it points to. For each binning ratio 1 and 2
 * and sensor mode 0 to 9: the return code, then the 35-value flicker record. Exit status 0
 * only when every call returned what the HAL expects. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The HAL's view of the entry points: the data type is an int-sized enumeration. */
typedef int (*GetDefaultDataFn)(int type, void* dest, unsigned int size);
typedef int (*GetFlickerParaFn)(int mode, int binRatio, void* output);
GetDefaultDataFn getDefaultDataFunc(int sensorType);
GetFlickerParaFn getFlickerParaFunc(int sensorType);

/* The structure size the HAL passes per data type (0: the type carries no structure). */
static const uint32_t kSizes[14] = {5090632, 2125128, 1050652, 225280, 343024, 5120, 70524,
                                    0,       0,       0,       600,    880928, 0,    38472};

/* The mapping header of data type 10 (600 bytes on a 64-bit host). */
typedef struct MappingItem {
    const uint32_t* keyMask; /* maskWords words */
    uint16_t entryIndex;
    uint16_t scenarioIndex;
    uint32_t reserved;
} MappingItem;

typedef struct ModuleMapping {
    uint16_t reserved0;
    uint16_t keyDimCount;
    uint32_t reserved1;
    const int16_t* keyDims;   /* keyDimCount values */
    const int16_t* groupCode; /* three values */
    uint32_t itemCount;
    uint32_t maskWords;
    const MappingItem* items;
} ModuleMapping;

typedef struct MappingHeader {
    int16_t dimSizes[16];
    const ModuleMapping* modules[69];
    uint32_t scenarioCount;
    uint32_t reserved;
    const char* scenarioNames; /* 31 names of 64 bytes */
} MappingHeader;

enum { kMappingType = 10 };

static int Put(FILE* fp, const void* p, size_t n) { return fwrite(p, 1, n, fp) == n; }

/* Writes the mapping header with every pointer replaced by what it points to; a null pointer
 * is written as a zero flag, any other as a one flag followed by the records. */
static int PutMapping(FILE* fp, const MappingHeader* h) {
    static const uint8_t kNull = 0, kSet = 1;
    int ok = Put(fp, h->dimSizes, sizeof h->dimSizes);
    for (int m = 0; m < 69 && ok; ++m) {
        const ModuleMapping* r = h->modules[m];
        ok = Put(fp, r != NULL ? &kSet : &kNull, 1);
        if (!ok || r == NULL) continue;
        if ((r->keyDimCount > 0 && r->keyDims == NULL) || r->groupCode == NULL ||
            (r->itemCount > 0 && r->items == NULL))
            return 0;
        ok = Put(fp, &r->reserved0, 2) && Put(fp, &r->keyDimCount, 2) && Put(fp, &r->reserved1, 4) &&
             Put(fp, r->keyDims, 2u * r->keyDimCount) && Put(fp, r->groupCode, 6) && Put(fp, &r->itemCount, 4) &&
             Put(fp, &r->maskWords, 4);
        for (uint32_t i = 0; i < r->itemCount && ok; ++i) {
            const MappingItem* it = &r->items[i];
            if (r->maskWords > 0 && it->keyMask == NULL) return 0;
            ok = Put(fp, it->keyMask, 4u * r->maskWords) && Put(fp, &it->entryIndex, 2) &&
                 Put(fp, &it->scenarioIndex, 2) && Put(fp, &it->reserved, 4);
        }
    }
    return ok && Put(fp, &h->scenarioCount, 4) && Put(fp, &h->reserved, 4) &&
           Put(fp, h->scenarioNames != NULL ? &kSet : &kNull, 1) &&
           (h->scenarioNames == NULL || Put(fp, h->scenarioNames, 31 * 64));
}

_Static_assert(sizeof(MappingHeader) == 600, "mapping header layout");

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kestrelcam_params_host OUT.bin\n");
        return 2;
    }
    const GetDefaultDataFn getDefault = getDefaultDataFunc(0); /* raw sensor */
    const GetFlickerParaFn getFlicker = getFlickerParaFunc(0);
    FILE* fp = fopen(argv[1], "wb");
    if (getDefault == NULL || getFlicker == NULL || fp == NULL) {
        fprintf(stderr, "kestrelcam_params_host: no lookup function or no output file\n");
        return 1;
    }
    int ok = 1;
    for (int32_t t = 0; t < 14 && ok; ++t) {
        /* A type without a structure still needs a buffer: the call refuses a null one. */
        uint8_t* buf = (uint8_t*)malloc(kSizes[t] > 0 ? kSizes[t] : 1);
        if (buf == NULL) {
            ok = 0;
            break;
        }
        const int32_t rc = getDefault(t, buf, kSizes[t]);
        if (rc != 0) fprintf(stderr, "kestrelcam_params_host: data type %d refused (%d)\n", (int)t, (int)rc);
        ok = rc == 0 && Put(fp, &rc, sizeof rc);
        if (ok && t == kMappingType) {
            MappingHeader h;
            memcpy(&h, buf, sizeof h);
            ok = PutMapping(fp, &h);
            if (!ok) fprintf(stderr, "kestrelcam_params_host: a null pointer in the mapping header, or no room\n");
        } else if (ok) {
            ok = Put(fp, buf, kSizes[t]);
        }
        free(buf);
    }
    for (int32_t ratio = 1; ratio <= 2 && ok; ++ratio)
        for (int32_t mode = 0; mode < 10 && ok; ++mode) {
            int32_t record[35];
            memset(record, 0, sizeof record);
            const int32_t rc = getFlicker(mode, ratio, record);
            if (rc != 0) fprintf(stderr, "kestrelcam_params_host: flicker mode %d ratio %d refused (%d)\n", (int)mode,
                                 (int)ratio, (int)rc);
            ok = rc == 0 && Put(fp, &rc, sizeof rc) && Put(fp, record, sizeof record);
        }
    if (fclose(fp) != 0) ok = 0;
    return ok ? 0 : 1;
}
