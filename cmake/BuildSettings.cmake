# Settings fixed at build time. A production binary has no run-time switch that redirects them;
# the test build (QUILLON_LAB_SETTINGS=ON) points them at the network lab of tools/lab/.
set(QUILLON_SERVICE_HOST "api.quillon.online" CACHE STRING "Host name of the service API")
set(QUILLON_DATA_ROOT "/var/lib/quillon" CACHE STRING "Root-owned data directory of the engine")
set(QUILLON_BUILD_NUMBER "" CACHE STRING "Build number of this build (empty reads as 0)")
set(QUILLON_DOH_PRIMARY "1.1.1.1" CACHE STRING "IP address of the first DNS-over-HTTPS resolver")
set(QUILLON_DOH_SECONDARY "8.8.8.8" CACHE STRING "IP address of the second DNS-over-HTTPS resolver")
set(QUILLON_CHECK_204_HOST "connectivitycheck.gstatic.com" CACHE STRING
    "Host of the connectivity-check page answering 204 at /generate_204")
set(QUILLON_CHECK_SUCCESS_HOST "captive.apple.com" CACHE STRING
    "Host of the captive-portal test page answering \"Success\" at /library/test/success.html")
option(QUILLON_LAB_SETTINGS "Point the service host, resolvers and check pages at the network lab" OFF)

set(QUILLON_SETTING_SERVICE_HOST ${QUILLON_SERVICE_HOST})
set(QUILLON_SETTING_DOH_PRIMARY ${QUILLON_DOH_PRIMARY})
set(QUILLON_SETTING_DOH_SECONDARY ${QUILLON_DOH_SECONDARY})
set(QUILLON_SETTING_CHECK_204_HOST ${QUILLON_CHECK_204_HOST})
set(QUILLON_SETTING_CHECK_SUCCESS_HOST ${QUILLON_CHECK_SUCCESS_HOST})
set(QUILLON_SETTING_LAB false)
if(QUILLON_LAB_SETTINGS)
  # The lab's plan is one file, shared with tools/lab/lab.py, so the two cannot drift apart.
  set(_lab_plan ${CMAKE_SOURCE_DIR}/tools/lab/topology.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lab_plan})
  file(READ ${_lab_plan} _lab)
  string(JSON QUILLON_SETTING_SERVICE_HOST GET ${_lab} servers service host)
  string(JSON QUILLON_SETTING_DOH_PRIMARY GET ${_lab} servers doh1 address)
  string(JSON QUILLON_SETTING_DOH_SECONDARY GET ${_lab} servers doh2 address)
  string(JSON QUILLON_SETTING_CHECK_204_HOST GET ${_lab} servers generate204 host)
  string(JSON QUILLON_SETTING_CHECK_SUCCESS_HOST GET ${_lab} servers success host)
  set(QUILLON_SETTING_LAB true)
  message(STATUS "Build settings point at the network lab (service ${QUILLON_SETTING_SERVICE_HOST})")
endif()

set(QUILLON_SETTINGS_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in ${QUILLON_SETTINGS_DIR}/quillon/build_settings.h @ONLY)
add_library(quillon_build_settings INTERFACE)
target_include_directories(quillon_build_settings INTERFACE ${QUILLON_SETTINGS_DIR})
