#pragma once

// The server's own HTTP types: a request as its routes read it, the answer they give, and the
// table that finds a request's route. Nothing here knows the network library underneath.

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vek::history {

// A request that cannot be answered, with its status and reason.
struct Refusal {
    int status;
    QString reason, message;
};

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

class Request {
  public:
    std::string method;
    std::string path;                  // decoded, without the query
    std::vector<std::string> matches;  // [0] the path, then the parts the route's pattern captures
    std::string remoteAddress;
    std::map<std::string, std::string, CaseInsensitiveLess> headers;
    std::multimap<std::string, std::string> params;  // the query's, decoded
    std::string body;

    // Empty when the request has no such header or parameter.
    std::string header(const std::string& name) const;
    std::string param(const std::string& name) const;
    bool hasParam(const std::string& name) const { return params.count(name) > 0; }
};

// A part of a streamed answer, made on a worker thread: appended to out; false once the answer is
// whole. Called again only after the part before it has gone to the client, so it keeps its own
// place between calls; throwing cuts the transfer short rather than end it cleanly.
using StreamPart = std::function<bool(std::string& out)>;

class Response {
  public:
    int status = 200;
    std::string contentType;
    std::string body;
    // Every answer has these unless its route sets them otherwise.
    std::vector<std::pair<std::string, std::string>> headers{{"X-Content-Type-Options", "nosniff"},
                                                             {"Cache-Control", "no-store"}};
    StreamPart stream;  // when set, the answer is sent part by part instead of body

    void setHeader(const std::string& name, const std::string& value);
    void setContent(std::string content, const std::string& type);
    void setStream(const std::string& type, StreamPart parts);
};

// What a route answers, on one of the server's worker threads.
using Handler = std::function<void(const Request&, Response&)>;
// Judges a request by its headers alone, on a worker thread, before any of its body is read: a
// refusal set in the answer ends it there; otherwise the handler it gives answers the request
// once its body is in.
using Admission = std::function<Handler(const Request&, Response&)>;
// Writes a refusal as the answer of the routes that share it (JSON for the API, a page for people).
using RefusalSender = void (*)(Response&, const Refusal&);

class Router {
  public:
    struct Route {
        std::string method;
        std::string path;      // the path itself, when the pattern captures nothing
        std::regex pattern;    // otherwise
        std::string bodyType;  // the only Content-Type its body may have; empty: any
        Admission admission;
    };

    explicit Router(RefusalSender refuse) : refuse_(refuse) {}

    void get(const std::string& pattern, Admission admission);
    void post(const std::string& pattern, const std::string& bodyType, Admission admission);
    void put(const std::string& pattern, const std::string& bodyType, Admission admission);

    // The route of the request's method and path, its captured parts put into req.matches; throws
    // Refusal (404, or 405 for a path that has other methods). HEAD finds GET's routes.
    const Route& find(Request& req) const;
    // People's addresses (all but the API's and /healthz) are refused with a page once the pages
    // have given their sender, so that a mistyped address shows a page, not JSON.
    void refusePagesWith(RefusalSender pages) { refusePage_ = pages; }
    void refuse(const Request& req, Response& res, const Refusal& refusal) const;

  private:
    std::vector<Route> routes_;
    RefusalSender refuse_;
    RefusalSender refusePage_ = nullptr;
};

// A handler that needs no judging before its body: everyone may ask.
Admission anyone(Handler handler);

}  // namespace vek::history
