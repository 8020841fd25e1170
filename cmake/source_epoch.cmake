# keg_source_epoch(OUT SOURCE_DIR): the time, in seconds since 1970, that a build of SOURCE_DIR
# stamps into what it makes: SOURCE_DATE_EPOCH when set, else the date of the commit checked
# out, else the time stamp of SOURCE_DIR/CMakeLists.txt (an unpacked source archive). Never the
# clock of the build, so that two builds of one commit give the same program and package.
function(keg_source_epoch out source_dir)
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    execute_process(
      COMMAND git -C "${source_dir}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE git_status
      ERROR_QUIET)
    if(NOT git_status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      file(TIMESTAMP "${source_dir}/CMakeLists.txt" epoch "%s" UTC)
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
  endif()
  set(${out} "${epoch}" PARENT_SCOPE)
endfunction()
