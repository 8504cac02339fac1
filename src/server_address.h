// Temporary: the server argument lives in socket.h until the network units are split.
#pragma once

#include "socket.h"
