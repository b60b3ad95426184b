#pragma once
// The HTTP transport: every request the library sends goes through here, over libcurl (HTTP/1.1).
// Each request reads the three process-wide texts it carries as the headers "transaction-id",
// "caller-id" and "caller-detail"; no header, cookie or credential carries over between requests.
//
// The calling thread only checks the request (method, headers, URL) and hands it to the library's
// transport thread, which drives every transfer; through requestLater a caller hands over the making
// of its requests as well. Each request waits in the queue of the service it calls (its options name
// it), and each queue has its own bound on requests in flight, so a service that hangs holds up only
// its own requests (ServiceQueues.h has the numbers). Within a queue requests start in the order they
// were made (a request made inside a job, as the job was handed over), and requests of one order key
// keep that order across a write (RequestOptions::orderKey). Every address of a host is tried; host
// names are looked up off the transport's thread, one lookup per name at a time, and a failed lookup
// answers for its name for a few seconds (HostLookup.h). Through a proxy, the name looked up is the
// proxy's, unless no_proxy exempts the request's host, decided as curl decides it (ProxyRoute.h).
// Every request is bounded: 5 s from the call to the end of the answer (downloads 7 s), answered as a
// time-out; one that waited in its queue until less than 1 s was left is never sent. A write of an
// order key waits for the one before it of its key to end without that wait counting, and its 5 s
// count from when it is sent; a later write may take the place of one that waits
// (RequestOptions::orderKey). An answer body over 16 MiB is a failure.
// A POST that is not marked resendable goes out on a connection of its own, so it reaches its service
// at most once; a GET, or a resendable POST, is sent once more on a new connection when its kept one
// turns out closed before any answer, keeping its place in its queue and its deadline.
//
// Handlers are called exactly once per request, on one of the transport's handler threads (or, for a
// request that fails its checks, at once on the calling thread; for a synchronous request made on a
// handler thread, on that thread). An asynchronous handler that throws is not called again: the
// exception is logged at error level. RequestSync rethrows it to its caller. No failure text carries
// a URL's query, a header or a body. A failure tells whether any of its request may have been written
// to a connection (wasNeverSent): a write that certainly never left may be made again.
//
// One service's answers hold up only its own: the two handler threads take the services' handlers in
// turn, a service's on one thread at a time (HandlerLanes.h), so a service whose answers are many,
// large or slow to handle delays only its own handlers. The answer bytes the process holds, from an
// answer's first byte until its handler has returned, have one bound of 128 MiB (AnswerBudget.h): an
// answer past it waits, its transfer paused, and ends at its deadline if no room comes; small answers
// keep room of their own beside large ones. The transport's thread reads every answer in turns of
// 64 KiB, so one streaming megabytes holds up neither the others nor what other threads hand over.
//
// RequestSync and Download obey the SyncCancel installed on the calling thread (see SyncCancel.h):
// cancelled, they end with status 0 and the failure "cancelled" (isCancelled), the handler called
// once on the calling thread, and the transfer is let go; an answer that comes later reaches nobody.
//
// Sessions: a request made while a session is open (or by a job handed over then) belongs to it,
// unless it is a remote event. When the session ends, its requests still waiting are dropped unsent,
// each handler called once with the cancellation, but for the writes of an order key and the requests
// marked awaitedAtExit, which go as they would have; those in flight end at their deadlines.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "sdk/base/InlineJob.h"
#include "sdk/http/HttpClient.h"
#include "sdk/http/NetworkSettings.h"

namespace sdk {

class Restful : public HttpClient {
  public:
    // Asynchronous; the handler runs later on a handler thread. Failures before anything is sent
    // (a method code other than 0 or 1, a control character in a header) call the handler at once, on the
    // calling thread, with status 0 and a std::runtime_error. A URL the transport refuses throws
    // std::invalid_argument out of the call (its text names at most the scheme, host and path) and the
    // handler is not called. Inside a job of requestLater, see there.
    void Request(std::string url, RequestOptions options, ResponseHandler handler) override;
    // As Request; the handler also receives tag (an empty text on a failure).
    void RequestWithTag(std::string url, RequestOptions options, TaggedResponseHandler handler,
                        std::string tag) override;
    // As Request, but returns only after the handler has returned. Blocks the calling thread up to the
    // transport's time-out, or until the thread's SyncCancel is cancelled. Called from a handler, it
    // runs its own handler on that thread.
    void RequestSync(std::string url, RequestOptions options, ResponseHandler handler) override;
    // GET of url into the file at path (7 s time-out; no request texts). A 200 answer is written as a
    // new file in path's folder, renamed over path (whatever stood there, a link or FIFO included, is
    // replaced; the folder must take new files), and the handler receives 200 and "download success";
    // any other status leaves the file alone and the handler receives that status and the body text.
    // A failed request or a file that cannot be written (the old one then left whole) throws out of
    // the call unhandled; a cancellation through the thread's SyncCancel reaches the handler as status
    // 0 with that exception (the file left alone).
    void Download(const std::string& url, const std::string& path, int reserved,
                  ResponseHandler handler) override;

    // The three texts every request carries, read per request and replaced under one lock, so that a
    // request sends either the old or the new value of each. Empty until the core sets them; they
    // live until the process ends.
    struct RequestTexts {
        std::string transactionId;  // "transaction-id"
        std::string callerId;       // "caller-id"
        std::string callerDetail;   // "caller-detail"
    };
    static RequestTexts requestTexts();
    // The same texts, shared: a request keeps them without copying them.
    static std::shared_ptr<const RequestTexts> sharedRequestTexts();
    static void setRequestTexts(const RequestTexts& texts);
    // The same as setRequestTexts: all three at once.
    static void setHeaderTexts(const std::string& transactionId, const std::string& callerId,
                               const std::string& callerDetail);
    static void setTransactionId(const std::string& value);
    static void setCallerId(const std::string& value);
    static void setCallerDetail(const std::string& value);

    // A URL as the transport takes it: what may not stand in a URL is percent-encoded, escapes
    // already made ("%2F") are kept, so a text can go through twice unchanged.
    static std::string encodeUrl(const std::string& url);
    // One path segment or query value made of outside text (a game's id, a key): every character
    // that could end the segment or the value, or start another, is percent-encoded.
    static std::string encodeComponent(const std::string& text);

    // True when Request would accept url (an http or https URL with a host that parses once
    // encoded).
    static bool isUsableUrl(const std::string& url) noexcept;

    // True when the failure handed to a handler is the cancellation of the thread's SyncCancel.
    static bool isCancelled(const std::exception_ptr& failure);

    // True when the failure handed to a handler is the transport's time-out.
    static bool isTimeout(const std::exception_ptr& failure);

    // True when the failure handed to a handler is one of a request of which no byte was written to
    // any connection, so its service cannot have it: it failed its checks, it ended before it left
    // (while it waited in its queue, for its host's lookup or for settings; its session ended; the
    // transport was released or its caller gave it up), or curl never wrote it (the lookup failed, the
    // connection was refused or never made, the TLS handshake failed). False for every other failure,
    // a time-out after the request was written among them: that one may have reached its service.
    // The failure's type and text are those the same failure has without it.
    static bool wasNeverSent(const std::exception_ptr& failure) noexcept;

    // A job for the transport's thread. It keeps its callable inside itself up to this size, which
    // holds a remote event's and a service request's closures: handing one over costs the calling
    // thread no allocation, and the transport's thread frees nothing the caller allocated.
    using Job = InlineJob<192>;

    // Runs job on the transport's thread, after everything handed over before it (on the calling
    // thread once the transport was released). What job throws is logged. A job may make asynchronous
    // requests; a synchronous request or download made there fails at once (the transport would wait
    // for itself).
    static void runInOrder(Job job);

    // As runInOrder, for a caller that hands over the making of its requests as well as the requests
    // (a game's frame pays for neither): the asynchronous requests the job makes are taken as made at
    // this call. Each counts its deadline from this call, and what would fail it at once (a URL the
    // transport refuses, a header holding a control character, a released transport) reaches its handler as
    // a failure with status 0, on a handler thread, instead of being thrown out of the job.
    static void requestLater(Job job);

    // While one lives on a thread, what the thread hands to the transport (requests, jobs)
    // is held there and handed over in one step when the outermost one ends: one lock, and at most one
    // wake of the transport's thread, which stays asleep while the caller is still at work rather than
    // competing with it for the queue. A synchronous request made meanwhile hands over what is held
    // before it waits. Each keeps its place in the calling thread's order; nothing waits longer than
    // the batch. Not copyable; lives on the stack of one thread.
    class HandOverBatch {
      public:
        HandOverBatch() noexcept;
        ~HandOverBatch();
        HandOverBatch(const HandOverBatch&) = delete;
        HandOverBatch& operator=(const HandOverBatch&) = delete;
        // True while one lives on the calling thread.
        static bool holding() noexcept;
    };

    // Remote events: their queue takes them from their backlog as it has room, never ahead of a
    // game-facing request waiting for a socket. The transport calls feed(room) on its thread, and feed
    // makes at most room asynchronous requests (options naming ServiceQueue::events) and answers how
    // many events it took; fewer than room means the backlog is empty. Call eventsNoted when the
    // backlog had events added: it wakes the transport (or, inside a HandOverBatch, leaves that to the
    // batch's end). Never throws.
    using EventFeed = std::size_t (*)(std::size_t room) noexcept;
    static void eventsNoted(EventFeed feed) noexcept;
    // Inside a HandOverBatch, events may be held on the calling thread: flushAtBatchEnd answers true
    // and has flush called as the outermost batch ends, before its hand-over; flush moves the events
    // the thread noted into their backlog and answers how many (eventsNoted is then done for it).
    // Outside a batch it answers false. Never throws.
    using EventFlush = std::size_t (*)() noexcept;
    static bool flushAtBatchEnd(EventFeed feed, EventFlush flush) noexcept;

    // A session (an initialisation up to its UnInit): see the preface. beginSession answers its
    // number; endSession drops its requests still waiting, on the transport's thread, after what was
    // handed over before. Requests made after endSession belong to no session.
    static std::uint64_t beginSession() noexcept;
    static void endSession(std::uint64_t session) noexcept;

    // Reads the trust store and proxy settings env names, off the calling thread (SettingsReader: one
    // read at a time, a later one waits behind it), and waits for them until deadline; the transfers
    // started afterwards use them. Answers an empty text on success,
    // else why not (the trust store is not a readable regular file, or could not be read in time),
    // for a log line; the transport keeps the settings it had. Before the first call the transport
    // reads the environment's settings by itself, off its thread.
    static std::string loadNetworkSettings(const NetworkEnvironment& env,
                                           std::chrono::steady_clock::time_point deadline);
    // What the loaded libcurl lacks of what the transport relies on, for one log line; empty when
    // nothing.
    static std::string lostCurlFeatures();

    // At exit, before releaseTransport: waits until no request marked awaitedAtExit (what the game set
    // or sent) is in flight or waiting, those handed over before the call and the writes they hold
    // back, which go as soon as the one before them ends; or until deadline. Answers whether none is.
    // Their handlers are not waited for. Returns at once when the transport does not run.
    static bool awaitExitRequests(std::chrono::steady_clock::time_point deadline) noexcept;

    // At exit, before the TLS library's own teardown: stops and joins the transport thread (what was
    // not answered yet is dropped, its handler never called), closes the kept connections and ends the
    // TLS library's work on the trust store reader's thread (TrustAnchors::closeAtExit). Later
    // requests fail at once. Safe to call more than once.
    static void releaseTransport() noexcept;

    // Runs each time the transport's thread is about to start. The load-time set-up registers the
    // step that sets up curl and arms the release at exit; set it while the library loads.
    using StartStep = void (*)() noexcept;
    static void setBeforeStart(StartStep step) noexcept;
    static StartStep beforeStart() noexcept;
};

}  // namespace sdk
