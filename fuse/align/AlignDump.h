// Bounded dump-path formatting and the text lists of the alignment dumps.
#ifndef XLQ_FUSE_ALIGN_ALIGNDUMP_H
#define XLQ_FUSE_ALIGN_ALIGNDUMP_H

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "fuse/align/FeaturePointDetection.h"
#include "fuse/numerics/Matrix.h"
#include "fuse/core/DumpFile.h"

namespace aligndump {

// Formats a dump path into buf; false (with a line printed) when it does not fit, so that the
// caller skips that dump.
inline bool FormatPath(char* buf, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
inline bool FormatPath(char* buf, size_t n, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int len = vsnprintf(buf, n, fmt, ap);
    va_end(ap);
    if (len < 0 || (size_t)len >= n) {
        printf("dump path too long, skipped: %s\n", fmt);
        return false;
    }
    return true;
}

// "InitFeature_%i" header then "%d [%d %d]" per point; a file that cannot be opened is skipped.
inline void WriteFeatureText(const char* path, int frame, const FeaturePoint* pts, int count) {
    FILE* f = xlqcore::OpenDumpFile(path, "wt");
    if (f == nullptr) {
        return;
    }
    fprintf(f, "InitFeature_%i\n", frame);
    for (int k = 0; k < count; ++k) fprintf(f, "%d [%d %d]\n", k, pts[k].x, pts[k].y);
    fclose(f);
}

// The three rows of a 3 x 3 model, each element as "%12.8f\t", a newline after each row.
inline void PrintMatrixRows(const CMatrix& M) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) printf("%12.8f\t", M[r][c]);
        printf("\n");
    }
}

// Inverse of a 3 x 3 homography; false for a singular or non-finite matrix.
inline bool InvertFinite(const CMatrix& H, CMatrix& inv) {
    const double det = H.Determinant();
    if (!std::isfinite(det) || det == 0.0) return false;
    inv = H.Inverse();
    if (inv.GetRows() != 3 || inv.GetCols() != 3) return false;
    for (int k = 0; k < 9; ++k)
        if (!std::isfinite(inv.GetData()[k])) return false;
    return true;
}

}  // namespace aligndump

#endif
