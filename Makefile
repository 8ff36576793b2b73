# Front door of the project. `make run` runs the firmware on the simulated
# board; `make test` runs every test. Both install what is missing first.
JOBS ?= $(shell nproc)
BUILD := build
ARM_DIR := $(BUILD)/arm
HOST_DIR := $(BUILD)/host
ASAN_DIR := $(BUILD)/host-asan

.PHONY: all build setup firmware host run test test-asan clean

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

run: build
	@bash tools/run-default.sh

test: build
	@cd $(HOST_DIR) && ctest --output-on-failure -j $(JOBS)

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
