# step(WHAT COMMAND...): runs one step of a package row's script, fails the
# row with the step's output when it fails, and leaves its stdout in
# step_out (package/outside_test.cmake, package/station_test.cmake).
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(step_out "${out}" PARENT_SCOPE)
endfunction()
