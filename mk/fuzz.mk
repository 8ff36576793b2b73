# Fuzzing with clang's libFuzzer (AddressSanitizer and UBSan on), from a
# build of its own, build/fuzz: the sanitized build's options, with
# libFuzzer's full coverage (comparison tracing included) on everything
# the targets link; it builds only the fuzz targets.
#   make fuzz                     run every target for FUZZ_SECONDS
#   make fuzz FUZZ_SECONDS=600    ... longer
#   make fuzz FUZZ_TARGETS=core_fuzz
# The targets run side by side; new inputs and any crash go to
# build/fuzz/scratch/<target>/, never into fuzz/corpus/.
BUILD ?= build
FUZZ_DIR ?= $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= elf_fuzz scene_fuzz core_fuzz gdb_packet_fuzz
FUZZ_CONFIG := $(SANITIZE_OPTIONS) -DTESSMERE_OUT=$(CURDIR)/$(FUZZ_DIR)/out -DTESSMERE_FUZZ_TRACE_CMP=ON

.PHONY: fuzz

fuzz: setup
	$(call cmake_build,$(FUZZ_DIR),$(FUZZ_CONFIG),$(FUZZ_TARGETS))
	@mkdir -p $(FUZZ_DIR)
	@pids=""; for t in $(FUZZ_TARGETS); do \
	  c=$${t%_fuzz}; \
	  bash fuzz/run.sh $(FUZZ_DIR)/fuzz-bin/$$t fuzz/corpus/$$c $(FUZZ_DIR)/scratch/$$c $(FUZZ_SECONDS) \
	    >$(FUZZ_DIR)/$$c.log 2>&1 & pids="$$pids $$!"; \
	done; \
	status=0; for p in $$pids; do wait $$p || status=1; done; \
	for t in $(FUZZ_TARGETS); do c=$${t%_fuzz}; \
	  printf '%-16s ' $$t; grep -E '^#[0-9]+[[:space:]]+DONE' $(FUZZ_DIR)/$$c.log | tail -1 || echo "FAILED: see $(FUZZ_DIR)/$$c.log"; \
	done; exit $$status
