// Credentials in URLs, on UTF-8 (or raw byte) text: where the user-info of a
// URL's authority lies, and the text with each such user-info shown as "***".
//
// Only an authority carries user-info: the part after "scheme://", or after
// "//" that starts a reference of its own, up to the path, query or fragment
// ("http://user:secret@engine/x", "//user@engine"). Text without one keeps
// every character, "@" included ("mailto:ops@example.com",
// "user:pw@engine:8188"). As the HTTP client reads a URL, the user-info runs
// to the authority's last "@".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxcore::credentials {

inline constexpr std::string_view kMask = "***";

// How a text is read: as one URL (whose own authority ends only at its path,
// query or fragment), or as free text that may quote URLs among other words.
enum class Shape { url, text };

struct Span {
    size_t begin;
    size_t end;
};

namespace detail {

inline bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_scheme_char(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Characters after which a "//" continues a path ("a//b", "/x//y"):
// letters, digits, "-._~", "%", "!$&*+", ":", "@", "/" and every non-ASCII
// byte (an IRI's letters). After any other (a blank, a bracket, a quote,
// "=") the "//" starts a reference of its own ("[//user@engine]").
inline bool continues_path(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || is_scheme_char(c))
        return true;
    switch (c) {
    case '_':
    case '~':
    case '%':
    case '!':
    case '$':
    case '&':
    case '*':
    case ':':
    case '@':
    case '/':
        return true;
    default:
        return false;
    }
}

// Ends an authority in any text: the start of its path, query or fragment.
inline bool ends_url_authority(char c) {
    return c == '/' || c == '?' || c == '#';
}

// Ends an authority quoted in free text besides those: blanks and control
// characters, and the ASCII characters that no URL holds unescaped.
inline bool ends_quoted_authority(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (ends_url_authority(c) || byte <= 0x20 || byte == 0x7f)
        return true;
    switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return false;
    }
}

// True when the ":" at `colon` ends a scheme: a letter, then letters,
// digits, "+", "-" or "." (a scheme glued to a word before it counts from its
// first letter).
inline bool ends_scheme(std::string_view text, size_t colon) {
    size_t start = colon;
    while (start > 0 && is_scheme_char(text[start - 1]))
        --start;
    while (start < colon && !is_alpha(text[start]))
        ++start;
    return start < colon;
}

// True when the "//" at `slashes` begins an authority: it follows a scheme,
// starts the text, or follows a character that cannot continue a path.
inline bool starts_authority(std::string_view text, size_t slashes) {
    if (slashes == 0)
        return true;
    if (text[slashes - 1] == ':')
        return ends_scheme(text, slashes - 1);
    return !continues_path(text[slashes - 1]);
}

inline size_t authority_end(std::string_view text, size_t begin, Shape shape) {
    size_t end = begin;
    while (end < text.size() &&
           !(shape == Shape::url ? ends_url_authority(text[end]) : ends_quoted_authority(text[end])))
        ++end;
    return end;
}

// Where the "//" of a URL's own authority is: at its start, or right after
// a scheme that starts it.
inline std::optional<size_t> own_authority_slashes(std::string_view url) {
    if (url.starts_with("//"))
        return 0;
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]) || !url.substr(colon + 1).starts_with("//"))
        return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!is_scheme_char(c))
            return std::nullopt;
    return colon + 1;
}

} // namespace detail

// The user-info of the authority `authority`: everything before its last "@"
// (nothing when that is empty: no secret to hide).
inline std::optional<Span> user_info_in(std::string_view text, Span authority) {
    size_t at = text.substr(authority.begin, authority.end - authority.begin).rfind('@');
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    return Span{authority.begin, authority.begin + at};
}

// The user-info of every authority in `text`, in order. Read as a URL, the
// text's own authority runs to its path; an authority quoted further on, or
// in free text, also ends where the quoted URL ends.
inline std::vector<Span> user_infos(std::string_view text, Shape shape) {
    std::optional<size_t> own = shape == Shape::url ? detail::own_authority_slashes(text) : std::nullopt;
    std::vector<Span> found;
    size_t from = 0;
    for (size_t slashes; (slashes = text.find("//", from)) != std::string_view::npos;) {
        from = slashes + 2;
        if (!detail::starts_authority(text, slashes))
            continue;
        Span authority{from, detail::authority_end(text, from, own == slashes ? Shape::url : Shape::text)};
        if (auto user_info = user_info_in(text, authority))
            found.push_back(*user_info);
        from = authority.end;
    }
    return found;
}

// The user-info of a text read as one URL, if its own authority has one.
inline std::optional<std::string> url_user_info(std::string_view url) {
    std::optional<size_t> slashes = detail::own_authority_slashes(url);
    if (!slashes)
        return std::nullopt;
    size_t begin = *slashes + 2;
    std::optional<Span> user_info = user_info_in(url, {begin, detail::authority_end(url, begin, Shape::url)});
    if (!user_info)
        return std::nullopt;
    return std::string(url.substr(user_info->begin, user_info->end - user_info->begin));
}

// `text` with the user-info of each of its authorities, and every other
// occurrence of a known user-info followed by "@" (a message may quote a URL
// in a form of its own), shown as the mask; nothing when no character
// changes.
inline std::optional<std::string> masked(std::string_view text, Shape shape,
                                         const std::vector<std::string> &known_user_infos = {}) {
    std::string result;
    size_t copied = 0;
    for (Span user_info : user_infos(text, shape)) {
        result.append(text.substr(copied, user_info.begin - copied)).append(kMask);
        copied = user_info.end;
    }
    result.append(text.substr(copied));
    const std::string replacement = std::string(kMask) + "@";
    for (const std::string &user_info : known_user_infos) {
        const std::string needle = user_info + "@";
        for (size_t found = result.find(needle); found != std::string::npos;
             found = result.find(needle, found + replacement.size()))
            result.replace(found, needle.size(), replacement);
    }
    if (result == text)
        return std::nullopt;
    return result;
}

} // namespace vxcore::credentials
