# The Linux station's example against the package without the sanitizers
# (package/CMakeLists.txt):
#   cmake -DGUEST_BUILD=<build/guest> -DWORK=<scratch> -DSOURCE=<examples/outside>
#         -DGENERATOR=<gen> -DCXX=<compiler> -DLINUXRUN=<linuxrun> -DLINUXRUN_GUEST=<its guest>
#         -P station_test.cmake
# Installs the Linux programs' guest build (plain) into WORK/prefix,
# configures and builds the outside project against it with find_package,
# every program linked statically, and runs its STATION in linuxrun's guest
# (a kernel and busybox, nothing else) with two cards: it must list both and
# read each one's subsystem id from its EEPROM.  Without QEMU or the guest
# the row says "skipped: ..." (CTest's SKIP_REGULAR_EXPRESSION).
include(${CMAKE_CURRENT_LIST_DIR}/step.cmake)

file(REMOVE_RECURSE ${WORK})
step("install" ${CMAKE_COMMAND} --install ${GUEST_BUILD} --prefix ${WORK}/prefix)
step("configure" ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR}
     -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${WORK}/prefix -DCMAKE_BUILD_TYPE=Release
     -DCMAKE_EXE_LINKER_FLAGS=-static)
step("build" ${CMAKE_COMMAND} --build ${WORK}/build)

# Static: no program interpreter, no shared library.
step("readelf" readelf --program-headers --dynamic ${WORK}/build/station)
if(step_out MATCHES "INTERP|NEEDED")
  message(FATAL_ERROR "station is not linked statically:\n${step_out}")
endif()

find_program(QEMU qemu-system-x86_64)
if(NOT QEMU)
  message(STATUS "skipped: QEMU is missing")
  return()
endif()
if(EXISTS ${LINUXRUN_GUEST}/missing OR NOT EXISTS ${LINUXRUN_GUEST}/root/init)
  message(STATUS "skipped: linuxrun's guest is not built")
  return()
endif()

set(run ${LINUXRUN} --accel tcg --card dev=8 --card dev=9 ${WORK}/build/station)
execute_process(COMMAND ${run} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# A guest that never reached its init ran nothing of the program: once more.
if(err MATCHES "linuxrun: the guest's init never ran\n" AND NOT err MATCHES "linuxrun: time limit")
  message(STATUS "the guest never reached its init; run again:\n${err}")
  execute_process(COMMAND ${run} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
# The bases are the firmware's and the kernel's to choose; the rest is the
# program's.
set(base "[0-9A-F][0-9A-F][0-9A-F][0-9A-F]")
set(expected "^PCI-7E5C cards found: 2\n"
  "card 0 at 02:08\\.0: bridge registers at ${base}, EEPROM word 04 \\(subsystem id\\) 7E5C\n"
  "card 1 at 02:09\\.0: bridge registers at ${base}, EEPROM word 04 \\(subsystem id\\) 7E5C\n$")
string(CONCAT expected ${expected})
if(NOT status EQUAL 0 OR NOT out MATCHES "${expected}")
  message(FATAL_ERROR "station on linuxrun: status ${status} (0 expected), output:\n${out}\n"
                      "expected (a regular expression):\n${expected}\nstderr:\n${err}")
endif()
message(STATUS "ok: installed without the sanitizers, built statically, listed two cards on linuxrun")
