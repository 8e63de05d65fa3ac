#pragma once
// The TCP socket interface in one include.

#include "tcp/proto/close_calls.hpp"
#include "tcp/proto/connections.hpp"
#include "tcp/proto/data_calls.hpp"
#include "tcp/proto/demux.hpp"
#include "tcp/proto/driver.hpp"
#include "tcp/proto/errors.hpp"
#include "tcp/proto/isn_generator.hpp"
#include "tcp/proto/open_calls.hpp"
#include "tcp/proto/packet_sender.hpp"
#include "tcp/proto/refresh_socket_table.hpp"
