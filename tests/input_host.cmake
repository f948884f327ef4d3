# The input host's tests compile the program's own source (without its main)
# and run the built program; like the program, they use none of the worker's
# code.
add_executable(sdl3_input_host_test sdl3_input_host_test.cpp)
zuv_strict(sdl3_input_host_test)
target_include_directories(sdl3_input_host_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(sdl3_input_host_test PRIVATE
  ZUV_INPUT_HOST_PROGRAM="$<TARGET_FILE:ZUV-Q-InputHost>")
target_link_libraries(sdl3_input_host_test PRIVATE SDL3::SDL3-static GTest::gtest_main)
add_dependencies(sdl3_input_host_test ZUV-Q-InputHost)
add_test(NAME sdl3_input_host_test COMMAND sdl3_input_host_test)
