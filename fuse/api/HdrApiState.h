// Process-wide state of the exported API: the one context object, the
// cluster choice made at init, the deciphered parameter texts and the dump
// folder, and the mutex that serialises render and uninit.
#ifndef XLQ_FUSE_API_HDRAPISTATE_H
#define XLQ_FUSE_API_HDRAPISTATE_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "fuse/api/ParamContainer.h"

// The version text of the library.
#define XLQ_HDR_VERSION_TEXT "2.0.1.24a"
// First chunk of the memory pool taken by init (500 MiB).
#define XLQ_HDR_POOL_FIRST_CHUNK 524288000u
// Largest parameter container and user configuration init reads into memory
// (16 MiB each); larger files are refused.
#define XLQ_HDR_MAX_PARAM_FILE_BYTES (16u << 20)

// The context; NULL before the first init and after uninit.
extern CMultiExposureHDRProcessFlowOpt* gXLQAlgoPool;
// 1 when CPU 0's maximum clock rate is above CPU 7's (set at init; atomic
// because init may run while a render started earlier still reads it).
extern std::atomic<int32_t> gbFirstClusterFaster;
// Serialises render and uninit; nothing else takes it.
extern std::mutex gApiMutex;
// Deciphered texts of the last container read (new[] buffers, or NULL);
// freed by uninit.
extern char* m_pMainParamText;
extern char* m_pHighIsoParamText;
// Folder for the YUV debug dumps; empty until a container names one.
extern char m_DumpPath[XLQ_DUMP_PATH_LEN];

// Shows text as the configuration version of the version record: the record points at a copy
// the library keeps (one per distinct text, up to XLQ_CFG_VERSION_LEN characters, kept until
// the library is unloaded), stored atomically. NULL (no context) stores NULL; init publishes
// its context's text once the parameter file is loaded, and every teardown publishes NULL
// before the context goes.
void PublishCfgVersion(const char* text);

// 1 when CPU 7's maximum clock rate is below CPU 0's, else 0. A rate that
// cannot be read counts as 0.
int32_t ProbeCpuClusters();

// Loads the parameter file into the context: a container (its sensor's main
// text, the high-ISO text kept for render, the dump folder) or a plain
// parameter text. Returns 0, -1 (file not readable or not a regular file, or the plain text
// refused), -5 (container refused or above XLQ_HDR_MAX_PARAM_FILE_BYTES) or -7 (main text refused). On -1 for an
// unreadable file and on -7 the caller tears the context down.
int32_t LoadHdrParameterFile(CMultiExposureHDRProcessFlowOpt* ctx, const char* path, int32_t sensorid,
                             bool* pbOpenFailed);

// Reads the user configuration named by path (at most cap bytes, NUL
// included) into the context. A missing or unreadable file, or a name that is
// not a regular file (a directory, a FIFO, a device), leaves the
// context without one (true); a file above XLQ_HDR_MAX_PARAM_FILE_BYTES is
// refused (false) and init fails.
bool ReadUserConfiguration(CMultiExposureHDRProcessFlowOpt* ctx, const char* path, size_t cap);

#endif
