// GAP module.
#include "bt_drivers/bluetopia/bluetopia_gap.h"

#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gap.cpp";

// Live means the magic set by init is still in place. Deinit and the failure path of init clear it
// before delete.
bool Live(const BluetopiaGap* gap)
{
    return gap && gap->magic == BLUETOPIA_GAP_MAGIC;
}

// Queries the stack's local LE address and tags it as public. The stack result goes through the
// error policy under the name BluetopiaGap_local_addr_get, even when called from init. A negative
// result gives 1 and leaves addr untouched.
int ReadAddress(unsigned stack_id, BluetopiaError* err, QorvBle_addr_t* addr)
{
    BTS_BD_ADDR_t a{};
    if (BluetopiaError_check(BTS_GAP_LE_Query_Local_Address(stack_id, &a), "BluetopiaGap_local_addr_get", __LINE__,
                             err) < 0)
        return 1;
    *addr = Bluetopia_addr_from_stack(BTS_ADDRESS_PUBLIC, &a);
    return 0;
}

} // namespace

int BluetopiaGap_init(BluetopiaGap** out, BluetopiaBsc* bsc, BluetopiaHci* hci, BluetopiaGatt* gatt, unsigned stack_id,
                      QorvBle_log_cb log, BluetopiaError* err)
{
    if (!out) return 1;
    auto* gap = new (std::nothrow) BluetopiaGap;
    if (!gap) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGap)));
        return 1;
    }
    gap->magic = BLUETOPIA_GAP_MAGIC;
    gap->stopped.store(0);
    gap->stack_id = stack_id;
    gap->log = log;
    gap->err = err;
    gap->scn = nullptr;
    gap->advs = nullptr;
    gap->conns = nullptr;
    QorvBle_addr_t addr;
    int ret;
    // The address is read before any submodule exists because the advertising submodule needs it.
    // A failure here only frees gap.
    if (ReadAddress(stack_id, err, &addr) != 0) goto fail;
    ret = BluetopiaGapScn_init(&gap->scn, bsc, hci, stack_id, log, err);
    if (ret != 0) {
        BT_ERR(log, "Scn init failed with exit code: %d", ret);
        goto fail;
    }
    // Advertising receives the address read above. If it fails, the scanner already built is
    // deinitialised before gap is freed.
    ret = BluetopiaGapAdvs_init(&gap->advs, bsc, hci, &addr, stack_id, log, err);
    if (ret != 0) {
        BT_ERR(log, "Advs init failed with exit code: %d", ret);
        BluetopiaGapScn_deinit(gap->scn);
        goto fail;
    }
    // Connections take the advertising submodule and GATT, so they are built last. A failure
    // unwinds the earlier submodules in reverse order of creation.
    ret = BluetopiaGapConns_init(&gap->conns, bsc, hci, gap->advs, gatt, stack_id, log, err);
    if (ret != 0) {
        BT_ERR(log, "Conns init failed with exit code: %d", ret);
        BluetopiaGapAdvs_deinit(gap->advs);
        BluetopiaGapScn_deinit(gap->scn);
        goto fail;
    }
    // Back-link from advertising to connections, set only once both exist. *out is written only
    // after every step has succeeded.
    gap->advs->conns = gap->conns;
    *out = gap;
    return 0;
fail:
    gap->magic = 0;
    delete gap;
    return 1;
}

int BluetopiaGap_resume(BluetopiaGap* gap, unsigned stack_id)
{
    if (!Live(gap)) return 2;
    // Adopts the new stack id, then resumes the submodules in init order and returns 1 at the
    // first failure. The stopped flag is cleared only after all three succeed.
    gap->stack_id = stack_id;
    int ret = BluetopiaGapScn_resume(gap->scn, stack_id);
    if (ret != 0) {
        BT_ERR(gap->log, "Scn resume failed with exit code: %d", ret);
        return 1;
    }
    ret = BluetopiaGapAdvs_resume(gap->advs, stack_id);
    if (ret != 0) {
        BT_ERR(gap->log, "Advs resume failed with exit code: %d", ret);
        return 1;
    }
    ret = BluetopiaGapConns_resume(gap->conns, stack_id);
    if (ret != 0) {
        BT_ERR(gap->log, "Conns resume failed with exit code: %d", ret);
        return 1;
    }
    gap->stopped.store(0);
    return 0;
}

int BluetopiaGap_stop(BluetopiaGap* gap)
{
    if (!Live(gap)) return 2;
    // Every submodule is stopped even when an earlier one fails. The result is 1 if any of them
    // failed, and the stopped flag is set regardless.
    int result = 0;
    // Connections first: closing one may stop its advertiser.
    int ret = BluetopiaGapConns_stop(gap->conns);
    if (ret != 0) {
        BT_ERR(gap->log, "Conns stop failed with exit code: %d", ret);
        result = 1;
    }
    ret = BluetopiaGapAdvs_stop(gap->advs);
    if (ret != 0) {
        BT_ERR(gap->log, "Advs stop failed with exit code: %d", ret);
        result = 1;
    }
    ret = BluetopiaGapScn_stop(gap->scn);
    if (ret != 0) {
        BT_ERR(gap->log, "Scn stop failed with exit code: %d", ret);
        result = 1;
    }
    gap->stopped.store(1);
    return result;
}

int BluetopiaGap_deinit(BluetopiaGap* gap)
{
    if (!gap) return 1;
    if (!Live(gap)) return 2;
    // Tears down in reverse order of creation and continues past failures. Gap is freed even when
    // a submodule reports an error.
    int result = 0;
    int ret = BluetopiaGapConns_deinit(gap->conns);
    if (ret != 0) {
        BT_ERR(gap->log, "Conns deinit failed with exit code: %d", ret);
        result = 1;
    }
    ret = BluetopiaGapAdvs_deinit(gap->advs);
    if (ret != 0) {
        BT_ERR(gap->log, "Advs deinit failed with exit code: %d", ret);
        result = 1;
    }
    ret = BluetopiaGapScn_deinit(gap->scn);
    if (ret != 0) {
        BT_ERR(gap->log, "Scn deinit failed with exit code: %d", ret);
        result = 1;
    }
    gap->magic = 0;
    delete gap;
    return result;
}

int BluetopiaGap_local_addr_get(BluetopiaGap* gap, QorvBle_addr_t* addr)
{
    // A stopped module returns 2 before the output pointer is checked. Otherwise the address is
    // read from the stack again on every call rather than cached from init.
    if (!Live(gap) || gap->stopped.load()) return 2;
    if (!addr) return 1;
    return ReadAddress(gap->stack_id, gap->err, addr);
}

int BluetopiaGap_scn_get(BluetopiaGap* gap, BluetopiaGapScn** scn)
{
    // Hands out a pointer borrowed from gap; BluetopiaGap_deinit frees the submodule. Returns 2
    // for a non-live gap or a null output, and the other getters follow the same rule.
    if (!Live(gap) || !scn) return 2;
    *scn = gap->scn;
    return 0;
}

int BluetopiaGap_advs_get(BluetopiaGap* gap, BluetopiaGapAdvs** advs)
{
    if (!Live(gap) || !advs) return 2;
    *advs = gap->advs;
    return 0;
}

int BluetopiaGap_conns_get(BluetopiaGap* gap, BluetopiaGapConns** conns)
{
    if (!Live(gap) || !conns || !gap->conns) return 2;
    *conns = gap->conns;
    return 0;
}
