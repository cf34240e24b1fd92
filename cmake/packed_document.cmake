# Documents packed into the program (default configuration, console UI
# description, dictionary, media-type table): a generated source defines
#   extern const uint8_t <symbol>[];      32-bit little-endian packed length, then the zlib stream
#   extern const uint32_t <symbol>_size;  the inflated size
# runtime/packed.h reads them.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(vorna_packed_document target symbol source)
  get_filename_component(source ${source} ABSOLUTE)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/packed/${symbol}.cpp)
  add_custom_command(OUTPUT ${generated}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/pack_document.py ${symbol} ${source} ${generated}
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/scripts/pack_document.py
    COMMENT "Packing ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${generated})
endfunction()
