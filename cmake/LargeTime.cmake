# 64-bit file offsets and 64-bit time_t everywhere, also on 32-bit ARM: packages
# above 2 GiB, log files and clocks after January 2038.
#
# Debian 12's armhf libraries are built with a 32-bit time_t, so no structure that
# holds a time_t may cross into one of them (libzip's zip_stat_t does: see
# src/CMakeLists.txt). On 64-bit hosts both definitions change nothing.
add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
