/*
 * Control socket of the simulated host stack.
 *
 * A unix stream socket at the path of BLUETOPIA_SIM_CONTROL (opened when the
 * program starts) or of Sim::StartControl.  Each request is one JSON object
 * on one line; each reply is one JSON object on one line: {"ok":true, ...} or
 * {"ok":false,"error":"..."}.  Requests ("cmd"):
 *
 *   reset                               defaults, no failures, empty trace
 *   controller   {public_address:"00:1B:DC:07:32:01", hci_version, le_features:[8],
 *                 extended:bool (sets/clears LE feature bit 12), adv_sets, ...}
 *   get_controller
 *   fail         {op:"BTS_Initialize", result:-14, count:1}   count < 0: always
 *   clear_failures
 *   kill                                every open stack dies
 *   deliver_locked {locked:bool}        callbacks run holding the stack lock
 *   clock        {manual:bool}
 *   advance      {ms}                   manual clock only
 *   now                                 -> {ms}
 *   add_advertiser {address, address_type, kind:"ADV_IND"|"ADV_DIRECT_IND"|
 *                 "ADV_SCAN_IND"|"ADV_NONCONN_IND"|"EXTENDED", connectable,
 *                 scannable, primary_phy:"1M"|"CODED"|"2M", secondary_phy, sid,
 *                 rssi, adv_data:"hex", scan_rsp:"hex", interval_ms}  -> {id}
 *   update_advertiser {id, ...as add}
 *   remove_advertiser {id}
 *   emit         {id, packets:"all"|"advertisement"|"scan_response"}
 *   trace                               -> {trace:[{op,args,result}]}
 *   clear_trace
 *   state        -> {stacks:[...], transport:{...}, initialize_count}
 *
 * GATT layer and virtual phones (handles are ATT handles; values hex):
 *   gatt_services {stack_id?}           -> {services:[{service_id, start, end,
 *                 attributes:[{handle, flags, kind, uuid (least significant
 *                 byte first), properties, included_service}]}]}
 *   gatt_state   {stack_id?}            -> {gatt:{initialized, flags, max_queued,
 *                 threshold, discard_oldest, database_locks}}
 *   phone_connect_gatt {address, address_type, mtu}  -> {phone}
 *   phone_disconnect {phone, reason?}    with a reason: the phone ends its LE
 *                 link with that HCI reason; without: as the phone leaves
 *   phone_read   {phone, handle, offset}
 *   phone_write  {phone, handle, value:"hex", kind:"request"|"command"|
 *                 "prepare"|"signed", offset}
 *   phone_execute {phone, cancel}
 *   phone_confirm {phone, status}       -> {confirmed} (oldest indication)
 *   hold_queue_room {hold}              while held, a link's room for more
 *                 notifications is not told (BTS_GATT_CET_QUEUE_ROOM);
 *                 releasing tells the links that have room
 *   phone_pace   {phone, interval_us, count}  the phone takes `count`
 *                 notifications off the air every `interval_us`; count 0:
 *                 all of them at each phone_events again
 *   phone_discover {phone}              -> {services: [{start, end, primary, uuid,
 *                                        includes: [start], characteristics:
 *                                        [{declaration, handle, properties, uuid,
 *                                        descriptors: [{handle, uuid}]}]}]}: the
 *                                        phone's discovery of our GATT server
 *                                        (UUIDs as "2902" or 8-4-4-4-12 text)
 *   phone_service_changed {phone, cccd?} with cccd: writes its Service Changed
 *                 configuration (2: indications); without: reads it
 *   adv_sets     {stack_id?}            -> {sets:[{legacy, handle, enabled, properties,
 *                 interval_min, interval_max, channel_map, own_address_type,
 *                 tx_power, primary_phy, secondary_phy, adv_data, scan_rsp}]}
 *   phone_scan   {active}               what a phone scanning now sees of our
 *                 enabled advertising sets -> {reports:[{legacy, handle,
 *                 connectable, scannable, properties, address, address_type,
 *                 primary_phy, tx_power, adv_data, scan_rsp (active scans of
 *                 scannable sets only)}]}
 *   phone_events {phone, count, timeout_ms}  waits (bounded) for `count`
 *                 events, then -> {events:[{kind:"read_rsp"|"write_rsp"|
 *                 "prepare_write_rsp"|"execute_write_rsp"|"error_rsp"|
 *                 "notification"|"indication"|"disconnected" (error: HCI
 *                 reason)|"service_changed" (value: start, end)|
 *                 "service_changed_config", handle, error, value, offset}]}
 *   phone_stream {phone}                 -> {ok} on a connection that from
 *                 then on carries the phone's events, one line
 *                 {events:[...as phone_events]} as they happen, until the
 *                 client closes it (what it sends meanwhile is not read; a
 *                 client that stops reading loses it); phone_events finds
 *                 nothing meanwhile, and an unpaced phone takes its
 *                 notifications as they are written
 *
 * LE connections (addresses "C0:11:22:33:44:55", most significant first):
 *   peripheral_add {address, address_type, reachable, connect_at_cancel, mtu,
 *                 le_features:[8] (byte 1: 0x01 2M, 0x08 coded PHY), data_length,
 *                 bearer_first}
 *                 -> {peripheral}: a peer our create connection can reach; an
 *                 mtu below 23 is a faulty peer's, answered as it is;
 *                 bearer_first: its GATT bearer is reported before the link's
 *                 Connection Complete
 *   peripheral_reachable {peripheral, reachable}
 *   peripheral_mtu_exchange {peripheral, starts, error?}  on its next links:
 *                 starts (default) an ATT MTU exchange of its own, its bearer
 *                 coming with its mtu; or not, the bearer starting at 23 until
 *                 our exchange, answered with its mtu (or the ATT error `error`)
 *   peripheral_remove {peripheral}       its link (if any) ends by timeout
 *   initiating   -> {peer} of the create connection running, or null
 *   links        -> {links:[{conn_handle, central, peer, phone, peripheral,
 *                 tx_phy, rx_phy (0 1M, 1 2M, 2 coded), interval (1.25 ms units),
 *                 latency, timeout (10 ms units)}]}
 *   hold_data_length {hold}: while held, new links' Data Length Change
 *                 waits; releasing sends the waiting ones
 *   hold_gatt_disconnection {hold}: while held, the end of a phone's GATT
 *                 bearer is reported late, after its link's end; releasing
 *                 reports the held ones
 *   link_rssi {conn_handle, rssi, unavailable?}: RSSI reads of the link give
 *                 127 `unavailable` times, then `rssi`
 *   link_script {conn_handle, procedure:"phy"|"params", statuses:[HCI status]}
 *                 the link's next PHY updates or parameter updates end with
 *                 these statuses in order (0x23/0x2A collisions, 0x1A the peer
 *                 refuses; parameters as peripheral: 0x3B the central rejects)
 *   link_phy {conn_handle, tx_phy, rx_phy, event?}  the peer moved the link to
 *                 these PHYs; with event (default) a PHY Update Complete follows
 *   peer_params_request {conn_handle, interval_min, interval_max, latency,
 *                 timeout}  the peer asks for new parameters (1.25 ms and 10 ms
 *                 units); our reply is in the trace
 *   phone_connect {address, address_type, mtu, handle?, gatt, phys?}  connects
 *                 to our connectable advertising (handle: an extended set's
 *                 number or "legacy"; none: any; phys: the phone's PHYs, of
 *                 "1M", "2M", "coded", default all) -> {phone}
 *   phone_attach_gatt {phone}            its GATT bearer, when connected without
 *   phone_mtu    {phone, mtu}            an ATT MTU exchange (below 23: a faulty
 *                 peer's, reported as it is)
 *   suppress_disconnection_complete {count}  the next count are lost
 *
 * A peripheral's GATT server (values and UUIDs hex, UUIDs least significant
 * byte first):
 *   peer_database {peripheral, services:[{handle, end, secondary, uuid,
 *                 includes:[handle], characteristics:[{handle (of the value),
 *                 properties, uuid, value, descriptors:[{handle, uuid,
 *                 value}]}]}]}
 *   peer_att_error {peripheral, handle, code, from_offset}  code 0 clears
 *   peer_silent  {peripheral, silent}    stops answering our requests
 *   peer_notify  {peripheral, handle, value, indicate}
 *   peer_value   {peripheral, handle} -> {value}
 *   peer_confirmations {peripheral} -> {confirmations} of its indications
 */
#ifndef BLUETOPIA_SIM_CONTROL_H
#define BLUETOPIA_SIM_CONTROL_H

#define BLUETOPIA_SIM_CONTROL_ENV "BLUETOPIA_SIM_CONTROL"

#endif
