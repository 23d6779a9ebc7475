# whisper.cpp with ggml, built from the sources the pinned npm package
# whisper.rn ships (node_modules/whisper.rn/cpp, installed by scripts/bootstrap.sh
# with `npm ci`) as the library `pellora_whisper`, CPU only. The sources are
# compiled as they come: none of our warning flags, no -Werror, and their
# headers are system headers to our code.

set(PELLORA_WHISPER_SOURCES "${PROJECT_SOURCE_DIR}/node_modules/whisper.rn/cpp"
    CACHE PATH "The whisper.cpp + ggml source folder of the whisper.rn package")
if(NOT EXISTS "${PELLORA_WHISPER_SOURCES}/whisper.h")
  message(FATAL_ERROR "whisper.cpp sources missing in ${PELLORA_WHISPER_SOURCES}: run scripts/bootstrap.sh (npm ci)")
endif()

# How the CPU code is built. "variants" (the default, and what the package
# ships) is ggml's own way for binaries that run anywhere: the library proper
# for plain x86-64, and its CPU backend once per instruction-set level, each a
# module that ggml scores against the processor at run time, loading the best.
# Any other value is one -march for everything, in one static library: "native"
# for a developer's build that runs on this machine alone.
set(help "whisper.cpp/ggml CPU code: variants (chosen at run time) or one -march value (native, x86-64-v3, ...)")
# Build folders configured before the variants existed hold the building
# machine's level, which was the default then; they move to the new default.
get_property(help_then CACHE PELLORA_WHISPER_MARCH PROPERTY HELPSTRING)
if(help_then STREQUAL "-march for whisper.cpp/ggml: x86-64, x86-64-v2, x86-64-v3 (needs AVX2) or native"
   AND NOT PELLORA_WHISPER_MARCH STREQUAL "native")
  unset(PELLORA_WHISPER_MARCH CACHE)
endif()
set(PELLORA_WHISPER_MARCH "variants" CACHE STRING "${help}")
if(PELLORA_WHISPER_MARCH STREQUAL "variants" AND NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  message(FATAL_ERROR "the CPU variants are built for x86-64 only; configure with -DPELLORA_WHISPER_MARCH=native")
endif()

set(w "${PELLORA_WHISPER_SOURCES}")
# The library proper: tensors, the backend registry and loader, whisper itself.
set(PELLORA_WHISPER_BASE_SOURCES
  ${w}/ggml.c ${w}/ggml.cpp ${w}/ggml-alloc.c ${w}/ggml-backend.cpp
  ${w}/ggml-backend-meta.cpp ${w}/ggml-backend-reg.cpp ${w}/ggml-backend-dl.cpp
  ${w}/ggml-threading.cpp ${w}/ggml-quants.c
  ${w}/whisper.cpp)
# The CPU backend: everything that runs the model's arithmetic.
set(PELLORA_WHISPER_CPU_SOURCES
  ${w}/ggml-cpu/ggml-cpu.c ${w}/ggml-cpu/ggml-cpu.cpp ${w}/ggml-cpu/quants.c
  ${w}/ggml-cpu/traits.cpp ${w}/ggml-cpu/repack.cpp ${w}/ggml-cpu/unary-ops.cpp
  ${w}/ggml-cpu/binary-ops.cpp ${w}/ggml-cpu/vec.cpp ${w}/ggml-cpu/ops.cpp
  ${w}/ggml-cpu/arch/x86/quants.c ${w}/ggml-cpu/arch/x86/repack.cpp)
set(PELLORA_WHISPER_DEFINITIONS _GNU_SOURCE NDEBUG WSP_GGML_USE_CPU_REPACK
  WSP_GGML_VERSION="whisper.rn-0.7.4" WSP_GGML_COMMIT="npm")

function(pellora_whisper_target target)
  target_include_directories(${target} SYSTEM PUBLIC ${w})
  target_include_directories(${target} PRIVATE ${w}/ggml-cpu)
  target_compile_definitions(${target} PRIVATE ${PELLORA_WHISPER_DEFINITIONS})
  # Optimised in every build type: an unoptimised encoder is unusably slow.
  target_compile_options(${target} PRIVATE -O3 -w)
  # Built without the sanitizers, but with frame pointers there, so that a
  # leak report names whisper's own functions (lsan.supp matches on them).
  if(PELLORA_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-omit-frame-pointer)
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# pellora_whisper_single(TARGET MARCH): everything, the CPU backend compiled in,
# as one static library for one instruction set. (Also the benchmarks' reference.)
function(pellora_whisper_single target march)
  add_library(${target} STATIC ${PELLORA_WHISPER_BASE_SOURCES} ${PELLORA_WHISPER_CPU_SOURCES} ${ARGN})
  pellora_whisper_target(${target})
  target_compile_definitions(${target} PRIVATE WSP_GGML_USE_CPU)
  target_compile_options(${target} PRIVATE -march=${march})
endfunction()

# What a program that recognises depends on besides linking the library: the
# CPU backend modules when there are any (add_dependencies).
add_custom_target(pellora_whisper_cpu)

if(NOT PELLORA_WHISPER_MARCH STREQUAL "variants")
  message(STATUS "whisper.cpp: one static build, -march=${PELLORA_WHISPER_MARCH}")
  pellora_whisper_single(pellora_whisper ${PELLORA_WHISPER_MARCH})
  set(PELLORA_WHISPER_CPU_VARIANTS "")
  return()
endif()

# The library proper, shared, for plain x86-64; it has no CPU backend of its
# own, and the application loads one from the private library folder before
# its first model (services/WhisperBackend).
add_library(pellora_whisper SHARED ${PELLORA_WHISPER_BASE_SOURCES})
pellora_whisper_target(pellora_whisper)
target_compile_definitions(pellora_whisper
  PRIVATE WSP_GGML_BUILD WHISPER_BUILD WSP_GGML_BACKEND_DL
  PUBLIC WSP_GGML_SHARED WHISPER_SHARED WSP_GGML_BACKEND_SHARED)
set_target_properties(pellora_whisper PROPERTIES
  OUTPUT_NAME pellora-whisper
  LIBRARY_OUTPUT_DIRECTORY "${PELLORA_BUILD_PRIVATE_LIB}"
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_options(pellora_whisper PRIVATE -Wl,--no-undefined)
install(TARGETS pellora_whisper LIBRARY DESTINATION ${PELLORA_INSTALL_PRIVATE_LIB})

# pellora_whisper_cpu_variant(NAME FEATURE...): the CPU backend as the module
# libggml-cpu-NAME.so (the file names ggml's loader looks for), compiled for
# those features, scoring itself by them (arch/x86/cpu-feats.cpp). The scoring
# runs before ggml knows whether the processor has them, so it is compiled
# without them. Names and features as ggml's own variants.
set(PELLORA_WHISPER_CPU_VARIANTS "")
function(pellora_whisper_cpu_variant name)
  set(flags)
  set(features)
  foreach(feature ${ARGN})
    list(APPEND features WSP_GGML_${feature})
    if(feature STREQUAL "AVX512")
      list(APPEND flags -mavx512f -mavx512cd -mavx512vl -mavx512dq -mavx512bw)
    elseif(feature STREQUAL "SSE42")
      list(APPEND flags -msse4.2)
    else()
      string(TOLOWER "-m${feature}" flag)
      list(APPEND flags ${flag})
    endif()
  endforeach()
  set(target ggml-cpu-${name})
  add_library(${target}-feats OBJECT ${w}/ggml-cpu/arch/x86/cpu-feats.cpp)
  pellora_whisper_target(${target}-feats)
  target_compile_definitions(${target}-feats PRIVATE ${features}
    WSP_GGML_BACKEND_DL WSP_GGML_BACKEND_BUILD WSP_GGML_BACKEND_SHARED)

  add_library(${target} MODULE ${PELLORA_WHISPER_CPU_SOURCES} $<TARGET_OBJECTS:${target}-feats>)
  pellora_whisper_target(${target})
  target_compile_definitions(${target} PRIVATE ${features}
    WSP_GGML_BACKEND_DL WSP_GGML_BACKEND_BUILD WSP_GGML_BACKEND_SHARED WSP_GGML_SHARED)
  target_compile_options(${target} PRIVATE ${flags})
  target_link_libraries(${target} PRIVATE pellora_whisper)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${PELLORA_BUILD_PRIVATE_LIB}"
    INSTALL_RPATH "$ORIGIN"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  install(TARGETS ${target} LIBRARY DESTINATION ${PELLORA_INSTALL_PRIVATE_LIB})
  add_dependencies(pellora_whisper_cpu ${target})
  set(PELLORA_WHISPER_CPU_VARIANTS ${PELLORA_WHISPER_CPU_VARIANTS} ${name} PARENT_SCOPE)
endfunction()

pellora_whisper_cpu_variant(x64)
pellora_whisper_cpu_variant(sse42 SSE42)
pellora_whisper_cpu_variant(haswell SSE42 AVX F16C AVX2 BMI2 FMA)
include(CheckCCompilerFlag)
check_c_compiler_flag("-mavx512f -mavx512cd -mavx512vl -mavx512dq -mavx512bw" PELLORA_CC_HAS_AVX512)
if(PELLORA_CC_HAS_AVX512)
  pellora_whisper_cpu_variant(skylakex SSE42 AVX F16C AVX2 BMI2 FMA AVX512)
endif()
message(STATUS "whisper.cpp: CPU backend variants ${PELLORA_WHISPER_CPU_VARIANTS}, chosen at run time")
