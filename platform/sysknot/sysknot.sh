#!/bin/sh
# Stand-in for the management software's wrapper script of the device, for
# tests and demonstrations: it records how it was called and answers as told.
#   SYSKNOT_LOG          file that gets one line of arguments per call
#                        (default /tmp/sysknot.log)
#   SYSKNOT_OUTPUT       text printed on standard output (default none)
#   SYSKNOT_OUTPUT_FILE  file copied to standard output (default none)
#   SYSKNOT_ERROR        text printed on standard error (default none)
#   SYSKNOT_SLEEP        seconds to wait before exiting (default none)
#   SYSKNOT_EXIT         exit status (default 0)
printf '%s\n' "$*" >> "${SYSKNOT_LOG:-/tmp/sysknot.log}"
if [ -n "${SYSKNOT_OUTPUT:-}" ]; then
  printf '%s\n' "$SYSKNOT_OUTPUT"
fi
if [ -n "${SYSKNOT_OUTPUT_FILE:-}" ]; then
  cat "$SYSKNOT_OUTPUT_FILE"
fi
if [ -n "${SYSKNOT_ERROR:-}" ]; then
  printf '%s\n' "$SYSKNOT_ERROR" >&2
fi
if [ -n "${SYSKNOT_SLEEP:-}" ]; then
  sleep "$SYSKNOT_SLEEP"
  printf '%s\n' "$* done" >> "${SYSKNOT_LOG:-/tmp/sysknot.log}"
fi
exit "${SYSKNOT_EXIT:-0}"
