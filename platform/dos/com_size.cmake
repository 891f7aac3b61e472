# Prints the size of a linked .COM.
#   cmake -DCOM=<file.COM> -P com_size.cmake
file(SIZE ${COM} file_size)
get_filename_component(name ${COM} NAME)
message(STATUS "${name}: ${file_size} bytes")
