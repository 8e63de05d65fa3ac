#pragma once
// The retransmission timer of a standard-profile connection (RFC 6298): a smoothed round trip
// and its variation, the timeout srtt + max(G, 4 * rttvar) within a floor and a ceiling, and an
// exponential back-off that a new sample undoes.

#include <chrono>

namespace tcp {

class Rfc6298Rto {
 public:
  // RFC 6298 2.1: before any sample.
  static constexpr std::chrono::nanoseconds kInitial = std::chrono::seconds(1);
  // The floor: RFC 6298 2.4 asks for 1 s, which makes every loss that a duplicate
  // acknowledgement misses cost a second; 200 ms (as the Linux kernel) is above the delayed
  // acknowledgements of standard peers and a few times the round trips of a lab.
  static constexpr std::chrono::nanoseconds kMin = std::chrono::milliseconds(200);
  // RFC 6298 5.7: the RTO after a SYN's timeout, until the first sample.
  static constexpr std::chrono::nanoseconds kAfterSynLoss = std::chrono::seconds(3);
  // RFC 6298 2.5: a ceiling of at least 60 s.
  static constexpr std::chrono::nanoseconds kMax = std::chrono::seconds(60);
  // The clock granularity G: this node's clock reads nanoseconds.
  static constexpr std::chrono::nanoseconds kGranularity = std::chrono::milliseconds(1);
  // RFC 6298 2.3: alpha = 1/8, beta = 1/4, K = 4.
  static constexpr int kAlphaShift = 3;
  static constexpr int kBetaShift = 2;
  static constexpr int kK = 4;

  // A round-trip measurement (RFC 6298 2.2 and 2.3); undoes the back-off.
  void Sample(std::chrono::nanoseconds r);
  // RFC 6298 5.5: the timer expired.
  void BackOff();
  // RFC 6298 5.7: a SYN went again before any sample; data starts with an RTO of 3 s.
  void RestartAfterSynLoss() {
    if (!has_sample_) rto_ = kAfterSynLoss;
  }

  std::chrono::nanoseconds Rto() const { return rto_; }
  std::chrono::nanoseconds Srtt() const { return srtt_; }
  std::chrono::nanoseconds RttVar() const { return rttvar_; }
  bool HasSample() const { return has_sample_; }

 private:
  void Compute();

  bool has_sample_ = false;
  std::chrono::nanoseconds srtt_{0};
  std::chrono::nanoseconds rttvar_{0};
  std::chrono::nanoseconds rto_ = kInitial;
};

}  // namespace tcp
