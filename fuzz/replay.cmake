# Runs the fuzz target once on every file in the INPUTS folders, without
# fuzzing: each file is one whole run, and a finding fails the test.
#   cmake -DFUZZER=path -DINPUTS="dir;dir" -P replay.cmake
set(files)
foreach(dir IN LISTS INPUTS)
  file(GLOB found LIST_DIRECTORIES false ${dir}/*)
  list(FILTER found EXCLUDE REGEX "/README[^/]*$")
  list(APPEND files ${found})
endforeach()
list(LENGTH files n)
if(n EQUAL 0)
  message(FATAL_ERROR "replay: no inputs in ${INPUTS}")
endif()
execute_process(COMMAND ${FUZZER} ${files} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "replay: a finding (exit ${result}); the input is named in the output above")
endif()
message(STATUS "replay: ${n} inputs, no finding")
