// SPDX-License-Identifier: GPL-2.0
/*
 * ebt_ipset: the ebtables match "set". A bridged frame matches when the IP
 * packet it carries is (or, inverted, is not) a member of an ipset.
 */
#include <linux/if_ether.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter_bridge/ebtables.h>
#include <linux/skbuff.h>

#include "ebt_ipset.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("ebtables: match bridged packets against an ipset");
MODULE_ALIAS("ebt_set");

/*
 * ip_set_test() reads the IP header of the packet whatever the frame is, so
 * only frames whose EtherType carries the family of the rule, with that
 * header in the linear data, are tested. Other frames (ARP, the other IP
 * version, truncated ones) never match, inverted or not.
 */
static bool frame_carries_family(const struct sk_buff *skb, u8 family)
{
	unsigned int need;
	__be16 proto;

	switch (family) {
	case NFPROTO_IPV4:
		proto = htons(ETH_P_IP);
		need = sizeof(struct iphdr);
		break;
	case NFPROTO_IPV6:
		proto = htons(ETH_P_IPV6);
		need = sizeof(struct ipv6hdr);
		break;
	default:
		return false;
	}
	if (skb->protocol != proto)
		return false;
	if (skb_network_offset(skb) < 0)
		return false;
	return skb_headlen(skb) >= skb_network_offset(skb) + need;
}

static bool ebt_ipset_mt(const struct sk_buff *skb, struct xt_action_param *par)
{
	const struct ebt_ipset_info *info = par->matchinfo;
	struct ip_set_adt_opt opt = {
		.family = info->family,
		.dim = info->dim,
		.flags = info->flags,
		.cmdflags = 0,
		.ext.timeout = UINT_MAX,
	};
	bool member;

	if (!frame_carries_family(skb, info->family))
		return false;
	member = ip_set_test(info->index, skb, par, &opt) != 0;
	return member ^ !!(info->flags & EBT_IPSET_INVERT);
}

static int ebt_ipset_mt_check(const struct xt_mtchk_param *par)
{
	const struct ebt_ipset_info *info = par->matchinfo;

	if (ip_set_nfnl_get_byindex(par->net, info->index) == IPSET_INVALID_ID) {
		pr_warn("Cannot find set identified by id %u to match\n", info->index);
		return -ENOENT;
	}
	if (info->dim > EBT_IPSET_DIM_MAX) {
		pr_warn("Protocol error: set match dimension is over the limit!\n");
		ip_set_nfnl_put(par->net, info->index);
		return -ERANGE;
	}
	return 0;
}

static void ebt_ipset_mt_destroy(const struct xt_mtdtor_param *par)
{
	const struct ebt_ipset_info *info = par->matchinfo;

	ip_set_nfnl_put(par->net, info->index);
}

static struct xt_match ebt_ipset_mt_reg __read_mostly = {
	.name = "set",
	.revision = 0,
	.family = NFPROTO_BRIDGE,
	.match = ebt_ipset_mt,
	.checkentry = ebt_ipset_mt_check,
	.destroy = ebt_ipset_mt_destroy,
	.matchsize = sizeof(struct ebt_ipset_info),
	.me = THIS_MODULE,
};

static int __init ebt_ipset_init(void)
{
	return xt_register_match(&ebt_ipset_mt_reg);
}

static void __exit ebt_ipset_fini(void)
{
	xt_unregister_match(&ebt_ipset_mt_reg);
}

module_init(ebt_ipset_init);
module_exit(ebt_ipset_fini);
