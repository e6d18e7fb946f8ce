// The library's start-up objects, constructed in one place in their documented order when the
// library is loaded; each row registers its own clean-up, so unload runs them in reverse.
// Row 6 (fuse/opencl/OpenCLEngine.h).
void OpenCLStartupObjects();

namespace {

struct LibraryStartup {
    LibraryStartup() {
        // Row 6: the OpenCL device-information table, then the OpenCL engine object.
        OpenCLStartupObjects();
    }
};

LibraryStartup gLibraryStartup;

}  // namespace
