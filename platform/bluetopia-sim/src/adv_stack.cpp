// Our advertising through the simulated stack: extended sets by handle and
// the controller's legacy advertiser, and what a phone scanning sees of them.
#include <algorithm>
#include <cstdio>

#include "call.h"
#include "sim_impl.h"

using namespace bluetopia_sim::call;
using bluetopia_sim::Address;
using bluetopia_sim::LocalAdvSet;
using bluetopia_sim::ScanReport;

namespace {

// Upper bound on one call's extended advertising or scan response length; longer buffers are
// refused rather than truncated.
constexpr uint32_t kMaxExtData = 1650;
constexpr uint32_t kMaxLegacyData = 31;
// Requested powers are clamped into this range, so the power reported back can differ from the
// request.
constexpr int8_t kMinTxPower = -20, kMaxTxPower = 10; // what the virtual radio can send

bool ExtendedSupported()
{
    // Reads the controller's configured LE feature bytes, the same ones
    // BTS_HCI_LE_Read_Local_Supported_Features reports. Changing ctrl.le_features therefore makes
    // every extended call return FEATURE_NOT_AVAILABLE.
    return I().ctrl.le_features[1] & 0x10;
}


bool IntervalsOk(uint32_t min, uint32_t max)
{
    // Both bounds are inclusive, so 20..10240 passes. The pair must also be ordered: 100..50 fails
    // even though each value is in range.
    return min >= 20 && max <= 10240 && min <= max;
}

// The extended set `handle` of the call's stack, created when `create`.
LocalAdvSet* ExtSet(Call& c, uint8_t handle, bool create)
{
    // Sets live per stack, keyed by handle; a lookup never creates a set unless create is true.
    auto& sets = c.stack().ext_adv;
    auto it = sets.find(handle);
    if (it != sets.end()) return &it->second;
    if (!create) return nullptr;
    // A new set starts from LocalAdvSet's defaults with only the handle filled in; the caller
    // fills in the rest.
    LocalAdvSet s;
    s.handle = handle;
    return &sets.emplace(handle, s).first->second;
}

int SetExtData(const char* op, unsigned stack_id, uint8_t handle, uint32_t operation, uint32_t length,
               const uint8_t* data, bool scan_rsp)
{
    // When the Call is not ok, its own result is returned and nothing below runs.
    Call c(op, stack_id, Args(stack_id, unsigned(handle), operation, length));
    if (!c.ok()) return c.result();
    if (!ExtendedSupported()) return c.set(BTS_ERROR_FEATURE_NOT_AVAILABLE);
    LocalAdvSet* s = ExtSet(c, handle, false);
    // The set must already exist, so Set_Extended_Advertising_Parameters has to come first. Only a
    // complete single-shot operation is accepted.
    if (!s || operation != BTS_ADV_DATA_OP_COMPLETE || length > kMaxExtData || (length && !data))
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    // The controller refuses advertising data on a scannable extended set
    // and an empty scan response on one.
    bool scannable = s->properties & BTS_ADV_PROP_SCANNABLE;
    bool legacy_pdus = s->properties & BTS_ADV_PROP_LEGACY;
    // Sets using legacy PDUs skip both rules. An empty scan response is refused only while the set
    // is enabled; while disabled it can be cleared, and Enable then refuses the set.
    if (!legacy_pdus && scannable && !scan_rsp && length) return c.set(BTS_ERROR_INVALID_PARAMETER);
    if (!legacy_pdus && scannable && scan_rsp && !length && s->enabled) return c.set(BTS_ERROR_INVALID_PARAMETER);
    (scan_rsp ? s->scan_rsp : s->adv_data).assign(data, data + length);
    return 0;
}

int SetLegacyData(const char* op, unsigned stack_id, uint32_t length, const uint8_t* data, bool scan_rsp)
{
    Call c(op, stack_id, Args(stack_id, length));
    if (!c.ok()) return c.result();
    // Legacy data needs no prior set-up and can be stored whether or not the legacy advertiser is
    // enabled.
    if (length > kMaxLegacyData || (length && !data)) return c.set(BTS_ERROR_INVALID_PARAMETER);
    // The controller's single legacy advertiser is held per stack, separate from the extended sets
    // map.
    auto& s = c.stack().legacy_adv;
    (scan_rsp ? s.scan_rsp : s.adv_data).assign(data, data + length);
    return 0;
}

} // namespace

extern "C" {

int BTS_GAP_LE_Query_Number_Of_Advertising_Sets(unsigned int stack_id, uint32_t* count)
{
    Call c("BTS_GAP_LE_Query_Number_Of_Advertising_Sets", stack_id, Args(stack_id));
    if (!c.ok()) return c.result();
    if (!count) return c.set(BTS_ERROR_INVALID_PARAMETER);
    if (!ExtendedSupported()) return c.set(BTS_ERROR_FEATURE_NOT_AVAILABLE);
    *count = I().ctrl.adv_sets;
    return 0;
}

int BTS_GAP_LE_Set_Extended_Advertising_Parameters(unsigned int stack_id, uint8_t handle,
                                                   const BTS_Ext_Adv_Params_t* p, int8_t* selected_tx_power)
{
    TraceArgs args(stack_id, unsigned(handle));
    if (p)
        args.Add("{props=" + std::to_string(p->properties) + " int=" + std::to_string(p->interval_min) +
                             ".." + std::to_string(p->interval_max) + " ch=" + std::to_string(p->channel_map) +
                             " own=" + std::to_string(p->own_address_type) + " pwr=" + std::to_string(p->tx_power) +
                             " phy=" + std::to_string(p->primary_phy) + "/" + std::to_string(p->secondary_phy) + "}");
    Call c("BTS_GAP_LE_Set_Extended_Advertising_Parameters", stack_id, std::move(args));
    if (!c.ok()) return c.result();
    if (!ExtendedSupported()) return c.set(BTS_ERROR_FEATURE_NOT_AVAILABLE);
    // The handle must be below the controller's set count and never above 239, whichever bound is
    // lower.
    if (!p || !selected_tx_power || handle >= I().ctrl.adv_sets || handle > 239) return c.set(BTS_ERROR_INVALID_PARAMETER);
    // A set using legacy PDUs must use the 1M primary PHY. A set using extended PDUs may be
    // connectable or scannable but not both.
    bool legacy_pdus = p->properties & BTS_ADV_PROP_LEGACY;
    bool phys_ok = (p->primary_phy == BTS_LE_PHY_1M || p->primary_phy == BTS_LE_PHY_CODED) &&
                   p->secondary_phy >= BTS_LE_PHY_1M && p->secondary_phy <= BTS_LE_PHY_CODED;
    bool conn_scan = (p->properties & BTS_ADV_PROP_CONNECTABLE) && (p->properties & BTS_ADV_PROP_SCANNABLE);
    if (!IntervalsOk(p->interval_min, p->interval_max) || p->channel_map == 0 || p->channel_map > 7 || !phys_ok ||
        (legacy_pdus && p->primary_phy != BTS_LE_PHY_1M) || (!legacy_pdus && conn_scan) ||
        p->own_address_type > BTS_ADDRESS_RANDOM)
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    // The set is created only after every parameter has passed, so a rejected call leaves no new
    // set behind.
    LocalAdvSet* s = ExtSet(c, handle, true);
    // An existing enabled set keeps its old parameters; it must be disabled before it is changed.
    if (s->enabled) return c.set(BTS_ERROR_ADVERTISING_ACTIVE);
    s->properties = p->properties;
    s->interval_min = p->interval_min;
    s->interval_max = p->interval_max;
    s->channel_map = p->channel_map;
    s->own_address_type = p->own_address_type;
    s->tx_power = p->tx_power;
    // For example, a request of 15 becomes 10 and a request of -30 becomes -20. The raw request
    // stays in tx_power.
    s->selected_tx_power = std::clamp(p->tx_power, kMinTxPower, kMaxTxPower);
    s->primary_phy = p->primary_phy;
    s->secondary_phy = p->secondary_phy;
    *selected_tx_power = s->selected_tx_power;
    return 0;
}

int BTS_GAP_LE_Set_Extended_Advertising_Random_Address(unsigned int stack_id, uint8_t handle,
                                                       const BTS_BD_ADDR_t* addr)
{
    Call c("BTS_GAP_LE_Set_Extended_Advertising_Random_Address", stack_id,
           Args(stack_id, unsigned(handle), AddrText(addr)));
    if (!c.ok()) return c.result();
    if (!ExtendedSupported()) return c.set(BTS_ERROR_FEATURE_NOT_AVAILABLE);
    // The random address can only be set on a set that already exists; it is stored even while the
    // set is enabled.
    LocalAdvSet* s = ExtSet(c, handle, false);
    if (!s || !addr) return c.set(BTS_ERROR_INVALID_PARAMETER);
    s->random_address = FromStack(addr);
    return 0;
}

int BTS_GAP_LE_Set_Extended_Advertising_Data(unsigned int stack_id, uint8_t handle, uint32_t operation,
                                             uint32_t length, const uint8_t* data)
{
    return SetExtData("BTS_GAP_LE_Set_Extended_Advertising_Data", stack_id, handle, operation, length, data, false);
}

int BTS_GAP_LE_Set_Extended_Scan_Response_Data(unsigned int stack_id, uint8_t handle, uint32_t operation,
                                               uint32_t length, const uint8_t* data)
{
    return SetExtData("BTS_GAP_LE_Set_Extended_Scan_Response_Data", stack_id, handle, operation, length, data, true);
}

int BTS_GAP_LE_Enable_Extended_Advertising(unsigned int stack_id, uint8_t handle, uint32_t duration,
                                           uint32_t max_events, BTS_GAP_LE_Event_Callback_t cb, void* param)
{
    Call c("BTS_GAP_LE_Enable_Extended_Advertising", stack_id, Args(stack_id, unsigned(handle), duration, max_events));
    if (!c.ok()) return c.result();
    if (!ExtendedSupported()) return c.set(BTS_ERROR_FEATURE_NOT_AVAILABLE);
    LocalAdvSet* s = ExtSet(c, handle, false);
    if (!s || !cb) return c.set(BTS_ERROR_INVALID_PARAMETER);
    bool scannable = s->properties & BTS_ADV_PROP_SCANNABLE;
    // A scannable set using extended PDUs must have a non-empty scan response before it is
    // enabled.
    if (scannable && !(s->properties & BTS_ADV_PROP_LEGACY) && s->scan_rsp.empty())
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    if (s->enabled) return c.set(BTS_ERROR_ADVERTISING_ACTIVE);
    s->enabled = true;
    // Callbacks are keyed by set handle; the legacy advertiser uses key -1 (see
    // Advertising_Enable).
    c.stack().adv_cb[handle] = {cb, param};
    return 0;
}

int BTS_GAP_LE_Disable_Extended_Advertising(unsigned int stack_id, uint8_t handle)
{
    Call c("BTS_GAP_LE_Disable_Extended_Advertising", stack_id, Args(stack_id, unsigned(handle)));
    if (!c.ok()) return c.result();
    LocalAdvSet* s = ExtSet(c, handle, false);
    // Disabling an unknown set and disabling an already disabled set both return INVALID_STATE.
    // The stored callback is left in adv_cb.
    if (!s || !s->enabled) return c.set(BTS_ERROR_INVALID_STATE);
    s->enabled = false;
    return 0;
}

int BTS_GAP_LE_Remove_Advertising_Set(unsigned int stack_id, uint8_t handle, uint32_t* removed)
{
    Call c("BTS_GAP_LE_Remove_Advertising_Set", stack_id, Args(stack_id, unsigned(handle)));
    if (!c.ok()) return c.result();
    if (!removed) return c.set(BTS_ERROR_INVALID_PARAMETER);
    LocalAdvSet* s = ExtSet(c, handle, false);
    // An unknown handle is not an error: *removed is 0 and the call succeeds.
    if (s && s->enabled) return c.set(BTS_ERROR_ADVERTISING_ACTIVE);
    *removed = c.stack().ext_adv.erase(handle) ? 1 : 0;
    return 0;
}

int BTS_GAP_LE_Set_Random_Address(unsigned int stack_id, const BTS_BD_ADDR_t* addr)
{
    Call c("BTS_GAP_LE_Set_Random_Address", stack_id, Args(stack_id, AddrText(addr)));
    if (!c.ok()) return c.result();
    if (!addr) return c.set(BTS_ERROR_INVALID_PARAMETER);
    // The random address is kept controller-wide in I(), not per stack, but only this stack's
    // legacy advertiser blocks the change.
    if (c.stack().legacy_adv.enabled) return c.set(BTS_ERROR_ADVERTISING_ACTIVE);
    I().legacy_random_address = FromStack(addr);
    return 0;
}

int BTS_GAP_LE_Set_Advertising_Data(unsigned int stack_id, uint32_t length, const uint8_t* data)
{
    return SetLegacyData("BTS_GAP_LE_Set_Advertising_Data", stack_id, length, data, false);
}

int BTS_GAP_LE_Set_Scan_Response_Data(unsigned int stack_id, uint32_t length, const uint8_t* data)
{
    return SetLegacyData("BTS_GAP_LE_Set_Scan_Response_Data", stack_id, length, data, true);
}

int BTS_GAP_LE_Advertising_Enable(unsigned int stack_id, const BTS_Adv_Params_t* p, BTS_GAP_LE_Event_Callback_t cb,
                                  void* param)
{
    TraceArgs args(stack_id);
    if (p)
        args.Add("{kind=" + std::to_string(p->kind) + " int=" + std::to_string(p->interval_min) + ".." +
                             std::to_string(p->interval_max) + " ch=" + std::to_string(p->channel_map) +
                             " own=" + std::to_string(p->own_address_type) + "}");
    Call c("BTS_GAP_LE_Advertising_Enable", stack_id, std::move(args));
    if (!c.ok()) return c.result();
    // Only the three listed kinds are accepted; the interval, channel map and address checks match
    // the extended path.
    if (!p || !cb || (p->kind != BTS_ADV_IND && p->kind != BTS_ADV_SCAN_IND && p->kind != BTS_ADV_NONCONN_IND) ||
        !IntervalsOk(p->interval_min, p->interval_max) || p->channel_map == 0 || p->channel_map > 7 ||
        p->own_address_type > BTS_ADDRESS_RANDOM)
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    // The controller's lower bound for legacy-only advertising.
    if (!ExtendedSupported() && p->interval_min < 100) return c.set(BTS_ERROR_INVALID_PARAMETER);
    auto& s = c.stack().legacy_adv;
    // A second enable while one is active is refused, so the callback and parameters of the
    // running advertiser stay unchanged.
    if (s.enabled) return c.set(BTS_ERROR_ADVERTISING_ACTIVE);
    s.legacy = true;
    s.enabled = true;
    // The kind sets the flags: ADV_IND gives legacy, connectable and scannable; SCAN_IND gives
    // legacy and scannable; NONCONN_IND gives legacy only.
    s.properties = BTS_ADV_PROP_LEGACY | (p->kind == BTS_ADV_IND ? BTS_ADV_PROP_CONNECTABLE : 0) |
                   (p->kind != BTS_ADV_NONCONN_IND ? BTS_ADV_PROP_SCANNABLE : 0);
    s.interval_min = p->interval_min;
    s.interval_max = p->interval_max;
    s.channel_map = p->channel_map;
    s.own_address_type = p->own_address_type;
    s.primary_phy = s.secondary_phy = BTS_LE_PHY_1M;
    // The random address is copied at enable time; a later Set_Random_Address is refused while
    // enabled, so the copy stays current until disable.
    s.random_address = I().legacy_random_address;
    // Stays true after disable, so AdvertisingSets keeps listing the legacy advertiser, now as not
    // enabled.
    c.stack().legacy_adv_set_up = true;
    c.stack().adv_cb[-1] = {cb, param};
    return 0;
}

int BTS_GAP_LE_Advertising_Disable(unsigned int stack_id)
{
    Call c("BTS_GAP_LE_Advertising_Disable", stack_id, Args(stack_id));
    if (!c.ok()) return c.result();
    auto& s = c.stack().legacy_adv;
    // Disabling when not enabled returns INVALID_STATE; the legacy callback stays stored under -1.
    if (!s.enabled) return c.set(BTS_ERROR_INVALID_STATE);
    s.enabled = false;
    return 0;
}

} // extern "C"

namespace bluetopia_sim {

const Sim::Impl::Stack* Sim::Impl::NewestOpenLocked() const
{
    // Walks from the back so the stack added last that is still open wins.
    for (auto it = stacks.rbegin(); it != stacks.rend(); ++it)
        if (it->state.open) return &*it;
    return nullptr;
}

std::vector<LocalAdvSet> Sim::AdvertisingSets(unsigned stack_id) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    // Stack ids are 1-based indices into stacks, and 0 selects the newest open stack. An id past
    // the end gives an empty list, while a closed stack's id still returns its sets.
    const Impl::Stack* s = stack_id ? (stack_id <= m.stacks.size() ? &m.stacks[stack_id - 1] : nullptr)
                                    : m.NewestOpenLocked();
    std::vector<LocalAdvSet> out;
    if (!s) return out;
    // The legacy advertiser comes first, then each extended set in ext_adv's iteration order.
    if (s->legacy_adv_set_up) out.push_back(s->legacy_adv);
    for (const auto& [h, set] : s->ext_adv) out.push_back(set);
    return out;
}

std::vector<ScanReport> Sim::PhoneScan(bool active) const
{
    std::vector<ScanReport> out;
    Address pub = GetController().public_address;
    // Only enabled sets produce reports. The sets come from AdvertisingSets called with its
    // default argument.
    for (const auto& set : AdvertisingSets()) {
        if (!set.enabled) continue;
        ScanReport r;
        // A report is legacy either for the controller's legacy advertiser or for an extended set
        // configured with legacy PDUs.
        r.legacy = set.legacy || (set.properties & BTS_ADV_PROP_LEGACY);
        r.handle = set.handle;
        r.properties = set.properties;
        bool random = set.own_address_type == BTS_ADDRESS_RANDOM;
        // A random-address set with no random address stored reports a default-constructed
        // Address.
        r.address = random ? set.random_address.value_or(Address{}) : pub;
        r.address_type = random ? BTS_ADDRESS_RANDOM : BTS_ADDRESS_PUBLIC;
        r.primary_phy = set.primary_phy;
        r.secondary_phy = set.secondary_phy;
        r.tx_power = set.selected_tx_power;
        r.adv_data = set.adv_data;
        // A passive scan, or a set that is not scannable, leaves has_scan_rsp at its default and
        // scan_rsp empty.
        if (active && (set.properties & BTS_ADV_PROP_SCANNABLE)) {
            r.has_scan_rsp = true;
            r.scan_rsp = set.scan_rsp;
        }
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace bluetopia_sim
