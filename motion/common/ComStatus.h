// Status codes and small shared helpers of the motion engine's common runtime.
#ifndef MOTION_COMMON_COMSTATUS_H
#define MOTION_COMMON_COMSTATUS_H

#include <stdint.h>

// 32-bit status words: any value with the top bit set is a failure. Independent steps OR
// their statuses together; a dependent sequence returns its first failure.
enum : uint32_t {
    COM_OK = 0u,
    COM_E_FAIL = 0x80000000u,          // general failure
    COM_E_INVALID_ARG = 0x80000001u,   // invalid argument
    COM_E_INVALID_STATE = 0x80000002u, // record not created, stale id, empty or full container
    COM_E_NO_MEMORY = 0x80000004u,     // heap exhausted
    COM_E_UNSUPPORTED = 0x80000010u,   // unsupported value, format or mode
    COM_E_NOT_FOUND = 0x80000020u,     // value not found / property service not reachable
    COM_E_TIMEOUT = 0x80000080u,       // a timed wait expired
    COM_E_SYSTEM = 0xc0000000u,        // a system call failed / work buffer too small
    COM_S_NOT_RUN = 0x20000u,          // a job that was not run
    COM_S_PENDING = 0x10000u           // a job not finished yet (status query only)
};

static inline int ComStatus_failed(uint32_t s) { return (s & 0x80000000u) != 0; }

#endif
