// SPDX-License-Identifier: MIT
// The link types of the captures read here, by libpcap's DLT_ names:
// libpcap's own header where the build has it, else Linux's numbers for
// them (a file's LINKTYPE_RAW is read as DLT_RAW, as libpcap does).
#pragma once

#if __has_include(<pcap/dlt.h>)
#include <pcap/dlt.h>
#else
#define DLT_NULL 0
#define DLT_EN10MB 1
#define DLT_RAW 12
#define DLT_LOOP 108
#define DLT_LINUX_SLL 113
#define DLT_IPV4 228
#define DLT_LINUX_SLL2 276
#endif
