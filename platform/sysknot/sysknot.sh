#!/bin/sh
# Stand-in for the management software's wrapper script of the device, for
# tests and demonstrations: it records how it was called and answers as told.
#   SYSKNOT_LOG     file that gets one line of arguments per call
#                   (default /tmp/sysknot.log)
#   SYSKNOT_OUTPUT  text printed on standard output (default none)
#   SYSKNOT_EXIT    exit status (default 0)
printf '%s\n' "$*" >> "${SYSKNOT_LOG:-/tmp/sysknot.log}"
if [ -n "${SYSKNOT_OUTPUT:-}" ]; then
  printf '%s\n' "$SYSKNOT_OUTPUT"
fi
exit "${SYSKNOT_EXIT:-0}"
