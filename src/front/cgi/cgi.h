// The CGI front end: a run under a web server (RFC 3875). It reads the request (cgi_form), checks
// the server asked for (cgi_policy), builds one mailbox job of what the form asks and runs it; its
// output becomes the page, plain text or HTML (result_page).
#pragma once

#include <string_view>

// A run under a web server: the settings come from the form data and the query string, the
// command line is ignored, and everything is said on standard output, after the header, so that
// the person at the browser sees it. Returns the exit status, 0 whatever happens: the page tells.
// `query` is QUERY_STRING, untrusted; initAPI must have run.
int runCgi(std::string_view query);
