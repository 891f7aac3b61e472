# A short fuzzing run: copies the SEEDS folders into SCRATCH (the committed
# corpus never grows here), runs every seed once (libFuzzer reads the corpus
# first) and then RUNS fresh inputs mutated from them, failing on any
# finding.  A finding's input is left in SCRATCH as crash-*, timeout-* or
# oom-*; the run's seed is in its output ("Seed: N"), so -seed=N repeats it.
#   cmake -DFUZZER=path -DSEEDS="dir;dir" -DSCRATCH=dir -DRUNS=4000 -P smoke.cmake
# The run is bounded by executions, not by time, so that it does the same
# work on a loaded machine as on an idle one.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/corpus)
foreach(dir IN LISTS SEEDS)
  file(GLOB found LIST_DIRECTORIES false ${dir}/*)
  list(FILTER found EXCLUDE REGEX "/README[^/]*$")
  if(found)
    file(COPY ${found} DESTINATION ${SCRATCH}/corpus)
  endif()
endforeach()
file(GLOB seeds ${SCRATCH}/corpus/*)
list(LENGTH seeds seed_count)
# libFuzzer's -runs counts the seeds' runs too.
math(EXPR total_runs "${seed_count} + ${RUNS}")
execute_process(
  COMMAND ${FUZZER} ${SCRATCH}/corpus
    -runs=${total_runs} -timeout=20 -max_len=2048
    -artifact_prefix=${SCRATCH}/ -print_final_stats=1
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB artifacts ${SCRATCH}/crash-* ${SCRATCH}/timeout-* ${SCRATCH}/oom-* ${SCRATCH}/leak-*)
  message(FATAL_ERROR "smoke: a finding (exit ${result}): ${artifacts}")
endif()
message(STATUS "smoke: ${seed_count} seeds and ${RUNS} fresh inputs, no finding")
