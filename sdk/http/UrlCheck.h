#pragma once
// What the transport checks of a URL on the calling thread, and what it may say of one. Every URL
// goes out as built: encoded where it must be, never normalised.
#include <memory>
#include <string>
#include <string_view>

namespace sdk::transport {

// Where a URL's connections go: its scheme, host and port.
struct Origin {
    std::string key;   // "scheme://host:port", lower case: what picks the kept connections
    std::string host;  // the host as a lookup takes it: a name, or an address without brackets
    int port = 0;
    bool https = false;
    bool literal = false;  // an address: nothing to look up
};

// Restful::encodeUrl, keeping the text itself when nothing in it needs encoding (the usual case).
std::string encodeUrlOf(std::string url);
// Percent-encodes what may not stand in a URL, keeping escapes already made.
std::string encodeUrl(const std::string& url);

// The origin of an encoded URL, each origin parsed and checked once (a game's thread pays for a
// request's check on every export). Throws std::invalid_argument for a URL the transport refuses:
// not http or https, no host, a path, query or fragment holding '[' or ']', a second '#'. Its text
// names at most the scheme, host and path.
std::shared_ptr<const Origin> originOf(const std::string& encoded);

// True when the characters of text, standing anywhere after the host of a URL whose own text holds
// no '#', would make the transport refuse it: a '[' or ']', or a second '#'.
bool refusedAfterHost(const std::string& text) noexcept;

// Appends text to url as one path segment, as it is (the transport encodes the finished URL). Throws
// std::invalid_argument, as originOf does for a URL it refuses, when text cannot stand there as one
// segment (refusedAsPathSegment, UrlRefusal.h): the request would name another resource than the one
// asked for. The text of the refusal shows url as it was before (shownUrl), never text.
void appendSegment(std::string& url, std::string_view text);

// The URL as its service reads it, for telling whether two URLs name one resource: as the transport
// sends it (encodeUrl), each escape with upper-case digits, and an escape of a letter, a digit or one
// of "-._~" written as that character (RFC 3986, 6.2.2): "a b" and "a%20b" are one form, and so are
// "kil%6cs" and "kills", "a%2fb" and "a%2Fb"; "a%2Fb" and "a/b" are not.
std::string serviceFormOf(const std::string& url);

// What a URL may say of itself in a failure or a log line: its scheme, host and path, never its
// query or fragment (they carry tokens and keys) nor any user information.
std::string shownUrl(const std::string& url);

}  // namespace sdk::transport
