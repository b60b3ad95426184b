// The HTTP transport on the wire, against the simulated platform on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sdk/http/Restful.h"
#include "sdk/log/Log.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"

namespace {

using namespace std::chrono_literals;
using sim::Reply;

// What one handler saw, with a wait for its calls.
struct Outcome {
    // Guards the fields below, since a handler may run on another thread than the test. Tests read
    // them without it once RequestSync or waitForCall has returned, because the write is then
    // over.
    std::mutex mutex;
    std::condition_variable changed;
    // 0 means that no handler has run yet, which is what waitForCall waits on. Tests compare it
    // with 1 to catch a second call as well as a missing one.
    int calls = 0;
    sdk::HttpResponse response;
    // Null when the request was answered, whatever the status. A failed request sets it and leaves
    // response.status at 0.
    std::exception_ptr failure;
    std::string tag;
    std::thread::id thread;

    // The returned handler holds a bare pointer to this object, so the Outcome must outlive the
    // request. With an asynchronous request the test has to wait for the call before the Outcome
    // goes out of scope.
    sdk::ResponseHandler handler() {
        return [this](const sdk::HttpResponse& r, std::exception_ptr e) { record(r, e, ""); };
    }
    // As handler(), but it keeps the tag it was called with. The plain handler records an empty
    // tag, so an empty tag there says nothing about the transport.
    sdk::TaggedResponseHandler taggedHandler() {
        return [this](const sdk::HttpResponse& r, std::exception_ptr e, std::string t) {
            record(r, e, std::move(t));
        };
    }
    // All fields change under one lock, so whoever sees calls above 0 also sees the response and
    // failure of that call. A second call overwrites the first and shows up only in the count.
    // Notifying with the lock still held keeps a waiter from returning, and destroying the
    // condition variable, while notify_all is using it.
    void record(const sdk::HttpResponse& r, std::exception_ptr e, std::string t) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        response = r;
        failure = e;
        tag = std::move(t);
        thread = std::this_thread::get_id();
        changed.notify_all();
    }
    // The predicate is tested before sleeping, so a handler that ran earlier is not missed and
    // spurious wake-ups are ignored. Returns false when the time ran out without a call.
    bool waitForCall(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return calls > 0; });
    }
    // Rethrows the stored exception to reach its text, the one way to look into an exception_ptr.
    // Gives "" when there is no failure. It takes the lock itself, so it must not be called by a
    // thread that already holds the mutex.
    std::string failureText() {
        std::lock_guard<std::mutex> lock(mutex);
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// Default options go out as a GET; method 1 is a POST, and 2 is used below as a method the
// transport does not know.
sdk::RequestOptions get() {
    return sdk::RequestOptions{};
}
// Whether headers is empty decides how the body travels: without a map it goes as plain text with
// a Content-Length, with one it takes the map's Content-Type and is sent in chunks.
sdk::RequestOptions post(std::string body, std::map<std::string, std::string> headers = {}) {
    sdk::RequestOptions o;
    o.method = 1;
    o.body = std::move(body);
    o.headers = std::move(headers);
    return o;
}

class RestfulTest : public ::testing::Test {
  protected:
    // The request texts are static, shared by all Restful objects of the process. They are set
    // before each test and cleared after it, so a test that changes them does not affect the next.
    // Their order is transaction-id, caller-id, caller-detail.
    void SetUp() override {
        platform = orlix::test::startPlatform();
        sdk::Restful::setRequestTexts({"3f0c3e0e-0000-4000-8000-000000000001", "PCSDK2.6.0", "detail-a"});
    }
    void TearDown() override { sdk::Restful::setRequestTexts({}); }

    // Waits for the first request, then counts what has been recorded up to then; a further
    // request arriving after that copy was taken is not noticed. When none came, an empty record
    // is returned, since front() of an empty vector is undefined, and the test goes on to fail on
    // its own comparisons.
    sim::RecordedRequest onlyRequest() {
        EXPECT_TRUE(platform->waitForRequests(1, 5s));
        auto all = platform->requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? sim::RecordedRequest{} : all.front();
    }

    // Declared before restful, so it is destroyed after it: the server is still there while the
    // client goes away.
    std::unique_ptr<sim::PlatformService> platform;
    sdk::Restful restful;
};

// ----- what goes out ------------------------------------------------------------------------------

TEST_F(RestfulTest, UnknownMethodCallsTheHandlerAtOnceAndSendsNothing) {
    sdk::RequestOptions options = get();
    options.method = 2;
    for (int operation = 0; operation < 3; ++operation) {
        SCOPED_TRACE(operation);
        // A fresh Outcome for each operation, so that a count of 1 belongs to this operation and
        // not to an earlier one.
        Outcome out;
        switch (operation) {
            case 0:
                restful.Request(platform->httpUrl() + "/x", options, out.handler());
                break;
            case 1:
                restful.RequestWithTag(platform->httpUrl() + "/x", options, out.taggedHandler(), "tag-1");
                break;
            case 2:
                restful.RequestSync(platform->httpUrl() + "/x", options, out.handler());
                break;
        }
        // Called before the operation returned, on the calling thread.
        EXPECT_EQ(out.calls, 1);
        // No wait is needed before these checks, even for the asynchronous operations: the refusal
        // is made in the call itself, before any work is handed to another thread.
        EXPECT_EQ(out.thread, std::this_thread::get_id());
        EXPECT_EQ(out.response.status, 0);
        EXPECT_EQ(out.response.body, "");
        EXPECT_EQ(out.failureText(), "unknown http method");
        // RequestWithTag was given "tag-1", yet its handler gets an empty tag, because a tag is
        // handed back with an answer and not with a failure.
        EXPECT_EQ(out.tag, "");
    }
    // That nothing arrives cannot be waited for, so a stray request gets a short while to show up
    // before the counts are read. The connection count is the stricter check: not even a socket
    // was opened.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(platform->requestCount(), 0u);
    EXPECT_EQ(platform->connectionCount(), 0u);
}

TEST_F(RestfulTest, GetNeverCarriesABody) {
    platform->route("GET", "/stats", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    sdk::RequestOptions options = get();
    // Both a body and a Content-Type are given, so the test shows that the method decides and that
    // neither of them turns the request into one with a body.
    options.body = "this must not be sent";
    options.headers = {{"Content-Type", "application/json"}};
    Outcome out;
    restful.RequestSync(platform->httpUrl() + "/stats", options, out.handler());
    auto req = onlyRequest();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.body, "");
    // Both an absent Content-Length and one of "0" are accepted, as both mean that no body
    // follows. Any other value would make the server wait for bytes that never come.
    EXPECT_FALSE(req.header("Content-Length").has_value() && req.header("Content-Length") != "0");
    EXPECT_FALSE(req.header("Transfer-Encoding").has_value());
    EXPECT_EQ(out.response.status, 200);
}

TEST_F(RestfulTest, PostWithoutHeaderMapSendsTextWithLength) {
    platform->route("POST", "/log", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    Outcome out;
    restful.RequestSync(platform->httpUrl() + "/log", post(u8"héllo body"), out.handler());
    auto req = onlyRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, u8"héllo body");
    EXPECT_EQ(req.header("Content-Type"), "text/plain; charset=utf-8");
    // The length counts bytes, not characters: "héllo body" has 10 characters, but é takes two
    // bytes in UTF-8, so 11 is expected. A count of characters would cut off the last byte.
    EXPECT_EQ(req.header("Content-Length"), std::to_string(std::string(u8"héllo body").size()));
    EXPECT_FALSE(req.header("Transfer-Encoding").has_value());
    EXPECT_EQ(req.header("transaction-id"), "3f0c3e0e-0000-4000-8000-000000000001");
    EXPECT_EQ(req.header("caller-id"), "PCSDK2.6.0");
    EXPECT_EQ(req.header("caller-detail"), "detail-a");
}

TEST_F(RestfulTest, PostWithHeaderMapSendsTheMapsContentTypeAndAChunkedBody) {
    platform->route("POST", "/std_orlix", [](const sim::RecordedRequest&) { return Reply::json(201, "{}"); });
    std::string body = R"({"action_info":{"action_param":{},"action_type":"pcsdk.init.try_sync"}})";
    Outcome out;
    restful.RequestSync(platform->httpUrl() + "/std_orlix",
                        post(body, {{"Content-Type", "application/json"}, {"x-device-type", "C02"}}),
                        out.handler());
    auto req = onlyRequest();
    EXPECT_EQ(req.body, body);  // decoded from the chunks
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // The count is checked beside the value because a default text/plain header sent next to the
    // map's own would leave the server to choose between two.
    EXPECT_EQ(req.headerCount("Content-Type"), 1u);
    EXPECT_EQ(req.header("Transfer-Encoding"), "chunked");
    // Chunked transfer and a Content-Length exclude each other in HTTP/1.1, so the second must be
    // absent once the first is used.
    EXPECT_FALSE(req.header("Content-Length").has_value());
    EXPECT_EQ(req.header("x-device-type"), "C02");
    EXPECT_EQ(req.header("transaction-id"), "3f0c3e0e-0000-4000-8000-000000000001");
    EXPECT_EQ(req.header("caller-id"), "PCSDK2.6.0");
    EXPECT_EQ(req.header("caller-detail"), "detail-a");
    EXPECT_EQ(out.response.status, 201);
}

TEST_F(RestfulTest, RequestTextsMergeWithAMapEntryOfTheSameName) {
    platform->route("GET", "/m", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    sdk::RequestOptions options = get();
    // "Caller-Id" differs from the transport's "caller-id" in case only. Header names ignore case,
    // so the two become one header, the map's value first: "launcher" and "PCSDK2.6.0" give
    // "launcher, PCSDK2.6.0".
    options.headers = {{"Caller-Id", "launcher"}, {"Authorization", "Bearer abc"}};
    Outcome out;
    restful.RequestSync(platform->httpUrl() + "/m", options, out.handler());
    auto req = onlyRequest();
    EXPECT_EQ(req.headerCount("caller-id"), 1u);
    EXPECT_EQ(req.header("caller-id"), "launcher, PCSDK2.6.0");
    EXPECT_EQ(req.header("Authorization"), "Bearer abc");
    EXPECT_EQ(req.header("caller-detail"), "detail-a");
}

TEST_F(RestfulTest, RequestTextsAreSentEmptyBeforeTheCoreSetsThem) {
    // Undoes what SetUp set, to get back to the state of a process in which no texts were given
    // yet.
    sdk::Restful::setRequestTexts({});
    platform->route("GET", "/m", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    Outcome out;
    restful.RequestSync(platform->httpUrl() + "/m", get(), out.handler());
    auto req = onlyRequest();
    for (const char* name : {"transaction-id", "caller-id", "caller-detail"}) {
        SCOPED_TRACE(name);
        // An empty header differs from a missing one: the name must be on the wire exactly once,
        // with nothing after it.
        EXPECT_EQ(req.headerCount(name), 1u);
        EXPECT_EQ(req.header(name), "");
    }
}

TEST_F(RestfulTest, RequestTextsAreReplacedWhole) {
    // A request sends either the old or the new value of each text, never a torn one.
    platform->route("GET", "/m", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    std::atomic<bool> stop{false};
    // Swaps two sets of texts as fast as it can while requests go out. The values differ in length
    // as well as in letters (8 against 12, 1 against 4), so a half-replaced text or a mix of both
    // sets matches neither.
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            sdk::Restful::setRequestTexts(
                {i % 2 ? "aaaaaaaa" : "bbbbbbbbbbbb", "PCSDK2.6.0", i % 2 ? "x" : "yyyy"});
        }
    });
    for (int i = 0; i < 20; ++i) {
        Outcome out;
        restful.RequestSync(platform->httpUrl() + "/m", get(), out.handler());
    }
    stop = true;
    // The writer captures stop by reference and must have ended before the function leaves;
    // destroying a thread that is still joinable would end the process.
    writer.join();
    // The texts are set together, so each request carries one consistent set.
    for (const auto& req : platform->requests()) {
        // A missing header becomes "?", which belongs to no set, so it fails the check below. The
        // third accepted pair is the one from SetUp: the first requests may leave before the
        // writer has set anything.
        auto id = req.header("transaction-id").value_or("?");
        auto detail = req.header("caller-detail").value_or("?");
        EXPECT_TRUE((id == "aaaaaaaa" && detail == "x") || (id == "bbbbbbbbbbbb" && detail == "yyyy") ||
                    (id == "3f0c3e0e-0000-4000-8000-000000000001" && detail == "detail-a"))
            << id << " / " << detail;
    }
}

TEST_F(RestfulTest, UrlIsPercentEncodedAsAFullUri) {
    // Answers whatever path arrives, so a wrongly encoded URL shows up in the comparison below and
    // not as an unmatched route.
    platform->setFallback([](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    Outcome out;
    restful.RequestSync(platform->httpUrl() + "/a b/ü?q=x y&r=1", get(), out.handler());
    auto req = onlyRequest();
    EXPECT_EQ(req.path, "/a%20b/%C3%BC");
    // The space in the value is encoded, while '&' and '=' stay as they are, so the server still
    // sees two parameters, q and r.
    EXPECT_EQ(req.query, "q=x%20y&r=1");
}

// What may not stand in a URL is encoded, reserved characters keep their meaning, and escapes a
// caller already made (a query value it encoded) go through once, not twice.
TEST(RestfulEncoding, EncodesWhatMayNotStandAndKeepsEscapesMade) {
    // A '%' is kept only when two hex digits follow it. In "/50%/x%4/%zz%" the first is followed
    // by '/', the second by one digit, the third by letters that are not hex and the last by
    // nothing, so each becomes "%25". In "/k?v=a%26b%3D" both are whole escapes and stay.
    const struct {
        const char* raw;
        const char* encoded;
    } rows[] = {
        {"https://h:1/a b/\xC3\xBC?q=x y&r=1#f", "https://h:1/a%20b/%C3%BC?q=x%20y&r=1#f"},
        {"/k?v=a%26b%3D", "/k?v=a%26b%3D"},
        {"/50%/x%4/%zz%", "/50%25/x%254/%25zz%25"},
        {"/\"<>\\^`{|}\x7F\x01", "/%22%3C%3E%5C%5E%60%7B%7C%7D%7F%01"},
        {"-._~:/?#[]@!$&'()*+,;=", "-._~:/?#[]@!$&'()*+,;="},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(sdk::Restful::encodeUrl(row.raw), row.encoded) << row.raw;
        // Encoding a second time changes nothing, because every '%' left by the first pass starts
        // a whole escape. A URL may therefore pass through encodeUrl more than once.
        EXPECT_EQ(sdk::Restful::encodeUrl(row.encoded), row.encoded) << "twice: " << row.raw;
    }
    // encodeComponent is for one value inside a URL, so it also encodes the separators, and a '%'
    // even where it starts an escape: "%41" becomes "%2541". Unlike encodeUrl it must be applied
    // once only.
    EXPECT_EQ(sdk::Restful::encodeComponent("a&b=c#d+e/f?g %41 \xC3\xA9"),
              "a%26b%3Dc%23d%2Be%2Ff%3Fg%20%2541%20%C3%A9");
}

TEST_F(RestfulTest, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::string name;
        std::string value;
        std::string callerDetail;
    };
    // Each case spoils one place, a name, a value or the caller detail, and keeps the others
    // valid. The NUL case passes its length, 10, because a string built from the bare literal
    // would end at the NUL after 8 characters. U+0085 and U+009F are two bytes each in UTF-8 (C2
    // 85 and C2 9F), so a check of single bytes below 0x20 would miss them.
    const Case cases[] = {
        {"CR LF in a value", "Authorization", "Bearer x\r\nX-Injected: 1", "ok"},
        {"LF in a value", "Authorization", "Bearer x\nX-Injected: 1", "ok"},
        {"CR in a name", "X-A\rB", "v", "ok"},
        {"NUL in a value", "Authorization", std::string("Bearer x\0y", 10), "ok"},
        {"CR LF in the caller detail", "Content-Type", "application/json", "detail\r\nX-Injected: 1"},
        // The other controls have no meaning in a header: refused alike.
        {"SOH in a value", "Authorization", "Bearer x\x01y", "ok"},
        {"DEL in a value", "Authorization", "Bearer x\x7Fy", "ok"},
        {"U+0085 in a value", "Authorization", "Bearer x\xC2\x85y", "ok"},
        {"U+009F in a value", "Authorization", "Bearer x\xC2\x9Fy", "ok"},
        {"a tab in a value", "Authorization", "Bearer x\ty", "ok"},
        {"ESC in the caller detail", "Content-Type", "application/json", "detail\x1B[31m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The caller detail is process-wide and joins the headers of each request, so it is set
        // anew in each pass; otherwise a bad detail would refuse the cases after it.
        sdk::Restful::setCallerDetail(c.callerDetail);
        for (int sync = 0; sync < 2; ++sync) {
            Outcome out;
            sdk::RequestOptions options = post("{}", {{c.name, c.value}});
            if (sync) {
                restful.RequestSync(platform->httpUrl() + "/x", options, out.handler());
            } else {
                restful.Request(platform->httpUrl() + "/x", options, out.handler());
            }
            // Read right after the call, for Request as for RequestSync: bad headers are reported
            // to the handler before either returns. A URL that is refused throws instead and
            // leaves the handler uncalled.
            EXPECT_EQ(out.calls, 1);
            EXPECT_EQ(out.response.status, 0);
            EXPECT_EQ(out.response.body, "");
            EXPECT_NE(out.failureText(), "");
        }
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(platform->connectionCount(), 0u);
}

// ----- what comes back ----------------------------------------------------------------------------

TEST_F(RestfulTest, EveryStatusReachesTheHandlerWithItsBody) {
    struct Case {
        int status;
        std::string body;
    };
    // An error status is still an answer: it arrives with its body and without a failure. A 302 is
    // handed over like the others, and a 204 has no body to give.
    const Case cases[] = {{200, R"({"code":0})"},
                          {201, "{}"},
                          {204, ""},
                          {302, R"({"moved":1})"},
                          {400, R"({"code":1})"},
                          {404, R"({"error":"not found"})"},
                          {500, "oops"},
                          {503, "{}"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Registered again for each status under the same path. The route takes its case by copy
        // because it stays with the platform, which outlives this array.
        platform->route("GET", "/s",
                        [c](const sim::RecordedRequest&) { return Reply::json(c.status, c.body); });
        Outcome out;
        restful.RequestSync(platform->httpUrl() + "/s", get(), out.handler());
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.response.status, c.status);
        EXPECT_EQ(out.response.body, c.body);
        EXPECT_FALSE(out.failure);
    }
}

TEST_F(RestfulTest, AnswerWithoutContentTypeGivesItsStatusAndAnEmptyBody) {
    platform->route("GET", "/raw", [](const sim::RecordedRequest&) {
        // Written out by hand because the reply must lack a Content-Type. The 7 bytes announced
        // are exactly those of {"a":1}, so the answer is complete and the body is left out for its
        // missing type alone.
        return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
    });
    Outcome out;
    restful.RequestSync(platform->httpUrl() + "/raw", get(), out.handler());
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.response.status, 200);
    EXPECT_EQ(out.response.body, "");
    EXPECT_FALSE(out.failure);
}

TEST_F(RestfulTest, BodyThatIsNotTextIsAFailure) {
    platform->route("GET", "/bin", [](const sim::RecordedRequest&) {
        // The length is passed along because the content is bytes, not text: 0x89 is not valid at
        // the start of a UTF-8 character. The server answers 200, but the handler gets status 0
        // and a failure, where a missing Content-Type keeps its status.
        return Reply::text(200, std::string("\x89PNG\r\n", 6), "image/png");
    });
    Outcome out;
    restful.RequestSync(platform->httpUrl() + "/bin", get(), out.handler());
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.response.status, 0);
    EXPECT_EQ(out.response.body, "");
    EXPECT_TRUE(out.failure);
}

TEST_F(RestfulTest, RequestReturnsBeforeTheAnswerAndTheHandlerRunsOnAWorker) {
    // The server holds the answer back until Request has returned: no timing involved. (A promise
    // destroyed unset also releases the server, should an assertion end the test early.)
    std::promise<void> release;
    // A shared_future can be copied, so the route holds one of its own, and wait() returns at once
    // if the promise was already kept.
    std::shared_future<void> released = release.get_future().share();
    platform->route("GET", "/slow", [released](const sim::RecordedRequest&) {
        released.wait();
        return Reply::json(200, R"({"late":true})");
    });
    Outcome out;
    restful.Request(platform->httpUrl() + "/slow", get(), out.handler());
    {
        // The worker could be recording at this moment if the transport were wrong, so the count
        // is read under the lock here.
        std::lock_guard<std::mutex> lock(out.mutex);
        EXPECT_EQ(out.calls, 0) << "Request waited for the answer";
    }
    release.set_value();
    ASSERT_TRUE(out.waitForCall());
    EXPECT_EQ(out.response.body, R"({"late":true})");
    EXPECT_NE(out.thread, std::this_thread::get_id());
}

// An export hands its work over in one batch. A synchronous request inside one takes what is held
// with it (so it cannot wait on its own batch), in the order it was handed over.
TEST_F(RestfulTest, ASynchronousRequestInsideABatchTakesWhatIsHeldWithItInOrder) {
    const std::string base = platform->httpUrl();
    Outcome warm;  // the transport thread runs
    restful.RequestSync(base + "/warm", get(), warm.handler());
    std::atomic<bool> jobRan{false};
    // Not atomic, unlike jobRan: it is written in the handler of a synchronous request and read
    // after that request returned, so the two never overlap.
    bool jobRanBeforeTheAnswer = false;
    Outcome first;
    Outcome synced;
    Outcome third;
    {
        // Two nested batches: the end of the inner one must not hand anything over by itself while
        // the outer one is still open. They end in reverse order of declaration.
        const sdk::Restful::HandOverBatch outer;
        const sdk::Restful::HandOverBatch inner;
        restful.Request(base + "/one", get(), first.handler());
        // Placed between the first and the second request, so the job has to run before the second
        // goes out. The second's handler reads the flag to prove it.
        sdk::Restful::runInOrder([&jobRan] { jobRan = true; });
        restful.RequestSync(base + "/two", get(), [&](const sdk::HttpResponse& r, std::exception_ptr e) {
            jobRanBeforeTheAnswer = jobRan.load();
            synced.record(r, e, "");
        });
        // Held again after the synchronous request: goes when the outer batch ends.
        restful.Request(base + "/three", get(), third.handler());
    }
    EXPECT_TRUE(jobRanBeforeTheAnswer);
    {
        std::lock_guard<std::mutex> lock(synced.mutex);
        EXPECT_EQ(synced.calls, 1);
        EXPECT_FALSE(synced.failure);
    }
    ASSERT_TRUE(first.waitForCall());
    ASSERT_TRUE(third.waitForCall());
    // The warm-up and the three requests of the batch, each sent once: what the synchronous
    // request took along is not sent again when the batch ends.
    EXPECT_EQ(platform->requests().size(), 4u);
}

// A caller that hands over the making of its requests (requestLater): what would have failed on the
// calling thread reaches the handler once, on a handler thread (never the transport's own), and
// nothing is sent; an answered request inside the same job goes out as usual.
TEST_F(RestfulTest, RequestsMadeLaterFailOnAHandlerThreadInsteadOfThrowing) {
    const std::string base = platform->httpUrl();
    Outcome warm;  // the transport thread runs
    restful.RequestSync(base + "/warm", get(), warm.handler());
    struct Case {
        const char* name;
        std::string url;
        sdk::RequestOptions options;
        const char* failure;
    };
    // The first two would throw out of Request on a calling thread, the third would call the
    // handler before Request returned. Made later, all three must take the same way, a call on a
    // handler thread.
    const Case cases[] = {
        {"refused URL", "ftp://127.0.0.1/x", get(), "URI scheme must be 'http' or 'https'"},
        {"invalid URL", base + "/a[b]#c#d", get(), "the URL is not valid"},
        {"header with a line break", base + "/h", post("{}", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}),
         "http header holds a control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        Outcome answered;
        std::atomic<bool> thrown{false};
        std::thread::id transportThread;
        // The job refers to the locals of this pass, so both waits below must be over before the
        // pass ends. The thread id it stores is read after them, when the write is surely done.
        sdk::Restful::requestLater([&] {
            transportThread = std::this_thread::get_id();
            try {
                restful.Request(c.url, c.options, out.handler());
            } catch (...) {
                thrown = true;
            }
            // Comes after the failing request on purpose: a failure that left the job as an
            // exception would keep this one from being sent.
            restful.Request(base + "/fine", get(), answered.handler());
        });
        ASSERT_TRUE(out.waitForCall());
        ASSERT_TRUE(answered.waitForCall());
        EXPECT_FALSE(thrown.load());
        // Held to the end of the pass, so a late second call cannot change the fields while they
        // are compared. failureText() would lock the same mutex again and hang, which is why the
        // exception is rethrown by hand below.
        std::lock_guard<std::mutex> lock(out.mutex);
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.response.status, 0);
        EXPECT_NE(out.thread, transportThread);
        EXPECT_NE(out.thread, std::this_thread::get_id());
        try {
            std::rethrow_exception(out.failure);
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
        }
    }
    // The warm-up and one answered request per case; nothing of the failed ones.
    EXPECT_EQ(platform->requests().size(), 1u + std::size(cases));
}

// A job on the transport's thread cannot wait for the transport: a synchronous request or a download
// made there fails at once instead of hanging the transport.
TEST_F(RestfulTest, ASynchronousRequestInsideAJobFailsAtOnce) {
    const std::string base = platform->httpUrl();
    Outcome warm;
    restful.RequestSync(base + "/warm", get(), warm.handler());
    Outcome synced;
    std::promise<std::string> downloadFailure;
    // The job runs on the transport's thread, where waiting for an answer would block the one
    // thread that could bring it. Everything it refers to stays alive because the test waits for
    // both results.
    sdk::Restful::runInOrder([&] {
        restful.RequestSync(base + "/sync", get(), synced.handler());
        try {
            restful.Download(base + "/file", "/nonexistent/never-written", 0, nullptr);
            // Reached only if the download did not throw. The empty text still keeps the promise,
            // so the test fails on the missing message and not on a wait of 60 seconds.
            downloadFailure.set_value("");
        } catch (const std::exception& e) {
            downloadFailure.set_value(e.what());
        }
    });
    ASSERT_TRUE(synced.waitForCall());
    // The promise may have been kept long before this line; the value stays in the shared state
    // until it is fetched.
    auto downloaded = downloadFailure.get_future();
    ASSERT_EQ(downloaded.wait_for(60s), std::future_status::ready);
    EXPECT_NE(downloaded.get().find("cannot wait on the transport's thread"), std::string::npos);
    EXPECT_EQ(synced.calls, 1);
    EXPECT_EQ(synced.response.status, 0);
    EXPECT_NE(synced.failureText().find("cannot wait on the transport's thread"), std::string::npos);
    EXPECT_EQ(platform->requests().size(), 1u);
}

TEST_F(RestfulTest, RequestWithTagHandsBackTheTagOnAnswersOnly) {
    platform->route("GET", "/inv", [](const sim::RecordedRequest&) { return Reply::json(404, "{}"); });
    Outcome answered;
    // Answered with 404, which counts as an answer, so the tag comes back. The second half repeats
    // the call where nobody listens and gets the empty tag of a failure.
    restful.RequestWithTag(platform->httpUrl() + "/inv", get(), answered.taggedHandler(), "1767225600000");
    ASSERT_TRUE(answered.waitForCall());
    EXPECT_EQ(answered.tag, "1767225600000");
    EXPECT_EQ(answered.response.status, 404);

    orlix::test::ClosedPort closed;
    Outcome failed;
    restful.RequestWithTag(closed.url() + "/inv", get(), failed.taggedHandler(), "1767225600000");
    ASSERT_TRUE(failed.waitForCall());
    EXPECT_EQ(failed.tag, "");
    EXPECT_EQ(failed.response.status, 0);
}

TEST_F(RestfulTest, RefusedPortFailsFast) {
    orlix::test::ClosedPort closed;
    Outcome out;
    auto started = std::chrono::steady_clock::now();
    restful.RequestSync(closed.url() + "/config", get(), out.handler());
    // The limit lies below the time-out of about five seconds, so a refusal that was waited out
    // would exceed it. isTimeout must tell the two apart as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s)
        << "a refusal is not waited out like a time-out";
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.response.status, 0);
    EXPECT_EQ(out.response.body, "");
    EXPECT_TRUE(out.failure);
    EXPECT_FALSE(sdk::Restful::isTimeout(out.failure));
}

TEST_F(RestfulTest, ConnectionResetIsAFailure) {
    // The server takes the request and then breaks the connection: unlike a refused port, this
    // fails after the request was sent.
    platform->route("POST", "/reset", [](const sim::RecordedRequest&) { return Reply::reset(); });
    Outcome out;
    restful.RequestSync(platform->httpUrl() + "/reset", post("x"), out.handler());
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.response.status, 0);
    EXPECT_TRUE(out.failure);
}

TEST_F(RestfulTest, SilentServerTimesOutAfterAboutFiveSeconds) {
    orlix::test::SilentEndpoint silent;
    Outcome out;
    auto started = std::chrono::steady_clock::now();
    restful.RequestSync(silent.url() + "/config", get(), out.handler());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out.calls, 1);  // RequestSync returned after the handler ran
    // The bounds are loose on purpose: a little under five seconds for timer slack, and far above
    // it for a busy machine. A lower bound is needed to tell a time-out from an early failure.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(out.response.status, 0);
    EXPECT_TRUE(sdk::Restful::isTimeout(out.failure)) << out.failureText();
    // Shows that the connection was made, so the time went by waiting for an answer and not for a
    // connection.
    EXPECT_GE(silent.connectionCount(), 1u);
}

TEST_F(RestfulTest, RequestSyncReturnsOnlyAfterItsHandlerRanOnce) {
    platform->route("GET", "/cfg", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    // The handler sleeps before it sets finished, so a RequestSync that returned when the answer
    // came, and not when the handler was done, would be caught. The pause after it gives a second
    // call time to show.
    restful.RequestSync(platform->httpUrl() + "/cfg", get(),
                        [&](const sdk::HttpResponse&, std::exception_ptr) {
                            ++calls;
                            std::this_thread::sleep_for(200ms);
                            finished = true;
                        });
    EXPECT_TRUE(finished);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(RestfulTest, ThrowingHandlerIsCalledOnceAndRequestSyncRethrows) {
    platform->route("GET", "/cfg", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    std::atomic<int> calls{0};
    // Throws a logic_error so that the test can tell the handler's exception from one of the
    // transport. It must not be taken for a failure of the request, or the handler would be called
    // a second time with it.
    auto thrower = [&](const sdk::HttpResponse&, std::exception_ptr) {
        ++calls;
        throw std::logic_error("handler failed");
    };
    EXPECT_THROW(restful.RequestSync(platform->httpUrl() + "/cfg", get(), thrower), std::logic_error);
    EXPECT_EQ(calls, 1);

    // Also when the request failed and the handler throws on the failure.
    orlix::test::ClosedPort closed;
    calls = 0;
    EXPECT_THROW(restful.RequestSync(closed.url(), get(), thrower), std::logic_error);
    EXPECT_EQ(calls, 1);
}

TEST_F(RestfulTest, ThrowingAsyncHandlerIsLoggedAndNotCalledAgain) {
    platform->route("GET", "/a", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    std::mutex m;
    std::vector<std::string> errors;
    // The capture is process-wide and refers to locals of this test, so it is taken off again
    // before the first ASSERT that could leave the function.
    sdk::log::setCapture([&](sdk::log::Severity s, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        if (s == sdk::log::Severity::error) errors.push_back(text);
    });
    std::atomic<int> calls{0};
    restful.Request(platform->httpUrl() + "/a", get(), [&](const sdk::HttpResponse&, std::exception_ptr) {
        ++calls;
        throw std::runtime_error("late handler failed");
    });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls because no call tells when the log line is written: it comes after the handler has
    // thrown. The loop ends with the first error or after five seconds, and the sleep is outside
    // the lock so that the capture can get in.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (!errors.empty() || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Leaves time for a second call or a second log line, which the counts of 1 below would then
    // show.
    std::this_thread::sleep_for(100ms);
    sdk::log::setCapture({});
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("late handler failed"), std::string::npos);
}

TEST_F(RestfulTest, HandlerIsReleasedOnceItRan) {
    platform->route("GET", "/a", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    auto owner = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owner;
    restful.RequestSync(platform->httpUrl() + "/a", get(),
                        [owner](const sdk::HttpResponse&, std::exception_ptr) {});
    // Drops the test's own reference, so from here on the object lives only through copies of the
    // handler. A copy kept by the transport would keep watch from expiring.
    owner.reset();
    // The request's last step lets go of its copy just after the call; give it a moment.
    for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(watch.expired());
}

TEST_F(RestfulTest, UrlTheLibraryRejectsThrowsWithoutCallingTheHandler) {
    const std::string base = platform->httpUrl();
    // Besides a wrong or missing scheme and an empty URL, these are characters that encoding
    // leaves alone but that may not stand there: a bracket outside the host and a second '#'.
    // encodeUrl cannot mend them, so the URL is refused.
    for (const std::string& url :
         {std::string("ftp://127.0.0.1/x"), std::string(), std::string("no scheme at all"), base + "/a[b",
          base + "/a?b]", base + "/a#b#c"}) {
        SCOPED_TRACE(url);
        Outcome out;
        EXPECT_ANY_THROW(restful.Request(url, get(), out.handler()));
        EXPECT_EQ(out.calls, 0);
    }
    // A query straight after the host, with a colon in it, is a URL like any other.
    Outcome out;
    restful.RequestSync(base + "?at=12:30#part", get(), out.handler());
    EXPECT_FALSE(out.failure);
    // The part after '#' is for the client and is not sent, so the query ends before it.
    EXPECT_EQ(onlyRequest().query, "at=12:30");
}

TEST_F(RestfulTest, TokensInHeadersAndBodiesNeverReachTheLog) {
    const std::string secret = "SECRETTOKEN0123456789abcdef";
    platform->route("POST", "/auth",
                    [](const sim::RecordedRequest&) { return Reply::json(401, R"({"code":1})"); });
    std::mutex m;
    std::vector<std::string> lines;
    sdk::log::Severity before = sdk::log::maxSeverity();
    // Raised to verbose so that the capture also gets the most detailed lines, where headers or
    // bodies would be most likely to appear. The old level is put back below.
    sdk::log::setMaxSeverity(sdk::log::Severity::verbose);
    sdk::log::setCapture([&](sdk::log::Severity, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(text);
    });
    sdk::Restful::setCallerDetail(secret);
    orlix::test::ClosedPort closed;
    // One answered request and one that finds no listener, because success and failure log through
    // different paths. The secret is in the caller detail, a header and the body at once.
    for (const std::string& base : {platform->httpUrl(), closed.url()}) {
        Outcome out;
        restful.RequestSync(
            base + "/auth",
            post("{\"refresh_token\":\"" + secret + "\"}", {{"Authorization", "Bearer " + secret}}),
            out.handler());
    }
    // Taken off before the lines are read, so nothing is added to the vector during the loop,
    // which takes no lock.
    sdk::log::setCapture({});
    sdk::log::setMaxSeverity(before);
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// ----- HTTPS --------------------------------------------------------------------------------------

TEST_F(RestfulTest, HttpsWithTheTrustedTestCaIsAccepted) {
    platform->route("GET", "/config",
                    [](const sim::RecordedRequest&) { return Reply::json(200, R"({"ok":1})"); });
    // The certificate has to cover the host as it is written in the URL, so a name and an IP
    // address are both tried.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        Outcome out;
        restful.RequestSync(platform->httpsUrl(host) + "/config", get(), out.handler());
        EXPECT_EQ(out.response.status, 200) << out.failureText();
        EXPECT_EQ(out.response.body, R"({"ok":1})");
    }
    auto all = platform->requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].tls);
    EXPECT_EQ(all[0].header("caller-id"), "PCSDK2.6.0");
}

TEST(RestfulHttps, UntrustedCaAndNameMismatchAreRejected) {
    const auto& pki = orlix::test::testPki();
    struct Case {
        const char* what;
        orlix::test::CertAndKey files;
    };
    // A chain that brings its own CA must not count as trusted: trust comes from what the client
    // holds, not from what the server sends. The last case has the right CA and fails on the name
    // alone.
    const Case cases[] = {{"certificate of an untrusted CA", pki.untrustedServer},
                          {"untrusted CA sent along in the chain", pki.untrustedChainServer},
                          {"certificate for another name", pki.wrongNameServer}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A server of its own for each case, because the certificate is fixed when it is made.
        sim::PlatformService server(sim::PlatformService::TlsFiles{c.files.certFile, c.files.keyFile});
        server.setFallback([](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
        sdk::Restful restful;
        Outcome out;
        restful.RequestSync(server.httpsUrl("localhost") + "/config", get(), out.handler());
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.response.status, 0);
        // The text must name SSL, otherwise a refused connection or a time-out would also pass.
        // That no request was counted shows that headers, with any token in them, do not leave
        // before the certificate is accepted.
        EXPECT_NE(out.failureText().find("SSL"), std::string::npos) << out.failureText();
        EXPECT_EQ(server.requestCount(), 0u);
    }
}

// ----- Download -----------------------------------------------------------------------------------

class DownloadTest : public RestfulTest {
  protected:
    // CTest runs the tests of this suite as parallel processes: each gets its own file.
    std::string path = std::string(ORLIX_TEST_BINARY_DIR) + "/download_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                       std::to_string(::getpid()) + ".bin";
    // Removes the file of this test before the base class clears the request texts. Where the test
    // wrote no file, remove fails and changes nothing.
    void TearDown() override {
        std::remove(path.c_str());
        RestfulTest::TearDown();
    }
    // Reads in binary mode so that line ends and NUL bytes come back unchanged. A missing file
    // gives "", the same as an empty one.
    std::string readFile() {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(DownloadTest, WritesTheBodyAndReportsSuccess) {
    std::string payload(100000, '\0');
    // Since 7 and 256 share no factor, i * 7 runs through all 256 byte values before it repeats,
    // NUL, CR and LF among them. Handling the body as text anywhere on the way would change it.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    platform->route("GET", "/banner.png", [payload](const sim::RecordedRequest&) {
        return Reply::text(200, payload, "image/png");
    });
    {
        std::ofstream old(path, std::ios::binary);
        old << std::string(300000, 'x');  // longer than the download: must be truncated
    }
    Outcome out;
    restful.Download(platform->httpUrl() + "/banner.png", path, 0, out.handler());
    EXPECT_EQ(out.calls, 1);
    // A download blocks its caller and runs the handler on that same thread. On success the
    // handler gets a fixed text as the body, since the content is in the file.
    EXPECT_EQ(out.thread, std::this_thread::get_id());
    EXPECT_EQ(out.response.status, 200);
    EXPECT_EQ(out.response.body, "download success");
    EXPECT_EQ(readFile(), payload);
    auto req = onlyRequest();
    EXPECT_FALSE(req.header("caller-id").has_value());  // downloads carry no request texts
}

TEST_F(DownloadTest, ErrorStatusReachesTheHandlerAndLeavesTheFileAlone) {
    platform->route("GET", "/gone",
                    [](const sim::RecordedRequest&) { return Reply::json(404, R"({"error":"gone"})"); });
    {
        // The earlier content must survive an error status, so the file may not be opened for
        // writing before the status is known.
        std::ofstream old(path, std::ios::binary);
        old << "previous";
    }
    Outcome out;
    restful.Download(platform->httpUrl() + "/gone", path, 0, out.handler());
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.response.status, 404);
    EXPECT_EQ(out.response.body, R"({"error":"gone"})");
    EXPECT_EQ(readFile(), "previous");
}

TEST_F(DownloadTest, FailuresThrowWithoutCallingTheHandler) {
    orlix::test::ClosedPort closed;
    Outcome out;
    // Unlike RequestSync, which reports a refused port to its handler, a download throws on it.
    EXPECT_ANY_THROW(restful.Download(closed.url() + "/x", path, 0, out.handler()));
    platform->route("GET", "/f",
                    [](const sim::RecordedRequest&) { return Reply::text(200, "data", "image/png"); });
    // The route answers here, so what fails is the writing: the directory does not exist.
    EXPECT_ANY_THROW(
        restful.Download(platform->httpUrl() + "/f", "/nonexistent-dir/for/sure/file.bin", 0, out.handler()));
    EXPECT_EQ(out.calls, 0);
}

// A link or a FIFO planted at the path is replaced by the downloaded file: the link's target is left
// as it was, and the FIFO (no reader) never holds up the write.
TEST_F(DownloadTest, ALinkOrFifoAtThePathIsReplacedNeverWrittenThrough) {
    platform->route("GET", "/f",
                    [](const sim::RecordedRequest&) { return Reply::text(200, "data", "image/png"); });
    const std::string target = path + ".target";
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the download starts.
        std::ofstream(target, std::ios::binary) << "target";
    }
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link");
        // Clears what the pass before left, since symlink and mkfifo both fail when the name is
        // taken. In the first pass there may be nothing to remove.
        std::remove(path.c_str());
        ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::symlink(target.c_str(), path.c_str()), 0);
        Outcome out;
        restful.Download(platform->httpUrl() + "/f", path, 0, out.handler());
        EXPECT_EQ(out.response.body, "download success");
        struct stat st {};
        // lstat looks at the entry itself. stat would follow a link that was still there, find the
        // regular target and pass although nothing was replaced.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(readFile(), "data");
    }
    // The passes wrote "data" at the path; had either gone through the link, the target would hold
    // that text in place of its own.
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "target");
    std::remove(target.c_str());
}

TEST(HttpClientBase, DropsRequestsWithoutCallingTheHandler) {
    // The base class used directly, without a transport behind it: a request made on it is neither
    // sent nor reported.
    sdk::HttpClient base;
    auto owner = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owner;
    int calls = 0;
    base.Request("http://127.0.0.1:1/", get(),
                 [owner, &calls](const sdk::HttpResponse&, std::exception_ptr) { ++calls; });
    owner.reset();
    EXPECT_EQ(calls, 0);
    // Checked without any wait: once Request has returned, no copy of the handler is left, so
    // whatever it captured is released with it.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
