# Warnings for our own targets only; third-party headers come in as system includes.
# GCC 12 reports Asio's coroutine frames (aligned allocation, sized delete of the same frame) as
# a mismatched new/delete after inlining; that warning is a false positive there and is off.
function(quillon_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter
                                            $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local -Wno-mismatched-new-delete>)
endfunction()
