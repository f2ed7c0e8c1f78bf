/*
 * Adapts the daemon's HTTP client to the tracking service's upload hook: each upload becomes an
 * asynchronous form-encoded POST, and the POST's status and error are handed to the upload's
 * completion callback.
 */
#include "daemon/app/track_upload.hpp"

#include <utility>

namespace BrenvikDaemon::app {

std::function<void(report::TrackUpload, report::TrackUploadDone)> http_track_uploader(HttpClient& client) {
    return [&client](report::TrackUpload upload, report::TrackUploadDone done) {
        HttpRequest request;
        request.method = "POST";
        request.url = std::move(upload.url);
        request.headers["Content-Type"] = "application/x-www-form-urlencoded";
        request.body = std::move(upload.body);
        request.max_retries = upload.max_retries;
        client.async_request(std::move(request), [done = std::move(done)](HttpResponse response) {
            // Only the status and the error are passed on.
            done(report::TrackUploadResult{response.status, std::move(response.error)});
        });
    };
}

}  // namespace BrenvikDaemon::app
