// Helpers shared by the numerics sources; not part of the public interface.
#ifndef FUSE_NUMERICS_NUMERICSINTERNAL_H
#define FUSE_NUMERICS_NUMERICSINTERNAL_H

#include <cstdio>

#include "fuse/numerics/Matrix.h"

namespace numerics_internal {

// A caller handed operands that do not conform: one line on standard output, then the error
// record of the holder. Numeric failures (singular matrix, no convergence) are not printed.
inline void ReportMismatch(const CMatrix& holder, const char* routine)
{
    std::printf("CMatrix::%s: operand sizes do not match\n", routine);
    holder.SetError(MATRIX_SIZE_MISMATCH, routine);
}

inline void ReportVectorMismatch(const char* routine)
{
    std::printf("CVector::%s: operand sizes do not match\n", routine);
}

}  // namespace numerics_internal

#endif  // FUSE_NUMERICS_NUMERICSINTERNAL_H
