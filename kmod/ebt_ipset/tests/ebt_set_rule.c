/*
 * Test helper: installs or removes one bridge rule "match set ... DROP" in a
 * table of its own, through nf_tables' x_tables compatibility layer, which is
 * how the kernel hands the rule to the "set" match (stock ebtables cannot
 * name this match).
 *
 *   ebt-set-rule add INDEX DIM FLAGS FAMILY   exit 0, or the kernel's errno
 *                                             printed as "refused: -N (text)"
 *   ebt-set-rule del                          removes the table and its rule
 */
#include <errno.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter_bridge.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ebt_ipset.h"

/* The add and del commands both name this table. Deleting it removes the chain and rule it holds,
   so del needs no arguments. */
static const char table_name[] = "qorv_set_test";
static const char chain_name[] = "forward";

/* Base 0 lets strtoul read decimal, 0x-prefixed hex or 0-prefixed octal. Empty text, trailing
   characters, overflow (errno set) and values above max are all refused. */
static int parse_number(const char *text, unsigned long max, unsigned long *out)
{
    char *end = NULL;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno || end == text || *end || v > max) {
        fprintf(stderr, "ebt-set-rule: bad number '%s'\n", text);
        return -1;
    }
    *out = v;
    return 0;
}

/* The same builder serves both creating and deleting, depending on type and flags. Each put_
   function writes into the batch's current slot and then moves to the next one. */
static void put_table(struct mnl_nlmsg_batch *batch, uint16_t type, uint16_t flags, uint32_t seq)
{
    struct nftnl_table *t = nftnl_table_alloc();
    nftnl_table_set_str(t, NFTNL_TABLE_NAME, table_name);
    struct nlmsghdr *nlh = nftnl_nlmsg_build_hdr(mnl_nlmsg_batch_current(batch), type, NFPROTO_BRIDGE, flags, seq);
    nftnl_table_nlmsg_build_payload(nlh, t);
    nftnl_table_free(t);
    mnl_nlmsg_batch_next(batch);
}

static void put_chain(struct mnl_nlmsg_batch *batch, uint32_t seq)
{
    struct nftnl_chain *c = nftnl_chain_alloc();
    nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, table_name);
    nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, chain_name);
    nftnl_chain_set_str(c, NFTNL_CHAIN_TYPE, "filter");
    /* The chain sits on the bridge forward hook with an accept policy. Only frames forwarded
       across the bridge meet the rule, and those that do not match pass. */
    nftnl_chain_set_u32(c, NFTNL_CHAIN_HOOKNUM, NF_BR_FORWARD);
    nftnl_chain_set_s32(c, NFTNL_CHAIN_PRIO, 0);
    nftnl_chain_set_u32(c, NFTNL_CHAIN_POLICY, NF_ACCEPT);
    struct nlmsghdr *nlh = nftnl_nlmsg_build_hdr(mnl_nlmsg_batch_current(batch), NFT_MSG_NEWCHAIN, NFPROTO_BRIDGE,
                                                 NLM_F_CREATE, seq);
    nftnl_chain_nlmsg_build_payload(nlh, c);
    nftnl_chain_free(c);
    mnl_nlmsg_batch_next(batch);
}

static void put_rule(struct mnl_nlmsg_batch *batch, const struct ebt_ipset_info *info, uint32_t seq)
{
    struct nftnl_rule *r = nftnl_rule_alloc();
    nftnl_rule_set_str(r, NFTNL_RULE_TABLE, table_name);
    nftnl_rule_set_str(r, NFTNL_RULE_CHAIN, chain_name);
    nftnl_rule_set_u32(r, NFTNL_RULE_FAMILY, NFPROTO_BRIDGE);

    struct nftnl_expr *match = nftnl_expr_alloc("match");
    /* "set" at revision 0 selects the x_tables match registered for the bridge family. */
    nftnl_expr_set_str(match, NFTNL_EXPR_MT_NAME, "set");
    nftnl_expr_set_u32(match, NFTNL_EXPR_MT_REV, 0);
    /* x_tables data is padded to 8 bytes; the expression takes the buffer. */
    char *data = calloc(1, 8);
    if (!data) {
        perror("ebt-set-rule");
        exit(2);
    }
    /* struct ebt_ipset_info is packed into 6 bytes (2 + 1 + 1 + 1 + 1), so the last 2 bytes of the
       8-byte buffer stay zero from calloc. */
    memcpy(data, info, sizeof *info);
    nftnl_expr_set(match, NFTNL_EXPR_MT_INFO, data, 8);
    nftnl_rule_add_expr(r, match);

    struct nftnl_expr *verdict = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_VERDICT, NF_DROP);
    nftnl_rule_add_expr(r, verdict);

    /* NLM_F_ACK asks the kernel to answer even on success, so that send_batch always has a reply
       to wait for. */
    struct nlmsghdr *nlh = nftnl_nlmsg_build_hdr(mnl_nlmsg_batch_current(batch), NFT_MSG_NEWRULE, NFPROTO_BRIDGE,
                                                 NLM_F_APPEND | NLM_F_CREATE | NLM_F_ACK, seq);
    nftnl_rule_nlmsg_build_payload(nlh, r);
    nftnl_rule_free(r);
    mnl_nlmsg_batch_next(batch);
}

/* Sends the batch; returns 0 or the kernel's negative errno. */
static int send_batch(struct mnl_nlmsg_batch *batch)
{
    struct mnl_socket *nl = mnl_socket_open(NETLINK_NETFILTER);
    if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        perror("ebt-set-rule: netlink");
        exit(2);
    }
    unsigned portid = mnl_socket_get_portid(nl);
    if (mnl_socket_sendto(nl, mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch)) < 0) {
        perror("ebt-set-rule: send");
        exit(2);
    }
    static char buf[8192];
    int result = 0;
    ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    while (n > 0) {
        /* With no callbacks given, an error reply makes mnl_cb_run return -1 with errno set from
           the kernel's code. A zero-error acknowledgement returns MNL_CB_STOP and ends the loop. */
        int r = mnl_cb_run(buf, (size_t)n, 0, portid, NULL, NULL);
        if (r == -1) {
            result = -errno;
            break;
        }
        if (r <= MNL_CB_STOP)
            break;
        n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    }
    mnl_socket_close(nl);
    return result;
}

int main(int argc, char **argv)
{
    static char buf[16384];
    /* The sequence numbers only need to differ from one message to the next, so the clock gives a
       starting point, and every message takes the next number. */
    uint32_t seq = (uint32_t)time(NULL);
    struct mnl_nlmsg_batch *batch = mnl_nlmsg_batch_start(buf, sizeof buf);
    /* The begin and end markers make the kernel apply the messages between them as one
       transaction. A refused rule therefore leaves no table or chain behind. */
    nftnl_batch_begin(mnl_nlmsg_batch_current(batch), seq++);
    mnl_nlmsg_batch_next(batch);

    if (argc == 6 && strcmp(argv[1], "add") == 0) {
        unsigned long index, dim, flags, family;
        if (parse_number(argv[2], 0xFFFF, &index) || parse_number(argv[3], 0xFF, &dim) ||
            parse_number(argv[4], 0xFF, &flags) || parse_number(argv[5], 0xFF, &family))
            return 2;
        /* The fields are given in the struct's order: index, dim, flags, family, spare. */
        struct ebt_ipset_info info = {(uint16_t)index, (uint8_t)dim, (uint8_t)flags, (uint8_t)family, 0};
        put_table(batch, NFT_MSG_NEWTABLE, NLM_F_CREATE, seq++);
        put_chain(batch, seq++);
        put_rule(batch, &info, seq++);
    } else if (argc == 2 && strcmp(argv[1], "del") == 0) {
        put_table(batch, NFT_MSG_DELTABLE, NLM_F_ACK, seq++);
    } else {
        fprintf(stderr, "usage: ebt-set-rule add INDEX DIM FLAGS FAMILY | del\n");
        return 2;
    }
    nftnl_batch_end(mnl_nlmsg_batch_current(batch), seq++);
    mnl_nlmsg_batch_next(batch);

    int r = send_batch(batch);
    mnl_nlmsg_batch_stop(batch);
    if (r != 0) {
        /* send_batch returns a negative errno, so it is negated before strerror reads it. */
        printf("refused: %d (%s)\n", r, strerror(-r));
        return 1;
    }
    printf("ok\n");
    return 0;
}
