# Read by cpack before it makes the package: every time stamp in the package is set from
# SOURCE_DATE_EPOCH, which is filled in here when the caller has not set it, so that two builds
# of one commit give the same package byte for byte.
include(${CMAKE_CURRENT_LIST_DIR}/source_epoch.cmake)
keg_source_epoch(epoch "${CPACK_KEG_SOURCE_DIR}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
