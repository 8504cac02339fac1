// CGI form data (RFC 3875): the body of a POST, read within a time limit, and the named
// parameters picked out of form-encoded text (application/x-www-form-urlencoded) and decoded, in
// the form data or the query string. Every byte of it comes from the web and is untrusted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A decoded parameter value, or nothing when the parameter is absent.
using CgiValue = std::optional<std::string>;

// Returns the decoded value of the parameter `name` in `query`, or nothing when it is absent.
// The query is pairs of name "=" value joined by "&". Matching works on the encoded text and is
// case-sensitive: the name counts only where "name=" opens the query or follows an "&", so it never
// matches inside a longer name. The first occurrence wins. The value runs to the next "&" or the
// end of the query and is cut there before it is decoded, so an escaped "&" stays inside it. A
// name followed by "=" and nothing else gives an empty value, a name without "=" is absent. The
// query is left untouched. `query` is untrusted.
CgiValue extractCgiParm(std::string_view name, std::string_view query);

// Decodes form-encoded text in place in a single pass: "+" becomes a blank, "%" and the two
// characters after it become one byte (see below), and everything else stays. A byte produced by
// an escape is never decoded again. The text never grows.
//
// The two characters of an escape are read as strtol reads a two-character text in base 16:
// leading white space and a sign are accepted, reading stops at the first character that is not a
// hexadecimal digit, no digits at all give 0, and the low 8 bits of the number are the byte.
// A decoded byte 0 ends the text there, as it ended the C string this decoding was made for.
// A "%" with fewer than two characters after it is no escape: it and what follows it stay as
// they are. `text` is untrusted.
void urlDecode(std::string& text);

// Releases a value from extractCgiParm, wiping its bytes first: one of them is a password. An
// absent value is accepted and left as it is.
void cgiFree(CgiValue& value);

// The largest form body a CGI run accepts. The form's five short fields need a few hundred bytes;
// the bound keeps a client from making the program hold whatever it cares to send.
constexpr long kMaxFormBytes = 8192;

// The body of a CGI request, as far as the program takes one.
struct FormBody {
    CgiValue data;       // the form data of a POST; absent for other requests
    std::string refusal; // when not empty: the one line saying why the request was refused
};

// Reads the form data of a CGI request. Only a POST of application/x-www-form-urlencoded data has
// any: exactly `contentLength` bytes are read from `input`, all within `seconds` (0: no limit).
// Any other POST, a missing, malformed or larger than kMaxFormBytes length, input that ends early
// or does not come in time, and form data holding a NUL byte (which form encoding writes as
// "%00", and which would cut off the fields after it) are refused. A GET (or a request
// without a method: the program run by hand with QUERY_STRING set) reads nothing and has no form
// data. Every other method (HEAD, PUT, DELETE, ...) is refused: a session runs only for the
// requests the form makes. The arguments are REQUEST_METHOD, CONTENT_TYPE and CONTENT_LENGTH from
// the environment, null when unset; they and the body are untrusted.
FormBody readFormBody(const char* method, const char* contentType, const char* contentLength,
                      int input, int seconds);

// Looks a parameter up in the form data first and in the query string after it, so that a posted
// form needs no query string and a GET needs no body. `query` is untrusted.
CgiValue cgiParameter(std::string_view name, const FormBody& body, std::string_view query);

// Why a field read by strictParameter cannot be taken.
enum class FieldFault {
    None,
    Repeated,   // named more than once, in the form data, the query string or both
    Misspelled, // named in another spelling (case, "-" for "_", no "_", a bad escape or a NUL in
                // the name, ";" as the separator of pairs)
    Unreadable, // its value holds an escape that is not "%" and two hexadecimal digits, or a NUL,
                // or the name stands without "="
};

// A field that must never be dropped unread, such as a limit on what a deletion takes: when the
// request names it in any way that could mean it, it is either taken exactly or refused.
struct StrictField {
    CgiValue value; // its one value, decoded, when the request gives it once and readably
    FieldFault fault = FieldFault::None;
};

// Reads the field `name` (lower-case letters and "_") from the form data and the query string
// together. Unlike cgiParameter, every pair of either counts: a name is decoded before it is
// compared, so that "older%5Fthan" is older_than; a name that differs from `name` only in case,
// in the characters that are neither letters nor digits (decoded or not), or that follows a ";"
// is Misspelled; two pairs of the name are Repeated, whatever their values; an escape in the
// value that gives no byte of its own, or gives a NUL, is Unreadable, and so is the name without
// "=". An empty value is given as such: what it means is the caller's to judge. Both texts are
// untrusted.
StrictField strictParameter(std::string_view name, const FormBody& body, std::string_view query);
