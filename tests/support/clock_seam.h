// SPDX-License-Identifier: MIT
// The in-process clock override under its former name, for the tool tests
// until they are regrouped by subject; new code includes clock_override.h.
#pragma once

#include "clock_override.h"
