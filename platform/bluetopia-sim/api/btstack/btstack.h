/*
 * Narrow C interface from the Bluetopia driver to the Bluetooth host stack.
 *
 * The driver reaches the radio only through these calls.  Every call takes the
 * stack identifier from BTS_Initialize and returns 0 (or a positive identifier
 * or count) on success and a negative stack error code on failure.  On the
 * device a thin adapter maps this interface to the vendor's host stack; here
 * the simulated stack of platform/bluetopia-sim implements it.
 *
 * Guarantees the driver relies on:
 *  - the stack identifier stays valid until BTS_Shutdown; afterwards every call
 *    fails with BTS_ERROR_INVALID_BLUETOOTH_STACK_ID;
 *  - BTS_Lock excludes every other stack call and is re-entrant for its holder;
 *  - a timer fires once, on the stack's timer thread;
 *  - event callbacks run on the stack's event thread, never inside the call
 *    that caused them, and without the stack lock held;
 *  - event data is valid only during the callback.
 *
 * Addresses are kept least significant byte first, as on the air.
 */
#ifndef BTSTACK_BTSTACK_H
#define BTSTACK_BTSTACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error codes (those the driver names; the stack may return others) -- */
#define BTS_ERROR_INVALID_PARAMETER (-1)
#define BTS_ERROR_INVALID_BLUETOOTH_STACK_ID (-2)
#define BTS_ERROR_STACK_INITIALIZATION_ERROR (-3)
#define BTS_ERROR_HCI_DRIVER_ERROR (-14)
#define BTS_ERROR_INSUFFICIENT_RESOURCES (-66)
#define BTS_ERROR_FEATURE_NOT_AVAILABLE (-103)
#define BTS_ERROR_SCAN_ACTIVE (-105)
#define BTS_ERROR_INVALID_STATE (-119)

/* ---- transport ----------------------------------------------------------- */

typedef enum BTS_Transport_Kind_t {
    BTS_TRANSPORT_UART = 0,
    BTS_TRANSPORT_USB = 1,
    BTS_TRANSPORT_TTY = 2,
} BTS_Transport_Kind_t;

#define BTS_UART_FLAG_EVEN_PARITY 0x1u
#define BTS_TTY_FLAG_SPLIT_TRANSPORT 0x1u

typedef struct BTS_Uart_Transport_t {
    uint32_t port;
    uint32_t baud_rate;
    uint32_t protocol; /* framing: 0 uart .. 11 sibsRtsCts */
    uint32_t init_delay;
    const char* device_name; /* or null */
    uint32_t flags;
} BTS_Uart_Transport_t;

typedef struct BTS_Usb_Transport_t {
    uint32_t driver_type; /* 0 stonestreetOne, 1 garmin */
    uint32_t init_delay;
    uint32_t flags;
} BTS_Usb_Transport_t;

typedef struct BTS_Tty_Transport_t {
    uint32_t flags;
    uint32_t init_delay;
    const char* hci_name;
    const char* acl_name; /* or null */
    const char* sco_name; /* or null */
} BTS_Tty_Transport_t;

/* `size` is the size of the member of `u` that `kind` selects. */
typedef struct BTS_Transport_t {
    BTS_Transport_Kind_t kind;
    uint32_t size;
    union {
        BTS_Uart_Transport_t uart;
        BTS_Usb_Transport_t usb;
        BTS_Tty_Transport_t tty;
    } u;
} BTS_Transport_t;

typedef struct BTS_BD_ADDR_t {
    uint8_t b[6]; /* least significant first */
} BTS_BD_ADDR_t;

typedef enum BTS_Address_Type_t {
    BTS_ADDRESS_PUBLIC = 0,
    BTS_ADDRESS_RANDOM = 1,
    BTS_ADDRESS_PUBLIC_IDENTITY = 2,
    BTS_ADDRESS_RANDOM_IDENTITY = 3,
    BTS_ADDRESS_RANDOM_RESOLVABLE = 4,
    BTS_ADDRESS_RANDOM_NON_RESOLVABLE = 5,
    BTS_ADDRESS_NONE = 0xFF,
} BTS_Address_Type_t;

/* ---- stack ----------------------------------------------------------------- */

/* Gives the stack identifier (positive) or a negative error. */
int BTS_Initialize(const BTS_Transport_t* transport);
/* Returns once no callback of the stack runs any more; call it without
 * holding the stack lock, a callback may be waiting for it. */
int BTS_Shutdown(unsigned int stack_id);
int BTS_Lock(unsigned int stack_id);
void BTS_Unlock(unsigned int stack_id);

typedef void (*BTS_Timer_Callback_t)(unsigned int stack_id, unsigned int timer_id, void* param);
/* One-shot timer; gives a positive timer identifier. */
int BTS_Start_Timer(unsigned int stack_id, uint32_t ms, BTS_Timer_Callback_t cb, void* param);
int BTS_Stop_Timer(unsigned int stack_id, unsigned int timer_id);

#define BTS_HCI_LOG_KIND_FILE 2
/* Gives a positive log identifier. */
int BTS_HCI_Log_On(unsigned int stack_id, uint32_t kind, uint32_t flags, const char* path);
int BTS_HCI_Log_Off(unsigned int stack_id, unsigned int log_id);

/* Stack time stamps in microseconds of the stack's clock. */
uint64_t BTS_Time_Stamp(void);
uint64_t BTS_Elapsed_Us(uint64_t stamp);

/* ---- platform clock -----------------------------------------------------
 * The driver's monotonic time, its sleeps and its timed waits go through here
 * so that a simulated clock can drive its 30 s and 300 ms waits.  On the device
 * these are CLOCK_MONOTONIC, clock_nanosleep and an untouched timed wait. */
uint64_t BTS_Clock_Ms(void);
void BTS_Clock_Sleep_Ms(uint32_t ms);
/* Longest real wait, in ms, before a caller waiting for `remaining_ms` of
 * clock time must look at the clock again. */
uint64_t BTS_Clock_Wait_Slice_Ms(uint64_t remaining_ms);

/* ---- HCI ------------------------------------------------------------------- */

int BTS_HCI_Read_Local_Version(unsigned int stack_id, uint8_t* status, uint8_t* hci_version);
int BTS_HCI_LE_Read_Local_Supported_Features(unsigned int stack_id, uint8_t* status, uint8_t features[8]);
/* Values in 0.1 dB. */
int BTS_HCI_LE_Write_RF_Path_Compensation(unsigned int stack_id, int16_t tx, int16_t rx, uint8_t* status);
int BTS_HCI_Read_RSSI(unsigned int stack_id, uint16_t handle, uint8_t* status, uint16_t* handle_out, int8_t* rssi);

/* ---- GAP LE ---------------------------------------------------------------- */

int BTS_GAP_LE_Query_Local_Address(unsigned int stack_id, BTS_BD_ADDR_t* addr);

typedef enum BTS_GAP_LE_Event_Type_t {
    BTS_ET_LE_ADVERTISING_REPORT = 1,
    BTS_ET_LE_EXTENDED_ADVERTISING_REPORT = 2,
    BTS_ET_LE_CONNECTION_COMPLETE = 3,     /* BTS_Connection_Complete_t */
    BTS_ET_LE_DISCONNECTION_COMPLETE = 4,  /* BTS_Disconnection_Complete_t */
    BTS_ET_LE_ADVERTISING_SET_TERMINATED = 5, /* BTS_Advertising_Set_Terminated_t */
    BTS_ET_LE_DATA_LENGTH_CHANGE = 6,      /* BTS_Data_Length_Change_t */
    BTS_ET_LE_CONNECTION_UPDATE_COMPLETE = 7, /* BTS_Connection_Update_Complete_t */
    BTS_ET_LE_REMOTE_FEATURES_COMPLETE = 8, /* BTS_Remote_Features_Complete_t */
    BTS_ET_LE_CONNECTION_PARAMETER_REQUEST = 9, /* BTS_Connection_Parameter_Request_t */
    BTS_ET_LE_CONNECTION_PARAMETER_UPDATE_RESPONSE = 10, /* BTS_Connection_Parameter_Update_Response_t */
    BTS_ET_LE_PHY_UPDATE_COMPLETE = 11,    /* BTS_PHY_Update_Complete_t */
} BTS_GAP_LE_Event_Type_t;

typedef struct BTS_GAP_LE_Event_t {
    uint32_t type;
    uint32_t size;
    const void* data;
} BTS_GAP_LE_Event_t;

typedef void (*BTS_GAP_LE_Event_Callback_t)(unsigned int stack_id, const BTS_GAP_LE_Event_t* event, void* param);

/* Legacy report kinds as on the air. */
typedef enum BTS_Adv_Report_Kind_t {
    BTS_ADV_IND = 0,
    BTS_ADV_DIRECT_IND = 1,
    BTS_ADV_SCAN_IND = 2,
    BTS_ADV_NONCONN_IND = 3,
    BTS_SCAN_RSP = 4,
} BTS_Adv_Report_Kind_t;

#define BTS_RSSI_NOT_AVAILABLE 127

typedef struct BTS_Adv_Report_t {
    uint32_t kind; /* BTS_Adv_Report_Kind_t */
    uint32_t address_type;
    BTS_BD_ADDR_t address;
    int8_t rssi;
    uint32_t data_length;
    const uint8_t* data;
} BTS_Adv_Report_t;

typedef struct BTS_Adv_Report_Event_t {
    uint32_t count;
    const BTS_Adv_Report_t* reports;
} BTS_Adv_Report_Event_t;

/* Event-type bits of an extended report, as in the HCI event. */
#define BTS_EXT_EVT_CONNECTABLE 0x0001u
#define BTS_EXT_EVT_SCANNABLE 0x0002u
#define BTS_EXT_EVT_DIRECTED 0x0004u
#define BTS_EXT_EVT_SCAN_RESPONSE 0x0008u
#define BTS_EXT_EVT_LEGACY 0x0010u
#define BTS_EXT_EVT_DATA_STATUS_SHIFT 5
#define BTS_EXT_EVT_DATA_STATUS_MASK 0x0060u

typedef enum BTS_Data_Status_t {
    BTS_DATA_COMPLETE = 0,
    BTS_DATA_INCOMPLETE_MORE = 1,
    BTS_DATA_INCOMPLETE_TRUNCATED = 2,
} BTS_Data_Status_t;

typedef enum BTS_LE_PHY_t {
    BTS_LE_PHY_NONE = 0,
    BTS_LE_PHY_1M = 1,
    BTS_LE_PHY_2M = 2,
    BTS_LE_PHY_CODED = 3,
} BTS_LE_PHY_t;

typedef struct BTS_Ext_Adv_Report_t {
    uint16_t event_type; /* BTS_EXT_EVT_* */
    uint32_t address_type;
    BTS_BD_ADDR_t address;
    uint32_t primary_phy;   /* BTS_LE_PHY_t */
    uint32_t secondary_phy; /* BTS_LE_PHY_t */
    uint8_t sid;
    int8_t tx_power;
    int8_t rssi;
    uint16_t periodic_interval;
    uint32_t data_status; /* BTS_Data_Status_t, also in event_type */
    uint32_t data_length;
    const uint8_t* data;
} BTS_Ext_Adv_Report_t;

typedef struct BTS_Ext_Adv_Report_Event_t {
    uint32_t count;
    const BTS_Ext_Adv_Report_t* reports;
} BTS_Ext_Adv_Report_Event_t;

#define BTS_SCAN_PASSIVE 0
#define BTS_SCAN_ACTIVE 1
#define BTS_FILTER_ACCEPT_ALL 0

/* Interval and window in 0.625 ms units. */
int BTS_GAP_LE_Perform_Scan(unsigned int stack_id, uint32_t scan_type, uint32_t interval, uint32_t window,
                            uint32_t own_address_type, uint32_t filter_policy, uint32_t filter_duplicates,
                            BTS_GAP_LE_Event_Callback_t cb, void* param);
int BTS_GAP_LE_Cancel_Scan(unsigned int stack_id);

typedef struct BTS_Ext_Scan_Phy_t {
    uint32_t phy; /* BTS_LE_PHY_1M or BTS_LE_PHY_CODED */
    uint32_t scan_type;
    uint32_t interval;
    uint32_t window;
} BTS_Ext_Scan_Phy_t;

int BTS_GAP_LE_Set_Extended_Scan_Parameters(unsigned int stack_id, uint32_t own_address_type, uint32_t filter_policy,
                                            uint32_t count, const BTS_Ext_Scan_Phy_t* phys);
int BTS_GAP_LE_Enable_Extended_Scan(unsigned int stack_id, uint32_t filter_duplicates, uint32_t duration,
                                    uint32_t period, BTS_GAP_LE_Event_Callback_t cb, void* param);
int BTS_GAP_LE_Disable_Extended_Scan(unsigned int stack_id);


/* ---- LE advertising sets ---------------------------------------------------
 * Extended advertising works on numbered sets (handles 0..239, as many as the
 * controller reports); legacy advertising is one advertiser of the controller.
 * Intervals are in milliseconds here; the adapter converts them to the
 * controller's 0.625 ms units. */
#define BTS_ERROR_ADVERTISING_ACTIVE (-106)
int BTS_GAP_LE_Query_Number_Of_Advertising_Sets(unsigned int stack_id, uint32_t* count);
/* Event properties of an advertising set, as in the HCI command. */
#define BTS_ADV_PROP_CONNECTABLE 0x0001u
#define BTS_ADV_PROP_SCANNABLE 0x0002u
#define BTS_ADV_PROP_LEGACY 0x0010u
typedef struct BTS_Ext_Adv_Params_t {
    uint16_t properties; /* BTS_ADV_PROP_* */
    uint32_t interval_min, interval_max; /* ms */
    uint8_t channel_map;                 /* bits: 37, 38, 39 */
    uint32_t own_address_type;           /* BTS_ADDRESS_PUBLIC or BTS_ADDRESS_RANDOM */
    int8_t tx_power;                     /* dBm asked for */
    uint32_t primary_phy, secondary_phy; /* BTS_LE_PHY_t */
} BTS_Ext_Adv_Params_t;
/* Gives in `selected_tx_power` the power the controller chose. */
int BTS_GAP_LE_Set_Extended_Advertising_Parameters(unsigned int stack_id, uint8_t handle,
                                                   const BTS_Ext_Adv_Params_t* params, int8_t* selected_tx_power);
int BTS_GAP_LE_Set_Extended_Advertising_Random_Address(unsigned int stack_id, uint8_t handle,
                                                       const BTS_BD_ADDR_t* addr);
/* Data operations of the extended data commands. */
#define BTS_ADV_DATA_OP_COMPLETE 3
int BTS_GAP_LE_Set_Extended_Advertising_Data(unsigned int stack_id, uint8_t handle, uint32_t operation,
                                             uint32_t length, const uint8_t* data);
int BTS_GAP_LE_Set_Extended_Scan_Response_Data(unsigned int stack_id, uint8_t handle, uint32_t operation,
                                               uint32_t length, const uint8_t* data);
/* Duration in 10 ms units, 0: until disabled; max_events 0: no limit. */
int BTS_GAP_LE_Enable_Extended_Advertising(unsigned int stack_id, uint8_t handle, uint32_t duration,
                                           uint32_t max_events, BTS_GAP_LE_Event_Callback_t cb, void* param);
int BTS_GAP_LE_Disable_Extended_Advertising(unsigned int stack_id, uint8_t handle);
/* Gives in `removed` how many sets the controller removed. */
int BTS_GAP_LE_Remove_Advertising_Set(unsigned int stack_id, uint8_t handle, uint32_t* removed);
/* Legacy advertising: BTS_ADV_IND, BTS_ADV_SCAN_IND or BTS_ADV_NONCONN_IND. */
typedef struct BTS_Adv_Params_t {
    uint32_t kind; /* BTS_Adv_Report_Kind_t */
    uint32_t interval_min, interval_max; /* ms */
    uint8_t channel_map;
    uint32_t own_address_type;
} BTS_Adv_Params_t;
int BTS_GAP_LE_Set_Random_Address(unsigned int stack_id, const BTS_BD_ADDR_t* addr);
int BTS_GAP_LE_Set_Advertising_Data(unsigned int stack_id, uint32_t length, const uint8_t* data);
int BTS_GAP_LE_Set_Scan_Response_Data(unsigned int stack_id, uint32_t length, const uint8_t* data);
int BTS_GAP_LE_Advertising_Enable(unsigned int stack_id, const BTS_Adv_Params_t* params,
                                  BTS_GAP_LE_Event_Callback_t cb, void* param);
int BTS_GAP_LE_Advertising_Disable(unsigned int stack_id);


/* ---- LE connections ----------------------------------------------------------
 * At most one create connection runs at a time.  Its outcome, a Connection
 * Complete, goes to the callback given with it: status 0 with the link, or
 * 0x02 when the attempt was cancelled.  A peer that connects to one of our
 * connectable advertising sets is reported to the set's callback (given when
 * it was enabled): a Connection Complete, and for an extended set the
 * Advertising Set Terminated that ends the set.  Later events of a link
 * (Disconnection Complete, Data Length Change) go to the same callback.  The
 * stack's GATT layer reports the link's GATT connection on its own callback. */
#define BTS_ERROR_DEVICE_NOT_CONNECTED (-98)     /* disconnect: no link to that peer */
#define BTS_ERROR_DISCONNECT_IN_PROGRESS (-502)  /* disconnect: already being disconnected */
#define BTS_ERROR_NO_CONNECTION_PENDING (-512)   /* cancel: no create connection runs */

/* HCI statuses and reasons the driver names. */
#define BTS_HCI_UNKNOWN_CONNECTION_IDENTIFIER 0x02
#define BTS_HCI_CONNECTION_TIMEOUT 0x08
#define BTS_HCI_REMOTE_USER_TERMINATED 0x13
#define BTS_HCI_LOCAL_HOST_TERMINATED 0x16
#define BTS_HCI_UNSUPPORTED_REMOTE_FEATURE 0x1A
#define BTS_HCI_LL_PROCEDURE_COLLISION 0x23
#define BTS_HCI_DIFFERENT_TRANSACTION_COLLISION 0x2A
#define BTS_HCI_UNACCEPTABLE_CONNECTION_PARAMETERS 0x3B
#define BTS_HCI_ADVERTISING_TIMEOUT 0x3C

/* Parameters of a new connection; times in milliseconds as elsewhere. */
typedef struct BTS_Connection_Params_t {
    uint32_t interval_min, interval_max; /* ms */
    uint32_t latency;                    /* connection events */
    uint32_t supervision_timeout;        /* ms */
    uint32_t min_ce_length, max_ce_length; /* 0.625 ms units */
} BTS_Connection_Params_t;

/* Initiating parameters of one PHY of an extended create connection. */
typedef struct BTS_Ext_Connection_Phy_t {
    uint32_t phy; /* BTS_LE_PHY_1M, BTS_LE_PHY_2M or BTS_LE_PHY_CODED */
    uint32_t scan_interval, scan_window; /* 0.625 ms units */
    BTS_Connection_Params_t params;
} BTS_Ext_Connection_Phy_t;

typedef struct BTS_Connection_Complete_t {
    uint8_t status;  /* HCI status */
    uint8_t central; /* 1: we initiated the link */
    uint16_t conn_handle;
    uint32_t peer_address_type;
    BTS_BD_ADDR_t peer_address;
    uint16_t interval;            /* 1.25 ms units */
    uint16_t latency;
    uint16_t supervision_timeout; /* 10 ms units */
} BTS_Connection_Complete_t;

typedef struct BTS_Disconnection_Complete_t {
    uint8_t status;
    uint8_t reason; /* HCI reason */
    uint16_t conn_handle;
    uint32_t peer_address_type;
    BTS_BD_ADDR_t peer_address;
} BTS_Disconnection_Complete_t;

typedef struct BTS_Advertising_Set_Terminated_t {
    uint8_t status; /* 0: a peer connected */
    uint8_t adv_handle;
    uint16_t conn_handle;
    uint8_t completed_events;
    uint32_t peer_address_type;
    BTS_BD_ADDR_t peer_address;
} BTS_Advertising_Set_Terminated_t;

typedef struct BTS_Data_Length_Change_t {
    uint16_t conn_handle;
    BTS_BD_ADDR_t peer_address;
    uint16_t max_tx_octets, max_tx_time, max_rx_octets, max_rx_time;
} BTS_Data_Length_Change_t;

typedef struct BTS_Connection_Update_Complete_t {
    uint8_t status;
    uint16_t conn_handle;
    BTS_BD_ADDR_t peer_address;
    uint16_t interval;            /* 1.25 ms units */
    uint16_t latency;
    uint16_t supervision_timeout; /* 10 ms units */
} BTS_Connection_Update_Complete_t;

typedef struct BTS_Remote_Features_Complete_t {
    uint8_t status;
    uint16_t conn_handle;
    BTS_BD_ADDR_t peer_address;
    uint8_t le_features[8]; /* the peer's LE features, byte 0 first */
} BTS_Remote_Features_Complete_t;

int BTS_GAP_LE_Create_Connection(unsigned int stack_id, uint32_t scan_interval, uint32_t scan_window,
                                 uint32_t filter_policy, uint32_t peer_address_type, const BTS_BD_ADDR_t* peer,
                                 uint32_t own_address_type, const BTS_Connection_Params_t* params,
                                 BTS_GAP_LE_Event_Callback_t cb, void* param);
/* Needs LE Extended Advertising; `count` PHYs (1 to 3). */
int BTS_GAP_LE_Extended_Create_Connection(unsigned int stack_id, uint32_t filter_policy, uint32_t own_address_type,
                                          uint32_t peer_address_type, const BTS_BD_ADDR_t* peer, uint32_t count,
                                          const BTS_Ext_Connection_Phy_t* phys, BTS_GAP_LE_Event_Callback_t cb,
                                          void* param);
int BTS_GAP_LE_Cancel_Create_Connection(unsigned int stack_id);
/* New parameters for the link to `peer` (intervals and timeout in ms, as
 * in BTS_Connection_Params_t); a Connection Update Complete follows. */
int BTS_GAP_LE_Connection_Update(unsigned int stack_id, const BTS_BD_ADDR_t* peer,
                                 const BTS_Connection_Params_t* params);
/* The controller's connection handle of the link to `peer`. */
int BTS_GAP_LE_Query_Connection_Handle(unsigned int stack_id, const BTS_BD_ADDR_t* peer, uint16_t* conn_handle);
/* Ends the link to `peer`; its Disconnection Complete follows. */
int BTS_GAP_LE_Disconnect(unsigned int stack_id, const BTS_BD_ADDR_t* peer);
/* Reads the LE features of the peer of a link; a Read Remote Features
 * Complete follows on the link's callback. */
int BTS_GAP_LE_Read_Remote_Features(unsigned int stack_id, const BTS_BD_ADDR_t* peer);

/* The peer asks for new parameters of the link (LL or L2CAP request);
 * answer with BTS_GAP_LE_Connection_Parameter_Request_Reply.  Values as
 * the controller keeps them, not in milliseconds. */
typedef struct BTS_Connection_Parameter_Request_t {
    uint16_t conn_handle;
    BTS_BD_ADDR_t peer_address;
    uint16_t interval_min, interval_max; /* 1.25 ms units */
    uint16_t latency;
    uint16_t supervision_timeout;        /* 10 ms units */
} BTS_Connection_Parameter_Request_t;

/* The central's answer to the update we asked for as peripheral
 * (BTS_GAP_LE_Connection_Update on a link we did not initiate); a
 * Connection Update Complete follows an accepted request. */
typedef struct BTS_Connection_Parameter_Update_Response_t {
    uint16_t conn_handle;
    BTS_BD_ADDR_t peer_address;
    uint8_t accepted;
} BTS_Connection_Parameter_Update_Response_t;

/* PHYs of a link as events and reads give them. */
#define BTS_LINK_PHY_1M 0
#define BTS_LINK_PHY_2M 1
#define BTS_LINK_PHY_CODED 2

typedef struct BTS_PHY_Update_Complete_t {
    uint8_t status; /* HCI status */
    uint16_t conn_handle;
    BTS_BD_ADDR_t peer_address;
    uint8_t tx_phy, rx_phy; /* BTS_LINK_PHY_* */
} BTS_PHY_Update_Complete_t;

/* Answers the peer's parameter request: accepted with `values` (1.25 ms and
 * 10 ms units, as in the request) and connection event lengths (0.625 ms
 * units), or rejected (values may be null).  An accepted request is
 * followed by a Connection Update Complete. */
typedef struct BTS_Connection_Values_t {
    uint16_t interval_min, interval_max;
    uint16_t latency;
    uint16_t supervision_timeout;
} BTS_Connection_Values_t;
int BTS_GAP_LE_Connection_Parameter_Request_Reply(unsigned int stack_id, const BTS_BD_ADDR_t* peer, uint32_t accept,
                                                  const BTS_Connection_Values_t* values, uint16_t min_ce_length,
                                                  uint16_t max_ce_length);
/* The link's parameters now: interval in 1.25 ms units, latency, supervision
 * timeout in 10 ms units. */
int BTS_GAP_LE_Query_Connection_Parameters(unsigned int stack_id, const BTS_BD_ADDR_t* peer, uint16_t* interval,
                                           uint16_t* latency, uint16_t* supervision_timeout);

/* PHY preference masks of a link or of the controller's defaults. */
#define BTS_LE_PHY_MASK_1M 0x01u
#define BTS_LE_PHY_MASK_2M 0x02u
#define BTS_LE_PHY_MASK_CODED 0x04u
#define BTS_LE_PHY_MASK_CODED_S8 0x20u /* with the coded bit: S=8 coding preferred */
/* Asks the controller to move the link to one of the PHYs of the masks; a
 * PHY Update Complete follows on the link's callback. */
int BTS_GAP_LE_Set_PHY(unsigned int stack_id, const BTS_BD_ADDR_t* peer, uint32_t tx_phys, uint32_t rx_phys);
/* The link's PHYs now (BTS_LINK_PHY_*). */
int BTS_GAP_LE_Read_PHY(unsigned int stack_id, const BTS_BD_ADDR_t* peer, uint8_t* tx_phy, uint8_t* rx_phy);

/* Controller defaults for new links.  PHY preferences are bit masks: 0x01 1M,
 * 0x02 2M, 0x04 coded.  Data length in octets (27 to 251) and microseconds
 * (328 to 17040). */
int BTS_GAP_LE_Set_Default_PHY(unsigned int stack_id, uint32_t tx_phys, uint32_t rx_phys);
int BTS_GAP_LE_Set_Default_Data_Length(unsigned int stack_id, uint16_t tx_octets, uint16_t tx_time);

/* ---- GATT -------------------------------------------------------------------
 * The GATT layer knows the local database only as the attribute tables that
 * are registered with it; it stores no characteristic or descriptor value:
 * every read and write of one reaches the registering callback as a request
 * event, answered later with a read, write or error response naming the
 * event's transaction.  Declarations are served by the stack itself. */

#define BTS_ERROR_INSUFFICIENT_BUFFER_SPACE (-65) /* notification queue full */

/* Generic event record of the GATT callbacks. */
typedef struct BTS_GATT_Event_t {
    uint32_t type;
    uint32_t size; /* of the record `data` points to */
    const void* data;
} BTS_GATT_Event_t;

/* Connection events, given to the callback of BTS_GATT_Initialize. */
typedef enum BTS_GATT_Connection_Event_Type_t {
    BTS_GATT_CET_DEVICE_CONNECTION = 0,
    BTS_GATT_CET_DEVICE_DISCONNECTION = 1,
    BTS_GATT_CET_MTU_UPDATE = 2,
    BTS_GATT_CET_SERVICE_CHANGED_READ_REQUEST = 3,
    BTS_GATT_CET_SERVICE_CHANGED_CCCD_UPDATE = 4,
    BTS_GATT_CET_SERVICE_CHANGED_CONFIRMATION = 5,
    BTS_GATT_CET_SERVER_NOTIFICATION = 6, /* BTS_GATT_Server_Value_Data_t: the peer's */
    BTS_GATT_CET_SERVER_INDICATION = 7,   /* confirm with BTS_GATT_Handle_Value_Confirmation */
    BTS_GATT_CET_QUEUE_ROOM = 8,          /* BTS_GATT_Queue_Room_Data_t */
} BTS_GATT_Connection_Event_Type_t;

#define BTS_GATT_CONNECTION_TYPE_LE 1

typedef struct BTS_GATT_Device_Connection_Data_t {
    uint32_t conn_id;
    uint32_t conn_type;
    uint32_t address_type;
    BTS_BD_ADDR_t address;
    uint16_t mtu;
} BTS_GATT_Device_Connection_Data_t;

typedef struct BTS_GATT_Device_Disconnection_Data_t {
    uint32_t conn_id;
    uint32_t conn_type;
    uint32_t address_type;
    BTS_BD_ADDR_t address;
    uint8_t hash_valid;
} BTS_GATT_Device_Disconnection_Data_t;

typedef struct BTS_GATT_MTU_Update_Data_t {
    uint32_t conn_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
    uint16_t mtu;
} BTS_GATT_MTU_Update_Data_t;

/* The peer reads its Service Changed client configuration: answer with
 * BTS_GATT_Service_Changed_CCCD_Read_Response. */
typedef struct BTS_GATT_Service_Changed_Read_Data_t {
    uint32_t conn_id;
    uint32_t trans_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
} BTS_GATT_Service_Changed_Read_Data_t;

typedef struct BTS_GATT_Service_Changed_CCCD_Update_Data_t {
    uint32_t conn_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
    uint16_t cccd; /* 2: indications enabled */
} BTS_GATT_Service_Changed_CCCD_Update_Data_t;

typedef struct BTS_GATT_Service_Changed_Confirmation_Data_t {
    uint32_t conn_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
    uint32_t status;
} BTS_GATT_Service_Changed_Confirmation_Data_t;

/* A notification or indication from the peer's GATT server. */
typedef struct BTS_GATT_Server_Value_Data_t {
    uint32_t conn_id;
    uint32_t trans_id; /* indications */
    BTS_BD_ADDR_t address;
    uint16_t handle;
    uint32_t length;
    const uint8_t* value;
} BTS_GATT_Server_Value_Data_t;

/* Once after the stack refused a notification or indication for lack of
 * room (BTS_ERROR_INSUFFICIENT_BUFFER_SPACE): the link's queue has room again. */
typedef struct BTS_GATT_Queue_Room_Data_t {
    uint32_t conn_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
} BTS_GATT_Queue_Room_Data_t;

typedef void (*BTS_GATT_Connection_Event_Callback_t)(unsigned int stack_id, const BTS_GATT_Event_t* event,
                                                     void* param);

#define BTS_GATT_INITIALIZE_FLAGS_SUPPORT_LE 1

int BTS_GATT_Initialize(unsigned int stack_id, uint32_t flags, BTS_GATT_Connection_Event_Callback_t cb, void* param);
int BTS_GATT_Cleanup(unsigned int stack_id);
int BTS_GATT_Set_Queuing_Parameters(unsigned int stack_id, uint32_t max_queued, uint32_t threshold,
                                    uint32_t discard_oldest);

/* ---- GATT local database ---- */

/* Attribute kinds of a registered table. */
typedef enum BTS_GATT_Attribute_Kind_t {
    BTS_GATT_AK_PRIMARY_SERVICE_16 = 0,
    BTS_GATT_AK_PRIMARY_SERVICE_128 = 1,
    BTS_GATT_AK_SECONDARY_SERVICE_16 = 2,
    BTS_GATT_AK_SECONDARY_SERVICE_128 = 3,
    BTS_GATT_AK_INCLUDE_DEFINITION = 4,
    BTS_GATT_AK_CHARACTERISTIC_DECLARATION_16 = 5,
    BTS_GATT_AK_CHARACTERISTIC_DECLARATION_128 = 6,
    BTS_GATT_AK_CHARACTERISTIC_VALUE_16 = 7,
    BTS_GATT_AK_CHARACTERISTIC_VALUE_128 = 8,
    BTS_GATT_AK_DESCRIPTOR_16 = 9,
    BTS_GATT_AK_DESCRIPTOR_128 = 10,
    BTS_GATT_AK_PRIMARY_SERVICE_32 = 11,
    BTS_GATT_AK_SECONDARY_SERVICE_32 = 12,
    BTS_GATT_AK_CHARACTERISTIC_DECLARATION_32 = 13,
    BTS_GATT_AK_CHARACTERISTIC_VALUE_32 = 14,
    BTS_GATT_AK_DESCRIPTOR_32 = 15,
} BTS_GATT_Attribute_Kind_t;

/* Attribute flags of value and descriptor entries; declarations carry 1. */
#define BTS_GATT_ATTRIBUTE_FLAGS_READABLE 0x01u
#define BTS_GATT_ATTRIBUTE_FLAGS_WRITABLE 0x02u

/* UUID bytes least significant first; the kind tells how many are used
 * (2, 16 or 4). */
typedef struct BTS_GATT_UUID_Bytes_t {
    uint8_t b[16];
} BTS_GATT_UUID_Bytes_t;

/* Value of a characteristic declaration entry. */
typedef struct BTS_GATT_Characteristic_Declaration_t {
    uint8_t properties;
    BTS_GATT_UUID_Bytes_t uuid;
} BTS_GATT_Characteristic_Declaration_t;

/* Value of a characteristic value or descriptor entry; no value is kept by
 * the stack (length 0, value null). */
typedef struct BTS_GATT_Attribute_Value_t {
    BTS_GATT_UUID_Bytes_t uuid;
    uint32_t length;
    uint8_t* value;
} BTS_GATT_Attribute_Value_t;

/* value: service declarations a BTS_GATT_UUID_Bytes_t, include definitions
 * the included service's identifier (uint32_t), characteristic declarations
 * a BTS_GATT_Characteristic_Declaration_t, values and descriptors a
 * BTS_GATT_Attribute_Value_t.  Read during the registration only. */
typedef struct BTS_GATT_Attribute_Entry_t {
    uint8_t flags;
    uint32_t kind;
    const void* value;
} BTS_GATT_Attribute_Entry_t;

typedef struct BTS_GATT_Handle_Range_t {
    uint16_t start;
    uint16_t end;
} BTS_GATT_Handle_Range_t;

/* Request events of a registered service. */
typedef enum BTS_GATT_Server_Event_Type_t {
    BTS_GATT_SET_CONNECTION = 0,
    BTS_GATT_SET_DISCONNECTION = 1,
    BTS_GATT_SET_READ_REQUEST = 2,
    BTS_GATT_SET_WRITE_REQUEST = 3,
    BTS_GATT_SET_SIGNED_WRITE = 4,
    BTS_GATT_SET_EXECUTE_WRITE_REQUEST = 5,
    BTS_GATT_SET_EXECUTE_WRITE_CONFIRMATION = 6,
    BTS_GATT_SET_CONFIRMATION = 7,
} BTS_GATT_Server_Event_Type_t;

typedef struct BTS_GATT_Server_Connection_Data_t {
    uint32_t conn_id;
    uint32_t conn_type;
    uint32_t address_type;
    BTS_BD_ADDR_t address;
    uint16_t mtu;
} BTS_GATT_Server_Connection_Data_t;

typedef struct BTS_GATT_Server_Disconnection_Data_t {
    uint32_t conn_id;
    uint32_t conn_type;
    uint32_t address_type;
    BTS_BD_ADDR_t address;
} BTS_GATT_Server_Disconnection_Data_t;

typedef struct BTS_GATT_Read_Request_Data_t {
    uint32_t conn_id;
    uint32_t trans_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
    uint32_t service_id;
    uint32_t attr_offset;
    uint32_t value_offset;
} BTS_GATT_Read_Request_Data_t;

#define BTS_GATT_WRITE_FLAG_PREPARE 0x1u
#define BTS_GATT_WRITE_FLAG_NO_RESPONSE 0x2u

typedef struct BTS_GATT_Write_Request_Data_t {
    uint32_t conn_id;
    uint32_t trans_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
    uint32_t service_id;
    uint32_t attr_offset;
    uint32_t value_offset;
    uint32_t flags; /* BTS_GATT_WRITE_FLAG_* */
    uint32_t length;
    const uint8_t* value;
} BTS_GATT_Write_Request_Data_t;

typedef struct BTS_GATT_Signed_Write_Data_t {
    uint32_t conn_id;
    uint32_t trans_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
    uint32_t service_id;
    uint32_t attr_offset;
    uint32_t length;
    const uint8_t* value;
} BTS_GATT_Signed_Write_Data_t;

typedef struct BTS_GATT_Execute_Write_Request_Data_t {
    uint32_t conn_id;
    uint32_t trans_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
    uint8_t cancel;
} BTS_GATT_Execute_Write_Request_Data_t;

typedef struct BTS_GATT_Execute_Write_Confirmation_Data_t {
    uint32_t conn_id;
    uint32_t trans_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
    uint32_t status; /* 0: written */
} BTS_GATT_Execute_Write_Confirmation_Data_t;

typedef struct BTS_GATT_Confirmation_Data_t {
    uint32_t conn_id;
    uint32_t trans_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
    uint32_t status; /* 0: confirmed */
} BTS_GATT_Confirmation_Data_t;

typedef void (*BTS_GATT_Server_Event_Callback_t)(unsigned int stack_id, const BTS_GATT_Event_t* event, void* param);

#define BTS_GATT_REGISTER_FLAGS_LE 1

/* Gives the new service identifier (positive) and the ATT handle range. */
int BTS_GATT_Register_Service(unsigned int stack_id, uint8_t flags, uint32_t count,
                              const BTS_GATT_Attribute_Entry_t* table, BTS_GATT_Handle_Range_t* range,
                              BTS_GATT_Server_Event_Callback_t cb, void* param);
int BTS_GATT_Un_Register_Service(unsigned int stack_id, unsigned int service_id);
/* Holds (lock 1) or releases (lock 0) the publication of database changes,
 * so that several registrations reach peers as one change. */
int BTS_GATT_Database_Lock(unsigned int stack_id, uint32_t lock);

/* ---- GATT server responses ---- */
int BTS_GATT_Read_Response(unsigned int stack_id, uint32_t trans_id, uint32_t length, const uint8_t* value);
int BTS_GATT_Write_Response(unsigned int stack_id, uint32_t trans_id);
int BTS_GATT_Execute_Write_Response(unsigned int stack_id, uint32_t trans_id);
/* error: the ATT error code */
int BTS_GATT_Error_Response(unsigned int stack_id, uint32_t trans_id, uint32_t attr_offset, uint8_t error);

/* Notification of the value entry at `attr_offset` of a registered service:
 * 0, or BTS_ERROR_INSUFFICIENT_BUFFER_SPACE when the link's queue is full
 * (a BTS_GATT_CET_QUEUE_ROOM event follows once it has room). */
int BTS_GATT_Handle_Value_Notification(unsigned int stack_id, unsigned int service_id, uint32_t conn_id,
                                       uint32_t attr_offset, uint32_t length, const uint8_t* value);
/* Indication: gives the transaction identifier (positive) that the peer's
 * confirmation event (BTS_GATT_SET_CONFIRMATION) carries, or
 * BTS_ERROR_INSUFFICIENT_BUFFER_SPACE as a notification does. */
int BTS_GATT_Handle_Value_Indication(unsigned int stack_id, unsigned int service_id, uint32_t conn_id,
                                     uint32_t attr_offset, uint32_t length, const uint8_t* value);

/* ---- Service Changed ----
 * The stack owns the GATT service and its Service Changed characteristic;
 * the peers' client configurations reach the connection callback of
 * BTS_GATT_Initialize, which answers their reads and sends the indication. */
int BTS_GATT_Service_Changed_CCCD_Read_Response(unsigned int stack_id, uint32_t trans_id, uint16_t cccd);
/* Indicates a change of the handles start..end to the peer; gives the
 * transaction identifier (positive) that the confirmation event carries. */
int BTS_GATT_Service_Changed_Indication(unsigned int stack_id, uint32_t conn_id, uint16_t start, uint16_t end);

/* ---- GATT client ----
 * Requests to the peer of a GATT connection.  Each request gives a positive
 * transaction identifier that its one response event (or error event)
 * carries; the event goes to the request's callback on the event thread. */
typedef enum BTS_GATT_Client_Event_Type_t {
    BTS_GATT_CLIENT_ERROR_RESPONSE = 0,         /* BTS_GATT_Client_Error_Data_t */
    BTS_GATT_CLIENT_READ_RESPONSE = 1,          /* BTS_GATT_Client_Value_Data_t */
    BTS_GATT_CLIENT_READ_LONG_RESPONSE = 2,     /* BTS_GATT_Client_Value_Data_t */
    BTS_GATT_CLIENT_WRITE_RESPONSE = 3,         /* BTS_GATT_Client_Value_Data_t */
    BTS_GATT_CLIENT_PREPARE_WRITE_RESPONSE = 4, /* BTS_GATT_Client_Value_Data_t */
    BTS_GATT_CLIENT_EXECUTE_WRITE_RESPONSE = 5, /* BTS_GATT_Client_Value_Data_t */
    BTS_GATT_CLIENT_EXCHANGE_MTU_RESPONSE = 6,  /* BTS_GATT_Client_Exchange_MTU_Data_t */
} BTS_GATT_Client_Event_Type_t;

#define BTS_GATT_CLIENT_ERROR_TYPE_ATT 0
#define BTS_GATT_CLIENT_ERROR_TYPE_TIMEOUT 1

typedef struct BTS_GATT_Client_Error_Data_t {
    uint32_t conn_id;
    uint32_t trans_id;
    uint32_t error_type; /* BTS_GATT_CLIENT_ERROR_TYPE_* */
    uint8_t request_opcode;
    uint16_t request_handle;
    uint8_t error_code; /* the ATT error code when error_type is ATT */
} BTS_GATT_Client_Error_Data_t;

typedef struct BTS_GATT_Client_Value_Data_t {
    uint32_t conn_id;
    uint32_t trans_id;
    uint16_t handle;
    uint16_t offset;
    uint32_t length;
    const uint8_t* value; /* responses without a value: length 0, null */
} BTS_GATT_Client_Value_Data_t;

/* The answer to our Exchange MTU request: the connection's ATT MTU from now
 * on, the smaller of ours and the peer's (never below 23). */
typedef struct BTS_GATT_Client_Exchange_MTU_Data_t {
    uint32_t conn_id;
    uint32_t trans_id;
    uint32_t conn_type;
    BTS_BD_ADDR_t address;
    uint16_t mtu;
} BTS_GATT_Client_Exchange_MTU_Data_t;

typedef void (*BTS_GATT_Client_Event_Callback_t)(unsigned int stack_id, const BTS_GATT_Event_t* event, void* param);

/* Offers `mtu` (23 to 517) as our ATT MTU to the peer of the connection;
 * the answer, or an error event, goes to `cb`. */
int BTS_GATT_Exchange_MTU_Request(unsigned int stack_id, uint32_t conn_id, uint16_t mtu,
                                  BTS_GATT_Client_Event_Callback_t cb, void* param);

int BTS_GATT_Read_Value_Request(unsigned int stack_id, uint32_t conn_id, uint16_t handle,
                                BTS_GATT_Client_Event_Callback_t cb, void* param);
/* One Read Blob request at `offset`. */
int BTS_GATT_Read_Long_Value_Request(unsigned int stack_id, uint32_t conn_id, uint16_t handle, uint16_t offset,
                                     BTS_GATT_Client_Event_Callback_t cb, void* param);
int BTS_GATT_Write_Request(unsigned int stack_id, uint32_t conn_id, uint16_t handle, uint16_t length,
                           const uint8_t* value, BTS_GATT_Client_Event_Callback_t cb, void* param);
/* Gives the number of bytes taken, or BTS_ERROR_INSUFFICIENT_BUFFER_SPACE
 * when the link's queue has no room. */
int BTS_GATT_Write_Without_Response_Request(unsigned int stack_id, uint32_t conn_id, uint16_t handle,
                                            uint16_t length, const uint8_t* value);
int BTS_GATT_Prepare_Write_Request(unsigned int stack_id, uint32_t conn_id, uint16_t handle, uint16_t length,
                                   uint16_t offset, const uint8_t* value, BTS_GATT_Client_Event_Callback_t cb,
                                   void* param);
int BTS_GATT_Execute_Write_Request(unsigned int stack_id, uint32_t conn_id, uint8_t execute,
                                   BTS_GATT_Client_Event_Callback_t cb, void* param);
/* Confirms the peer's indication that carried `trans_id`. */
int BTS_GATT_Handle_Value_Confirmation(unsigned int stack_id, uint32_t conn_id, uint32_t trans_id);

/* Service discovery: one BTS_GATT_DISCOVERY_SERVICE event per primary service,
 * then one BTS_GATT_DISCOVERY_COMPLETE. */
typedef enum BTS_GATT_Discovery_Event_Type_t {
    BTS_GATT_DISCOVERY_SERVICE = 0,  /* BTS_GATT_Discovery_Service_Data_t */
    BTS_GATT_DISCOVERY_COMPLETE = 1, /* BTS_GATT_Discovery_Complete_Data_t */
} BTS_GATT_Discovery_Event_Type_t;

/* uuid_length 2, 4 or 16; bytes least significant first. */
typedef struct BTS_GATT_UUID_t {
    uint8_t length;
    uint8_t b[16];
} BTS_GATT_UUID_t;

typedef struct BTS_GATT_Discovered_Descriptor_t {
    uint16_t handle;
    BTS_GATT_UUID_t uuid;
} BTS_GATT_Discovered_Descriptor_t;

typedef struct BTS_GATT_Discovered_Characteristic_t {
    uint16_t handle; /* of the value */
    uint8_t properties;
    BTS_GATT_UUID_t uuid;
    uint32_t descriptor_count;
    const BTS_GATT_Discovered_Descriptor_t* descriptors;
} BTS_GATT_Discovered_Characteristic_t;

typedef struct BTS_GATT_Discovered_Include_t {
    uint16_t handle; /* the included service's declaration */
    BTS_GATT_UUID_t uuid;
} BTS_GATT_Discovered_Include_t;

typedef struct BTS_GATT_Discovery_Service_Data_t {
    uint32_t conn_id;
    uint16_t handle; /* service declaration */
    uint16_t end_handle;
    BTS_GATT_UUID_t uuid;
    uint32_t include_count;
    const BTS_GATT_Discovered_Include_t* includes;
    uint32_t characteristic_count;
    const BTS_GATT_Discovered_Characteristic_t* characteristics;
} BTS_GATT_Discovery_Service_Data_t;

typedef struct BTS_GATT_Discovery_Complete_Data_t {
    uint32_t conn_id;
    uint32_t status; /* 0: every service reported; otherwise the discovery ended early */
} BTS_GATT_Discovery_Complete_Data_t;

typedef void (*BTS_GATT_Discovery_Callback_t)(unsigned int stack_id, const BTS_GATT_Event_t* event, void* param);

int BTS_GATT_Start_Service_Discovery(unsigned int stack_id, uint32_t conn_id, uint32_t uuid_count,
                                     const BTS_GATT_UUID_t* uuids, BTS_GATT_Discovery_Callback_t cb, void* param);
int BTS_GATT_Stop_Service_Discovery(unsigned int stack_id, uint32_t conn_id);

#ifdef __cplusplus
}
#endif

#endif
