#include "sdk/foundation/Restful.h"

#include <cpprest/filestream.h>
#include <cpprest/http_client.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "sdk/foundation/GlobalInitiator.h"
#include "sdk/foundation/Log.h"

namespace sdk {
namespace {

using web::http::http_headers;
using web::http::http_request;
using web::http::http_response;
using web::http::client::http_client;
using web::http::client::http_client_config;

constexpr std::chrono::seconds kRequestTimeout{5};
constexpr std::chrono::seconds kDownloadTimeout{7};

std::string describe(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

// One request's handler and what became of it, shared by the continuations of its task chain.
struct Delivery {
    explicit Delivery(bool sync) : sync(sync) {}

    const bool sync;
    std::function<void(const HttpResponse&, std::exception_ptr)> call;
    std::atomic<bool> called{false};
    std::exception_ptr handlerError;  // what the handler threw (read after the chain completed)

    // Calls the handler, at most once over the request's life. A throwing handler is not called
    // again: RequestSync hands its exception to the caller, the asynchronous operations log it.
    void deliver(const HttpResponse& response, std::exception_ptr failure) noexcept {
        if (called.exchange(true)) return;
        auto handler = std::move(call);  // released when this call ends, on the thread that ran it
        call = nullptr;
        if (!handler) return;
        try {
            handler(response, std::move(failure));
        } catch (...) {
            handlerError = std::current_exception();
            if (!sync) {
                LOG_ERROR << "    http response handler threw: " << describe(handlerError);
            }
        }
    }

    void fail(std::exception_ptr failure) noexcept {
        if (Restful::isTimeout(failure)) {
            LOG_DEBUG << "    http request timed out";
        } else {
            LOG_DEBUG << "    http request failed: " << describe(failure);
        }
        deliver(HttpResponse{}, std::move(failure));
    }
};

bool hasUnsafeCharacter(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Header texts reach the wire unchecked: a CR or LF would let outside input (tokens, the caller
// detail) add headers or split the request.
bool headersAreSafe(const RequestOptions& options, const Restful::RequestTexts& texts) {
    for (const auto& [name, value] : options.headers) {
        if (hasUnsafeCharacter(name) || hasUnsafeCharacter(value)) return false;
    }
    return !hasUnsafeCharacter(texts.transactionId) && !hasUnsafeCharacter(texts.callerId) &&
           !hasUnsafeCharacter(texts.callerDetail);
}

http_client makeClient(const std::string& url, std::chrono::seconds timeout) {
    http_client_config config;
    config.set_timeout(timeout);
    // Callers pass URLs that are not yet encoded.
    http_client client(web::uri(web::uri::encode_uri(url)), config);
    // The client's construction made the HTTP library's worker pool, if this is the first.
    GlobalInitiator::armCoreReleaseAtExit();
    return client;
}

// Sends the request and answers the task that completes once the handler has run, or nothing when
// the request failed before anything was sent (the handler has then run already). Exceptions of the
// HTTP library while the URL and client are built propagate to the caller, handler not called.
std::optional<pplx::task<void>> send(const std::string& url, const RequestOptions& options,
                                     const std::shared_ptr<Delivery>& delivery) {
    if (options.method != 0 && options.method != 1) {
        delivery->deliver(HttpResponse{}, std::make_exception_ptr(std::runtime_error("unknown http method")));
        return std::nullopt;
    }
    const Restful::RequestTexts texts = Restful::requestTexts();
    if (!headersAreSafe(options, texts)) {
        LOG_ERROR << "    http request refused: a header holds CR, LF or NUL";
        delivery->deliver(HttpResponse{},
                          std::make_exception_ptr(std::runtime_error("http header holds CR, LF or NUL")));
        return std::nullopt;
    }

    const bool post = options.method == 1;
    http_request request(post ? web::http::methods::POST : web::http::methods::GET);
    if (post) request.set_body(options.body, "text/plain; charset=utf-8");
    if (!options.headers.empty()) {
        // The map replaces the whole collection, content type and length included: a POST with a
        // header map therefore goes out with the map's content type and a chunked body.
        http_headers headers;
        for (const auto& [name, value] : options.headers) headers.add(name, value);
        request.headers() = headers;
    }
    request.headers().add("transaction-id", texts.transactionId);
    request.headers().add("caller-id", texts.callerId);
    request.headers().add("caller-detail", texts.callerDetail);

    http_client client = makeClient(url, kRequestTimeout);
    pplx::cancellation_token_source cancellation;

    return client.request(request, cancellation.get_token())
        .then([delivery](pplx::task<http_response> responseTask) -> pplx::task<void> {
            http_response response;
            try {
                response = responseTask.get();
            } catch (...) {
                delivery->fail(std::current_exception());
                return pplx::task_from_result();
            }
            const int status = response.status_code();
            try {
                return response.extract_utf8string().then([delivery, status](pplx::task<std::string> bodyTask) {
                    std::string body;
                    try {
                        body = bodyTask.get();
                    } catch (...) {
                        delivery->fail(std::current_exception());
                        return;
                    }
                    HttpResponse answer;
                    answer.status = status;
                    answer.body = std::move(body);
                    delivery->deliver(answer, nullptr);
                });
            } catch (...) {
                delivery->fail(std::current_exception());
                return pplx::task_from_result();
            }
        })
        // The chain ends here: whatever the steps above let through is observed, so no unobserved
        // task exception can end the game's process.
        .then([delivery](pplx::task<void> done) {
            try {
                done.get();
            } catch (...) {
                delivery->fail(std::current_exception());
            }
        });
}

}  // namespace

void Restful::Request(const std::string& url, const RequestOptions& options, ResponseHandler handler) {
    auto delivery = std::make_shared<Delivery>(false);
    delivery->call = std::move(handler);
    send(url, options, delivery);
}

void Restful::RequestWithTag(const std::string& url, const RequestOptions& options, TaggedResponseHandler handler,
                             std::string tag) {
    auto delivery = std::make_shared<Delivery>(false);
    delivery->call = [handler = std::move(handler), tag = std::move(tag)](const HttpResponse& response,
                                                                          std::exception_ptr failure) {
        handler(response, failure, failure ? std::string() : tag);
    };
    send(url, options, delivery);
}

void Restful::RequestSync(const std::string& url, const RequestOptions& options, ResponseHandler handler) {
    auto delivery = std::make_shared<Delivery>(true);
    delivery->call = std::move(handler);
    if (auto pending = send(url, options, delivery)) pending->wait();
    if (delivery->handlerError) std::rethrow_exception(delivery->handlerError);
}

void Restful::Download(const std::string& url, const std::string& path, int /*reserved*/, ResponseHandler handler) {
    http_client client = makeClient(url, kDownloadTimeout);
    http_response response = client.request(web::http::methods::GET).get();
    HttpResponse answer;
    answer.status = response.status_code();
    if (answer.status != web::http::status_codes::OK) {
        // An error page is not the file: hand it to the handler and leave the file alone.
        try {
            answer.body = response.extract_utf8string(true).get();
        } catch (...) {
            answer.body.clear();
        }
        if (handler) handler(answer, nullptr);
        return;
    }
    auto file = concurrency::streams::fstream::open_ostream(path, std::ios::out | std::ios::trunc | std::ios::binary).get();
    try {
        response.body().read_to_end(file.streambuf()).get();
    } catch (...) {
        try {
            file.close().wait();
        } catch (...) {
        }
        throw;
    }
    try {
        file.close().get();
    } catch (...) {
        if (handler) handler(HttpResponse{}, std::current_exception());
        return;
    }
    answer.body = "download success";
    if (handler) handler(answer, nullptr);
}

bool Restful::isTimeout(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const web::http::http_exception& e) {
        return e.error_code() == std::errc::timed_out;
    } catch (const std::system_error& e) {
        return e.code() == std::errc::timed_out;
    } catch (...) {
    }
    return false;
}

}  // namespace sdk
