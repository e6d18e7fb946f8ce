# Data folders of the real-data tests (label heavy) and of the benchmarks: scripts/install-deps.sh
# fetches the test data into a folder "testdata" and has the quality kit (../shared/quality beside
# the checkout) render its brackets into a folder "quality". Both are cache variables, so a build
# anywhere can name them; by default they are taken from the build they belong to: the build
# folder itself or the folder that holds it (build/ for build/release), else the checkout's build/
# folder, where install-deps.sh puts them. A test whose data is missing fails with a message that
# names the file; a benchmark skips its cases with such a message.
set(_xlq_data_roots "${CMAKE_BINARY_DIR}" "${CMAKE_BINARY_DIR}/.." "${CMAKE_SOURCE_DIR}/build")
set(_xlq_testdata_default "${CMAKE_SOURCE_DIR}/build/testdata")
set(_xlq_quality_default "${CMAKE_SOURCE_DIR}/build/quality")
foreach(_root IN LISTS _xlq_data_roots)
  get_filename_component(_root "${_root}" ABSOLUTE)
  if(NOT _xlq_testdata_found AND EXISTS "${_root}/testdata")
    set(_xlq_testdata_default "${_root}/testdata")
    set(_xlq_testdata_found TRUE)
  endif()
  if(NOT _xlq_quality_found AND EXISTS "${_root}/quality/brackets")
    set(_xlq_quality_default "${_root}/quality")
    set(_xlq_quality_found TRUE)
  endif()
endforeach()
set(XLQ_TESTDATA_DIR "${_xlq_testdata_default}" CACHE PATH "Test data fetched by scripts/install-deps.sh")
set(XLQ_QUALITY_DIR "${_xlq_quality_default}" CACHE PATH
  "The quality kit's rendered brackets and scorer (scripts/install-deps.sh renders them)")
set(XLQ_BRACKETS_DIR "${XLQ_QUALITY_DIR}/brackets")
if(NOT EXISTS "${XLQ_TESTDATA_DIR}")
  message(STATUS "No test data at ${XLQ_TESTDATA_DIR} (run scripts/install-deps.sh or set XLQ_TESTDATA_DIR): the heavy tests that read it will fail")
endif()
if(NOT EXISTS "${XLQ_BRACKETS_DIR}")
  message(STATUS "No quality brackets at ${XLQ_BRACKETS_DIR} (run scripts/install-deps.sh or set XLQ_QUALITY_DIR): the heavy tests and benchmarks that read them will fail")
endif()
