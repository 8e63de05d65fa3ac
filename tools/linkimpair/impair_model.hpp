#pragma once
// Seeded impairment decisions for one direction of a relayed link: whether a datagram is
// dropped, sent twice, held back behind its successor, and how long it is delayed. The same
// seed and rates always give the same sequence of decisions.

#include <cstddef>
#include <cstdint>
#include <random>

namespace linkimpair {

struct ImpairRates {
  double loss = 0;             // probability that a datagram is dropped
  double dup = 0;              // probability that a forwarded datagram is sent twice
  double reorder = 0;          // probability that a forwarded datagram is held back
  int delay_ms = 0;            // base delay of every forwarded datagram
  int jitter_ms = 0;           // uniform offset in [-jitter_ms, +jitter_ms] added to the delay
  std::uint64_t rate_bps = 0;  // bits per second of the line; 0: as fast as the machine
  std::size_t queue_packets = kDefaultQueuePackets;  // waiting room before the line (with a rate)

  static constexpr std::size_t kDefaultQueuePackets = 1000;

  bool operator==(const ImpairRates&) const = default;
};

struct ImpairDecision {
  bool drop = false;
  bool duplicate = false;
  bool hold = false;
  int delay_ms = 0;
  double jitter_draw = 0;  // in [0, 1): places the delay within the jitter, under any rates

  bool operator==(const ImpairDecision&) const = default;
};

class ImpairModel {
 public:
  ImpairModel(const ImpairRates& rates, std::uint64_t seed);

  // Decides the fate of the next datagram. Every call draws the same number of random values
  // whatever the outcome, so raising one rate never shifts the decisions of another kind.
  // Two holds never follow each other without a forwarded datagram between them, so a held
  // datagram always has a successor to wait for.
  ImpairDecision Next();

  // New rates for the datagrams still to come; the generator carries on where it was.
  void SetRates(const ImpairRates& rates) { rates_ = rates; }
  const ImpairRates& rates() const { return rates_; }

  // The delay of a datagram whose jitter draw is `draw`, under `rates`: the same draw gives
  // the datagram its place within the jitter when the delay or the jitter changes.
  static int DelayMs(const ImpairRates& rates, double draw);

 private:
  double Uniform();  // in [0, 1)

  ImpairRates rates_;
  std::mt19937_64 rng_;
  bool holding_ = false;
};

}  // namespace linkimpair
