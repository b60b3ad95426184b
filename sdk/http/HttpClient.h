#pragma once
// The transport interface every request goes through. `sdk::Restful` is the implementation that
// talks to the network; the base class accepts requests and drops them (the handler is released
// without being called).
#include <exception>
#include <functional>
#include <string>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/RequestOptions.h"

namespace sdk {

// Receives a request's outcome: the answer with a null exception pointer, or status 0, an empty
// body and the failure.
using ResponseHandler = std::function<void(const HttpResponse&, std::exception_ptr)>;
// The same, also given the caller's tag text (empty when the request failed).
using TaggedResponseHandler = std::function<void(const HttpResponse&, std::exception_ptr, std::string)>;

class HttpClient {
  public:
    // Asynchronous: returns once the request is on its way; the handler runs later on a worker thread.
    virtual void Request(std::string url, RequestOptions options, ResponseHandler handler) {
        (void)url;
        (void)options;
        (void)handler;
    }
    // As Request; the handler also receives tag.
    virtual void RequestWithTag(std::string url, RequestOptions options, TaggedResponseHandler handler,
                                std::string tag) {
        (void)url;
        (void)options;
        (void)handler;
        (void)tag;
    }
    // Returns only after the handler has run (on a worker thread); an exception the handler threw is
    // rethrown here.
    virtual void RequestSync(std::string url, RequestOptions options, ResponseHandler handler) {
        (void)url;
        (void)options;
        (void)handler;
    }
    // GET of url into the file at path (UTF-8); returns after the file was written and the handler
    // was called. reserved is not read.
    virtual void Download(const std::string& url, const std::string& path, int reserved,
                          ResponseHandler handler) {
        (void)url;
        (void)path;
        (void)reserved;
        (void)handler;
    }
    virtual ~HttpClient() = default;
};

}  // namespace sdk
