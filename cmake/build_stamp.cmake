# Writes OUTPUT, the header that gives the usage banner its build time (KEG_BUILD_TIME, in the
# form "Dec 23 2026 15:21:52", UTC). The time is SOURCE_DATE_EPOCH when that is set, else the
# date of the commit checked out in SOURCE_DIR, else the time stamp of SOURCE_DIR's
# CMakeLists.txt (an unpacked source archive) - never the clock of the build, so that two
# builds of one commit give the same program. Run at every build; the header is rewritten only
# when its text changes, so an unchanged time costs no compilation.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P build_stamp.cmake
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(
    COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_status
    ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
endif()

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
