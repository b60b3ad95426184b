// The four exports that answer data instead of a result code. They run in the shared exception ladder
// (exports::guarded) and answer a text or record on every path: texts come from the locked pools and
// are never null.
#include <memory>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/core/ExportFrame.h"
#include "sdk/core/ICore.h"
#include "sdk/core/TextPools.h"
#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/env/UtilEnvironment.h"

using sdk::ICore;
namespace ex = sdk::exports;

namespace {

const char* versionText() {
    // Built once; never destroyed, so the pointer outlives every caller.
    static const std::string* const version = new std::string(Util::Environment::getShortSDKVersion());
    return version->c_str();
}

// A key widened the way the language resource widens keys it has no text for.
const wchar_t* keyItself(const std::string& key) { return sdk::internWideText(Util::fromUtf8(key)); }

// Can't throw, which matters because GetTraceHint calls it for the last-resort value before the
// exception ladder is entered.
OrlixPCTraceHint emptyTraceHint(int result) noexcept {
    OrlixPCTraceHint hint;
    hint.result = result;
    hint.sessionId = sdk::emptyText();
    hint.refSessionId = sdk::emptyText();
    hint.uuid = sdk::emptyText();
    hint.serviceProtocol = sdk::emptyText();
    hint.refSourceType = sdk::emptyText();
    return hint;
}

// Keeps the promise that callers never receive a null text, for fields the core may have left
// null.
const char* orEmpty(const char* text) noexcept { return text ? text : sdk::emptyText(); }

}  // namespace

extern "C" {

ORLIX_PC_API const char* OrlixPC_GetSDKVersion(void) {
    // Static, so that the handlers below can use the name without capturing it.
    static const char* const kName = "OrlixPC_GetSDKVersion";
    // The version needs no session; only the log line and the events are left out.
    if (ex::inForkedChild()) return versionText();
    // No initialisation check here: the version is available before the library is set up. Each
    // failure path answers the shared empty text instead of a null pointer.
    return ex::guarded<const char*>(
        sdk::emptyText(),
        [] {
            ex::logEntry(kName);
            ex::sendEvent("pcsdk.getsdkversion.try");
            const char* version = versionText();
            ex::sendEvent("pcsdk.getsdkversion.success");
            return version;
        },
        [](std::int32_t code) {
            // The event goes out before the line is joined; should the joining throw, guarded
            // answers the empty text and the event has already been noted.
            ex::sendEvent("pcsdk.getsdkversion.fail", ex::orlixExceptionParams(code, kName));
            ex::logError(std::string(kName) + " orlix exception occurred. OrlixResult : " + std::to_string(code));
            return sdk::emptyText();
        },
        [](const std::exception& e) {
            ex::logError(std::string(kName) + " exception occurred.");
            ex::logError(e.what());
            ex::sendEvent("pcsdk.getsdkversion.fail", {{"what", e.what()}});
            return sdk::emptyText();
        },
        [] {
            ex::logError(std::string(kName) + " exception occurred.");
            ex::sendEvent("pcsdk.getsdkversion.fail");
            return sdk::emptyText();
        });
}

// The returned pointer comes from interned or constant text, never from a local string, so it
// stays valid after the call. Before initialisation the caller gets the widened key back, so there
// is still something to display.
ORLIX_PC_API const wchar_t* OrlixPC_TranslateLanguage(const char* key) {
    static const char* const kName = "OrlixPC_TranslateLanguage";
    // Not even the key itself: the text pools' locks are the parent's.
    if (ex::inForkedChild()) return sdk::emptyWideText();
    // A null key is taken as the empty key.
    return ex::guarded<const wchar_t*>(
        sdk::emptyWideText(),
        [&] {
            ex::logEntry(kName);
            ex::sendEvent("pcsdk.translatelanguage.try");
            const std::string text = ex::copyText(key);
            if (!ex::isInitialised()) {
                ex::logError("sdk not initialize");
                // Leaves after the "try" event with neither "success" nor "fail", the same as
                // serviceExport does for an uninitialised library.
                return keyItself(text);
            }
            // The shared pointer keeps the core alive until the translation is done, even if the
            // installed core is replaced meanwhile.
            const std::shared_ptr<ICore> core = sdk::getCore();
            const std::wstring translation = core->TranslateLanguage(text);
            ex::sendEvent("pcsdk.translatelanguage.success");
            // The translation is a local string about to be destroyed, so its text is interned
            // before a pointer to it is returned.
            return sdk::internWideText(translation);
        },
        [](std::int32_t code) {
            ex::sendEvent("pcsdk.translatelanguage.fail", ex::orlixExceptionParams(code, kName));
            ex::logError(std::string(kName) + " orlix exception occurred. OrlixResult : " + std::to_string(code));
            // A result-code exception answers the empty text, while the two handlers below fall
            // back to the widened key.
            return sdk::emptyWideText();
        },
        [&](const std::exception& e) {
            ex::logError(std::string(kName) + " exception occurred.");
            ex::logError(e.what());
            ex::sendEvent("pcsdk.translatelanguage.fail", {{"what", e.what()}});
            // The body's copy of the key is gone once the exception has left it, so the key is
            // copied again from the caller's pointer. If this throws too, guarded answers the
            // empty wide text.
            return keyItself(ex::copyText(key));
        },
        [&] {
            ex::logError(std::string(kName) + " exception occurred.");
            ex::sendEvent("pcsdk.translatelanguage.fail");
            return keyItself(ex::copyText(key));
        });
}

// The code travels inside the returned record, so each path sets hint.result as well as the texts.
// A caller should look at result first; the texts are readable either way.
ORLIX_PC_API OrlixPCTraceHint OrlixPC_GetTraceHint(void) {
    static const char* const kName = "OrlixPC_GetTraceHint";
    if (ex::inForkedChild()) return emptyTraceHint(ORLIX_PC_RESULT_NOT_INITIALIZED);
    return ex::guarded<OrlixPCTraceHint>(
        emptyTraceHint(ORLIX_PC_RESULT_EXCEPTION),
        [] {
            ex::logEntry(kName);
            ex::sendEvent("pcsdk.gettracehint.try");
            // Starts with every text pointing at the empty text, so the early return below already
            // hands out a complete record.
            OrlixPCTraceHint hint = emptyTraceHint(0);
            if (!ex::isInitialised()) {
                ex::logError("sdk not initialize");
                hint.result = ORLIX_PC_RESULT_NOT_INITIALIZED;
                return hint;
            }
            const std::shared_ptr<ICore> core = sdk::getCore();
            // The returned code is stored after the call has finished, so it replaces anything the
            // core wrote to hint.result itself.
            hint.result = core->GetTraceHint(hint);
            // Whatever the core left unset stays a valid empty text.
            hint.sessionId = orEmpty(hint.sessionId);
            hint.refSessionId = orEmpty(hint.refSessionId);
            hint.uuid = orEmpty(hint.uuid);
            hint.serviceProtocol = orEmpty(hint.serviceProtocol);
            hint.refSourceType = orEmpty(hint.refSourceType);
            // Comes after the null texts were replaced, because the debug line streams all five of
            // them as C texts.
            if (hint.result == 0) {
                ex::sendEvent("pcsdk.gettracehint.success");
                LOG_DEBUG << "trace hint sessionId :" << hint.sessionId << ", " << "refSessionId : " << hint.refSessionId
                          << ", " << "uuid : " << hint.uuid << ", " << "serviceProtocol : " << hint.serviceProtocol
                          << ", " << "refSourceType : " << hint.refSourceType;
            } else {
                ex::sendEvent("pcsdk.gettracehint.fail");
            }
            return hint;
        },
        [](std::int32_t code) {
            ex::sendEvent("pcsdk.gettracehint.fail", ex::orlixExceptionParams(code, kName));
            ex::logError(std::string(kName) + " orlix exception occurred. OrlixResult : " + std::to_string(code));
            // The exception's own code becomes the record's result; the other two handlers have no
            // code to pass on and use ORLIX_PC_RESULT_EXCEPTION.
            return emptyTraceHint(code);
        },
        [](const std::exception& e) {
            ex::sendEvent("pcsdk.gettracehint.fail", {{"what", e.what()}});
            ex::logError(e.what());
            return emptyTraceHint(ORLIX_PC_RESULT_EXCEPTION);
        },
        [] {
            ex::sendEvent("pcsdk.gettracehint.fail");
            ex::logError(std::string(kName) + " exception occurred.");
            return emptyTraceHint(ORLIX_PC_RESULT_EXCEPTION);
        });
}

// Sends no "try" or "success" event, unlike the other exports here. The callback is handed to the
// core as it comes, null included. The failure paths and an uninitialised library answer the empty
// add-in result.
ORLIX_PC_API OrlixPCAddInResult OrlixPC_RegisterAddInCallback(OrlixPCAddInCallback* callback) {
    static const char* const kName = "OrlixPC_RegisterAddInCallback";
    if (ex::inForkedChild()) return sdk::emptyAddInResult();
    return ex::guarded<OrlixPCAddInResult>(
        sdk::emptyAddInResult(),
        [&] {
            ex::logEntry(kName);
            if (!ex::isInitialised()) {
                ex::logError("core not initialize");
                return sdk::emptyAddInResult();
            }
            const std::shared_ptr<ICore> core = sdk::getCore();
            OrlixPCAddInResult result = core->registerAddInCallback(callback);
            // The core may leave these texts null; they are replaced here so that the caller can
            // read them without a test.
            result.accessToken = orEmpty(result.accessToken);
            result.environment = orEmpty(result.environment);
            result.gameId = orEmpty(result.gameId);
            return result;
        },
        [](std::int32_t code) {
            // The one remote event of this export: a result-code exception is reported under a
            // general error name, with error_func naming the export. The two handlers below write
            // a log line and send nothing.
            ex::sendEvent("pcsdk.onerror", ex::orlixExceptionParams(code, kName));
            ex::logError(std::string(kName) + " orlix exception occurred. OrlixResult : " + std::to_string(code));
            return sdk::emptyAddInResult();
        },
        [](const std::exception& e) {
            ex::logError(e.what());
            return sdk::emptyAddInResult();
        },
        [] {
            ex::logError(std::string(kName) + " exception occurred");
            return sdk::emptyAddInResult();
        });
}

}  // extern "C"
