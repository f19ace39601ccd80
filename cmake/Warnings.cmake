# Warnings for our own targets only; third-party headers come in as system includes.
function(quillon_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter
                                            $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
endfunction()
