#pragma once

// Tracking uploads over the daemon's HTTP client: the form POST that the
// tracking service hands to its upload hook.

#include <functional>

#include "net/http_client.hpp"
#include "report/track_service.hpp"

namespace BrenvikDaemon::app {

// The client must outlive every upload started through the hook.
std::function<void(report::TrackUpload, report::TrackUploadDone)> http_track_uploader(HttpClient& client);

}  // namespace BrenvikDaemon::app
