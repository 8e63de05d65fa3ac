#include "tcp/rto.hpp"

#include <algorithm>

namespace tcp {

void Rfc6298Rto::Sample(std::chrono::nanoseconds r) {
  if (r.count() < 0) r = std::chrono::nanoseconds(0);
  if (!has_sample_) {
    srtt_ = r;
    rttvar_ = r / 2;
    has_sample_ = true;
  } else {
    const auto diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = rttvar_ - rttvar_ / (1 << kBetaShift) + diff / (1 << kBetaShift);
    srtt_ = srtt_ - srtt_ / (1 << kAlphaShift) + r / (1 << kAlphaShift);
  }
  Compute();
}

void Rfc6298Rto::Compute() {
  rto_ = std::clamp(srtt_ + std::max(kGranularity, kK * rttvar_), kMin, kMax);
}

void Rfc6298Rto::BackOff() {
  rto_ = std::min(rto_ * 2, kMax);
}

}  // namespace tcp
