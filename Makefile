# Front door of the project. `make run` runs the firmware on the simulated
# board; `make test` runs every test. Both install what is missing first.
JOBS ?= $(shell nproc)
BUILD := build
ARM_DIR := $(BUILD)/arm
HOST_DIR := $(BUILD)/host
ASAN_DIR := $(BUILD)/host-asan

.PHONY: all build setup firmware host python run test test-asan clean

all: build

setup:
	@bash tools/setup.sh

firmware: setup
	@cmake -S . -B $(ARM_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(ARM_DIR) -j $(JOBS)

host: setup
	@cmake -S . -B $(HOST_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(HOST_DIR) -j $(JOBS)

build: firmware host

# The tessmere Python module, build/python/tessmere*.so, for Debian's
# /usr/bin/python3 (not part of the default build).
python: setup
	@cmake -S . -B $(HOST_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(HOST_DIR) -j $(JOBS) --target tessmere_python

run: build
	@bash tools/run-default.sh

test: build
	@$(MAKE) --no-print-directory python
	@cd $(HOST_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan

# The unit and firmware tests again, built with AddressSanitizer and UBSan
# (-O1 to keep the build short). Its artefacts go to their own folder, with
# a copy of the firmware, so build/tessmere-sim stays the optimised one.
# Left out: the command line and what drives it (determinism, the Python
# tools), the benchmarks, the image tests (they only read files), and the
# gdb server, whose packet layer is fuzzed under the sanitizers instead.
ASAN_TARGETS ?= logic_tests core_tests periph_tests firmware_tests fault_tests \
  tools_elf_tests tools_scene_tests tools_trace_tests
test-asan: build
	@cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DTESSMERE_SANITIZE=ON -DTESSMERE_OUT=$(CURDIR)/$(ASAN_DIR)/out >/dev/null
	@mkdir -p $(ASAN_DIR)/out && cp -a $(BUILD)/tessmere.elf $(BUILD)/tessmere.bin $(BUILD)/tessmere.map \
	  $(BUILD)/Wrenfield.o $(BUILD)/test-images $(ASAN_DIR)/out/
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target $(ASAN_TARGETS)
	@cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) -E '_NOT_BUILT|^board_tools|^fuzz_|^unicorn_diff|^FaultCli'

clean:
	rm -rf $(BUILD) out

# Board, QEMU and report targets: flash, flash-check, openocd, grab-frame,
# qemu, qemu-probe, size.
include mk/*.mk

# A debug session on the simulated board: tessmere-sim serves gdb on
# loopback and gdb-multiarch attaches with the image's symbols.
GDB_PORT ?= 3333
.PHONY: gdb
gdb: build
	@bash tools/gdb-session.sh $(GDB_PORT)
