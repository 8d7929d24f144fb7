// The lines ce-listen prints for a decoded event: text for people, or one
// JSON object per line.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "decoder.h"

namespace ce::listen {

struct Received {
  timespec time{};     // when it arrived, real-time clock
  sockaddr_in from{};  // the sender's address and port
  size_t len = 0;      // datagram bytes
};

// Appends one line, newline included.
void append_text(std::string& out, const decode::Event& e);
void append_json(std::string& out, const decode::Event& e, const Received& r);

// "2023-11-14T22:13:20.123Z" for milliseconds since the epoch; any int64.
std::string utc_time_ms(int64_t ms);

// "127.0.0.1:52032"
std::string address(const sockaddr_in& sa);

}  // namespace ce::listen
