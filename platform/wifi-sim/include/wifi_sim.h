/* Test hooks of the simulated nl80211 wrapper (no functions: environment).
 *
 * WIFI_SIM_EVENTS   path of a fixture file replayed by the event thread, one
 *                   event a line: "IFNAME SUBCMD HEX", where HEX is the
 *                   event's attribute stream; blank lines and lines starting
 *                   with '#' are skipped. Malformed lines are reported on
 *                   stderr and skipped.
 * WIFI_SIM_EXIT     when set, the event thread ends the process with
 *                   exit(0) after the last event, so that the caller's
 *                   buffered output is flushed the way it would be on the
 *                   device when its output is read.
 * WIFI_SIM_FAIL     "init" makes wifi_init_nl80211 fail, "thread" makes
 *                   wifi_nl80211_start_event_thread fail.
 * WIFI_SIM_DESTROY_MARK  a file that wifi_destroy_nl80211 creates, so that a
 *                   test sees the release happened.
 */
#ifndef WIFI_SIM_H
#define WIFI_SIM_H
#endif
