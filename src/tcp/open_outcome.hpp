#pragma once

#include <cstdint>

namespace tcp {

// How an opening ended, for the calls and the listener waiting on it.
enum class OpenOutcome : std::uint8_t { Pending, Established, Failed, Refused, Reset };

}  // namespace tcp
