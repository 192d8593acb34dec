/*
 * Holds the HTTP layer's request and response helpers and the router. Header names compare
 * case-blind, in the request's map through CaseInsensitiveLess and in setHeader through
 * strcasecmp. Router keeps its routes in the order they were added, each an exact path or, when
 * the pattern has a parenthesis, a whole-path regex whose captures fill req.matches; find takes
 * the first route whose path and method fit, and refuse picks the page or program refusal sender.
 */
#include "server/Http.h"

#include <strings.h>

namespace vek::history {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    // "content-type" and "Content-Type" are the same key.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::header(const std::string& name) const {
    const auto found = headers.find(name);
    // An absent header gives an empty string, just as a present empty one does.
    return found == headers.end() ? std::string() : found->second;
}

std::string Request::param(const std::string& name) const {
    const auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

void Response::setHeader(const std::string& name, const std::string& value) {
    // A header of the same name, whatever its case, is replaced in place; otherwise it is
    // appended.
    for (auto& [held, old] : headers)
        if (strcasecmp(held.c_str(), name.c_str()) == 0) {
            old = value;
            return;
        }
    headers.emplace_back(name, value);
}

void Response::setContent(std::string content, const std::string& type) {
    body = std::move(content);
    contentType = type;
}

void Response::setStream(const std::string& type, StreamPart parts) {
    contentType = type;
    stream = std::move(parts);
}

namespace {

Router::Route route(const std::string& method, const std::string& pattern,
                    const std::string& bodyType, Admission admission) {
    Router::Route route{method, {}, {}, bodyType, std::move(admission)};
    // Only a parenthesis makes a pattern a regex; any other pattern is compared with the path
    // literally.
    if (pattern.find('(') == std::string::npos)
        route.path = pattern;
    else
        route.pattern = std::regex(pattern);
    return route;
}

}  // namespace

void Router::get(const std::string& pattern, Admission admission) {
    routes_.push_back(route("GET", pattern, {}, std::move(admission)));
}

void Router::post(const std::string& pattern, const std::string& bodyType, Admission admission) {
    routes_.push_back(route("POST", pattern, bodyType, std::move(admission)));
}

void Router::put(const std::string& pattern, const std::string& bodyType, Admission admission) {
    routes_.push_back(route("PUT", pattern, bodyType, std::move(admission)));
}

const Router::Route& Router::find(Request& req) const {
    // HEAD is routed as GET.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    bool otherMethod = false;
    for (const Route& route : routes_) {
        std::smatch parts;
        // The path is matched before the method; a path that fits under another method is
        // remembered, so the answer is 405 rather than 404, e.g. DELETE /api/v1/visits.
        if (route.path.empty() ? !std::regex_match(req.path, parts, route.pattern)
                               : route.path != req.path)
            continue;
        if (route.method != method) {
            otherMethod = true;
            continue;
        }
        // matches[0] is the whole path, then the captures, e.g. /api/v1/boxes/ABC gives
        // {"/api/v1/boxes/ABC", "ABC"}.
        req.matches = {req.path};
        for (std::size_t i = 1; i < parts.size(); ++i)
            req.matches.push_back(parts[i].str());
        return route;
    }
    if (otherMethod)
        throw Refusal{405, "method_not_allowed", "este caminho não aceita este método"};
    throw Refusal{404, "not_found", "caminho desconhecido"};
}

void Router::refuse(const Request& req, Response& res, const Refusal& refusal) const {
    // Paths under /api/ and /healthz always get refuse_; others get refusePage_ when one is set.
    const bool forPrograms = req.path.rfind("/api/", 0) == 0 || req.path == "/healthz";
    (refusePage_ && !forPrograms ? refusePage_ : refuse_)(res, refusal);
}

Admission anyone(Handler handler) {
    // The admission ignores the request and always hands back the handler.
    return [handler](const Request&, Response&) { return handler; };
}

}  // namespace vek::history
