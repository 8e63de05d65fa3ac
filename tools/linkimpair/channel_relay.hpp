#pragma once
// One relay process serving many impaired channels (the directions of many links) from one
// epoll loop: each channel is one bound UDP socket and one ImpairedLink; one timer descriptor
// wakes the loop when the earliest channel has a datagram due.
//
// Commands on standard input, answered on standard output:
//   set LISTEN CONDITION...   changes the named conditions of the channel bound to LISTEN;
//                             answers "linkimpair: set FROM->TO LISTEN CONDITIONS"
//   stats                     one line "linkimpair: stats FROM->TO LISTEN COUNTERS" per
//                             channel, then "linkimpair: end of stats"

#include <cstdint>
#include <vector>

#include "common/pcap_writer.hpp"
#include "linkimpair/channel_file.hpp"

namespace linkimpair {

// Relays until a stop signal arrives on sig_fd (returns 0) or the loop fails (returns 1); the
// channels' counters go to standard error at the end. A socket that cannot be bound returns 1
// at once, after the line "linkimpair: cannot bind ENDPOINT: REASON". A datagram from a source
// that is none of the channel's senders is refused (counted; the first one of each channel is
// logged). `pcap` (may be null; one interface per link of `file`) records every datagram as it
// enters a channel, before the channel's conditions, on its link's interface: what each node
// sent, at the time it sent it, once per link it crosses.
int RelayChannels(const ChannelFile& file, std::uint64_t seed, int hold_ms, int sig_fd,
                  linktools::PcapngWriter* pcap);

}  // namespace linkimpair
