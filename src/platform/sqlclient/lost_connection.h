#pragma once
// Whether a failure means the link to the server is gone (or the server took
// the statement from its session), so that the statement may pass on a new
// connection. Decided by the error's number, never by its text: a server's
// message may quote user data.

#include "platform/common/error.h"

namespace sql {

// By the client library's or the server's number; an error of our own (no
// number) by its kind. A stop's own cancellation is a stop, never a loss.
bool IsLostConnection(const platform::Error& err);

}  // namespace sql
