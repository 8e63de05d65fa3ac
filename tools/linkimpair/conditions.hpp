#pragma once
// Conditions of a link written as words "key=value", as a topology and the relay's channel
// file give them: rate=10mbit (kbit, mbit, gbit; 0 for no limit), delay=20ms, jitter=2ms,
// loss=0.5%, dup=1%, reorder=1%, queue=50 (packets).

#include <optional>
#include <string>
#include <string_view>

#include "linkimpair/impair_model.hpp"

namespace linkimpair {

// Applies one word to `rates`; returns what is wrong with it, or nullopt.
std::optional<std::string> ApplyCondition(std::string_view word, ImpairRates& rates);

// The conditions of `rates` as words, only those that differ from no impairment, in the
// order of the list above (rates in the largest unit that keeps them whole).
std::string ConditionWords(const ImpairRates& rates);

// Parses "10mbit" and its kin into bits per second.
std::optional<std::uint64_t> ParseRate(std::string_view text);

}  // namespace linkimpair
