# ee_reference_image(<out.cpp>): writes the reference image PCI7E5C.EEP, the
# one source of the card's EEPROM contents, as a C++ array of the file's
# bytes (eeprom/reference_image.h), and configures the build again when the
# file changes.  Used by eeprom/ and by the fuzz project.
set(EE_REFERENCE_FILE ${CMAKE_CURRENT_LIST_DIR}/PCI7E5C.EEP)
function(ee_reference_image out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${EE_REFERENCE_FILE})
  file(READ ${EE_REFERENCE_FILE} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  file(WRITE ${out}.new
    "// Generated from eeprom/PCI7E5C.EEP by eeprom/reference_image.cmake.\n"
    "#include \"eeprom/reference_image.h\"\n"
    "extern const unsigned char ee_reference_text[] = {${bytes}};\n"
    "extern const std::size_t ee_reference_size = ${size};\n")
  configure_file(${out}.new ${out} COPYONLY)
endfunction()
