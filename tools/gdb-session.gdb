# gdb's settings for a session on tessmere-sim (make gdb sources this file;
# `gdb-multiarch -x tools/gdb-session.gdb ...` gives the same elsewhere).
#
# A monitor command may change the registers behind gdb's back (`monitor
# reset`, `monitor frames N`), and the remote protocol has no way to say
# so outside a stop: gdb's register and frame caches are flushed after
# every monitor command, so what gdb shows next is read afresh.
define hookpost-monitor
  maintenance flush register-cache
end
