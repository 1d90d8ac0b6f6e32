file(SIZE "${FILE}" size)
get_filename_component(name "${FILE}" NAME)
message(STATUS "image ${name}: ${size} bytes")
