#pragma once
// The address of an Asio TCP endpoint. Include this only where Asio's ip headers are wanted.
#include <boost/asio/ip/tcp.hpp>

#include "http/server.hpp"

namespace tolvar::http {

[[nodiscard]] SocketAddress socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tolvar::http
