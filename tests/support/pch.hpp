// Heavy headers that most test translation units include besides the core's (src/pch.hpp, which
// CMake puts in the same compiled header): googletest, the database client, Boost.Asio and the
// gRPC messages; compiled once for every test tier.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <pqxx/pqxx>

#include "proto/cindral.pb.h"
