#pragma once
// Everything of the segment codec in one include.

#include "tcp/packet/checksum.hpp"
#include "tcp/packet/send_request.hpp"
#include "tcp/packet/tcp_packet.hpp"
