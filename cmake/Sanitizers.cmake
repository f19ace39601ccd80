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
