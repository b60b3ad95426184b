/*
 * Fills in two records as they are made: a fresh UUID as the transaction id, and the system's
 * language, lower-cased like any code set later.
 */
#include "sdk/foundation/InternalRecords.h"

#include <utility>

#include "sdk/foundation/Utf8.h"
#include "sdk/foundation/Util.h"
#include "sdk/foundation/UtilEnvironment.h"

namespace sdk {

InternalTrace::InternalTrace() : transactionId(Util::Environment::createUUID()) {}

InternalLanguage::InternalLanguage() { set(Util::toUtf8Lossy(Util::Environment::getOSLanguage())); }

void InternalLanguage::set(std::string code) { languageCode = Util::toLower(std::move(code)); }

}  // namespace sdk
