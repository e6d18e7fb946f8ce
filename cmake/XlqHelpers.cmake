# Helpers shared by every folder of the project.

# xlq_module(<target> [DEPS targets...] [EXTRA_SOURCES files...])
# Builds a static, position-independent library from every .cpp/.c file of the calling folder.
# A folder without sources yields an INTERFACE library so that its dependants still resolve.
function(xlq_module target)
  cmake_parse_arguments(M "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(APPEND _srcs ${M_EXTRA_SOURCES})
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

option(XLQ_TEST_PCH "Precompile the GoogleTest headers of every test program" ON)
# ctest registration of the GoogleTest programs: one ctest test per case (ON, handy for
# `ctest -R <case>`), or one per program (OFF: every program starts once, which CI uses;
# starting a test program costs far more than most of its cases).
option(XLQ_TEST_PER_CASE "Register every GoogleTest case as a ctest test of its own" ON)

# xlq_test_dir(<exe> LIBS targets... [LABELS labels...] [ENVIRONMENT VAR=value...] [PER_CASE] [POOL]
#              [HEAVY_CASES gtest-filter])
# One GoogleTest executable from every .cpp file of the calling test folder, registered with ctest.
# PER_CASE keeps one ctest test per case even when XLQ_TEST_PER_CASE is OFF: for programs
# whose cases need a process of their own (e.g. the first use of a process-wide singleton).
# HEAVY_CASES names the cases (a GoogleTest filter such as "Suite.*:Other.*") that read fetched
# data or run long: they are registered apart, as <exe>.heavy, with the label heavy added.
function(xlq_test_dir exe)
  cmake_parse_arguments(T "PER_CASE;POOL" "HEAVY_CASES" "LIBS;LABELS;ENVIRONMENT" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  # POOL: the program gets the shared environment that gives the memory pool one chunk up front.
  if(T_POOL)
    list(APPEND _srcs ${CMAKE_SOURCE_DIR}/tests/PoolEnvironment.cpp)
  endif()
  add_executable(${exe} ${_srcs})
  if(XLQ_TEST_PCH)
    # Every test file parses the GoogleTest headers: they are compiled once per program.
    target_precompile_headers(${exe} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>")
  endif()
  target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_props "")
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
    if("tsan" IN_LIST T_LABELS)
      set_property(GLOBAL APPEND PROPERTY XLQ_TSAN_EXES ${exe})
    endif()
  endif()
  if(T_ENVIRONMENT)
    list(APPEND _props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  set(_heavy_props LABELS "${T_LABELS};heavy")
  if(T_ENVIRONMENT)
    list(APPEND _heavy_props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(XLQ_TEST_PER_CASE OR T_PER_CASE)
    if(T_HEAVY_CASES)
      gtest_discover_tests(${exe}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "-${T_HEAVY_CASES}"
        PROPERTIES ${_props})
      gtest_discover_tests(${exe}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "${T_HEAVY_CASES}"
        PROPERTIES ${_heavy_props})
    else()
      gtest_discover_tests(${exe}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${_props})
    endif()
  else()
    # The case results land in gtest-results/<exe>.xml of the build folder.
    set(_filter "")
    if(T_HEAVY_CASES)
      set(_filter "--gtest_filter=-${T_HEAVY_CASES}")
      add_test(NAME ${exe}.heavy COMMAND ${exe} "--gtest_filter=${T_HEAVY_CASES}"
        --gtest_output=xml:${CMAKE_BINARY_DIR}/gtest-results/${exe}.heavy.xml
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${exe}.heavy PROPERTIES ${_heavy_props})
    endif()
    add_test(NAME ${exe} COMMAND ${exe} ${_filter} --gtest_output=xml:${CMAKE_BINARY_DIR}/gtest-results/${exe}.xml
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    if(_props)
      set_tests_properties(${exe} PROPERTIES ${_props})
    endif()
  endif()
endfunction()

# Test executables that carry the label "tsan" are also collected for the
# ThreadSanitizer run (target tsan_tests).
function(xlq_mark_tsan exe)
  set_property(GLOBAL APPEND PROPERTY XLQ_TSAN_EXES ${exe})
endfunction()
