#pragma once

// Tracking uploads over the daemon's HTTP client: the form POST that the
// tracking service hands to its upload hook, its body encoded on a worker
// thread (a full batch is megabytes of JSON to compress and encode).

#include <functional>

#include <boost/asio/io_context.hpp>

#include "net/http_client.hpp"
#include "report/track_service.hpp"

namespace BrenvikDaemon::app {

// The loop and the client must outlive the hook; the hook's worker is
// joined when the last copy of the hook goes.
std::function<void(report::TrackUpload, report::TrackUploadDone)> http_track_uploader(boost::asio::io_context& io,
                                                                                       HttpClient& client);

}  // namespace BrenvikDaemon::app
