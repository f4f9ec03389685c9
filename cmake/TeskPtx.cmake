# PTX of the device code for the cpu backend's interpreter (-DTESK_PTX=ON): each
# device source compiled by the release build's nvcc (the CUDA 11.8 toolchain of
# tools/setup_cuda11.sh) to PTX for the five targets, with the cuda backend's
# device flags and line information, and embedded in the target that holds the
# source's C++ build; a static registration hands each module to simt.
set(TESK_PTX_ARCHITECTURES 70 72 80 86 87)
set(TESK_PTX_NVCC ${PROJECT_SOURCE_DIR}/.deps/cuda-11.8/bin/nvcc CACHE FILEPATH "nvcc that compiles the embedded PTX")
set(TESK_PTX_HOST_COMPILER g++-11 CACHE STRING "Host compiler of that nvcc")
if(NOT EXISTS ${TESK_PTX_NVCC})
  message(FATAL_ERROR "TESK_PTX needs ${TESK_PTX_NVCC}: run tools/setup_cuda11.sh")
endif()
find_package(Cutlass 4.2 REQUIRED)
get_target_property(tesk_cutlass_include Cutlass::Cutlass INTERFACE_INCLUDE_DIRECTORIES)

# tesk_embed_ptx(<target> <source> DEFINITIONS <defs>... INCLUDES <dirs>...)
function(tesk_embed_ptx target source)
  cmake_parse_arguments(PTX "" "" "DEFINITIONS;INCLUDES" ${ARGN})
  get_filename_component(source ${source} ABSOLUTE)
  get_filename_component(stem ${source} NAME_WE)
  set(prefix ${target}_${stem})
  string(MAKE_C_IDENTIFIER ${prefix} symbol)
  set(flags -O3 -DNDEBUG -std=c++17 -ftz=true -prec-div=false -prec-sqrt=false -fmad=false
            --expt-relaxed-constexpr -lineinfo -ccbin ${TESK_PTX_HOST_COMPILER})
  foreach(definition IN LISTS PTX_DEFINITIONS)
    list(APPEND flags -D${definition})
  endforeach()
  foreach(directory IN LISTS PTX_INCLUDES tesk_cutlass_include)
    list(APPEND flags -I${directory})
  endforeach()
  set(registration ${CMAKE_CURRENT_BINARY_DIR}/ptx/${prefix}_ptx.cpp)
  set(text "// Generated: the PTX of ${stem} for simt's interpreter.\n#include \"simt/ptx.h\"\n")
  set(outputs)
  foreach(arch IN LISTS TESK_PTX_ARCHITECTURES)
    set(ptx ${CMAKE_CURRENT_BINARY_DIR}/ptx/${prefix}.compute_${arch}.ptx)
    add_custom_command(OUTPUT ${ptx}
      COMMAND ${CMAKE_CUDA_COMPILER_LAUNCHER} ${TESK_PTX_NVCC} ${flags} -ptx -arch=compute_${arch} ${source} -o ${ptx}
      DEPENDS ${source} IMPLICIT_DEPENDS CXX ${source}
      COMMENT "PTX of ${stem} for compute_${arch}" VERBATIM)
    list(APPEND outputs ${ptx})
    string(APPEND text "asm(\".section .rodata\\n.balign 16\\n${symbol}_${arch}:\\n.incbin \\\"${ptx}\\\"\\n.byte 0\\n.previous\");\n"
                       "extern \"C\" const char ${symbol}_${arch}[];\n"
                       "static const simt::PtxRegistration ${symbol}_${arch}_registration(${arch}0, ${symbol}_${arch}, \"${stem}.compute_${arch}.ptx\");\n")
  endforeach()
  file(GENERATE OUTPUT ${registration} CONTENT "${text}")
  set_source_files_properties(${registration} PROPERTIES OBJECT_DEPENDS "${outputs}" GENERATED TRUE)
  target_sources(${target} PRIVATE ${registration})
endfunction()
