# Size report: sections, flash and RAM use, the fixed addresses of the
# memory map and the stack use of every call chain from main.
BUILD ?= build
ARM_DIR ?= $(BUILD)/arm

.PHONY: size

size: firmware
	@python3 tools/size-report --elf $(BUILD)/tessmere.elf --map $(BUILD)/tessmere.map --su-dir $(ARM_DIR)
