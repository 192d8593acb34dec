/*
 * Decides for each HTTP request whether the caller may use a route, and wraps each route so that
 * database failures and refusals become answers. guardedRoute returns an admission step that
 * authenticates from the headers alone. On success the step hands back a handler that runs the
 * route later; on refusal it sends the answer and returns an empty handler. Both steps go through
 * onStore, which retries once on a fresh thread-local connection. noteUse records token use,
 * throttled by a process-wide map that all threads share.
 */
#include "server/Access.h"

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>

#include "server/ThreadStore.h"
#include "server/Tokens.h"

namespace vek::history {

namespace {

// The token a request presents, empty when it presents none.
QByteArray presentedToken(const Request& req) {
    const std::string header = req.header("Authorization");
    // A prefix test on the exact, case-sensitive scheme; a header with neither scheme yields no
    // token.
    for (const std::string scheme : {"Bearer ", "Basic "}) {
        if (header.rfind(scheme, 0) != 0)
            continue;
        const QByteArray value = QByteArray::fromStdString(header.substr(scheme.size()));
        if (scheme == "Bearer ")
            return value;
        // user:password, the user being any name the reader likes.
        const QByteArray userAndPassword = QByteArray::fromBase64(value);
        const qsizetype colon = userAndPassword.indexOf(':');
        return colon < 0 ? QByteArray() : userAndPassword.mid(colon + 1);
    }
    return {};
}

// When a token was last used, written at most once a minute by each server, so that the list of
// tokens tells which are alive without a write per request.
void noteUse(const QByteArray& hash) {
    static std::mutex mutex;
    static std::map<QByteArray, std::chrono::steady_clock::time_point> written;
    const auto now = std::chrono::steady_clock::now();
    {
        // The lock covers only the map; the store write below runs outside it, so a slow database
        // does not hold up other threads' checks.
        const std::lock_guard lock(mutex);
        const auto last = written.find(hash);
        if (last != written.end() && now - last->second < std::chrono::minutes(1))
            return;
        written[hash] = now;
    }
    // Only the first use of a token within each minute reaches the store. Concurrent calls in that
    // minute return early once the map holds the new time.
    threadStore().tokenUsed(hash);
}

// Runs a step against this thread's database connection, once more on a fresh connection when
// the first one fails.
template <typename Step>
auto onStore(const Step& step) {
    // Only StoreError is retried; a Refusal or any other exception from the step passes straight
    // out. The connection is closed after every failure, so the next step on this thread opens a
    // fresh one.
    for (int attempt = 1;; ++attempt) {
        try {
            return step();
        } catch (const StoreError& error) {
            closeThreadStore();
            if (attempt == 2) {
                std::cerr << "vekhistory: " << error.what() << std::endl;
                throw Refusal{503, "database_unavailable", "o banco de dados não respondeu"};
            }
        }
    }
}

}  // namespace

Caller authenticate(const Request& req, Access access, bool open) {
    const std::vector<TokenEntry> known = threadStore().tokens();
    // With no tokens defined, an open server admits everyone with an empty Caller, and a closed
    // server refuses every request.
    if (known.empty()) {
        if (open)
            return {};
        throw Refusal{401, "unauthorized", "nenhum token cadastrado no servidor"};
    }
    const QByteArray presented = presentedToken(req);
    // An empty presented token is never matched, so a request with no credentials gets the same
    // 401 as one with a wrong token.
    const auto entry = presented.isEmpty() ? std::nullopt : matchToken(known, presented);
    if (!entry)
        throw Refusal{401, "unauthorized", "token ausente ou desconhecido"};
    noteUse(entry->hash);
    const bool reads = entry->role == "reader" || entry->role == "manager";
    // station may use Post and StationOrReader, reader may read, manager may read and manage, and
    // Anyone admits any known token. A station asking for Read gets the reading message, which
    // also covers StationOrReader refusals.
    const bool allowed =
        access == Access::Anyone || (access == Access::Post && entry->role == "station") ||
        (access == Access::Read && reads) ||
        (access == Access::StationOrReader && (entry->role == "station" || reads)) ||
        (access == Access::Manage && entry->role == "manager");
    if (!allowed)
        throw Refusal{403, "forbidden",
                      access == Access::Post     ? "só um token de estação envia visitas"
                      : access == Access::Manage ? "só um token de gerente (manager) atribui perfis"
                                                 : "só um token de leitura consulta o histórico"};
    return {entry->role, entry->name};
}

Admission guardedRoute(Access access, bool open, Route route, RefusalSender send) {
    return [access, open, route, send](const Request& req, Response& res) -> Handler {
        try {
            // Runs before any body is read. A Refusal from authenticate, or the 503 from onStore,
            // lands in the outer catch.
            const Caller caller = onStore([&] { return authenticate(req, access, open); });
            return [route, send, caller](const Request& req, Response& res) {
                try {
                    onStore([&] {
                        // The response is reset before each attempt, so anything a failed first
                        // attempt wrote is not carried into the retry.
                        res = Response();
                        route(req, res, caller);
                    });
                } catch (const Refusal& refusal) {
                    // Whatever the route had already put in the response is discarded before the
                    // refusal is sent.
                    res = Response();
                    send(res, refusal);
                }
            };
        } catch (const Refusal& refusal) {
            send(res, refusal);
            // The refusal is already in res, and an empty Handler is returned in place of the
            // route.
            return {};
        }
    };
}

}  // namespace vek::history
