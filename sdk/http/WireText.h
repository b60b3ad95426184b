#pragma once
// What a request puts on the wire besides its URL and body (its header lines), and how an answer's
// body becomes text.
#include <cstddef>
#include <string>
#include <string_view>

#include "sdk/http/CurlApi.h"
#include "sdk/http/RequestOptions.h"

namespace sdk::transport {

// The three texts every request carries (see Restful::RequestTexts).
struct HeaderTexts {
    const std::string& transactionId;
    const std::string& callerId;
    const std::string& callerDetail;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// False when a header name or value (the request's own, or one of the texts) holds a control
// character (C0, the tab among them, DEL or C1: holdsControlCharacter), or a name is empty or holds
// ':'. Header texts reach the wire as they are: a CR or LF would let outside input (tokens, the caller
// detail) add headers or split the request, and the other controls have no meaning there.
bool headersAreSafe(const RequestOptions& options, const HeaderTexts& texts);

// The header lines of a request as curl takes them; texts is null for a download, which carries
// none of the request's own. The map replaces curl's own headers (a POST body's content type and
// length go with it, so such a POST goes out chunked); then the three texts. A name given again, in
// any case, gets ", " and the new value appended. Throws std::bad_alloc; the caller frees the list.
curl_slist* headerLines(const RequestOptions& options, const HeaderTexts* texts);

// True when a header line announces a content length over limit.
bool announcesLengthOver(std::string_view line, std::size_t limit) noexcept;

// The body as UTF-8 text, following its content type: no content type (or no body) gives an empty
// text, a type that is not textual throws, and so does a character set we cannot read.
std::string answerText(std::string body, const std::string& contentType);

}  // namespace sdk::transport
