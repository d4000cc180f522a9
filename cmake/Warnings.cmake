# Warnings for our own code only; third-party headers come in as system headers.
add_library(vantor_warnings INTERFACE)
target_compile_options(vantor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2 -Werror
  # GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (std::regex,
  # std::function) at -O1 under the sanitizers.
  $<$<CONFIG:Asan,Tsan>:-Wno-maybe-uninitialized>)
