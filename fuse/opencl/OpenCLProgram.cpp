// OpenCL programs of the engine: build from source files or a folder, the program binary
// cache, kernel look-up by name and kernel launch.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fuse/opencl/OpenCLEngine.h"
#include "platform/file/RegularFile.h"

// Every driver call below goes through the run-time table, so its slots must be resolved first;
// only FindKernel checks for a null slot.
#define CLF gOpenCLFunctions

#ifndef XLQ_OPENCL_CACHE_DIR
// An empty default makes InsideCacheFolder refuse every path, so no binary is saved until a folder
// is set.
#define XLQ_OPENCL_CACHE_DIR ""
#endif

namespace {

std::string& CacheFolder() {
    static std::string folder = XLQ_OPENCL_CACHE_DIR;
    return folder;
}

// Canonical form of an existing folder, "" when it cannot be resolved.
std::string RealFolder(const std::string& path) {
    // realpath fails for a folder that does not exist, which gives "".
    char buf[PATH_MAX];
    if (path.empty() || realpath(path.c_str(), buf) == nullptr) return "";
    return buf;
}

// True when the cache file path names a file directly or indirectly inside the cache folder.
bool InsideCacheFolder(const std::string& path) {
    // The root is resolved on every call, so a changed setting takes effect at once.
    const std::string root = RealFolder(CacheFolder());
    if (root.empty()) return false;
    const size_t slash = path.rfind('/');
    // Only the folder part is resolved, because the cache file may not exist yet. "/var/c/k.bin"
    // gives dir "/var/c" and name "k.bin"; "k.bin" gives "."; "/k.bin" gives "/".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Names that would resolve to the folder itself or its parent are refused.
    if (name.empty() || name == "." || name == "..") return false;
    const std::string real = RealFolder(dir);
    if (real.empty()) return false;
    // A prefix match must end at a '/': with root "/var/c", "/var/c/sub" passes but "/var/cache"
    // fails. Root "/" accepts any folder.
    return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                            (root == "/" || real[root.size()] == '/'));
}

// Writes the bytes to a temporary name beside the path, then renames it over the path.
bool WriteFileAtomically(const std::string& path, const unsigned char* data, size_t size) {
    // The temporary sits beside the target, and the pid suffix keeps two processes from sharing
    // one temporary. The rename then swaps the file in one step, so readers never see a partial
    // binary.
    const std::string tmp = path + ".tmp." + std::to_string((long)getpid());
    FILE* fp = fopen(tmp.c_str(), "wb");
    if (fp == nullptr) return false;
    // An empty buffer still produces an empty file.
    bool ok = size == 0 || fwrite(data, 1, size, fp) == size;
    if (fflush(fp) != 0) ok = false;
    if (fclose(fp) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    // On any failure the temporary is deleted.
    if (!ok) remove(tmp.c_str());
    return ok;
}

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<char>& out, bool* pOpened) {
    *pOpened = false;
    // pOpened lets callers word open failures differently from read failures.
    FILE* fp = xlqplat::OpenRegularFile(path.c_str());
    if (fp == nullptr) return false;
    *pOpened = true;
    bool ok = fseek(fp, 0, SEEK_END) == 0;
    // ftell gives -1 on failure, which fails the check below.
    const long len = ok ? ftell(fp) : -1;
    ok = ok && len >= 0 && fseek(fp, 0, SEEK_SET) == 0;
    if (ok) {
        out.assign((size_t)len, 0);
        ok = len == 0 || fread(out.data(), 1, (size_t)len, fp) == (size_t)len;
    }
    fclose(fp);
    return ok;
}

// Creates every kernel of the program; false when the driver reports an error.
bool CreateAllKernels(cl_program program, cl_uint count, std::vector<cl_kernel>& out) {
    // got is clamped to count so the insert never reads past the vector. Kernels are appended, so
    // callers release the old ones first.
    std::vector<cl_kernel> kernels(count, nullptr);
    cl_uint got = 0;
    if (CLF.clCreateKernelsInProgram(program, count, kernels.data(), &got) != CL_SUCCESS) return false;
    if (got > count) got = count;
    out.insert(out.end(), kernels.begin(), kernels.begin() + got);
    return true;
}

}  // namespace

void SetOpenCLCacheFolder(const std::string& folder) { CacheFolder() = folder; }
const std::string& GetOpenCLCacheFolder() { return CacheFolder(); }

bool OpenCLEngine::BuildFromSources(const std::vector<std::string>& sourcePaths, const std::string& binaryPath) {
    printf("Start Compiling OpenCL kernels:\n");
    // m_Context and m_Device from Init are used below.
    if (!m_bInitialized) {
        m_strLastError = "OpenCLEngine not initialized!";
        return false;
    }
    if (sourcePaths.empty()) {
        m_strLastError = "No OpenCL source file!";
        return false;
    }
    std::vector<std::vector<char>> sources(sourcePaths.size());
    for (size_t i = 0; i < sourcePaths.size(); ++i) {
        bool opened = false;
        const bool ok = ReadWholeFile(sourcePaths[i], sources[i], &opened);
        // A read error, or a source of 0x7fffffff bytes or more, fails the build before any driver
        // object exists.
        if (!ok || sources[i].size() >= 0x7fffffffu) {
            m_strLastError = opened ? "Read file " + sourcePaths[i] + " error!" : "Open file " + sourcePaths[i] + "error!";
            return false;
        }
        // Lengths are passed as null, so the driver reads each text up to this terminator.
        sources[i].push_back(0);
    }
    std::vector<const char*> texts;
    for (const auto& s : sources) texts.push_back(s.data());
    cl_int err = CL_SUCCESS;
    cl_program program = CLF.clCreateProgramWithSource(m_Context, (cl_uint)texts.size(), texts.data(), nullptr, &err);
    // A failed create leaves the previous program and kernels in place.
    if (program == nullptr) {
        m_strLastError = "Create Programe With Source error!";
        return false;
    }
    // The new program replaces the old one, which is given back.
    if (m_Program != nullptr) CLF.clReleaseProgram(m_Program);
    m_Program = program;
    if (CLF.clBuildProgram(m_Program, 0, nullptr, nullptr, nullptr, nullptr) != CL_SUCCESS) {
        std::string text = "Build Programe Error!\n";
        size_t size = 0;
        // The log is fetched in two calls, first its size and then its text. A log of 64 MiB or
        // more is skipped, and only the header line is kept.
        if (CLF.clGetProgramBuildInfo(m_Program, m_Device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) == CL_SUCCESS &&
            size < (64u << 20)) {
            std::vector<char> log(size + 1, 0);
            if (CLF.clGetProgramBuildInfo(m_Program, m_Device, CL_PROGRAM_BUILD_LOG, size + 1, log.data(), nullptr) ==
                CL_SUCCESS) {
                // Terminated here too, in case the driver's text lacks one.
                log[size] = 0;
                text += log.data();
            }
        }
        m_strLastError = text;
        return false;
    }
    cl_uint count = 0;
    // A program with no kernels keeps the previous kernel list.
    if (CLF.clCreateKernelsInProgram(m_Program, 0, nullptr, &count) == CL_SUCCESS && count > 0) {
        ReleaseKernels();
        // If creation fails, the list stays empty, because the old kernels were already released.
        CreateAllKernels(m_Program, count, m_Kernels);
    }
    bool result = true;
    // An empty binaryPath skips the cache. A failed save returns false even though the program and
    // kernels are built.
    if (!binaryPath.empty()) {
        size_t size = 0;
        // Reads one size entry: the binary of the first device.
        bool ok = CLF.clGetProgramInfo(m_Program, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr) == CL_SUCCESS;
        std::vector<unsigned char> binary(ok ? size : 0);
        // CL_PROGRAM_BINARIES takes an array of destination pointers, here only pBinary. The
        // driver fills it with size bytes.
        unsigned char* pBinary = binary.data();
        if (ok && size > 0)
            ok = CLF.clGetProgramInfo(m_Program, CL_PROGRAM_BINARIES, sizeof(pBinary), &pBinary, nullptr) == CL_SUCCESS;
        // Cache files are written only under the configured cache folder.
        if (!ok || !InsideCacheFolder(binaryPath) || !WriteFileAtomically(binaryPath, binary.data(), binary.size())) {
            m_strLastError = "Save bin to " + binaryPath + " error!";
            result = false;
        }
    }
    return result;
}

bool OpenCLEngine::BuildFromDirectory(const std::string& folder, const std::string& binaryPath) {
    std::vector<std::string> list;
    // An unreadable folder yields an empty list, which BuildFromSources reports as having no
    // source.
    DIR* dir = opendir(folder.c_str());
    if (dir != nullptr) {
        while (const struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // Needs at least one character before ".cl". readdir order is unspecified, and the
            // sources are passed to the build in that order.
            if (name.size() >= 4 && name.compare(name.size() - 3, 3, ".cl") == 0) {
                printf("%s\n", name.c_str());
                list.push_back(folder + "/" + name);
            }
        }
        closedir(dir);
    }
    return BuildFromSources(list, binaryPath);
}

bool OpenCLEngine::LoadBinary(const std::string& binaryPath) {
    printf("OpenCL bin file: %s\n", binaryPath.c_str());
    if (!m_bInitialized) {
        m_strLastError = "OpenCLEngine not initialized!";
        return false;
    }
    std::vector<char> data;
    bool opened = false;
    if (!ReadWholeFile(binaryPath, data, &opened)) {
        m_strLastError = "Open file " + binaryPath + " error!";
        return false;
    }
    // The old program is released before the new one exists. On any failure below, m_Program is
    // null or unbuilt, while m_Kernels is untouched.
    if (m_Program != nullptr) {
        CLF.clReleaseProgram(m_Program);
        m_Program = nullptr;
    }
    size_t length = data.size();
    const unsigned char* pData = reinterpret_cast<const unsigned char*>(data.data());
    cl_int status = CL_SUCCESS;
    cl_int err = CL_SUCCESS;
    // An empty file is no binary: the driver is not asked.
    if (length > 0) m_Program = CLF.clCreateProgramWithBinary(m_Context, 1, &m_Device, &length, &pData, &status, &err);
    if (m_Program == nullptr) {
        m_strLastError = "Create Programe With Binary error!";
        return false;
    }
    if (CLF.clBuildProgram(m_Program, 0, nullptr, nullptr, nullptr, nullptr) != CL_SUCCESS) {
        m_strLastError = "Build Programe Error!";
        return false;
    }
    cl_uint count = 0;
    // A failed count query or zero kernels still counts as success and keeps the previous kernels.
    if (CLF.clCreateKernelsInProgram(m_Program, 0, nullptr, &count) != CL_SUCCESS || count == 0) return true;
    ReleaseKernels();
    if (!CreateAllKernels(m_Program, count, m_Kernels)) {
        m_strLastError = "Create Kernels Error!";
        return false;
    }
    return true;
}

cl_kernel OpenCLEngine::FindKernel(const std::string& name) {
    if (CLF.clGetKernelInfo == nullptr) return nullptr;
    for (cl_kernel k : m_Kernels) {
        size_t size = 0;
        // The name's size first, so that a long name is compared whole.
        if (CLF.clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, 0, nullptr, &size) != CL_SUCCESS || size == 0 ||
            size > (1u << 20))
            continue;
        // The extra zero byte bounds strnlen, so a name reported with or without a terminator
        // compares the same. Names over 1 MiB and failed queries are skipped.
        std::vector<char> buf(size + 1, 0);
        if (CLF.clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, size, buf.data(), nullptr) != CL_SUCCESS) continue;
        const size_t len = strnlen(buf.data(), size);
        // Length and bytes must both match, so "blur" does not find "blur3x3".
        if (len == name.size() && memcmp(buf.data(), name.data(), len) == 0) return k;
    }
    return nullptr;
}

cl_int OpenCLEngineRunKernel(const std::string& name, const std::vector<OpenCLKernelArg>& args,
                             const size_t* globalSize, const size_t* localSize, const size_t* globalOffset,
                             cl_uint numEvents, const cl_event* waitList, cl_event* event) {
    // Nothing is touched until Init has marked the engine ready and a queue exists.
    if (!gbOpenCLReady || gOpenCLEngine == nullptr || gOpenCLQueue == nullptr) return CL_INVALID_OPERATION;
    if (globalSize == nullptr) return CL_INVALID_GLOBAL_WORK_SIZE;
    cl_kernel kernel = gOpenCLEngine->FindKernel(name);
    // Arguments are set by position: args[i] becomes kernel argument i, and the first failure is
    // returned.
    for (size_t i = 0; i < args.size(); ++i) {
        const cl_int st = CLF.clSetKernelArg(kernel, (cl_uint)i, args[i].size, args[i].value);
        if (st != CL_SUCCESS) return st;
    }
    // The work dimension is fixed at 3, so globalSize must point at three values, as must
    // localSize and globalOffset when they are not null.
    return CLF.clEnqueueNDRangeKernel(gOpenCLQueue, kernel, 3, globalOffset, globalSize, localSize, numEvents, waitList,
                                      event);
}

std::string GetExecutableDir() {
    char buf[512];
    // One byte is kept for the terminator, which readlink does not write.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    const char* slash = strrchr(buf, '/');
    if (slash == nullptr) return "";
    // Keeps the trailing slash: "/opt/app/bin/tool" gives "/opt/app/bin/".
    return std::string(buf, (size_t)(slash - buf + 1));
}
