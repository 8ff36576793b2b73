# Fuzzing with clang's libFuzzer (AddressSanitizer and UBSan on), from the
# sanitized build that `make test` uses too.
#   make fuzz                     run every target for FUZZ_SECONDS
#   make fuzz FUZZ_SECONDS=600    ... longer
#   make fuzz FUZZ_TARGETS=core_fuzz
# The targets run side by side; new inputs and any crash go to
# build/fuzz/scratch/<target>/, never into fuzz/corpus/.
BUILD ?= build
SANITIZE_DIR ?= $(BUILD)/sanitize
FUZZ_DIR ?= $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= elf_fuzz scene_fuzz core_fuzz gdb_packet_fuzz

.PHONY: fuzz

fuzz: setup
	$(call cmake_build,$(SANITIZE_DIR),$(SANITIZE_CONFIG),$(FUZZ_TARGETS))
	@mkdir -p $(FUZZ_DIR)
	@pids=""; for t in $(FUZZ_TARGETS); do \
	  c=$${t%_fuzz}; \
	  bash fuzz/run.sh $(SANITIZE_DIR)/fuzz-bin/$$t fuzz/corpus/$$c $(FUZZ_DIR)/scratch/$$c $(FUZZ_SECONDS) \
	    >$(FUZZ_DIR)/$$c.log 2>&1 & pids="$$pids $$!"; \
	done; \
	status=0; for p in $$pids; do wait $$p || status=1; done; \
	for t in $(FUZZ_TARGETS); do c=$${t%_fuzz}; \
	  printf '%-16s ' $$t; grep -E '^#[0-9]+[[:space:]]+DONE' $(FUZZ_DIR)/$$c.log | tail -1 || echo "FAILED: see $(FUZZ_DIR)/$$c.log"; \
	done; exit $$status
