# A short fuzzing run: copies the SEEDS folders into SCRATCH (the committed
# corpus never grows here) and fuzzes for SECONDS, failing on any finding.
# A finding's input is left in SCRATCH as crash-*, timeout-* or oom-*.
#   cmake -DFUZZER=path -DSEEDS="dir;dir" -DSCRATCH=dir -DSECONDS=60 -P smoke.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/corpus)
foreach(dir IN LISTS SEEDS)
  file(GLOB found LIST_DIRECTORIES false ${dir}/*)
  list(FILTER found EXCLUDE REGEX "/README[^/]*$")
  if(found)
    file(COPY ${found} DESTINATION ${SCRATCH}/corpus)
  endif()
endforeach()
execute_process(
  COMMAND ${FUZZER} ${SCRATCH}/corpus
    -max_total_time=${SECONDS} -timeout=20 -max_len=2048
    -artifact_prefix=${SCRATCH}/ -print_final_stats=1
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB artifacts ${SCRATCH}/crash-* ${SCRATCH}/timeout-* ${SCRATCH}/oom-* ${SCRATCH}/leak-*)
  message(FATAL_ERROR "smoke: a finding (exit ${result}): ${artifacts}")
endif()
