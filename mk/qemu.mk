# QEMU's lm3s811evb, a second emulator independent of tessmere-sim.
#   make qemu          QEMU halted at reset, its gdb stub on 127.0.0.1:$(QEMU_GDB_PORT)
#   make qemu-probe    boot it under gdb and print what it saw as JSON
BUILD ?= build
QEMU_GDB_PORT ?= 1234

.PHONY: qemu qemu-probe

qemu: firmware
	@echo "QEMU halted at reset; its gdb stub listens on 127.0.0.1:$(QEMU_GDB_PORT) (loopback only)."
	@echo "Attach from another terminal:"
	@echo "  gdb-multiarch $(BUILD)/tessmere.elf -ex 'target remote 127.0.0.1:$(QEMU_GDB_PORT)'"
	@echo "then 'continue'; Ctrl-C stops it, 'kill' ends QEMU. Without gdb: Ctrl-A X quits."
	qemu-system-arm -M lm3s811evb -nographic -kernel $(BUILD)/tessmere.elf -S -gdb tcp:127.0.0.1:$(QEMU_GDB_PORT)

qemu-probe: firmware
	@python3 tools/qemu-probe --elf $(BUILD)/tessmere.elf
