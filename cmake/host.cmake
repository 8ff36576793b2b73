# Host build: the board simulator, its tests and the benchmarks.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
# Only the user-facing programs go to build/ (they set it themselves).

option(TESSMERE_SANITIZE "build the host side with AddressSanitizer and UBSan" OFF)
if(TESSMERE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(-Wall -Wextra)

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

# Each folder with a CMakeLists.txt is one concern; add them all.
foreach(area sim tests bench)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${area}/*/CMakeLists.txt)
  list(SORT dirs)
  foreach(f ${dirs})
    get_filename_component(d ${f} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endforeach()
# The fuzz targets and their short ctest runs.
add_subdirectory(fuzz)
