# Settings fixed at build time. A production binary has no run-time switch that redirects them;
# the test build points them at the network lab.
set(QUILLON_SERVICE_HOST "api.quillon.online" CACHE STRING "Host name of the service API")
set(QUILLON_DATA_ROOT "/var/lib/quillon" CACHE STRING "Root-owned data directory of the engine")

set(QUILLON_SETTINGS_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in ${QUILLON_SETTINGS_DIR}/quillon/build_settings.h @ONLY)
add_library(quillon_build_settings INTERFACE)
target_include_directories(quillon_build_settings INTERFACE ${QUILLON_SETTINGS_DIR})
