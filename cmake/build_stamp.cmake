# Writes OUTPUT, the header that gives the usage banner its build time (KEG_BUILD_TIME, in the
# form "Dec 23 2026 15:21:52", UTC), from keg_source_epoch. Run at every build; the header is
# rewritten only when its text changes, so an unchanged time costs no compilation.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P build_stamp.cmake
include(${CMAKE_CURRENT_LIST_DIR}/source_epoch.cmake)
keg_source_epoch(epoch "${SOURCE_DIR}")

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set, and nothing else fixes its input.
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP month "%b" UTC)
string(TIMESTAMP day "%d" UTC)
string(TIMESTAMP rest "%Y %H:%M:%S" UTC)
# The day is padded with a space, as the compiler's own date is.
string(REGEX REPLACE "^0" " " day "${day}")

set(text "#pragma once\n#define KEG_BUILD_TIME \"${month} ${day} ${rest}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
