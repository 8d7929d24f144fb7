// SPDX-License-Identifier: MIT
// Which events ce-listen prints: --event-type, --type (a cevent's type) and
// --name. A filter given more than once matches any of its values;
// different filters must all match; no filter at all matches everything.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "ce/receive/decoder.h"

namespace ce::listen {

class Filter {
 public:
  void add_event_type(uint32_t t) { event_types_.insert(t); }
  void add_type(uint16_t t) { types_.insert(t); }
  // Compared with the name's bytes before its first NUL.
  void add_name(std::string_view name) { names_.emplace(name); }

  // Some filter was given: the summary then counts what it left out.
  bool active() const {
    return !event_types_.empty() || !types_.empty() || !names_.empty();
  }
  // (Asked of every event: without a filter, inline.)
  bool wanted(const decode::Event& e) const { return !active() || matches(e); }

 private:
  bool matches(const decode::Event& e) const;

  std::set<uint32_t> event_types_;
  std::set<uint16_t> types_;
  std::set<std::string, std::less<>> names_;
};

}  // namespace ce::listen
