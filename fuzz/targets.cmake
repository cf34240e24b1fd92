# Included into the top-level project by fuzz/run.sh: once every layer is
# defined, each fuzz/<name>_fuzz.cpp becomes a libFuzzer program linked
# against the runtime and the layer its code lives in, which bring their own
# libraries along.

# The layer each target needs beyond the runtime; a target not named here
# links the runtime alone.
set(vorna_fuzz_layer_request_head vorna_http)
set(vorna_fuzz_layer_chunked_body vorna_http)
set(vorna_fuzz_layer_h2_frames vorna_http)
set(vorna_fuzz_layer_control_line vorna_control)
set(vorna_fuzz_layer_conf_convert vorna_control)

function(vorna_fuzz_targets)
  file(GLOB sources ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" short ${name})
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE vorna_runtime ${vorna_fuzz_layer_${short}})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vorna_fuzz_targets)
