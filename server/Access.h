#pragma once

#include <QString>
#include <functional>

#include "server/Http.h"

namespace vek::history {

// StationOrReader: what a station asks of the history for itself (its journals, the box it
// presents), also open to readers.
// Manage: a manager's decisions (assignments); a manager reads as a reader does.
enum class Access { Post, Read, StationOrReader, Manage, Anyone };

struct Caller {
    QString role;  // empty when the server is open
    QString name;
};

// The caller's token, as a bearer token or as the password of HTTP basic authentication (what a
// browser asks a person for), checked for the access asked; throws Refusal. With no token
// defined an open server lets everyone in.
Caller authenticate(const Request& req, Access access, bool open);

using Route = std::function<void(const Request&, Response&, const Caller&)>;

// Every route: its access checked from the headers, before any body is read, a refusal answered
// with its status. A connection the database dropped (it restarted) is opened again and the step
// tried once more, which is safe since storing a line twice stores it once; a database still away
// is answered 503.
Admission guardedRoute(Access access, bool open, Route route, RefusalSender send);

}  // namespace vek::history
