// SPDX-License-Identifier: MIT
// A load of cevents sent through the library from several threads at once,
// each event naming its sender and sequence number so that a receiver can
// tell every one apart and see that it arrived intact.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ce::test {

// Sender threads for a load: 8, or one fewer than the cores where there are
// fewer, leaving one for the receiver; at least one.
unsigned load_threads();

// Events that a receiver whose socket has rcvbuf bytes of receive buffer
// (as getsockopt reports it) holds with room to spare, and loopback's
// queue too: the window for LoadSender.
uint64_t load_window(int rcvbuf);

// Sends the seq-th cevent of sender.
void send_load_cevent(uint32_t sender, uint32_t seq);

// Datagram bytes of each load cevent.
inline constexpr size_t kLoadDatagramLen = 104 + 24;

// Checks a received datagram against the load cevent it names and returns
// what is wrong with it, or empty when it is intact; sender and seq are set
// from its data as soon as the data is there to read.
std::string check_load_cevent(const uint8_t* bytes, size_t len,
                              uint32_t& sender, uint32_t& seq);

// Sends events_per_thread load cevents from each of threads threads at full
// speed, but never more than window events ahead of received() (0: no
// limit), so that a receiver whose buffers hold window events loses none.
class LoadSender {
 public:
  LoadSender(unsigned threads, uint32_t events_per_thread, uint64_t window,
             std::function<uint64_t()> received);
  ~LoadSender();
  LoadSender(const LoadSender&) = delete;
  LoadSender& operator=(const LoadSender&) = delete;

  // Makes the senders give up at their next wait, as when the receiver
  // stopped; then waits for them.
  void stop();
  // Waits for the senders to finish.
  void join();
  // Events handed to the library so far.
  uint64_t sent() const { return sent_.load(); }

 private:
  void run(uint32_t sender);

  const uint32_t events_per_thread_;
  const uint64_t window_;
  const std::function<uint64_t()> received_;
  std::atomic<uint64_t> slots_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace ce::test
