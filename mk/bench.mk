# Benchmarks, each printing one table (speed is measured here, never in a
# test):
#   make bench            both of the below
#   make bench-firmware   the capture's cycle figures from the simulator's
#                         cycle model: sampling pass, conversion, timed-camera
#                         sweep, frame rate, stack, flash and RAM
#   make bench-sim        tessmere-sim beside QEMU and Unicorn: the default
#                         run, five CPU-bound images, an MMIO-bound poll
#   make bench-memory     tessmere-sim's peak memory for 1, 10 and 100
#                         simulated seconds, both modes, with and without a
#                         waveform (BENCH_MEMORY_ARGS, e.g. "--seconds 1,10")
#   make bench-view       what the live view (--serve) costs when no page is open
#   make bench-faults     what a list of thousands of stuck-input faults that
#                         never fire costs beside one (the camera's fault index)
# Extra arguments: BENCH_FIRMWARE_ARGS (e.g. --no-sweep), BENCH_SIM_ARGS
# (e.g. "--runs 3", or "--why": host instructions per guest instruction of
# each workload, counted by valgrind's callgrind, and where they go; or
# "--explain": the table with that split under each missed goal).
BUILD ?= build
HOST_DIR ?= $(BUILD)/host
JOBS ?= $(shell nproc)
BENCH_FIRMWARE_ARGS ?=
BENCH_SIM_ARGS ?=

BENCH_MEMORY_ARGS ?=

.PHONY: bench bench-firmware bench-sim bench-view bench-memory bench-faults bench-build

bench: bench-firmware bench-sim bench-view

bench-build: firmware setup
	$(call cmake_build,$(HOST_DIR),$(HOST_CONFIG),bench-firmware bench-sim core_bench bench-view)

bench-firmware: bench-build
	@$(BUILD)/bench-firmware --elf $(BUILD)/tessmere.elf $(BENCH_FIRMWARE_ARGS)

bench-sim: bench-build
	@$(BUILD)/bench-sim --elf $(BUILD)/tessmere.elf $(BENCH_SIM_ARGS)

bench-view: bench-build
	@$(BUILD)/bench-view --elf $(BUILD)/tessmere.elf

bench-memory: build
	@python3 bench/memory/bench-memory --sim $(BUILD)/tessmere-sim --elf $(BUILD)/tessmere.elf $(BENCH_MEMORY_ARGS)

bench-faults: build
	@python3 bench/faults/bench-faults --sim $(BUILD)/tessmere-sim --elf $(BUILD)/tessmere.elf
