# libFuzzer targets (tests/fuzz), in a build directory of their own configured with
#   -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DVANTOR_FUZZ=ON
# Every library is built with the fuzzer's coverage and the address and
# undefined-behaviour sanitizers; only the targets link libFuzzer's main.
option(VANTOR_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(VANTOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTOR_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  set(VANTOR_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(VANTOR_BUILD_BENCH OFF CACHE BOOL "" FORCE)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  # libstdc++ 12 offers <expected> only when it believes concepts are complete,
  # which clang 16 does not claim yet; it handles everything <expected> uses.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined
                      -Wno-builtin-macro-redefined)
  add_link_options(-fsanitize=address,undefined)
endif()
