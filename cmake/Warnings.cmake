# Warnings for our own code only; third-party headers come in as system headers.
# Warnings are errors only in developer and CI builds (scripts/test turns the option
# on): a packager's or user's build with another compiler must not fail on a new
# warning.
option(VANTOR_WERROR "Treat compiler warnings as errors" OFF)
add_library(vantor_warnings INTERFACE)
target_compile_options(vantor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2
  $<$<BOOL:${VANTOR_WERROR}>:-Werror>
  # On ARM, GCC notes that passing some structures by value changed in GCC 7.1;
  # everything here and in the distribution is built by a later GCC.
  $<$<STREQUAL:${CMAKE_SYSTEM_PROCESSOR},arm>:-Wno-psabi>
  # GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (std::regex,
  # std::function) at -O1 under the sanitizers.
  $<$<CONFIG:Asan,Tsan>:-Wno-maybe-uninitialized>)

# GCC 12 (bug 105329) reports a false -Wrestrict inside libstdc++'s std::string
# replace once the optimiser inlines it (Release, MinSizeRel). Only the files of
# the calling directory named here are exempted, and only for GCC 12.
function(vantor_gcc12_no_restrict)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()
