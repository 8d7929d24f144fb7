// SPDX-License-Identifier: MIT
// The receiver and the byte helpers under their former name, for the tool
// tests until they are regrouped by subject; new code includes loopback.h
// and bytes.h.
#pragma once

#include "bytes.h"
#include "loopback.h"
