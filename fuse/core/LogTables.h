// Fixed-point base-2 logarithm and exponent of integer sample values through two 33-entry tables
// with linear interpolation between entries, so that samples can be taken into the log domain and
// back without floating-point work per sample.
#pragma once

#include <cstdint>

class CLogTransform {
public:
    CLogTransform();

    // Builds the tables for logBits fraction bits of a logarithm (at least 6), inputBits bits of
    // the values given to Log (at least 7) and expBits scale bits of the exponent table (1 to 30),
    // then writes them as 33 lines "log,exp" to "LogTransfrom.csv" in the current directory.
    // Refused beyond what fits: inputBits x 2^logBits above INT32_MAX, or logBits + inputBits
    // above 68 (the input interpolation's 64-bit product).
    // False when the parameters are out of range (nothing changed) or when the file cannot be
    // opened (the tables are valid then).
    bool Init(int logBits, int inputBits, int expBits);
    // About m_nScale x log2(x + 1); 0 for x < 0, inputBits x m_nScale for x >= 2^inputBits - 1.
    int Log(int x) const;
    // About 2^(y / m_nScale); 1 for y < 0; saturates at INT32_MAX.
    int Exp(int y) const;

    int32_t m_nScale;    // 2^m_nLogBits: the fixed-point unit of a logarithm
    int32_t m_nLogBits;
    int32_t m_nInputBits;
    int32_t m_nExpBits;
    int32_t m_nLogTable[33];
    int32_t m_nExpTable[33];
};
