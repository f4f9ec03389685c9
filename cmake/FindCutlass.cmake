# FindCutlass: the header-only CUTLASS library for the cuda build, as installed by
# tools/setup.sh (the nvidia-cutlass wheel under .deps/cutlass). Set
# TESK_CUTLASS_INCLUDE to use another copy of the headers (the directory holding
# cutlass/cutlass.h). Defines the imported target Cutlass::Cutlass.
find_path(TESK_CUTLASS_INCLUDE cutlass/cutlass.h
          HINTS ${PROJECT_SOURCE_DIR}/.deps/cutlass/cutlass_library/source/include
          DOC "Directory of the CUTLASS headers (holding cutlass/cutlass.h)")

if(TESK_CUTLASS_INCLUDE AND EXISTS ${TESK_CUTLASS_INCLUDE}/cutlass/version.h)
  file(STRINGS ${TESK_CUTLASS_INCLUDE}/cutlass/version.h version_lines
       REGEX "^#define CUTLASS_(MAJOR|MINOR|PATCH) [0-9]+")
  foreach(part MAJOR MINOR PATCH)
    string(REGEX REPLACE ".*CUTLASS_${part} ([0-9]+).*" "\\1" Cutlass_VERSION_${part} "${version_lines}")
  endforeach()
  set(Cutlass_VERSION ${Cutlass_VERSION_MAJOR}.${Cutlass_VERSION_MINOR}.${Cutlass_VERSION_PATCH})
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Cutlass REQUIRED_VARS TESK_CUTLASS_INCLUDE VERSION_VAR Cutlass_VERSION)

if(Cutlass_FOUND AND NOT TARGET Cutlass::Cutlass)
  add_library(Cutlass::Cutlass INTERFACE IMPORTED)
  target_include_directories(Cutlass::Cutlass SYSTEM INTERFACE ${TESK_CUTLASS_INCLUDE})
endif()
