# Adds each listed subfolder that brings a CMakeLists.txt: test, bench and fuzz folders mirror the
# source folders and appear as those are built. App and shell folders need the app; core folders need the
# proxy core.
function(quillon_add_subdirectories)
  foreach(dir ${ARGN})
    if((dir MATCHES "^(app|shell)$" AND NOT QUILLON_BUILD_APP) OR (dir STREQUAL "core" AND NOT TARGET quillon_core))
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
