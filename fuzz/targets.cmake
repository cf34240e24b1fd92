# Included into the top-level project by fuzz/run.sh: once every layer is
# defined, each fuzz/<name>_fuzz.cpp becomes a libFuzzer program linked
# against the runtime, which brings its own libraries along.
function(vorna_fuzz_targets)
  file(GLOB sources ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE vorna_runtime)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vorna_fuzz_targets)
