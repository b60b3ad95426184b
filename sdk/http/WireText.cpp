/*
 * Turns a request's headers into the list curl sends, and an answer's headers and raw body into a
 * size verdict and UTF-8 text. The functions share no state and work on their arguments alone. On
 * the way out, headersAreSafe judges the texts, and headerLines then merges and formats them
 * without looking at their characters again, so the check has to come first. On the way in,
 * announcesLengthOver reads one header line at a time, and answerText picks the decoding from the
 * content type. Names are compared without regard to ASCII case throughout.
 */
#include "sdk/http/WireText.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "sdk/base/ControlCharacters.h"
#include "sdk/base/Util.h"

namespace sdk::transport {
namespace {

// The result is a view into the caller's characters, so it must not outlive them. Line ends are
// dropped at the back only, where a raw header line carries them.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The first spelling and position of a name are kept: "Accept: a" followed by "accept: b" leaves
// the one entry "Accept: a, b".
void addHeader(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name,
               const std::string& value) {
    for (auto& [n, v] : headers) {
        if (equalsIgnoringCase(n, name)) {
            v += ", ";
            v += value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

// The content types whose body is text: text/*, JSON, XML (also their "+json" and "+xml" kinds),
// JavaScript and form data.
bool isTextualType(std::string_view mediaType) {
    const std::string type = Util::toLower(std::string(trimmed(mediaType)));
    if (type.rfind("text/", 0) == 0) return true;
    static constexpr std::string_view kTextual[] = {"application/json", "application/xml",
                                                    "application/javascript", "application/x-javascript",
                                                    "application/x-www-form-urlencoded"};
    for (auto t : kTextual) {
        if (type == t) return true;
    }
    auto endsWith = [&type](std::string_view suffix) {
        // The suffix applies to application types only: "application/problem+json" is text,
        // "image/svg+xml" is not.
        return type.size() > suffix.size() &&
               type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return type.rfind("application/", 0) == 0 && (endsWith("+json") || endsWith("+xml"));
}

std::string latin1ToUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Latin-1 codes equal the first 256 Unicode code points, so each byte from 0x80 up
            // becomes exactly two: 0xE9 gives 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folds A to Z by hand, so the process locale has no say; bytes above ASCII must match
        // exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool headersAreSafe(const RequestOptions& options, const HeaderTexts& texts) {
    for (const auto& [name, value] : options.headers) {
        if (name.empty() || holdsControlCharacter(name) || name.find(':') != std::string::npos ||
            holdsControlCharacter(value)) {
            return false;
        }
    }
    return !holdsControlCharacter(texts.transactionId) && !holdsControlCharacter(texts.callerId) &&
           !holdsControlCharacter(texts.callerDetail);
}

curl_slist* headerLines(const RequestOptions& options, const HeaderTexts* texts) {
    std::vector<std::pair<std::string, std::string>> headers;
    const bool post = options.method == 1;
    const bool map = !options.headers.empty();
    // For a download the collected headers stay empty, so only the two lines that remove curl's
    // defaults come out.
    if (texts) {
        if (map) {
            for (const auto& [name, value] : options.headers) addHeader(headers, name, value);
        } else if (post) {
            headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        }
        addHeader(headers, "transaction-id", texts->transactionId);
        addHeader(headers, "caller-id", texts->callerId);
        addHeader(headers, "caller-detail", texts->callerDetail);
    }
    auto named = [&headers](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(),
                           [name](const auto& h) { return equalsIgnoringCase(h.first, name); });
    };
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        // A failed append returns null and leaves the old list intact. Keeping the result apart in
        // next lets the catch block below still free what was built.
        if (!next) throw std::bad_alloc();
        list = next;
    };
    try {
        // "Name;" is how curl sends a header with an empty value ("Name:" would remove it).
        for (const auto& [name, value] : headers) append(value.empty() ? name + ";" : name + ": " + value);
        // Nothing but what the request names: curl's own defaults are removed.
        if (!named("Accept")) append("Accept:");
        if (!named("Expect")) append("Expect:");
        // A line the map already names stands as given; these only fill in what it leaves out.
        // Without the bare "Content-Type:" curl would add its own form type to the POST.
        if (post && map && texts) {
            if (!named("Content-Type")) append("Content-Type:");
            if (!named("Transfer-Encoding")) append("Transfer-Encoding: chunked");
        }
    } catch (...) {
        curl_slist_free_all(list);
        throw;
    }
    return list;
}

bool announcesLengthOver(std::string_view line, std::size_t limit) noexcept {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !equalsIgnoringCase(trimmed(line.substr(0, colon)), "content-length")) {
        return false;
    }
    const std::string_view value = trimmed(line.substr(colon + 1));
    unsigned long long length = 0;
    bool number = !value.empty();
    for (char c : value) {
        // Stops at the first digit after length has passed limit, which keeps a long run of digits
        // from growing the number further. With limit 1000, "12345" reaches 1234 and stops at the
        // 5, still a number and over; "12x" stops at the x and is no number.
        if (c < '0' || c > '9' || length > limit) {
            number = number && c >= '0' && c <= '9';
            break;
        }
        length = length * 10 + static_cast<unsigned>(c - '0');
    }
    // A length equal to limit is not over it.
    return number && length > limit;
}

std::string answerText(std::string body, const std::string& contentType) {
    if (body.empty() || trimmed(contentType).empty()) return {};
    // Without a semicolon this is npos: substr then takes the whole text as the media type, and
    // the parameter loop does not run.
    const std::size_t semicolon = contentType.find(';');
    if (!isTextualType(std::string_view(contentType).substr(0, semicolon))) {
        throw std::runtime_error("http answer is not text (content type " +
                                 std::string(trimmed(std::string_view(contentType).substr(0, semicolon))) +
                                 ")");
    }
    std::string charset;
    for (std::size_t at = semicolon; at != std::string::npos;) {
        const std::size_t next = contentType.find(';', at + 1);
        // For the last parameter next is npos and the count comes out huge; substr clamps it to
        // the end of the text.
        std::string_view parameter = trimmed(std::string_view(contentType).substr(at + 1, next - at - 1));
        const std::size_t eq = parameter.find('=');
        if (eq != std::string_view::npos && equalsIgnoringCase(trimmed(parameter.substr(0, eq)), "charset")) {
            std::string_view value = trimmed(parameter.substr(eq + 1));
            // The size test keeps a lone quote, which is both front and back, from being stripped
            // as a pair.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // A later charset parameter replaces an earlier one.
            charset = Util::toLower(std::string(value));
        }
        at = next;
    }
    // ASCII is a subset of UTF-8, so these bodies pass through unchanged, and their bytes are not
    // validated here.
    if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return body;
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") return latin1ToUtf8(body);
    throw std::runtime_error("http answer has an unsupported character set");
}

}  // namespace sdk::transport
