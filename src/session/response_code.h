// Extended response codes (RFC 2449, section 8; RFC 3206): the bracketed word a server may put
// right after "-ERR " to say why it refused, so that a client can tell a busy mailbox from a wrong
// password. The refusals of the login, of STAT and of QUIT are read for them.
#pragma once

#include <cstddef>
#include <string_view>

// The longest response code read, brackets included. The codes this program knows are at most 13
// bytes ("[LOGIN-DELAY]"); a few more let a known code carry a deeper level ("[SYS/TEMP/DISK]")
// while a bracket that runs on is no code at all and costs nothing to pass over.
constexpr size_t kMaxResponseCode = 64;

// The response codes that change what a run does; every other code is None.
enum class ResponseCode {
    None,       // no code, an unknown one, or a malformed bracket: the refusal as it is
    InUse,      // [IN-USE] (RFC 2449): another session holds the mailbox
    LoginDelay, // [LOGIN-DELAY] (RFC 2449): a login again this soon is not allowed
    SysTemp,    // [SYS/TEMP] (RFC 3206): a passing fault of the server's
    SysPerm,    // [SYS/PERM] (RFC 3206): a lasting fault of the server's
    Auth,       // [AUTH] (RFC 3206): the credentials themselves were refused
};

// Reads the code of a negative status line: "-ERR", one space, then "[", one or more levels of
// printable characters other than "/" and "]" separated by "/", "]", and then a space or the line
// end; at most kMaxResponseCode bytes after "[", the "]" included. Codes are case-insensitive. A
// code with a deeper level than one known here is read as the known one ("[IN-USE/SHARED]" as
// IN-USE), as RFC 2449 lets a client treat it. Anything else (a positive reply, a bracket not right
// after
// "-ERR ", one left open or too long, a character outside the code's alphabet) is None: the
// refusal stays what it was before codes were read. `reply` is untrusted.
ResponseCode responseCodeOf(std::string_view reply);

// Whether the code says the same run may work later: IN-USE, LOGIN-DELAY, SYS/TEMP.
bool saysTryLater(ResponseCode code);

// The code as the server wrote it, in upper case and without its brackets ("IN-USE", "SYS/TEMP");
// empty for None.
std::string_view codeName(ResponseCode code);

// The sentence that explains the code to the user, ending in what to do ("... ([IN-USE]): try
// again later"), without a line end; empty for None.
std::string_view explanationOf(ResponseCode code);
