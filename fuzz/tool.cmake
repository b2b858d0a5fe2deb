# The configuration tool's parsers: the network device file (read, listed,
# rewritten), model files, and the dispatch on a whole command line.
function(pelora_tool_fuzzer name)
  add_executable(${name} ${name}.cpp fuzz_support.cpp ${PROJECT_SOURCE_DIR}/netconfig/scramble.cpp)
  target_link_libraries(${name} PRIVATE orvanescan3config_core)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

pelora_tool_fuzzer(fuzz_tool_netdev)
pelora_tool_fuzzer(fuzz_tool_modelfile)
pelora_tool_fuzzer(fuzz_tool_argv)
