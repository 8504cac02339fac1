// The network layer, for the units that use it whole: the server argument (server_address.h),
// the time limits (deadline.h), opening a connection (open_connection.h), TLS on it (tls.h) and the
// line connection that the session and the filter read and write (connection.h).
#pragma once

#include "base/deadline.h"
#include "net/connection.h"
#include "net/open_connection.h"
#include "net/server_address.h"
#include "net/tls.h"
