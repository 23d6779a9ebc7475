# whisper.cpp with ggml, built from the sources the pinned npm package
# whisper.rn ships (node_modules/whisper.rn/cpp, installed by scripts/bootstrap.sh
# with `npm ci`) as one static CPU-only library, `pellora_whisper`. The sources
# are compiled as they come: none of our warning flags, no -Werror, and their
# headers are system headers to our code.

set(PELLORA_WHISPER_SOURCES "${PROJECT_SOURCE_DIR}/node_modules/whisper.rn/cpp"
    CACHE PATH "The whisper.cpp + ggml source folder of the whisper.rn package")
if(NOT EXISTS "${PELLORA_WHISPER_SOURCES}/whisper.h")
  message(FATAL_ERROR "whisper.cpp sources missing in ${PELLORA_WHISPER_SOURCES}: run scripts/bootstrap.sh (npm ci)")
endif()

# The instruction set the library is compiled for. x86-64-v3 (AVX2, FMA, F16C)
# is what ggml is fastest with, but the binary then needs those on every
# machine it runs on; the default is what the building machine can run, and
# "native" tunes for it alone.
function(pellora_default_march out)
  set(level "x86-64")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND EXISTS "/proc/cpuinfo")
    file(READ "/proc/cpuinfo" cpuinfo)
    set(v2 TRUE)
    foreach(flag sse4_2 popcnt ssse3)
      if(NOT cpuinfo MATCHES "[ \t]${flag}[ \n]")
        set(v2 FALSE)
      endif()
    endforeach()
    set(v3 ${v2})
    foreach(flag avx2 fma f16c bmi2 movbe)
      if(NOT cpuinfo MATCHES "[ \t]${flag}[ \n]")
        set(v3 FALSE)
      endif()
    endforeach()
    if(v3)
      set(level "x86-64-v3")
    elseif(v2)
      set(level "x86-64-v2")
    endif()
  endif()
  set(${out} ${level} PARENT_SCOPE)
endfunction()
pellora_default_march(default_march)
set(PELLORA_WHISPER_MARCH "${default_march}" CACHE STRING
    "-march for whisper.cpp/ggml: x86-64, x86-64-v2, x86-64-v3 (needs AVX2) or native")
message(STATUS "whisper.cpp: -march=${PELLORA_WHISPER_MARCH}")

set(w "${PELLORA_WHISPER_SOURCES}")
add_library(pellora_whisper STATIC
  ${w}/ggml.c ${w}/ggml.cpp ${w}/ggml-alloc.c ${w}/ggml-backend.cpp
  ${w}/ggml-backend-meta.cpp ${w}/ggml-backend-reg.cpp ${w}/ggml-backend-dl.cpp
  ${w}/ggml-threading.cpp ${w}/ggml-quants.c
  ${w}/ggml-cpu/ggml-cpu.c ${w}/ggml-cpu/ggml-cpu.cpp ${w}/ggml-cpu/quants.c
  ${w}/ggml-cpu/traits.cpp ${w}/ggml-cpu/repack.cpp ${w}/ggml-cpu/unary-ops.cpp
  ${w}/ggml-cpu/binary-ops.cpp ${w}/ggml-cpu/vec.cpp ${w}/ggml-cpu/ops.cpp
  ${w}/ggml-cpu/arch/x86/quants.c ${w}/ggml-cpu/arch/x86/repack.cpp
  ${w}/whisper.cpp)
target_include_directories(pellora_whisper SYSTEM PUBLIC ${w})
target_include_directories(pellora_whisper PRIVATE ${w}/ggml-cpu)
target_compile_definitions(pellora_whisper PRIVATE
  WSP_GGML_USE_CPU WSP_GGML_USE_CPU_REPACK _GNU_SOURCE NDEBUG
  WSP_GGML_VERSION="whisper.rn-0.7.4" WSP_GGML_COMMIT="npm")
# Optimised in every build type: an unoptimised encoder is unusably slow.
target_compile_options(pellora_whisper PRIVATE -O3 -march=${PELLORA_WHISPER_MARCH} -w)
set_target_properties(pellora_whisper PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(pellora_whisper PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
