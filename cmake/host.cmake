# Host build: the board simulator, its tests and the benchmarks.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
# Only the user-facing programs go to build/ (they set it themselves).

option(TESSMERE_SANITIZE "build the host side with AddressSanitizer and UBSan" OFF)
option(TESSMERE_WERROR "treat compiler warnings as errors (the CI build)" OFF)
# Two kinds of tests; `make test` runs each kind in the build that suits it.
# Each folder under tests/ says which kind it is.
option(TESSMERE_COMPILED_TESTS "the gtest programs, the differential test against Unicorn and, in a sanitized clang build, the fuzz targets" ON)
option(TESSMERE_TOOL_TESTS "the tests that drive tessmere-sim and the tools in tools/ as users run them" ON)

# With clang, a sanitized build also builds the libFuzzer targets: the
# libraries they link, and only those, carry the coverage libFuzzer steers
# by (see fuzz/), and the same objects serve the tests.
set(TESSMERE_FUZZING OFF)
if(TESSMERE_SANITIZE AND TESSMERE_COMPILED_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TESSMERE_FUZZING ON)
endif()
option(TESSMERE_FUZZ_TRACE_CMP "libFuzzer's comparison tracing in every library the fuzz targets link, not only in the loaders they feed (see fuzz/)" ON)
if(TESSMERE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(-Wall -Wextra)
if(TESSMERE_WERROR)
  add_compile_options(-Werror)
endif()

find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

# Where the tests find the firmware image and its objects.
set(TESSMERE_FIRMWARE_DIR ${TESSMERE_OUT})
add_compile_definitions(TESSMERE_BUILD_DIR="${TESSMERE_OUT}" TESSMERE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Pure firmware logic that builds on the host too (gray levels, packing).
add_library(firmware_logic INTERFACE)
target_include_directories(firmware_logic INTERFACE ${CMAKE_SOURCE_DIR})

# The parts of the simulator that run once per run or per frame and are
# heavy on templates (JSON, TOML, fmt, CLI11, pybind11) are built for a short
# build: -O1 in the optimised build (a fifth less build time than -O3, and
# no run time that shows), -O0 in the sanitized one (half its build time at
# -O1, for no test time worth having). The parts runs spend their time in
# (core, bus, devices, board, machine, memory watch) keep the build's
# optimisation, and so do the fuzzed ones (ELF loader, scenes, gdb packets)
# in the sanitized build.
set(TESSMERE_ONCE_PER_RUN_DIRS output runner scenario faults gdb view cli python)

# Each folder with a CMakeLists.txt is one concern; add them all.
get_directory_property(common_options COMPILE_OPTIONS)
foreach(area sim tests bench)
  # The tests' own code is compiled at -O0: it is glue around the
  # simulator, whose objects keep their optimisation, and optimising it
  # would more than double the sanitized build's longest part.
  if(area STREQUAL "tests")
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "${common_options};-O0")
  endif()
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${area}/*/CMakeLists.txt)
  list(SORT dirs)
  foreach(f ${dirs})
    get_filename_component(d ${f} DIRECTORY)
    get_filename_component(name ${d} NAME)
    get_directory_property(area_options COMPILE_OPTIONS)
    if(area STREQUAL "sim" AND name IN_LIST TESSMERE_ONCE_PER_RUN_DIRS)
      if(TESSMERE_SANITIZE)
        set_directory_properties(PROPERTIES COMPILE_OPTIONS "${area_options};-O0")
      else()
        set_directory_properties(PROPERTIES COMPILE_OPTIONS "${area_options};-O1")
      endif()
    endif()
    add_subdirectory(${d})
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "${area_options}")
  endforeach()
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${common_options}")
endforeach()
# gtest's header, which every test file includes, precompiled once in the
# sanitized build (where the compiled tests are built) and used by every
# gtest program: a third of each test file's build time. The tests' own
# code is built with the same options everywhere (those of tests/, above),
# which a shared precompiled header needs.
if(TESSMERE_SANITIZE)
  get_directory_property(top_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${top_options};-O0")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/gtest_header/gtest_header.cpp CONTENT "// gtest's header, precompiled\n")
  add_library(gtest_header OBJECT ${CMAKE_BINARY_DIR}/gtest_header/gtest_header.cpp)
  target_link_libraries(gtest_header PRIVATE GTest::gtest)
  target_precompile_headers(gtest_header PRIVATE <gtest/gtest.h>)
  # Position-independent as the executables are (-fPIE, not a library's -fPIC).
  set_target_properties(gtest_header PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(gtest_header PRIVATE -fPIE)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${top_options}")
  file(GLOB test_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
  foreach(d ${test_dirs})
    if(NOT EXISTS ${d}/CMakeLists.txt)
      continue()
    endif()
    get_directory_property(targets DIRECTORY ${d} BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(type STREQUAL "EXECUTABLE" AND ("GTest::gtest_main" IN_LIST libs OR "GTest::gtest" IN_LIST libs))
        target_precompile_headers(${t} REUSE_FROM gtest_header)
      endif()
    endforeach()
  endforeach()
endif()

# The fuzz targets and their short ctest runs.
add_subdirectory(fuzz)
