#pragma once
// The TCP socket interface in one include.

#include "tcp/close_calls.hpp"
#include "tcp/connections.hpp"
#include "tcp/data_calls.hpp"
#include "tcp/demux.hpp"
#include "tcp/driver.hpp"
#include "tcp/errors.hpp"
#include "tcp/isn_generator.hpp"
#include "tcp/open_calls.hpp"
#include "tcp/packet_sender.hpp"
#include "tcp/refresh_socket_table.hpp"
