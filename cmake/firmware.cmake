# Firmware build: build/tessmere.elf, .bin, .map and Wrenfield.o, plus the
# small test images that the simulator tests run.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_EXECUTABLE_SUFFIX .elf)

set(TESSMERE_CPU_FLAGS -mcpu=cortex-m3 -mthumb)
set(TESSMERE_CXX_FLAGS
  ${TESSMERE_CPU_FLAGS} -O2 -g
  -ffreestanding -fno-exceptions -fno-rtti -fno-use-cxa-atexit -fno-threadsafe-statics
  -ffunction-sections -fdata-sections
  # Keep every trap its own function, and keep plain loops from becoming
  # calls to a C library that is not linked.
  -fno-ipa-icf -fno-tree-loop-distribute-patterns
  -fstack-usage -Wall -Wextra)
option(TESSMERE_WERROR "treat compiler warnings as errors (the CI build)" OFF)
if(TESSMERE_WERROR)
  list(APPEND TESSMERE_CXX_FLAGS -Werror)
endif()
set(TESSMERE_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/startup/tessmere.ld)

# The main module alone, as its own object, and the rest of the image.
add_library(wrenfield OBJECT Wrenfield.cpp)
add_library(firmware_modules OBJECT
  camera.cpp I2C.cpp PWM.cpp
  startup/startup.cpp driverlib/sysctl.cpp runtime/start.cpp)
foreach(t wrenfield firmware_modules)
  target_compile_options(${t} PRIVATE ${TESSMERE_CXX_FLAGS})
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
endforeach()

# tessmere_image(<name> <extra objects or sources>...): one firmware image.
function(tessmere_image name)
  add_executable(${name} $<TARGET_OBJECTS:wrenfield> $<TARGET_OBJECTS:firmware_modules> ${ARGN})
  target_compile_options(${name} PRIVATE ${TESSMERE_CXX_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE ${TESSMERE_CPU_FLAGS}
    -nostdlib -nostartfiles -Wl,--gc-sections -T ${TESSMERE_LINKER_SCRIPT}
    -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map)
  target_link_libraries(${name} PRIVATE gcc)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${TESSMERE_LINKER_SCRIPT})
endfunction()

tessmere_image(tessmere)
set_target_properties(tessmere PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TESSMERE_OUT})
add_custom_command(TARGET tessmere POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:tessmere> ${TESSMERE_OUT}/tessmere.bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:wrenfield> ${TESSMERE_OUT}/Wrenfield.o
  COMMAND bash ${CMAKE_SOURCE_DIR}/tools/size-summary.sh $<TARGET_FILE:tessmere>
  COMMAND_EXPAND_LISTS
  VERBATIM)

# Test images: each folder under tests/images/ with sources is linked with
# the firmware, to check what the image does when a module is added.
file(GLOB test_image_sources ${CMAKE_SOURCE_DIR}/tests/images/*.cpp)
foreach(src ${test_image_sources})
  get_filename_component(stem ${src} NAME_WE)
  tessmere_image(image-${stem} ${src})
  set_target_properties(image-${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TESSMERE_OUT}/test-images)
endforeach()

# Proof that the register layer costs nothing: compiled for the target,
# disassembled and compared by the image tests.
add_library(reg_equivalence OBJECT tests/image/reg_equivalence.cpp)
target_compile_options(reg_equivalence PRIVATE ${TESSMERE_CXX_FLAGS})
target_include_directories(reg_equivalence PRIVATE ${CMAKE_SOURCE_DIR})
add_custom_target(reg_equivalence_copy ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSMERE_OUT}/test-images
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:reg_equivalence> ${TESSMERE_OUT}/test-images/reg_equivalence.o
  DEPENDS reg_equivalence COMMENT "Copying reg_equivalence.o for the image tests" COMMAND_EXPAND_LISTS VERBATIM)

# Images that are not the camera firmware, for the simulator's tests of
# running any image: built with the benchmark images' linker script, each
# leaving by semihosting SYS_EXIT with its reason (foreign-exit-*), or
# ending by a BKPT, a reset request or a wait for ever (foreign-end-*).
foreach(exit exit-ok:0x20026:0 exit-error:0x20023:0 end-bkpt:0:1 end-reset:0:2 end-wait:0:3)
  string(REPLACE ":" ";" parts ${exit})
  list(GET parts 0 name)
  list(GET parts 1 reason)
  list(GET parts 2 end_by)
  add_executable(foreign-${name} ${CMAKE_SOURCE_DIR}/tests/foreign/exit.cpp)
  target_compile_definitions(foreign-${name} PRIVATE EXIT_REASON=${reason} END_BY=${end_by})
  target_compile_options(foreign-${name} PRIVATE ${TESSMERE_CPU_FLAGS} -O2 -g -ffreestanding -fno-exceptions
    -fno-rtti -Wall -Wextra)
  target_link_options(foreign-${name} PRIVATE ${TESSMERE_CPU_FLAGS} -nostdlib -nostartfiles
    -T ${CMAKE_SOURCE_DIR}/bench/sim/images/image.ld)
  target_link_libraries(foreign-${name} PRIVATE gcc)
  set_target_properties(foreign-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TESSMERE_OUT}/test-images
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/bench/sim/images/image.ld)
endforeach()
