#pragma once
// Inside view of Reactor for platform::http's own .cpp files (brings in asio).
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>
#include <vector>

#include "platform/http/detail/poller.h"
#include "platform/http/reactor.h"

namespace platform::http {

struct Reactor::Impl {
  boost::asio::io_context io;
  std::vector<std::thread> threads;
  std::shared_ptr<detail::Poller> poller;  // plain HTTP/2 sockets
};

inline boost::asio::io_context& IoContext(Reactor& r) { return r.impl().io; }

}  // namespace platform::http
