# The four shared libraries the camera host loads. Each is built from the project's
# internal static libraries, exports only the symbols marked XLQ_EXPORT and links only
# what its deliverable line allows.

set(_xlq_empty_src ${CMAKE_BINARY_DIR}/generated/xlq_empty.c)
if(NOT EXISTS ${_xlq_empty_src})
  file(WRITE ${_xlq_empty_src} "/* The library's code comes from its internal static libraries. */\n")
endif()

# xlq_deliverable(<target> OUTPUT <name> MODULES <static targets...> LINK <libs...> [C_LINKER])
function(xlq_deliverable target)
  cmake_parse_arguments(D "C_LINKER" "OUTPUT" "MODULES;LINK" ${ARGN})
  set(_archives "")
  foreach(m ${D_MODULES})
    if(TARGET ${m})
      get_target_property(_type ${m} TYPE)
      if(_type STREQUAL "STATIC_LIBRARY")
        list(APPEND _archives ${m})
      endif()
    endif()
  endforeach()
  if(NOT _archives)
    return()
  endif()
  # Every object of the internal libraries goes into the shared library (tables that
  # only the export list names included); the archives are linked too, for their
  # own link dependencies, and contribute nothing further.
  set(_objects "")
  foreach(m ${_archives})
    list(APPEND _objects $<TARGET_OBJECTS:${m}>)
  endforeach()
  add_library(${target} SHARED ${_xlq_empty_src} ${_objects})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${D_OUTPUT})
  target_link_libraries(${target} PRIVATE ${_archives} ${D_LINK})
  if(NOT XLQ_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,-z,relro -Wl,-z,now
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports/${D_OUTPUT}.map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/exports/${D_OUTPUT}.map)
  if(D_C_LINKER)
    # No C++ runtime: the library is linked by the C driver.
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    target_link_options(${target} PRIVATE -static-libgcc)
  endif()
  set_property(GLOBAL APPEND PROPERTY XLQ_DELIVERABLES ${target})
endfunction()

set(_fuse_modules fuse_core fuse_framework fuse_numerics fuse_pyramid fuse_filters fuse_resample fuse_align
    fuse_ghost fuse_fusion fuse_tone fuse_tfutils fuse_ai fuse_denoise fuse_rawio fuse_opencl fuse_api)
# libxlqfuse links LibRaw: a build that cannot find LibRaw for its target stops here.
if(XLQ_LIBRAW_LIBRARY)
  xlq_deliverable(xlqfuse OUTPUT xlqfuse MODULES ${_fuse_modules}
    LINK OpenMP::OpenMP_CXX platform_log platform_props platform_cpu platform_tflite Threads::Threads ${CMAKE_DL_LIBS})
else()
  message(SEND_ERROR "LibRaw for the target not found (raw_r): libxlqfuse links against it; install "
    "libraw-dev (for the AArch64 build libraw-dev:arm64, scripts/install-deps.sh)")
endif()

xlq_deliverable(xlqscene OUTPUT xlqscene MODULES xlqscene_internal
  LINK xlq_gles OpenMP::OpenMP_CXX platform_log platform_props Threads::Threads)

xlq_deliverable(talvikgyro OUTPUT talvikgyro MODULES motion_common motion_geometry motion_engine motion_models
  LINK platform_log ${CMAKE_DL_LIBS} m Threads::Threads C_LINKER)

# cutils is listed as needed although nothing in it is called.
xlq_deliverable(kestrelcam_params OUTPUT kestrelcam_params MODULES kestrelcam_internal
  LINK platform_log "-Wl,--push-state,--no-as-needed" platform_cutils "-Wl,--pop-state")

# Internal aggregate of libxlqfuse's modules for tests and tools.
add_library(xlqfuse_internal INTERFACE)
foreach(m ${_fuse_modules})
  if(TARGET ${m})
    target_link_libraries(xlqfuse_internal INTERFACE ${m})
  endif()
endforeach()
