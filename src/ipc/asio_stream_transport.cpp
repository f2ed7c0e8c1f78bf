/*
 * Compiles the Unix-socket transport here once, matching the header's extern template declaration.
 */
#include "ipc/asio_stream_transport.hpp"

namespace Brenvik::IPC {

template class AsioStreamTransport<boost::asio::local::stream_protocol::socket>;

}  // namespace Brenvik::IPC
