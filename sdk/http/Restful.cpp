#include "sdk/http/Restful.h"

#include <cpprest/base_uri.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "sdk/http/CurlEngine.h"
#include "sdk/http/CurlFeatures.h"
#include "sdk/http/Delivery.h"
#include "sdk/http/SettingsReader.h"
#include "sdk/http/TrustAnchors.h"
#include "sdk/http/SyncCancel.h"
#include "sdk/http/UrlCheck.h"
#include "sdk/http/WireText.h"
#include "sdk/log/Log.h"
#include "sdk/platform/SafeFile.h"

namespace sdk {
namespace {

// See Restful::setBeforeStart. Constant-initialised, so it is in place before any load-time global.
std::atomic<Restful::StartStep> g_beforeStart{nullptr};

const char* const kSyncOnTransportThread = "a synchronous request cannot wait on the transport's thread";

// A request that fails before it is handed over: its handler runs at once on the calling thread, or,
// for an asynchronous request inside a job of requestLater (on the transport's thread), on a handler
// thread. A synchronous one's caller waits for nothing more, so its handler runs before it returns.
bool refuseAtOnce(const std::shared_ptr<transport::Delivery>& delivery, std::exception_ptr failure) {
    failure = transport::neverSentFailure(std::move(failure));
    const transport::JobContext* job = transport::currentJob();
    if (job != nullptr && job->calledAt != nullptr && !delivery->sync) {
        delivery->fail(std::move(failure));
    } else {
        delivery->deliver(HttpResponse{}, std::move(failure));
    }
    return false;
}

// The session a request made now belongs to: its job's, inside one; none for a remote event.
std::uint64_t sessionOf(const RequestOptions& options) {
    if (options.queue == ServiceQueue::events) return 0;
    const transport::JobContext* job = transport::currentJob();
    return job != nullptr ? job->session : transport::Engine::instance().currentSession();
}

// Checks on the calling thread, then hands over to the transport thread. Answers false when the
// request already failed its checks (its handler has then run, on this thread). A URL the transport
// refuses throws, the handler not called; inside a job of requestLater it fails the request instead.
bool send(std::string url, RequestOptions options, const std::shared_ptr<transport::Delivery>& delivery) {
    const transport::JobContext* job = transport::currentJob();
    const bool asCalled = job != nullptr && job->calledAt != nullptr;
    // The deadline counts from the call.
    const transport::Clock::time_point deadline =
        (asCalled ? *job->calledAt : transport::Clock::now()) + transport::kRequestTimeout;
    delivery->lane = options.queue;
    auto transfer = std::make_shared<transport::Transfer>();
    // Its caller waits on a handler thread: the answer bytes waiting for that thread could not be
    // given back while its own answer waited for room.
    if (delivery->onCaller) transfer->received.mustNotWait();
    try {
        transfer->url = transport::encodeUrlOf(std::move(url));
        transfer->origin = transport::originOf(transfer->url);
    } catch (const std::invalid_argument&) {
        // No caller is left to catch it there.
        if (!asCalled) throw;
        return refuseAtOnce(delivery, std::current_exception());
    }
    if (options.method != 0 && options.method != 1)
        return refuseAtOnce(delivery, transport::failureOf("unknown http method"));
    transfer->texts = Restful::sharedRequestTexts();
    const transport::HeaderTexts texts{transfer->texts->transactionId, transfer->texts->callerId,
                            transfer->texts->callerDetail};
    if (!transport::headersAreSafe(options, texts)) {
        LOG_ERROR << "    http request refused: a header holds a control character";
        return refuseAtOnce(delivery, transport::failureOf("http header holds a control character"));
    }
    if (options.method == 0) options.body.clear();  // a GET never carries a body
    transfer->session = sessionOf(options);
    transfer->options = std::move(options);
    transfer->deadline = deadline;
    transfer->delivery = delivery;
    if (!delivery->sync) {
        if (!transport::Engine::instance().submit(std::move(transfer)))
            return refuseAtOnce(delivery, transport::releasedFailure());
        return true;
    }
    delivery->transfer = transfer;
    bool submitted = false;
    // A cancellation that came between the request's registration and now: it is never handed over.
    const bool handedOver = delivery->submitUnlessCancelled(
        [&] { submitted = transport::Engine::instance().submit(std::move(transfer)); });
    if (!handedOver) {
        LOG_DEBUG << "    http request not sent: cancelled";
        return refuseAtOnce(delivery, transport::cancelledFailure());
    }
    if (!submitted) return refuseAtOnce(delivery, transport::releasedFailure());
    return true;
}

// After a synchronous request's caller gave up: its transfer is let go, on the transport's thread.
// Should that not be possible, it ends at its deadline as any other: the caller heard its outcome.
void dropTransferOf(const transport::Delivery& delivery) noexcept {
    try {
        LOG_DEBUG << "    http request cancelled";
        transport::Engine::instance().postOwn(
            [transfer = delivery.transfer] { transport::Engine::instance().drop(transfer); });
    } catch (...) {
    }
}

std::shared_ptr<transport::Delivery> newDelivery(bool sync) {
    return std::make_shared<transport::Delivery>(sync, sync && transport::onHandlerThread());
}

// Waits for a synchronous request's handler; the wait has a timer of its own.
void waitFor(transport::Delivery& delivery, transport::Clock::time_point deadline) {
    transport::Engine::instance().handOverHeld();
    delivery.waitDone(deadline + transport::kSyncGrace);
    if (delivery.givenUpHere) dropTransferOf(delivery);
}

}  // namespace

void Restful::Request(std::string url, RequestOptions options, ResponseHandler handler) {
    auto delivery = newDelivery(false);
    delivery->call = std::move(handler);
    send(std::move(url), std::move(options), delivery);
}

void Restful::RequestWithTag(std::string url, RequestOptions options, TaggedResponseHandler handler,
                             std::string tag) {
    auto delivery = newDelivery(false);
    delivery->call = [handler = std::move(handler), tag = std::move(tag)](const HttpResponse& response,
                                                                          std::exception_ptr failure) {
        handler(response, failure, failure ? std::string() : tag);
    };
    send(std::move(url), std::move(options), delivery);
}

void Restful::RequestSync(std::string url, RequestOptions options, ResponseHandler handler) {
    auto delivery = newDelivery(true);
    delivery->call = std::move(handler);
    const transport::CancelEntry entry(*delivery);
    const transport::Clock::time_point called = transport::Clock::now();
    if (transport::onTransportThread()) {
        // A job of runInOrder or requestLater: the transport would wait for itself.
        LOG_ERROR << "    http request refused: " << kSyncOnTransportThread;
        delivery->deliver(HttpResponse{},
                          transport::neverSentFailure(transport::failureOf(kSyncOnTransportThread)));
    } else if (entry.refused()) {
        LOG_DEBUG << "    http request not sent: cancelled";
        delivery->deliver(HttpResponse{}, transport::neverSentFailure(transport::cancelledFailure()));
    } else if (send(std::move(url), std::move(options), delivery)) {
        // The deadline answers a request that hangs, and the wait's own timer a transport that stalls.
        waitFor(*delivery, called + transport::kRequestTimeout);
    }
    if (delivery->handlerError) std::rethrow_exception(delivery->handlerError);
}

void Restful::Download(const std::string& url, const std::string& path, int /*reserved*/,
                       ResponseHandler handler) {
    if (transport::onTransportThread()) throw std::logic_error(kSyncOnTransportThread);
    const transport::Clock::time_point deadline = transport::Clock::now() + transport::kDownloadTimeout;
    // The outcome is collected here and judged on this thread.
    struct Outcome {
        HttpResponse response;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    auto delivery = std::make_shared<transport::Delivery>(true, true);
    delivery->call = [outcome](const HttpResponse& response, std::exception_ptr failure) {
        outcome->response = response;
        outcome->failure = std::move(failure);
    };
    const transport::CancelEntry entry(*delivery);
    if (entry.refused()) {
        LOG_DEBUG << "    http download not sent: cancelled";
        if (handler) handler(HttpResponse{}, transport::cancelledFailure());
        return;
    }
    auto transfer = std::make_shared<transport::Transfer>();
    transfer->url = transport::encodeUrlOf(url);
    transfer->origin = transport::originOf(transfer->url);
    transfer->download = true;
    if (transport::onHandlerThread()) transfer->received.mustNotWait();
    transfer->deadline = deadline;
    transfer->session = transport::Engine::instance().currentSession();
    transfer->delivery = delivery;
    delivery->transfer = transfer;
    bool submitted = false;
    if (!delivery->submitUnlessCancelled(
            [&] { submitted = transport::Engine::instance().submit(std::move(transfer)); })) {
        LOG_DEBUG << "    http download not sent: cancelled";
        if (handler) handler(HttpResponse{}, transport::cancelledFailure());
        return;
    }
    if (!submitted) std::rethrow_exception(transport::releasedFailure());
    waitFor(*delivery, deadline);
    if (delivery->givenUpHere && transport::isCancelledFailure(outcome->failure)) {
        // Given up, not failed: the handler hears of it, as from a request cancelled before it went.
        if (handler) handler(HttpResponse{}, outcome->failure);
        return;
    }
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    HttpResponse answer = std::move(outcome->response);
    if (answer.status != 200) {
        // An error page is not the file: hand it to the handler and leave the file alone.
        if (handler) handler(answer, nullptr);
        return;
    }
    // Written as a new file renamed over the path: a link or a FIFO planted there is replaced, never
    // written through or waited on, and a failed write leaves the old file whole.
    std::string why;
    if (!platform::replaceFile(path, answer.body, &why)) {
        throw std::runtime_error("download: cannot write the file (" + why + ")");
    }
    answer.body = "download success";
    if (handler) handler(answer, nullptr);
}

bool Restful::isUsableUrl(const std::string& url) noexcept {
    try {
        transport::originOf(transport::encodeUrlOf(url));
        return true;
    } catch (...) {
        return false;
    }
}

bool Restful::isCancelled(const std::exception_ptr& failure) {
    return transport::isCancelledFailure(failure);
}

bool Restful::isTimeout(const std::exception_ptr& failure) {
    return transport::isTimeoutFailure(failure);
}

bool Restful::wasNeverSent(const std::exception_ptr& failure) noexcept {
    return transport::isNeverSentFailure(failure);
}

std::string Restful::encodeUrl(const std::string& url) {
    return transport::encodeUrl(url);
}

std::string Restful::encodeComponent(const std::string& text) {
    return web::uri::encode_data_string(text);
}

void Restful::requestLater(Job job) {
    transport::Engine::instance().postOrRun(std::move(job), transport::Clock::now());
}

void Restful::runInOrder(Job job) {
    transport::Engine::instance().postOrRun(std::move(job));
}

Restful::HandOverBatch::HandOverBatch() noexcept {
    transport::Engine::beginBatch();
}

bool Restful::HandOverBatch::holding() noexcept {
    return transport::Engine::batching();
}

Restful::HandOverBatch::~HandOverBatch() {
    transport::Engine::instance().endBatch();
}

void Restful::eventsNoted(EventFeed feed) noexcept {
    transport::Engine::instance().eventsNoted(feed);
}

bool Restful::flushAtBatchEnd(EventFeed feed, EventFlush flush) noexcept {
    return transport::Engine::flushAtBatchEnd(feed, flush);
}

std::uint64_t Restful::beginSession() noexcept {
    return transport::Engine::instance().beginSession();
}

void Restful::endSession(std::uint64_t session) noexcept {
    transport::Engine::instance().endSession(session);
}

std::string Restful::loadNetworkSettings(const NetworkEnvironment& env,
                                         std::chrono::steady_clock::time_point deadline) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<NetworkSettings::Loaded> loaded;
    };
    auto wait = std::make_shared<Wait>();
    const bool started =
        SettingsReader::instance().read(env, deadline, [wait](NetworkSettings::Loaded loaded) {
            {
                std::lock_guard<std::mutex> lock(wait->mutex);
                wait->loaded = std::move(loaded);
            }
            wait->done.notify_all();
        });
    if (!started) return "the trust store cannot be read (no thread to read it)";
    std::unique_lock<std::mutex> lock(wait->mutex);
    if (!wait->done.wait_until(lock, deadline, [&] { return wait->loaded.has_value(); })) {
        return SettingsReader::lateFailure(env);
    }
    if (!wait->loaded->settings) return wait->loaded->failure;
    transport::Engine::instance().useSettings(std::move(wait->loaded->settings));
    return {};
}

std::string Restful::lostCurlFeatures() {
    return transport::CurlFeatures::loaded().lost();
}

bool Restful::awaitExitRequests(std::chrono::steady_clock::time_point deadline) noexcept {
    return transport::Engine::instance().awaitExitRequests(deadline);
}

void Restful::releaseTransport() noexcept {
    transport::Engine::instance().stop();
    // The trust store reader's thread is not joined (a read may be stalled on a network drive): its
    // OpenSSL work ends here, before OpenSSL's own clean-up.
    TrustAnchors::closeAtExit();
}

void Restful::setBeforeStart(StartStep step) noexcept {
    g_beforeStart.store(step);
}

Restful::StartStep Restful::beforeStart() noexcept {
    return g_beforeStart.load();
}

}  // namespace sdk
