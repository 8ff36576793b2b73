# The real board (EK-LM3S811) through OpenOCD.
#   make flash         program, verify and reset (OPENOCD_CFG=... for another board file,
#                      FLASH_ARGS=... for more tools/flash options, e.g. --dry-run)
#   make flash-check   let OpenOCD parse the configuration, no board needed
#   make openocd       OpenOCD as gdb server on 127.0.0.1:3333 (loopback only)
#   make grab-frame    read Camera_Picture into out/frame.raw and out/frame.png
#                      (GDB_REMOTE=host:port for QEMU or tessmere-sim --gdb)
#   make view          grab again and again and show each frame live in a
#                      browser at http://127.0.0.1:$(VIEW_PORT)/ until Ctrl-C
BUILD ?= build
OPENOCD_CFG ?= board/ek-lm3s811.cfg
FLASH_ARGS ?=
GDB_REMOTE ?= 127.0.0.1:3333
VIEW_PORT ?= 8811
export OPENOCD_CFG

.PHONY: flash flash-check openocd grab-frame view

flash: firmware
	@python3 tools/flash --elf $(BUILD)/tessmere.elf --config $(OPENOCD_CFG) $(FLASH_ARGS)

flash-check:
	@python3 tools/flash --check-config --config $(OPENOCD_CFG)

openocd:
	openocd -f $(OPENOCD_CFG) -c "bindto 127.0.0.1"

grab-frame:
	@mkdir -p out
	@python3 tools/grab-frame --remote $(GDB_REMOTE) --elf $(BUILD)/tessmere.elf --raw out/frame.raw --png out/frame.png

view:
	@python3 tools/grab-frame --remote $(GDB_REMOTE) --elf $(BUILD)/tessmere.elf --serve $(VIEW_PORT)
