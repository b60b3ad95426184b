/*
 * Fetches the service addresses and publishes them in the base class's record. Start sends the
 * request, whose handler passes the outcome to Response; a 200 body goes on to _readJson, which
 * marks the record not valid, checks the answer level by level and stores a valid record only at
 * the end. Failures in the answer are logged and not passed on, so a caller learns of success from
 * the record's valid flag, not from Start.
 */
#include "sdk/clients/ServerConfigRest.h"

#include <cpprest/json.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "sdk/log/Log.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/base/Utf8.h"

namespace sdk {
namespace {

// The order carries meaning: _readJson stores the addresses by position and tests the first three
// for plain http, so a key moved here needs the same move in both places.
constexpr std::array<const char*, 7> kAddressKeys = {"api_quarnet",     "auth_quarnet", "bill_quarnet",
                                                     "sapi_quarnet",    "sdkpage_quarnet",
                                                     "apis_tessaro",    "logs_tallyhub"};

bool isObjectMember(const web::json::value& object, const char* key) {
    return object.has_field(key) && object.at(key).is_object();
}

bool startsWithHttpAsAscii(const std::string& url) {
    static const std::string scheme = "http://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

}  // namespace

bool ServerConfigRest::Start(const Shared<InternalConfig>& config) {
    try {
        const std::string apiHost =
            config ? config->read([](const InternalConfig& c) { return c.apiHost; }) : std::string();
        const std::string url = "https://" + apiHost + path();
        LOG_DEBUG << "    Get Server Config(url: " << url << ")";
        RequestOptions options;
        options.method = 0;
        options.headers = {{"Content-Type", "application/json"}};
        options.timeout = 120;
        options.queue = ServiceQueue::serverConfig;
        // The handler's shared hold keeps this client, and with it the record, alive until the
        // answer has been handled.
        restful_.RequestSync(url, options,
                             [self = shared_from_this()](const HttpResponse& response, std::exception_ptr failure) {
                                 self->Response(response, failure);
                             });
        return true;
    } catch (const std::exception& e) {
        // No request was made (a URL the transport rejects, e.g. an environment whose host is "/").
        LOG_ERROR << "    ServerConfigRest exception: " << e.what();
    } catch (...) {
        LOG_ERROR << "    ServerConfigRest exception ";
    }
    return false;
}

void ServerConfigRest::Response(const HttpResponse& response, const std::exception_ptr& failure) noexcept {
    try {
        try {
            // Rethrowing puts a transport failure on the same logging path as an exception from
            // _readJson. Such a failure leaves the record untouched, with the status and valid
            // flag it had.
            if (failure) std::rethrow_exception(failure);
            if (response.status == 200) {
                _readJson(response.body);
            } else {
                setFailedStatus(response.status);
                LOG_ERROR << "    http request is fail (code: " << response.status << ")";
            }
        } catch (const std::exception& e) {
            LOG_ERROR << "    ServerConfigRest exception: " << e.what();
        } catch (...) {
            LOG_ERROR << "    ServerConfigRest exception ";
        }
    } catch (...) {
        // Only logging can have failed; nothing may reach the HTTP worker.
    }
}

bool ServerConfigRest::_readJson(const std::string& body) {
    // Clearing the flag first means that each early return or throw below leaves the record not
    // valid, even when an earlier fetch had succeeded. The old addresses and status stay in it.
    ServerConfig record = serverConfig();
    record.valid = false;
    setServerConfig(record);

    if (!Util::isValidUtf8(body)) throw std::runtime_error("response body is not valid UTF-8");
    const web::json::value document = web::json::value::parse(body);

    if (!document.is_object() || !document.has_field("result")) {
        LOG_ERROR << "    http request is fail (not contain 'result' field)";
        return false;
    }
    const web::json::value& result = document.at("result");
    // Only an integer 0 counts as success: "0" as a text, 0.0 and null fail. The type test comes
    // first because as_number throws on a value that is not a number.
    if (!result.is_integer() || !result.as_number().is_int64() || result.as_number().to_int64() != 0) {
        // The result may be any JSON value, even a large object, so the log gets at most 64 bytes
        // of it and three dots.
        std::string shown = result.serialize();
        if (shown.size() > 64) shown = shown.substr(0, 64) + "...";
        LOG_ERROR << "    http request is fail (result code: " << shown << ")";
        return false;
    }
    if (!isObjectMember(document, "value")) {
        LOG_ERROR << "    http request is fail (not contain 'value' field)";
        return false;
    }
    const web::json::value& value = document.at("value");
    if (!isObjectMember(value, "categories")) {
        LOG_ERROR << "    http request is fail (not contain 'categories' field)";
        return false;
    }
    const web::json::value& categories = value.at("categories");
    if (!isObjectMember(categories, "urls")) {
        LOG_ERROR << "    http request is fail (not contain 'urls' field)";
        return false;
    }
    const web::json::value& urls = categories.at("urls");

    // Into locals first: a record is either all of one answer or not valid.
    std::array<std::string, kAddressKeys.size()> addresses;
    for (std::size_t i = 0; i < kAddressKeys.size(); ++i) {
        const char* key = kAddressKeys[i];
        if (!urls.has_field(key)) {
            LOG_ERROR << "    http request is fail (not contain '" << key << "' field)";
            return false;
        }
        if (!urls.at(key).is_string()) {
            LOG_ERROR << "    http request is fail ('" << key << "' field is not a text)";
            return false;
        }
        addresses[i] = urls.at(key).as_string();
    }

    // Tokens and billing data would travel in clear over these; the service decides, so keep them.
    for (std::size_t i = 0; i < 3; ++i) {
        if (startsWithHttpAsAscii(addresses[i])) {
            LOG_WARN << "    " << kAddressKeys[i] << " is not https: requests to " << addresses[i]
                     << " are not encrypted";
        }
    }

    record.api_quarnet = addresses[0];
    record.auth_quarnet = addresses[1];
    record.bill_quarnet = addresses[2];
    record.sapi_quarnet = addresses[3];
    record.sdkpage_quarnet = addresses[4];
    record.apis_tessaro = addresses[5];
    record.logs_tallyhub = addresses[6];
    record.valid = true;
    // The record is replaced in one step under the lock, so a concurrent reader sees it either
    // marked not valid or complete, never a mixture.
    setServerConfig(record);
    LOG_INFO << "    Get constants has succeed.";
    return true;
}

}  // namespace sdk
