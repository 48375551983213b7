/* SPDX-License-Identifier: GPL-2.0 */
/* Match data of the ebtables match "set", as the userspace extension fills it
 * (native byte order). */
#ifndef EBT_IPSET_H
#define EBT_IPSET_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
typedef uint16_t __u16;
typedef uint8_t __u8;
#endif

/* flags bit 0; the whole flags byte is also ipset's direction flags, whose
 * bit 0 is unused (IPSET_DIM_ONE_SRC is bit 1). */
#define EBT_IPSET_INVERT 0x01
/* The largest dimension ipset tests. */
#define EBT_IPSET_DIM_MAX 6

struct ebt_ipset_info {
	__u16 index;   /* ipset index of the set; 65535 is no set */
	__u8 dim;      /* packet fields compared, 0..6 */
	__u8 flags;    /* EBT_IPSET_INVERT | ipset direction flags */
	__u8 family;   /* family of the test: 2 IPv4, 10 IPv6 */
	__u8 spare;
} __attribute__((packed));

#endif
