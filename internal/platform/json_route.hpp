#pragma once

#include <algorithm>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "internal/platform/app.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/record/json.hpp"
#include "pkg/response/response.hpp"

namespace platform {

// The request of a route that binds nothing but its caller.
struct NoRequest {};

// What a typed route says of itself besides its types.
struct JsonRoute {
  // The API document's summary, tag and words; the body and the answer come from the types.
  handler::Operation doc;
  int status = 200;     // the success answer's status
  std::string answer;   // the success answer's description
  std::string failure;  // the words a failed call is logged and answered under
};

namespace detail {

// The names of the path's parameters (":id" gives "id").
inline std::vector<std::string> PathParams(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.size() > 1 && part.front() == ':')
      names.emplace_back(part.substr(1));
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

// Sets each text member of req named as a path parameter to that parameter's value.
template <class Req>
void BindPath(const http::Ctx& c, const std::vector<std::string>& names, Req& req) {
  if constexpr (boost::describe::has_describe_members<Req>::value) {
    using Members = boost::describe::describe_members<Req, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      using Type = std::remove_cvref_t<decltype(req.*member.pointer)>;
      if constexpr (std::same_as<Type, std::string>) {
        for (const std::string& name : names) {
          if (name == member.name)
            req.*member.pointer = std::string(c.Param(name));
        }
      }
    });
  }
}

// Whether the request's every member is a path parameter (a POST that names its record in the
// path and sends nothing else).
template <class Req>
bool AllFromPath(const std::vector<std::string>& names) {
  bool all = true;
  if constexpr (boost::describe::has_describe_members<Req>::value) {
    using Members = boost::describe::describe_members<Req, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      all = all && std::ranges::find(names, std::string_view(member.name)) != names.end();
    });
  }
  return all;
}

inline bool HasBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace detail

// Typed JSON routes behind the token check. A handler is written as
// (context, caller, request) -> Task<Result<Answer>>: the request's members named as path
// parameters come from the path, the others from the JSON body (POST, PUT, PATCH), checked by
// the request's description (400 naming the member); a failed call answers through the one
// status map; the answer goes out as {"success":true,"data":<Answer>} with the route's status.
// The API document gets the body and the answer from the same types.
class JsonRoutes {
 public:
  JsonRoutes(Routes& routes, logger::Logger& log) : routes_(routes), log_(log) {}

  template <class Req, class Answer, class Op>
  void Handle(std::string_view method, std::string_view path, std::string_view name,
              Permission needs, JsonRoute route, Op op) const {
    std::vector<std::string> params = detail::PathParams(path);
    const bool has_body = detail::HasBody(method) && !std::is_same_v<Req, NoRequest> &&
                          !detail::AllFromPath<Req>(params);
    if constexpr (!std::is_same_v<Req, NoRequest>) {
      if (has_body)
        route.doc.Body<Req>();
    }
    route.doc.Answer<Answer>(route.status, route.answer);
    routes_.doc.Describe(std::string(name), std::move(route.doc));
    routes_.signed_in.Handle(
        method, path, name, needs,
        [&log = log_, has_body, params = std::move(params), status = route.status,
         failure = std::move(route.failure),
         op = std::move(op)](http::Ctx& c, const Principal& caller) -> Task<void> {
          static_cast<void>(has_body);  // read only by requests that bind something
          Req req{};
          if constexpr (!std::is_same_v<Req, NoRequest>) {
            if (has_body) {
              if (auto bound = json::BindJSON(c.req.body, req); !bound) {
                response::Fail(c, log, "Invalid request body", bound.error());
                co_return;
              }
            }
            detail::BindPath(c, params, req);
          }
          Result<Answer> answer = co_await op(c.ctx, caller, req);
          if (!answer) {
            response::Fail(c, log, failure, answer.error());
            co_return;
          }
          response::WriteSuccess(c, status, record::ToJSON(*answer));
        });
  }

  template <class Req, class Answer, class Op>
  void GET(std::string_view path, std::string_view name, Permission needs, JsonRoute route,
           Op op) const {
    Handle<Req, Answer>("GET", path, name, needs, std::move(route), std::move(op));
  }
  template <class Req, class Answer, class Op>
  void POST(std::string_view path, std::string_view name, Permission needs, JsonRoute route,
            Op op) const {
    Handle<Req, Answer>("POST", path, name, needs, std::move(route), std::move(op));
  }
  template <class Req, class Answer, class Op>
  void PUT(std::string_view path, std::string_view name, Permission needs, JsonRoute route,
           Op op) const {
    Handle<Req, Answer>("PUT", path, name, needs, std::move(route), std::move(op));
  }
  template <class Req, class Answer, class Op>
  void PATCH(std::string_view path, std::string_view name, Permission needs, JsonRoute route,
             Op op) const {
    Handle<Req, Answer>("PATCH", path, name, needs, std::move(route), std::move(op));
  }
  template <class Req, class Answer, class Op>
  void DELETE(std::string_view path, std::string_view name, Permission needs, JsonRoute route,
              Op op) const {
    Handle<Req, Answer>("DELETE", path, name, needs, std::move(route), std::move(op));
  }

 private:
  Routes& routes_;
  logger::Logger& log_;
};

}  // namespace platform
