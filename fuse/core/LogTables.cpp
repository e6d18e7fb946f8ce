// Fixed-point logarithm and exponent tables.
#include "fuse/core/LogTables.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fuse/core/DumpFile.h"

namespace {
// Round half up in double precision, then truncate.
inline int32_t RoundTable(double x) { return (int32_t)(x + 0.5); }
}  // namespace

CLogTransform::CLogTransform() : m_nScale(0), m_nLogBits(0), m_nInputBits(0), m_nExpBits(0) {
    memset(m_nLogTable, 0, sizeof(m_nLogTable));
    memset(m_nExpTable, 0, sizeof(m_nExpTable));
}

bool CLogTransform::Init(int logBits, int inputBits, int expBits) {
    // The interpolation shifts by logBits - 6 and inputBits - 7, so those need at least 6 and 7
    // bits. Refused beyond: a largest logarithm inputBits << logBits (and the unit 1 << logBits)
    // past 32 bits, an exponent table whose last entry 2^expBits passes 32 bits, and an input
    // interpolation whose 64-bit product (at most 2^logBits * 2^(inputBits - 6)) would overflow.
    if (logBits < 6 || inputBits < 7 || expBits < 1 || expBits > 30 || logBits > 30 ||
        inputBits > 68 - logBits || ((int64_t)inputBits << logBits) > INT32_MAX) {
        printf("CLogTransform::Init: bits out of range (log %d, input %d, exp %d)\n", logBits, inputBits, expBits);
        return false;
    }
    m_nLogBits = logBits;
    m_nInputBits = inputBits;
    m_nExpBits = expBits;
    m_nScale = 1 << logBits;
    const double half = (double)(1 << (expBits - 1));
    m_nLogTable[0] = 0;
    m_nExpTable[0] = 1 << (expBits - 1);
    for (int k = 1; k < 32; ++k) {
        m_nLogTable[k] = RoundTable((double)m_nScale * (std::log(1.0 + k / 32.0) / 0.6931471805599453));
        m_nExpTable[k] = RoundTable(half * std::pow(2.0, k * 0.03125));
    }
    m_nLogTable[32] = m_nScale;
    m_nExpTable[32] = (int32_t)(1u << expBits);

    FILE* fp = xlqcore::OpenDumpFile("LogTransfrom.csv", "w");
    if (fp == nullptr) return false;
    for (int k = 0; k <= 32; ++k) fprintf(fp, "%d,%d\n", m_nLogTable[k], m_nExpTable[k]);
    fclose(fp);
    return true;
}

int CLogTransform::Log(int x) const {
    const int N = m_nInputBits;
    if (N < 7) return 0;  // not initialised
    if (x < 0) return 0;
    if ((int64_t)x >= ((int64_t)1 << N) - 1) return N * m_nScale;
    int64_t d = (int64_t)x + 1;
    int e = N - 1;
    const int64_t top = (int64_t)1 << (N - 1);
    while ((d & top) == 0) {
        d <<= 1;
        --e;
    }
    const int64_t f = d - top;
    const int s = N - 6;
    const int k = (int)(f >> s);
    const int64_t r = f & (((int64_t)1 << s) - 1);
    const int64_t t0 = m_nLogTable[k];
    const int64_t t1 = m_nLogTable[k + 1];
    const int64_t interp = ((t1 - t0) * r + ((int64_t)1 << (N - 7))) >> s;
    return (int)(((int64_t)e << m_nLogBits) + t0 + interp);
}

int CLogTransform::Exp(int y) const {
    const int a = m_nLogBits;
    const int M = m_nExpBits;
    if (a < 6) return 0;  // not initialised
    if (y < 0) return 1;
    const int32_t f = y & ((1 << a) - 1);
    const int s = a - 5;
    const int k = f >> s;
    const int32_t r = f & ((1 << s) - 1);
    const int64_t x0 = m_nExpTable[k];
    const int64_t x1 = m_nExpTable[k + 1];
    const int64_t v = x0 + (((x1 - x0) * r + ((int64_t)1 << (a - 6))) >> s);
    const int n = y >> a;
    if (n >= M) {
        const int sh = n - M + 1;
        // v is at most 2^M, so the shifted value stays in 64 bits for every shift below 32.
        if (sh >= 32) return INT32_MAX;
        const int64_t out = v << sh;
        return out > INT32_MAX ? INT32_MAX : (int)out;
    }
    if (n == M - 1) return (int)v;
    return (int)(v >> (M - 1 - n));
}
