#include "app/track_upload.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "daemon/thread_pool.hpp"

namespace BrenvikDaemon::app {

namespace {

void post_upload(HttpClient& client, report::TrackUpload& upload, std::string body, report::TrackUploadDone done) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(upload.url);
    request.headers["Content-Type"] = "application/x-www-form-urlencoded";
    request.body = std::move(body);
    request.max_retries = upload.max_retries;
    client.async_request(std::move(request), [done = std::move(done)](HttpResponse response) {
        done(report::TrackUploadResult{response.status, std::move(response.error)});
    });
}

}  // namespace

std::function<void(report::TrackUpload, report::TrackUploadDone)> http_track_uploader(boost::asio::io_context& io,
                                                                                       HttpClient& client) {
    // One upload runs at a time, so one worker is enough.
    auto pool = std::make_shared<ThreadPool>(1, "track_encode");
    return [&io, &client, pool](report::TrackUpload upload, report::TrackUploadDone done) {
        auto records = std::move(upload.records);
        upload.records.reset();
        // Runs on the worker; its reads of the records end before the post,
        // and only the post brings the body back to the loop.
        auto encode = [&io, &client, records, upload, done]() mutable {
            std::string body;
            std::string error;
            try {
                if (records) body = report::encode_request_body(*records);
            } catch (const std::exception& e) {
                error = std::string("cannot encode the upload: ") + e.what();
            }
            records.reset();
            boost::asio::post(io, [&client, upload = std::move(upload), body = std::move(body),
                                   error = std::move(error), done = std::move(done)]() mutable {
                if (!error.empty()) return done(report::TrackUploadResult{0, std::move(error)});
                post_upload(client, upload, std::move(body), std::move(done));
            });
        };
        // The pool refuses only while the process stops; then encode later
        // on the loop rather than lose the completion.
        if (!pool->enqueue_(encode)) boost::asio::post(io, std::move(encode));
    };
}

}  // namespace BrenvikDaemon::app
