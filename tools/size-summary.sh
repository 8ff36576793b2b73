#!/usr/bin/env bash
# Short size report printed after each link: text/data/bss and the fixed
# addresses of the memory map.
set -euo pipefail
elf=$1
arm-none-eabi-size "$elf" | sed 's/^/  /'
nm=$(arm-none-eabi-nm "$elf")
for sym in g_pfnVectors Camera_Picture tempLine g_ulSysCtlClockRate __STACK_TOP __rt_state; do
  addr=$(awk -v s="$sym" '$3 == s { print $1 }' <<<"$nm")
  printf '  %-20s 0x%s\n' "$sym" "${addr:-MISSING}"
done
read -r size vma < <(arm-none-eabi-objdump -h "$elf" | awk '$2 == ".stack" { print $3, $4 }')
printf '  %-20s 0x%s (%d bytes)\n' "stack" "$vma" "$((16#$size))"
