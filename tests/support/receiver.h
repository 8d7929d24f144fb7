// SPDX-License-Identifier: MIT
// What this header used to hold (the receiver, hex(), is_little_endian(),
// open_fd_count()), for the tool tests until they are regrouped by subject;
// new code includes loopback.h, bytes.h and faults.h.
#pragma once

#include "bytes.h"
#include "faults.h"
#include "loopback.h"
