# Project-wide warning flags, applied through nimbrel_set_warnings(target).
function(nimbrel_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  # GCC 12 at -O3 reports overlapping copies inside std::string's own concatenation
  # ("literal" + string) that cannot happen (GCC bug 105329, fixed in GCC 13).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
    # At -O3 the same compiler reports null stores into freshly sized std::vector buffers
    # (false positives of its inliner); the warning stays on in the -O2 builds.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-null-dereference>)
  endif()
  if(NIMBREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
