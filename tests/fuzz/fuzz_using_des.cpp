// The container cipher on arbitrary keys, lengths and data: deciphering what
// was enciphered restores it, and bytes after the last block stay untouched.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuse/framework/UsingDes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int32_t keyLen = data[0] % 26;  // 25 reaches past the 24 bytes used
    if (size < 1 + (size_t)keyLen) return 0;
    std::vector<char> key(data + 1, data + 1 + keyLen);
    key.push_back('\0');
    std::vector<char> in(data + 1 + keyLen, data + size);
    const long n = (long)in.size();
    std::vector<char> enc(in.size() + 1, 0x5A);
    std::vector<char> dec(in.size() + 1, 0x33);
    const bool ok = Using_DES(enc.data(), in.data(), n, keyLen, key.data(), false);
    if (ok != (n >= 8)) abort();
    if (!ok) {
        for (char c : enc)
            if (c != 0x5A) abort();
        return 0;
    }
    if (!Using_DES(dec.data(), enc.data(), n, keyLen, key.data(), true)) abort();
    const size_t whole = in.size() / 8 * 8;
    if (memcmp(dec.data(), in.data(), whole) != 0) abort();
    for (size_t i = whole; i < enc.size(); ++i)
        if (enc[i] != 0x5A || dec[i] != 0x33) abort();
    // In place gives the same bytes.
    std::vector<char> inplace = in;
    if (!Using_DES(inplace.data(), inplace.data(), n, keyLen, key.data(), false)) abort();
    if (memcmp(inplace.data(), enc.data(), whole) != 0) abort();
    return 0;
}
