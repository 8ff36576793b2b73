# Front door of the project. `make run` runs the firmware on the simulated
# board; `make test` runs every test; `make help` lists the rest. Both
# install what is missing first.
#
# Three CMake builds under build/, each configured once (again only when its
# options change) and built with Ninja:
#   build/arm       the firmware and the small test images (arm-none-eabi-gcc)
#   build/host      the optimised simulator and command line (build/tessmere-sim),
#                   the tests that drive it as a user would, the benchmarks
#   build/sanitize  clang with AddressSanitizer and UBSan: the compiled tests
#                   and the fuzz targets
#   build/fuzz      the same with libFuzzer's full coverage, for `make fuzz`
JOBS ?= $(shell nproc)
# Tests wait on sockets, gdb, Python and process start-up a good part of
# their time: twice as many as there are cores keep the cores busy (on two
# cores the sanitized tests take 51 s instead of 74 s).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
BUILD := build
ARM_DIR := $(BUILD)/arm
HOST_DIR := $(BUILD)/host
SANITIZE_DIR := $(BUILD)/sanitize
RUN_ARGS ?=
FLASH_ARGS ?=
GDB_PORT ?= 3333

# CI (CI=true) treats every compiler warning as an error. Said either way,
# so that a build configured once for CI does not stay so.
ifeq ($(CI),true)
WERROR := -DTESSMERE_WERROR=ON
else
WERROR := -DTESSMERE_WERROR=OFF
endif

# Re-runs of CMake after a change to a CMakeLists.txt say only what matters.
QUIET_CMAKE := -DCMAKE_MESSAGE_LOG_LEVEL=WARNING
ARM_CONFIG := -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=Release $(QUIET_CMAKE) $(WERROR)
HOST_CONFIG := -DCMAKE_BUILD_TYPE=Release -DTESSMERE_COMPILED_TESTS=OFF $(QUIET_CMAKE) $(WERROR)
SANITIZE_OPTIONS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O2 -gline-tables-only" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTESSMERE_SANITIZE=ON -DTESSMERE_TOOL_TESTS=OFF $(QUIET_CMAKE) $(WERROR)
# The tests' sanitized build keeps libFuzzer's comparison tracing to the
# loaders the fuzz targets feed (it would double the tests' run time in the
# simulation's hot code); `make fuzz` has a build with it everywhere.
SANITIZE_CONFIG := $(SANITIZE_OPTIONS) -DTESSMERE_OUT=$(CURDIR)/$(SANITIZE_DIR)/out -DTESSMERE_FUZZ_TRACE_CMP=OFF

# $(call cmake_build,DIR,CONFIG,TARGETS): configure DIR if it is new or its
# options changed, then build TARGETS (all when empty). Quiet when there is
# nothing to do; on a terminal Ninja shows one line of progress.
cmake_build = @bash tools/cmake-build.sh $(1) '$(2)' $(JOBS) $(3)

.PHONY: all build setup firmware sim host python run gdb test test-host test-sanitize \
  test-firmware sanitize-build configure-all clean distclean help

all: build

# Every target of this file and of mk/*.mk is listed (a test holds it so),
# each line within 80 columns.
help:
	@echo "Running and debugging:"
	@echo "  make run            build the firmware and tessmere-sim, run the default"
	@echo "                      scene; outputs in out/ (RUN_ARGS='--frames 5 --vcd"
	@echo "                      out/bus.vcd' adds options; a later one wins)"
	@echo "  make gdb            tessmere-sim serving gdb, gdb-multiarch attached"
	@echo "                      (GDB_PORT=$(GDB_PORT), 0 for any free port; RUN_ARGS=...);"
	@echo "                      the run's report when gdb quits"
	@echo "Tests:"
	@echo "  make test           every test: the tool tests, the sanitized compiled tests"
	@echo "                      and the fuzzers' short runs; ends in one line"
	@echo "                      'N passed, N failed', failures listed last"
	@echo "  make test-host      the tool tests only, on the optimised build (build/host)"
	@echo "  make test-sanitize  the compiled tests only, under AddressSanitizer and UBSan"
	@echo "                      (build/sanitize)"
	@echo "Builds:"
	@echo "  make build (all)    the firmware (build/tessmere.elf) and build/tessmere-sim"
	@echo "  make firmware       the firmware image only"
	@echo "  make test-firmware  the firmware and the test images"
	@echo "  make sim            build/tessmere-sim only"
	@echo "  make host           the whole optimised host build"
	@echo "  make python         the tessmere Python module (build/python/)"
	@echo "  make sanitize-build the sanitized build"
	@echo "  make configure-all  the three builds configured"
	@echo "  make setup          install what is missing (tools/setup.sh, Debian packages)"
	@echo "Reports and benchmarks:"
	@echo "  make size           sections, memory map and stack use of the image"
	@echo "                      (make size JSON=1 for JSON)"
	@echo "  make bench          bench-firmware, bench-sim and bench-view; also"
	@echo "                      bench-memory, bench-faults (mk/bench.mk says what each"
	@echo "                      measures; bench-build builds them)"
	@echo "  make fuzz           the libFuzzer targets for FUZZ_SECONDS (default 60)"
	@echo "Board and QEMU (README):"
	@echo "  make flash          program a board through OpenOCD (OPENOCD_CFG=...,"
	@echo "                      FLASH_ARGS=...)"
	@echo "  make flash-check    OpenOCD parses the configuration"
	@echo "  make openocd        OpenOCD as gdb server"
	@echo "  make grab-frame     read the frame buffer over gdb"
	@echo "  make view           grab it again and again, live in a browser"
	@echo "  make qemu           QEMU halted at reset with its gdb stub"
	@echo "  make qemu-probe     what gdb sees there"
	@echo "Cleaning:"
	@echo "  make clean          remove build/ (out/ stays)"
	@echo "  make distclean      remove build/ and out/"
	@echo "  make help           this list"
	@echo "JOBS=N sets the parallel compile jobs (default: the cores this process may"
	@echo "use, $(JOBS)); TEST_JOBS=N the parallel tests (default: twice JOBS)."

setup:
	@bash tools/setup.sh

# The firmware image only (build/tessmere.elf, .bin, .map, Wrenfield.o).
firmware: setup
	$(call cmake_build,$(ARM_DIR),$(ARM_CONFIG),tessmere)

# The firmware and the test images the simulator tests run.
test-firmware: setup
	$(call cmake_build,$(ARM_DIR),$(ARM_CONFIG),)

# The optimised simulator, build/tessmere-sim.
sim: setup
	$(call cmake_build,$(HOST_DIR),$(HOST_CONFIG),tessmere-sim)

# Everything of the optimised host build the tool tests need: their
# programs and the Python module.
host: setup
	$(call cmake_build,$(HOST_DIR),$(HOST_CONFIG),all tessmere_python)

# The tessmere Python package, build/python/tessmere/, for Debian's
# /usr/bin/python3 (not part of the default build).
python: setup
	$(call cmake_build,$(HOST_DIR),$(HOST_CONFIG),tessmere_python)
	@echo "python: the tessmere module is in $(BUILD)/python: PYTHONPATH=$(BUILD)/python /usr/bin/python3"

build: firmware sim

run: build
	@bash tools/run-default.sh $(RUN_ARGS)

# A debug session on the simulated board: tessmere-sim serves gdb on
# loopback and gdb-multiarch attaches with the image's symbols.
gdb: build
	@bash tools/gdb-session.sh $(GDB_PORT) $(RUN_ARGS)

# The three builds configured side by side: each configure is one process
# that mostly waits on the compiler checks, and the builds need nothing
# from one another to be configured.
configure-all: setup
	@bash tools/cmake-build.sh --configure-only $(ARM_DIR) '$(ARM_CONFIG)' & arm=$$!; \
	  bash tools/cmake-build.sh --configure-only $(HOST_DIR) '$(HOST_CONFIG)' & host=$$!; \
	  bash tools/cmake-build.sh --configure-only $(SANITIZE_DIR) '$(SANITIZE_CONFIG)'; sanitize=$$?; \
	  wait $$arm && wait $$host && [ $$sanitize -eq 0 ]

# Every test, as tools/run-tests says: the builds, then the tool tests
# while the sanitized build compiles, then the sanitized tests; logs under
# build/, one line per step, failures listed last, and one verdict line
# "N passed, N failed" over all builds.
test: configure-all
	@python3 tools/run-tests --jobs $(JOBS) --test-jobs $(TEST_JOBS) --build $(BUILD)

# The command line and the tools as users run them, on the optimised build.
test-host: test-firmware host
	@cd $(HOST_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

# The compiled tests and short fuzz runs, under AddressSanitizer and UBSan:
# the simulator's objects at -O2 with line tables (enough for the
# sanitizers' reports, inlined frames included; -O2 builds in the time -O1
# does here and the tests run a quarter faster), the tests' own code and
# the once-per-run parts at -O0. They find the firmware and the optimised
# command line in their own out/ folder, so build/tessmere-sim stays the
# optimised one.
sanitize-build: test-firmware sim
	$(call cmake_build,$(SANITIZE_DIR),$(SANITIZE_CONFIG),)
	@mkdir -p $(SANITIZE_DIR)/out && cp -a $(BUILD)/tessmere.elf $(BUILD)/tessmere.bin $(BUILD)/tessmere.map \
	  $(BUILD)/Wrenfield.o $(BUILD)/test-images $(BUILD)/tessmere-sim $(SANITIZE_DIR)/out/

test-sanitize: sanitize-build
	@cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

# Build outputs go; the frames, summaries and waveforms in out/ stay.
clean:
	rm -rf $(BUILD)

distclean: clean
	rm -rf out

# Board, QEMU, benchmark, fuzzing and report targets: flash, flash-check,
# openocd, grab-frame, qemu, qemu-probe, bench, fuzz, size.
include mk/*.mk
