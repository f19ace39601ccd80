# One sanitizer set per build tree; applied to every target so that libraries and tests agree.
if(QUILLON_SANITIZE)
  string(REPLACE ";" "," _quillon_sanitizers "${QUILLON_SANITIZE}")
  add_compile_options(-fsanitize=${_quillon_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_quillon_sanitizers})
  if("thread" IN_LIST QUILLON_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are fine; GCC only warns that TSan cannot see them.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# A fuzz tree instruments every object for libFuzzer, not only the harnesses: the fuzzer steers
# by the edges it sees, and those lie in the parsers' libraries. Linking with the same flag gives
# programs that are no fuzz target the coverage callbacks they call.
if(QUILLON_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLON_BUILD_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()
