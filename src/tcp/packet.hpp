#pragma once
// Everything of the segment codec in one include.

#include "tcp/send_request.hpp"
#include "wire/tcp_checksum.hpp"
#include "wire/tcp_segment.hpp"
