// SPDX-License-Identifier: MIT
#include "filter.h"

namespace ce::listen {

// Rejects an event at the first non-empty set that lacks its value; empty sets are passed over.
bool Filter::matches(const decode::Event& e) const {
  const decode::Frame& f = e.frame;
  if (!event_types_.empty() && !event_types_.contains(f.event_type))
    return false;
  // An event without a cevent has no type to look up, so any --type filter rejects it.
  if (!types_.empty() && (!e.cevent || !types_.contains(e.cevent->type)))
    return false;
  if (!names_.empty() && !names_.contains(decode::name_of(f))) return false;
  return true;
}

}  // namespace ce::listen
