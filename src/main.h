// The program: it chooses the front end (the CGI request when a web server runs it, the accounts
// file with --account or --all-accounts, otherwise the command line's server arguments), each of
// which builds a mailbox job and runs it.
#pragma once

// The whole program: the CGI branch when QUERY_STRING is set, otherwise the command line.
int mailbroomMain(int argc, char** argv);
