# The DOS programs' build: the compile flags, dos_compile(), dos_archive()
# and add_dos_program().  platform/dos/CMakeLists.txt includes it for the
# tree's programs; the installed package carries it (pci7e5cConfig.cmake
# includes it), so that a project outside the tree links a .COM of its own
# the same way, against the installed runtime and library archives.
#
# The includer sets, before calling the functions:
#   DOS_GXX DOS_LD DOS_OBJCOPY DOS_AR   the machine's own g++ and binutils
#   DOS_CXX_FLAGS                       DOS_BASE_FLAGS and the include path
#   DOS_DIR                             where the .COM files go
#   DOS_CRT0 DOS_RUNTIME DOS_LIBRARY    start-up object, runtime and library archives
#   DOS_LINKER_SCRIPT DOS_SIZE_SCRIPT   com.ld, com_size.cmake

# -mregparm=3: the first three arguments of a call travel in EAX, EDX and
# ECX, as in Linux's real-mode boot code; in 16-bit code every push and
# every stack-slot load costs prefixes, so this is the cheapest convention.
# intcall (bioscall.S) is the one assembly routine that takes arguments from
# C and follows it; the interrupt entries call a body without arguments.
# -Oz: size before speed; nothing in the program is bound by the processor's
# speed (the waits count the timer, not instructions).  -malign-data=abi:
# arrays at their own alignment, not padded to 32 bytes for vector loads
# this processor does not have.  -fno-expensive-optimizations, -fno-forward-propagate,
# -fno-if-conversion, -fno-tree-loop-im: those optimizations make longer
# code in 16-bit mode (measured on TEST7E5C.COM).
set(DOS_BASE_FLAGS
  -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -nostdlib -nostdinc
  -fno-pic -fno-pie -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fcf-protection=none -fno-threadsafe-statics
  -fomit-frame-pointer -mpreferred-stack-boundary=2 -Oz -std=c++17 -Wall -Wextra
  -ffunction-sections -fdata-sections -mregparm=3 -malign-data=abi
  -fno-expensive-optimizations -fno-if-conversion -fno-tree-loop-im -fno-forward-propagate
  -DTARGET_DOS)

# dos_compile(<out-var> <source>...): one object per source, C++ or .S, under
# ${DOS_DIR}/obj with the source's path below the project (a source outside
# the project under obj/outside/, by its folder's hash and its name).
function(dos_compile out_var)
  set(objects)
  foreach(src ${ARGN})
    get_filename_component(src ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(rel MATCHES "^\\.\\./")
      get_filename_component(src_dir ${src} DIRECTORY)
      get_filename_component(src_name ${src} NAME)
      string(SHA1 dir_hash ${src_dir})
      string(SUBSTRING ${dir_hash} 0 12 dir_hash)
      set(rel outside/${dir_hash}/${src_name})
    endif()
    set(obj ${DOS_DIR}/obj/${rel}.o)
    get_filename_component(obj_dir ${obj} DIRECTORY)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
      COMMAND ${DOS_GXX} ${DOS_CXX_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "DOS: compiling ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

# dos_archive(<archive> <object>...)
function(dos_archive archive)
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${DOS_AR} rcs ${archive} ${ARGN}
    DEPENDS ${ARGN}
    COMMENT "DOS: archiving ${archive}"
    VERBATIM)
endfunction()

# add_dos_program(<target> OUTPUT <file.COM> SOURCES <src>... [WITH_LIBRARY])
# Links crt0, the program's sources, the library layers (WITH_LIBRARY) and
# the runtime into ${DOS_DIR}/<file.COM>, keeps the ELF image and a link map
# beside it, and prints the program's size.  Every function and every
# object is compiled into a section of its own, so the link keeps only what
# the program reaches (--gc-sections): the library archive still holds
# every operation for the programs that call it.
function(add_dos_program target)
  cmake_parse_arguments(P "WITH_LIBRARY" "OUTPUT" "SOURCES" ${ARGN})
  foreach(tool DOS_GXX DOS_LD DOS_OBJCOPY)
    if(NOT ${tool})
      message(FATAL_ERROR "add_dos_program: ${tool} not found (Debian: g++ and binutils)")
    endif()
  endforeach()
  dos_compile(objs ${P_SOURCES})
  set(com ${DOS_DIR}/${P_OUTPUT})
  get_filename_component(stem ${P_OUTPUT} NAME_WE)
  set(elf ${DOS_DIR}/${stem}.elf)
  set(libs)
  if(P_WITH_LIBRARY)
    list(APPEND libs ${DOS_LIBRARY})
  endif()
  list(APPEND libs ${DOS_RUNTIME})
  add_custom_command(
    OUTPUT ${com}
    COMMAND ${DOS_LD} -m elf_i386 -static -nostdlib --build-id=none -z noexecstack --no-warn-rwx-segments
            --gc-sections
            -T ${DOS_LINKER_SCRIPT} -Map=${DOS_DIR}/${stem}.map
            -o ${elf} ${DOS_CRT0} ${objs} ${libs}
    COMMAND ${DOS_OBJCOPY} -O binary ${elf} ${com}
    COMMAND ${CMAKE_COMMAND} -DCOM=${com} -P ${DOS_SIZE_SCRIPT}
    DEPENDS ${DOS_CRT0} ${objs} ${libs} ${DOS_LINKER_SCRIPT} ${DOS_SIZE_SCRIPT}
    COMMENT "DOS: linking ${P_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${com})
  # In the tree the runtime and the library are built first; from the
  # installed package they are files that are there already.
  if(TARGET dos_runtime)
    add_dependencies(${target} dos_runtime)
  endif()
  if(P_WITH_LIBRARY AND TARGET dos_library)
    add_dependencies(${target} dos_library)
  endif()
endfunction()
