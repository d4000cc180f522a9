# Warnings for our own code only; third-party headers come in as system headers.
# Developers and CI keep warnings fatal; a distribution package build, with another
# compiler's or packager's flags, turns that off (VANTOR_WERROR=OFF).
option(VANTOR_WERROR "Treat compiler warnings as errors" ON)
add_library(vantor_warnings INTERFACE)
target_compile_options(vantor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2
  $<$<BOOL:${VANTOR_WERROR}>:-Werror>
  # GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (std::regex,
  # std::function) at -O1 under the sanitizers.
  $<$<CONFIG:Asan,Tsan>:-Wno-maybe-uninitialized>)
