// SPDX-License-Identifier: MIT
#include "support/recording.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "ce_events.h"

namespace ce::test {

namespace {
// With kTries this makes at least 500 * 20 ms = 10 seconds before a loop gives up.
constexpr auto kPollEvery = std::chrono::milliseconds(20);
constexpr int kTries = 500;  // bounds a recorder that records nothing
}  // namespace

// Each call reads the file again from the start, and what was found before an error is still
// returned, so it can be polled while the recorder writes.
std::vector<std::vector<uint8_t>> datagrams_in(const std::string& file,
                                               uint16_t port) {
  std::vector<std::vector<uint8_t>> found;
  try {
    auto capture = ce::receive::CaptureReader::open_file(file, port);
    while (capture->next(64, [&](const ce::receive::Datagram& c) {
      found.emplace_back(c.bytes.begin(), c.bytes.end());
    }) != -1) {
    }
  } catch (const ce::receive::Error&) {
    // not written yet, or a record half written
  }
  return found;
}

void Recording::start(const std::string& ready) {
  if (!process_.wait_for_err(ready)) {
    const std::string err = process_.err();
    // Leaving out the first letter matches "Permission" and "permission" alike. This case returns
    // normally, with the reason in unavailable_; other failures throw.
    if (err.find("ermission") != std::string::npos ||
        err.find("not permitted") != std::string::npos)
      unavailable_ = "may not capture here: " + err;
    else
      throw std::runtime_error("the recorder did not start: " + err);
    return;
  }
  // Probes are sent until one shows up in the recording, so several may be in it by the time this
  // returns.
  for (int tries = 0; probes() == 0; ++tries) {
    if (tries == kTries)
      throw std::runtime_error("the recorder records nothing: " + err());
    ce_send_to_port(probe_.port(), "probe", 5);
    std::this_thread::sleep_for(kPollEvery);
  }
}

int Recording::stop_when(uint16_t port, size_t datagrams) {
  // Running out of tries is not reported: the recorder is stopped all the same, and only its exit
  // status comes back. Asking for 0 datagrams stops it at once.
  for (int tries = 0;
       tries < kTries && datagrams_in(file_, port).size() < datagrams; ++tries)
    std::this_thread::sleep_for(kPollEvery);
  process_.signal(SIGINT);
  return process_.wait();
}

}  // namespace ce::test
