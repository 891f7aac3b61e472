# The package's test (package/CMakeLists.txt):
#   cmake -DBUILD_DIR=<tree's build> -DWORK=<scratch> -DSOURCE=<examples/outside>
#         -DGENERATOR=<gen> -DCXX=<compiler> -DTREE_COM=<tree's CARDS.COM>
#         [-DDOSRUN=<dosrun>] -P outside_test.cmake
# Installs the tree's build into WORK/prefix, configures and builds the
# outside project against it with find_package, and checks what it built:
# its host program runs on its own machine, and its CARDS.COM is the tree's
# byte for byte (and, with dosrun, finds the bench's card).
include(${CMAKE_CURRENT_LIST_DIR}/step.cmake)

file(REMOVE_RECURSE ${WORK})
step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/prefix)
# Only what the package says: no path into the tree, no compiler launcher
# settings of the tree's cache.
step("configure" ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR}
     -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${WORK}/prefix)
step("build" ${CMAKE_COMMAND} --build ${WORK}/build)

# The host program on the outside project's machine: a PC whose PCI BIOS
# finds no card.
execute_process(COMMAND ${WORK}/build/cards-host RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT out STREQUAL "PCI-7E5C cards found: 0\n")
  message(FATAL_ERROR "cards-host: status ${status} (2 expected), output:\n${out}\n${err}")
endif()

# The .COM built outside the tree is the tree's: the same flags, runtime and
# library.
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/build/dos/CARDS.COM ${TREE_COM}
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${WORK}/build/dos/CARDS.COM differs from ${TREE_COM}")
endif()
if(DOSRUN)
  step("dosrun CARDS.COM" ${DOSRUN} ${WORK}/build/dos/CARDS.COM)
  string(FIND "${step_out}" "PCI-7E5C cards found: 1" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "dosrun CARDS.COM did not find the bench's card:\n${step_out}")
  endif()
endif()
message(STATUS "ok: installed, found, built and run")
