#pragma once
// Everything of the connection engine in one include.

#include "tcp/socket/calls.hpp"
#include "tcp/socket/listener.hpp"
#include "tcp/socket/machine_data.hpp"
#include "tcp/socket/receiver.hpp"
#include "tcp/socket/records.hpp"
#include "tcp/socket/ring.hpp"
#include "tcp/socket/segment_builder.hpp"
#include "tcp/socket/sender.hpp"
#include "tcp/socket/seq.hpp"
#include "tcp/socket/state.hpp"
#include "tcp/socket/steps.hpp"
#include "tcp/socket/table.hpp"
