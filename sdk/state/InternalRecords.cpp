/*
 * Fills new trace and language records from the environment, so construction alone already yields
 * a transaction id or a lower-cased language code.
 */
#include "sdk/state/InternalRecords.h"

#include <utility>

#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/env/UtilEnvironment.h"

namespace sdk {

InternalTrace::InternalTrace() : transactionId(Util::Environment::createUUID()) {}

InternalLanguage::InternalLanguage() { set(Util::toUtf8Lossy(Util::Environment::getOSLanguage())); }

void InternalLanguage::set(std::string code) { languageCode = Util::toLower(std::move(code)); }

}  // namespace sdk
