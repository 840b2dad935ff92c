# Runs a copy of the filter benchmark kept outside the source tree, one case, from the root
# directory, and fails unless the Python loop it is compared with was found and timed: the
# benchmark finds its peer from the source tree it was configured from, not from where it lies.
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(base "$ENV{TMPDIR}")
else()
  set(base /tmp)
endif()
string(RANDOM LENGTH 12 suffix)
set(copy "${base}/vesk-filter-bench-${suffix}")
file(MAKE_DIRECTORY "${copy}")
file(COPY "${BENCH}" DESTINATION "${copy}")
get_filename_component(name "${BENCH}" NAME)
execute_process(COMMAND "${copy}/${name}" "--benchmark_filter=BM_DateRangeFilter"
                WORKING_DIRECTORY /
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${copy}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "python_ms=")
  message(FATAL_ERROR "the Python loop was not timed beside the benchmark (exit ${rc}):\n${out}\n${err}")
endif()
message("${out}")
