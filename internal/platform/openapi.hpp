#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/core/ports/responses.hpp"
#include "internal/platform/permissions.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/http/router.hpp"
#include "pkg/record/schema.hpp"

// The API document (OpenAPI 3.1) served at /api/v1/openapi.json. Each area describes its routes
// beside their registration, by route name; the schemas come from the records' descriptions. The
// document is built from the router's own route table once every route is in place, and building
// fails on a route nobody described or a description whose route does not exist, so the
// document and the routes cannot part.
namespace handler {

// What the document says of one route. Every route needs a token unless it is Public().
class Operation {
 public:
  explicit Operation(std::string summary);

  Operation& Tag(std::string tag);
  Operation& Text(std::string description);
  Operation& Public();
  // A query parameter.
  Operation& Query(std::string name, boost::json::value schema, std::string description,
                   bool required = false);
  // page, page_size, sort_by, sort_dir and search of a numbered list.
  Operation& Paged();
  // The list or report also as a CSV file: Accept: text/csv or ?format=csv.
  Operation& Csv(std::string file_name);
  // A JSON body of T's request form.
  template <record::Described T>
  Operation& Body(bool optional = false) {
    return Step([optional](boost::json::object& op, record::Schemas& s) {
      SetBody(op, "application/json", s.Request<T>(), optional);
    });
  }
  // A body of another kind (a file, a form).
  Operation& RawBody(std::string content_type, boost::json::value schema);
  // A success answer whose data is a V, in the envelope {"success":true,"data":...}.
  template <class V>
  Operation& Answer(int status, std::string description) {
    return Step([status, description = std::move(description)](boost::json::object& op,
                                                               record::Schemas& s) {
      SetAnswer(op, status, description, s.Answer<V>());
    });
  }
  // A numbered page of T: {"data":[T...],"total","page","page_size","total_pages"}.
  template <class T>
  Operation& AnswerPage(std::string description) {
    return Step(
        [description = std::move(description)](boost::json::object& op, record::Schemas& s) {
          SetAnswer(op, 200, description, PageOf<ports::PaginatedResponse>(s, s.Answer<T>()));
        });
  }
  // A page of a stock history, numbered or below a cursor.
  template <class T>
  Operation& AnswerMovementPage(std::string description) {
    return Step(
        [description = std::move(description)](boost::json::object& op, record::Schemas& s) {
          SetAnswer(op, 200, description, PageOf<ports::MovementPage>(s, s.Answer<T>()));
        });
  }
  // A success answer whose data is described in place.
  Operation& AnswerData(int status, std::string description, boost::json::value data);
  // {"message":"..."}: the answer of a change that returns no record.
  Operation& AnswerMessage(int status, std::string description);
  // The 200 answer of a change: the changed V as its GET shows it, the change's message beside
  // its members, and its new ETag.
  template <class V>
  Operation& AnswerChanged(std::string description) {
    return Step(
        [description = std::move(description)](boost::json::object& op, record::Schemas& s) {
          SetChanged(op, description, s.Answer<V>());
        });
  }
  // An answer that is not the JSON envelope (a file, the health report).
  Operation& AnswerRaw(int status, std::string description, std::string content_type,
                       boost::json::value schema);
  // A header every success answer carries.
  Operation& AnswerHeader(std::string name, std::string description);
  // Refusals this route answers besides the common ones, each with the error envelope.
  Operation& Refuses(std::initializer_list<int> statuses);
  // Idempotency-Key accepted: 409 while the first request runs, 422 for another request.
  Operation& Idempotent();
  // If-Match honoured: 412 with the current tag when the record changed.
  Operation& Conditional();
  // An ETag on the answer.
  Operation& Tagged();

  // The operation object, its schemas added to s.
  [[nodiscard]] boost::json::object Build(record::Schemas& s) const;

 private:
  using BuildStep = std::function<void(boost::json::object&, record::Schemas&)>;
  Operation& Step(BuildStep step) {
    steps_.push_back(std::move(step));
    return *this;
  }
  static void SetBody(boost::json::object& op, std::string_view content_type,
                      boost::json::value schema, bool optional);
  static void SetAnswer(boost::json::object& op, int status, std::string_view description,
                        boost::json::value data);
  static void SetChanged(boost::json::object& op, std::string_view description,
                         boost::json::value record);
  // The page record P with its data (JSON kept as text) shown as a list of items.
  template <class P>
  static boost::json::value PageOf(record::Schemas& s, boost::json::value item) {
    boost::json::value page = s.Answer<P>();
    page.as_object()["properties"].as_object()["data"] =
        boost::json::object{{"type", "array"}, {"items", std::move(item)}};
    return page;
  }

  std::vector<BuildStep> steps_;
  bool needs_token_ = true;
};

// The descriptions of every route, by route name, and the document they make.
class ApiDoc {
 public:
  ApiDoc();
  void Describe(std::string route_name, Operation op);
  // The permission a signed-in route needs: "x-permission" and the roles that hold it
  // ("x-roles") in its operation, and 403 among its refusals when some member may not call it.
  void Allow(std::string route_name, platform::Permission needs);
  // The document of the router's routes; fails naming every route without a description and
  // every description without a route.
  [[nodiscard]] Result<std::string> Build(const std::vector<http::RouteEntry>& routes);
  // The schemas shared by the areas' descriptions (records named once, referred to by name).
  record::Schemas& Schemas() { return schemas_; }

 private:
  std::map<std::string, Operation, std::less<>> operations_;
  std::map<std::string, platform::Permission, std::less<>> roles_;
  record::Schemas schemas_;
};

// A route pattern in the document's form: "/products/:id" -> "/products/{id}".
std::string DocumentPath(std::string_view pattern);
// A JSON object schema with the given members, all required.
boost::json::value ObjectOf(std::initializer_list<std::pair<std::string_view, boost::json::value>>);

}  // namespace handler
