# Runs inside gdb-multiarch (`gdb --batch -x tools/gdb-probe.py tessmere.elf`)
# for tools/qemu-probe: attaches to a halted target at reset, stops at the
# entry of main and of Camera_Init, lets the firmware run a while, interrupts
# it and writes what it saw as JSON.
#
# Parameters come from the environment:
#   PROBE_REMOTE        host:port of the gdb stub
#   PROBE_OUT           where the JSON goes
#   PROBE_RUN_SECONDS   how long to let the frame loop run (default 1.0)
#   PROBE_STOP_SECONDS  how long to wait for each breakpoint (default 10)
import json
import os
import re
import threading

import gdb  # noqa: provided by gdb itself

CAMERA_PICTURE = (0x20000000, 6016)
TEMP_LINE = (0x20001780, 256)
RCC = 0x400FE060
# Port A's data register with only PA4 (frame-start) in its address mask.
FRAME_START_DATA = 0x40004000 + (0x10 << 2)
# Where `mrs r0, primask` is planted when the stub has no PRIMASK register:
# the last word of the 64 KB flash, far behind the image.
SCRATCH = 0xFFFC
MRS_R0_PRIMASK = bytes([0xEF, 0xF3, 0x10, 0x80])

last_stop = {"kind": None}


def on_stop(event):
    if isinstance(event, gdb.BreakpointEvent):
        last_stop["kind"] = "breakpoint"
    elif isinstance(event, gdb.SignalEvent):
        last_stop["kind"] = "signal:" + event.stop_signal
    else:
        last_stop["kind"] = "stop"


gdb.events.stop.connect(on_stop)


def reg(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF


def hexa(value):
    """An address or a register's word as the JSON gives it: "0x000002ce"."""
    return "0x%08x" % value


def cont(seconds):
    """Continues; interrupts the target after `seconds`. Returns the stop kind."""
    state = {"running": True}

    def interrupt():
        if state["running"]:
            gdb.execute("interrupt")

    timer = threading.Timer(seconds, lambda: gdb.post_event(interrupt))
    last_stop["kind"] = None
    timer.start()
    try:
        gdb.execute("continue", to_string=True)
    finally:
        state["running"] = False
        timer.cancel()
    return last_stop["kind"]


def run_to(symbol, seconds):
    bp = gdb.Breakpoint(symbol, internal=True)
    try:
        kind = cont(seconds)
    finally:
        bp.delete()
    if kind != "breakpoint":
        raise RuntimeError(f"{symbol} not reached within {seconds} s (stopped: {kind})")


def primask():
    """PRIMASK as (value, how it was read)."""
    try:
        v = gdb.parse_and_eval("$primask")
        if v.type.code != gdb.TYPE_CODE_VOID:
            return int(v) & 1, "register"
    except gdb.error:
        pass
    # The stub does not show PRIMASK (QEMU 7.2): let the core read it itself.
    inf = gdb.selected_inferior()
    saved = {r: reg(r) for r in ("r0", "xpsr", "pc")}
    old = bytes(inf.read_memory(SCRATCH, 4))
    try:
        inf.write_memory(SCRATCH, MRS_R0_PRIMASK)
        # Outside any IT block, in Thumb state.
        gdb.execute("set $xpsr = %d" % ((saved["xpsr"] & ~0x0600FC00) | 0x01000000))
        gdb.execute("set $pc = %d" % SCRATCH)
        gdb.execute("stepi", to_string=True)
        if reg("pc") != SCRATCH + 4:
            raise RuntimeError("the PRIMASK read did not execute (pc 0x%x)" % reg("pc"))
        value = reg("r0") & 1
    finally:
        inf.write_memory(SCRATCH, old)
        for r in ("r0", "xpsr", "pc"):
            gdb.execute("set $%s = %d" % (r, saved[r]))
    return value, "mrs"


def symbol_range(name, fallback):
    try:
        addr = int(gdb.parse_and_eval("(unsigned long)&%s" % name)) & 0xFFFFFFFF
        return addr, int(gdb.parse_and_eval("sizeof(%s)" % name))
    except gdb.error:
        return fallback


def zero_check(name, fallback):
    addr, size = symbol_range(name, fallback)
    data = bytes(gdb.selected_inferior().read_memory(addr, size))
    nonzero = [i for i, b in enumerate(data) if b]
    return {"address": hexa(addr), "size": size, "all_zero": not nonzero,
            "first_nonzero": nonzero[0] if nonzero else None}


def where(pc):
    """(function, offset, source line) of pc; the function is the one the
    linker placed there, not an inlined helper."""
    name, offset = None, None
    m = re.match(r"(\S+?)(?:\(.*\))? (?:\+ (\d+) )?in section", gdb.execute("info symbol %d" % pc, to_string=True))
    if m:
        name, offset = m.group(1), int(m.group(2) or 0)
    sal = gdb.find_pc_line(pc)
    line = None
    if sal.symtab is not None:
        line = "%s:%d" % (os.path.basename(sal.symtab.filename), sal.line)
    return name, offset, line


LDR = re.compile(r"^ldr(?:b|h|sb|sh)?(?:\.[nw])?\s+\w+,\s*\[(\w+)(?:,\s*(#-?(?:0x)?[0-9a-f]+|\w+))?\]")


def loop_profile(steps):
    """Steps `steps` instructions; returns the pcs seen and the addresses loaded."""
    arch = gdb.selected_frame().architecture()
    pcs, polled = [], set()
    for _ in range(steps):
        pc = reg("pc")
        pcs.append(pc)
        asm = arch.disassemble(pc)[0]["asm"].split("@")[0].strip()
        m = LDR.match(asm)
        if m:
            base = reg(m.group(1)) if m.group(1) != "pc" else (pc + 4) & ~3
            off = 0
            if m.group(2):
                off = int(m.group(2)[1:], 0) if m.group(2).startswith("#") else reg(m.group(2))
            polled.add((base + off) & 0xFFFFFFFF)
        gdb.execute("stepi", to_string=True)
    return pcs, sorted(polled)


STR = re.compile(r"^str(?:b|h)?(?:\.[nw])?\s+(\w+),\s*\[(\w+)(?:,\s*#(-?(?:0x)?[0-9a-f]+))?\]$")
ALIASES = {"sl": "r10", "fp": "r11", "ip": "r12"}
I2C0 = (0x40020000, 0x40021000)
I2C_FUNCTIONS = ("Camera_Init", "I2C_Init", "I2C_Send1", "I2C_Send2", "I2C_Send3")


def stores_in(function):
    """{pc: (value register, base register, offset)} of the stores in a function."""
    try:
        start = int(gdb.parse_and_eval("(unsigned long)%s" % function)) & ~1
    except gdb.error:
        return {}
    block = gdb.block_for_pc(start)
    while block is not None and block.function is None:
        block = block.superblock
    if block is None:
        return {}
    end = block.end
    found = {}
    arch = gdb.selected_frame().architecture()
    for insn in arch.disassemble(start, end - 2):
        m = STR.match(insn["asm"].split("@")[0].strip())
        if m:
            value, base = (ALIASES.get(x, x) for x in m.group(1, 2))
            found[insn["addr"]] = (value, base, int(m.group(3), 0) if m.group(3) else 0)
    return found


def i2c_writes(stop_seconds):
    """Every store into the I2C0 master's registers from here to the end of
    Camera_Init (the first DisableInterrupts): (offset, value) in order."""
    stores = {}
    for f in I2C_FUNCTIONS:
        stores.update(stores_in(f))
    bps = [gdb.Breakpoint("*0x%x" % pc, internal=True) for pc in stores]
    end = gdb.Breakpoint("DisableInterrupts", internal=True)
    writes = []
    try:
        while True:
            if cont(stop_seconds) != "breakpoint":
                raise RuntimeError("Camera_Init did not end within %g s" % stop_seconds)
            pc = reg("pc")
            if pc not in stores:
                break
            value, base, offset = stores[pc]
            address = (reg(base) + offset) & 0xFFFFFFFF
            if I2C0[0] <= address < I2C0[1]:
                writes.append([hexa(address - I2C0[0]), hexa(reg(value))])
    finally:
        for bp in bps + [end]:
            bp.delete()
    return writes


def backtrace():
    names, frame = [], gdb.newest_frame()
    while frame is not None and len(names) < 8:
        if frame.type() != gdb.INLINE_FRAME:
            names.append((frame.name() or "??").split("(")[0])
        frame = frame.older()
    return names


def probe():
    remote = os.environ["PROBE_REMOTE"]
    run_seconds = float(os.environ.get("PROBE_RUN_SECONDS", "1.0"))
    stop_seconds = float(os.environ.get("PROBE_STOP_SECONDS", "10"))
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set tcp auto-retry off")  # refused at once, not after the retries
    gdb.execute("target remote " + remote, to_string=True)
    out = {"reset": {"pc": hexa(reg("pc")), "sp": hexa(reg("sp"))}}

    run_to("main", stop_seconds)
    value, method = primask()
    out["primask_read_by"] = method
    out["main"] = {
        "pc": hexa(reg("pc")),
        "sp": hexa(reg("sp")),
        "primask": value,
        "camera_picture": zero_check("Camera_Picture", CAMERA_PICTURE),
        "templine": zero_check("tempLine", TEMP_LINE),
    }

    run_to("Camera_Init", stop_seconds)
    rcc = bytes(gdb.selected_inferior().read_memory(RCC, 4))
    out["camera_init"] = {"pc": hexa(reg("pc")), "rcc": hexa(int.from_bytes(rcc, "little")),
                          "i2c_writes": i2c_writes(stop_seconds)}

    kind = cont(run_seconds)
    pc = reg("pc")
    name, offset, line = where(pc)
    value, _ = primask()
    after = {"seconds": run_seconds, "stopped": kind, "pc": hexa(pc), "function": name, "offset": offset,
             "line": line, "primask": value, "backtrace": backtrace()}
    pcs, polled = loop_profile(24)
    distinct = sorted(set(pcs))
    after["loop_pcs"] = [hexa(p) for p in distinct]
    after["polled"] = [hexa(a) for a in polled]
    tight = len(distinct) <= 8 and all(where(p)[0] == name for p in distinct)
    after["in_frame_start_wait"] = bool(name == "Camera_Capture" and tight and polled == [FRAME_START_DATA])
    out["after_run"] = after
    return out


def main():
    path = os.environ["PROBE_OUT"]
    try:
        result = probe()
    except Exception as e:  # reported to the caller, which exits non-zero
        result = {"error": str(e)}
    try:
        gdb.execute("kill", to_string=True)
    except gdb.error:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(result, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


main()
