# Size report: sections, flash and RAM use, the fixed addresses of the
# memory map and the stack use of every call chain from main.
#   make size          as text
#   make size JSON=1   as JSON (make takes no --json of its own)
BUILD ?= build
ARM_DIR ?= $(BUILD)/arm
JSON ?=

.PHONY: size

size: firmware
	@python3 tools/size-report --elf $(BUILD)/tessmere.elf --map $(BUILD)/tessmere.map --su-dir $(ARM_DIR) $(if $(filter 1 yes true,$(JSON)),--json)
