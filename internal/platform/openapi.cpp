/*
 * Turns the routes and the descriptions given for them into one OpenAPI document in JSON. An
 * Operation records steps; its Build runs them in order over an object that starts with empty
 * parameters and responses, so a later step sees, and may replace, what an earlier one wrote.
 * ApiDoc collects operations and permissions by route name, then matches them to the router's
 * table, adds path parameters and roles, and fails when a route or a description has no partner.
 * Recurring headers, schemas and responses are written once in Components and referred to by name.
 */
#include "internal/platform/openapi.hpp"

#include <set>

#include <boost/json/serialize.hpp>

#include "pkg/errors/error.hpp"

namespace handler {
namespace {

namespace bj = boost::json;

// v as an object, made one when it is not yet (a member just added reads null).
bj::object& Obj(bj::value& v) {
  // Any value that is not an object is discarded for an empty one, while an existing object keeps
  // its members; that lets several steps add to the same answer. Use the reference before adding
  // members to its parent, since a growing object may move them.
  if (!v.is_object())
    v.emplace_object();
  return v.as_object();
}

bj::value TextSchema() {
  return record::Typed("string");
}

// RefTo("headers", "ETag") gives {"$ref": "#/components/headers/ETag"}. The target is not checked
// here, so the name must be one that Components writes in that section.
bj::value RefTo(std::string_view section, std::string_view name) {
  return bj::object{{"$ref", "#/components/" + std::string(section) + "/" + std::string(name)}};
}

// The error envelope's codes: the word of every error kind.
bj::array ErrorCodes() {
  // The set drops a word shared by several kinds and sorts the rest. The loop counts from 0 up to
  // kInternal, so it relies on the kinds being numbered without gaps and on kInternal staying the
  // last: a kind placed after it would be missing from the enum.
  std::set<std::string_view> words;
  for (int k = 0; k <= static_cast<int>(errors::Kind::kInternal); ++k)
    words.insert(errors::KindName(static_cast<errors::Kind>(k)));
  bj::array out;
  for (const std::string_view w : words)
    out.emplace_back(w);
  return out;
}

// The details member is described but not required, so an error without it still fits the schema.
// The constant success value, false here and true in SuccessEnvelope, is what tells the two
// envelopes apart.
bj::object ErrorEnvelope() {
  bj::object error{
      {"type", "object"},
      {"required", bj::array{"code", "message"}},
      {"properties",
       bj::object{
           {"code", bj::object{{"type", "string"}, {"enum", ErrorCodes()}}},
           {"message", bj::object{{"type", "string"},
                                  {"description", "What failed, as a sentence for people."}}},
           {"details",
            bj::object{{"type", "string"},
                       {"description",
                        "Why: the caller's mistake in words, or, for a fault of the service, "
                        "\"internal error (request <id>)\"."}}},
       }},
  };
  return {{"type", "object"},
          {"required", bj::array{"success", "error"}},
          {"properties", bj::object{{"success", bj::object{{"const", false}}}, {"error", error}}}};
}

bj::object SuccessEnvelope(bj::value data) {
  return {{"type", "object"},
          {"required", bj::array{"success", "data"}},
          {"properties",
           bj::object{{"success", bj::object{{"const", true}}}, {"data", std::move(data)}}}};
}

// A plain char pointer can serve as a key in the JSON literals below; compared with a string_view,
// as in SetBody, it is still the characters that are compared.
constexpr const char* kJSON = "application/json";

// Each refusal status and what it means on this service; a route lists the ones it answers.
const std::map<int, std::string_view>& RefusalTexts() {
  // Built on the first call and kept from then on. Components, Csv, Conditional and ApiDoc::Build
  // fetch 400, 401, 403, 412, 413 and 429 with at(), which throws for a missing entry, so those
  // must stay; Refuses has a fallback text for a status not listed.
  static const std::map<int, std::string_view> kTexts{
      {400, "The request is malformed or a value breaks its rule (`details` names the field)."},
      {401, "No token, or a token that is invalid, expired or of an account that changed."},
      {403, "The member's role lacks the permission this needs (named in the details)."},
      {404, "No such record in the caller's store."},
      {409,
       "The record's state refuses the change, or a request with the same "
       "Idempotency-Key is still running."},
      {412, "If-Match names a version the record no longer has; ETag holds the current one."},
      {413, "The body is larger than this route takes."},
      {422, "The Idempotency-Key was used for another request."},
      {429,
       "Too many requests: of this client address (anonymous routes, and the account routes "
       "apart), of this store (signed-in routes), failed logins of this e-mail (\"Too many "
       "failed logins\"), or uploaded files sent to this address at once (\"Too many files at "
       "once\"). Retry-After says when to come back; nothing was done."},
      {503, "The store is busy or the database cannot be reached; try again shortly."},
  };
  return kTexts;
}

// The answers every route may give besides its own.
void AddCommonRefusals(bj::object& responses, bool token) {
  const auto ref = [](std::string_view name) { return RefTo("responses", name); };
  // Operation::Build calls this after the route's steps, so a 401 or 429 that a step wrote is
  // found here and kept. A public route gets no 401 from here.
  if (token && !responses.contains("401"))
    responses["401"] = ref("Unauthorized");
  if (!responses.contains("429"))
    responses["429"] = ref("TooManyRequests");
  // One entry stands for the whole range 500 to 599. In OpenAPI a status listed by itself, such as
  // 503, takes precedence over the range.
  responses["5XX"] = ref("ServiceFault");
}

// The headers of every answer: its request's id and where its caller stands in the limit that
// counted it.
bj::object AnswerHeaders() {
  // Each call gives a new object, so an answer can gain a header of its own, such as ETag or
  // Retry-After, without changing the others.
  return {{"X-Request-ID", RefTo("headers", "X-Request-ID")},
          {"RateLimit", RefTo("headers", "RateLimit")},
          {"RateLimit-Policy", RefTo("headers", "RateLimit-Policy")}};
}

bj::object ErrorResponse(std::string_view description) {
  return {{"description", description},
          {"headers", AnswerHeaders()},
          {"content", bj::object{{kJSON, bj::object{{"schema", RefTo("schemas", "Error")}}}}}};
}

// A fault, or a refusal worth retrying (503): a store whose turns of expensive requests stayed
// taken for the whole wait says when to try again.
bj::object ServiceFault() {
  bj::object fault = ErrorResponse(
      "A fault of the service: `details` holds only the request's "
      "id, under which the fault is logged. A 503 is worth "
      "retrying: the store is busy or the database cannot be "
      "reached.");
  // ErrorResponse has already filled headers with an object, so this adds a member beside the
  // common ones.
  fault["headers"].as_object()["Retry-After"] = bj::object{
      {"description",
       "On a 503 of a store whose turns of searches, reports, exports, imports or documents "
       "stayed taken: seconds to wait before trying again."},
      {"schema", bj::object{{"type", "string"}}}};
  return fault;
}

bj::object Components(record::Schemas& s) {
  // The record schemas come first and Error is put in after them, so a record named Error would be
  // replaced by the envelope.
  bj::object schemas = s.Components();
  schemas["Error"] = ErrorEnvelope();
  const auto plain = bj::object{{"schema", TextSchema()}};
  bj::object too_large = ErrorResponse(RefusalTexts().at(413));
  // Assigning content drops the JSON form, so 413 is described as plain text alone; the 400 below
  // keeps the error envelope and gains plain text beside it.
  too_large["content"] = bj::object{{"text/plain", plain}};
  bj::object malformed = ErrorResponse(RefusalTexts().at(400));
  bj::object too_many = ErrorResponse(RefusalTexts().at(429));
  too_many["headers"].as_object()["Retry-After"] =
      bj::object{{"description", "Seconds to wait before the limit takes a request again."},
                 {"schema", TextSchema()}};
  // A body the HTTP layer cannot frame is refused before any handler, as plain text.
  malformed["content"].as_object()["text/plain"] = plain;
  // The names under responses are the targets of references made elsewhere: AddCommonRefusals
  // points to Unauthorized, TooManyRequests and ServiceFault, SetBody to TooLarge and Malformed.
  // Rename them in both places, or the references lead nowhere.
  return {
      {"schemas", std::move(schemas)},
      {"securitySchemes",
       bj::object{{"bearer", bj::object{{"type", "http"},
                                        {"scheme", "bearer"},
                                        {"bearerFormat", "JWT"},
                                        {"description",
                                         "The access_token of a login or refresh (24 hours)."}}}}},
      {"headers",
       bj::object{
           {"X-Request-ID",
            bj::object{{"description",
                        "The request's id: the caller's own X-Request-ID when it is 1-64 "
                        "visible ASCII characters, else a new one. Log lines carry it."},
                       {"schema", TextSchema()}}},
           {"ETag",
            bj::object{{"description",
                        "The version of the record's data; send it back in If-Match to change "
                        "the record only while it is unchanged."},
                       {"schema", TextSchema()}}},
           {"RateLimit",
            bj::object{{"description",
                        "Where the caller stands, per limit that counted the request: "
                        "\"store\";r=<requests left now>;t=<seconds until more are taken>. "
                        "Limits: \"address\" (anonymous requests of a client address), "
                        "\"account\" (the account routes of an address), \"store\" (signed-in "
                        "requests of a store, a bucket refilled at q a minute)."},
                       {"schema", TextSchema()}}},
           {"RateLimit-Policy",
            bj::object{{"description",
                        "The limits that counted the request: \"store\";q=<quota>;w=<window "
                        "in seconds>, one item per limit."},
                       {"schema", TextSchema()}}},
           {"Idempotent-Replayed",
            bj::object{{"description",
                        "\"true\" on an answer given back for a repeated Idempotency-Key; "
                        "absent on the first run."},
                       {"schema", TextSchema()}}},
       }},
      {"responses",
       bj::object{
           {"Unauthorized", ErrorResponse(RefusalTexts().at(401))},
           {"TooManyRequests", too_many},
           {"ServiceFault", ServiceFault()},
           {"TooLarge", too_large},
           {"Malformed", malformed},
       }},
  };
}

// The areas in the order a reader meets them.
bj::array Tags() {
  // An operation is tied to its area only by the text passed to Operation::Tag; a different
  // spelling there would not pick up the description given here.
  const std::pair<const char*, const char*> tags[] = {
      {"Accounts", "Sign-up, login, tokens and the caller's profile."},
      {"Store", "The merchant's one store and its settings."},
      {"Catalogue", "Products: the list, search, images, CSV import and export."},
      {"Inventory", "Stock levels, the stock ledger and low-stock alerts."},
      {"Orders", "Orders through their status and payment states."},
      {"Invoices", "Invoices and credit notes: numbered, frozen, as PDF, by mail."},
      {"Figures", "The dashboard, the sales chart and the stock figures."},
      {"Reports", "Sales and product reports of a period, on the store's calendar."},
      {"Service", "Health, this document, its page and the uploaded files."},
  };
  bj::array out;
  for (const auto& [name, text] : tags)
    out.push_back(bj::object{{"name", name}, {"description", text}});
  return out;
}

}  // namespace

boost::json::value ObjectOf(
    std::initializer_list<std::pair<std::string_view, boost::json::value>> members) {
  // Each member given is also listed as required, so an optional member cannot be expressed this
  // way. A single "message" member gives an object with that one property and required set to
  // ["message"].
  bj::object properties;
  bj::array required;
  for (const auto& [name, schema] : members) {
    properties[name] = schema;
    required.emplace_back(name);
  }
  return bj::object{{"type", "object"}, {"properties", properties}, {"required", required}};
}

// Rewrites a router pattern segment by segment into OpenAPI's form. "/orders/:id" starts with an
// empty segment and its slash, copies "orders" and a slash, then turns ":id" into "{id}", giving
// "/orders/{id}".
std::string DocumentPath(std::string_view pattern) {
  std::string out;
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t slash = pattern.find('/', at);
    const size_t end = slash == std::string_view::npos ? pattern.size() : slash;
    const std::string_view seg = pattern.substr(at, end - at);
    // Only the first character of a segment decides, and a catch-all such as "*path" becomes
    // "{path}" just like a named parameter.
    if (!seg.empty() && (seg.front() == ':' || seg.front() == '*'))
      out += "{" + std::string(seg.substr(1)) + "}";
    else
      out += seg;
    if (slash != std::string_view::npos)
      out += '/';
    // Without a further slash this lands past the end and stops the loop; a trailing slash of the
    // pattern has been copied by then.
    at = end + 1;
  }
  return out;
}

// The step runs later, in Build, so it owns its text. The steps copy from what they captured and
// do not move out of it, which lets Build run more than once on the same operation.
Operation::Operation(std::string summary) {
  Step([summary = std::move(summary)](bj::object& op, record::Schemas&) {
    op["summary"] = summary;
  });
}

Operation& Operation::Tag(std::string tag) {
  return Step([tag = std::move(tag)](bj::object& op, record::Schemas&) {
    op["tags"] = bj::array{bj::value(tag)};
  });
}

Operation& Operation::Text(std::string description) {
  return Step([description = std::move(description)](bj::object& op, record::Schemas&) {
    op["description"] = description;
  });
}

// Sets a flag instead of adding a step; Build reads it after all steps, so its place in the chain
// of calls does not matter.
Operation& Operation::Public() {
  needs_token_ = false;
  return *this;
}

Operation& Operation::Query(std::string name, boost::json::value schema, std::string description,
                            bool required) {
  // Captures copies, because the arguments are gone by the time Build runs the step.
  return Step([=](bj::object& op, record::Schemas&) {
    bj::object param{
        {"name", name}, {"in", "query"}, {"description", description}, {"schema", schema}};
    // Left out when false, which OpenAPI reads as optional.
    if (required)
      param["required"] = true;
    // The parameters array is there before the first step, as Build creates it.
    op["parameters"].as_array().push_back(std::move(param));
  });
}

Operation& Operation::Paged() {
  auto integer = [](int64_t min, int64_t fallback) {
    return bj::object{{"type", "integer"}, {"minimum", min}, {"default", fallback}};
  };
  Query("page", integer(1, 1), "The page, from 1.");
  // The schema states no maximum, since a larger size is not refused but answered with 100
  // records, as the text says.
  Query("page_size", integer(1, 20),
        "Records a page (at most 100: a larger size answers 100 and says so in page_size).");
  Query("sort_by", TextSchema(), "The member to sort by.");
  Query("sort_dir", bj::object{{"type", "string"}, {"enum", bj::array{"asc", "desc"}}},
        "The sort direction.");
  return Query("search", bj::object{{"type", "string"}, {"maxLength", 100}},
               "A literal text the name, SKU or description holds, without regard to case.");
}

Operation& Operation::Csv(std::string file_name) {
  Query("format", bj::object{{"type", "string"}, {"enum", bj::array{"csv"}}},
        "csv: answer every matching row as a CSV file (as does Accept: text/csv); paging is "
        "then ignored.");
  return Step([file_name = std::move(file_name)](bj::object& op, record::Schemas&) {
    // Made on demand, so this works whether or not the 200 answer has been described yet.
    // SetAnswer adds its JSON form to the same content object, so the two forms stand side by side
    // in either order.
    bj::object& answer = Obj(Obj(op["responses"])["200"]);
    // A media type has no description of its own: the schema carries it.
    Obj(answer["content"])["text/csv"] = bj::object{
        {"schema", bj::object{{"type", "string"},
                              {"description",
                               "RFC 4180, UTF-8, CRLF; a header row of the record's member names; "
                               "sent as " +
                                   file_name + "."}}}};
    // A member whose role lacks the exports permission reads the list but not its file.
    bj::object& responses = Obj(op["responses"]);
    // A 403 written by an earlier step stays as it is.
    if (!responses.contains("403"))
      responses["403"] = ErrorResponse(RefusalTexts().at(403));
  });
}

// The last argument says the body is not optional, so a raw body is marked as required when it is
// the first one described.
Operation& Operation::RawBody(std::string content_type, boost::json::value schema) {
  return Step([content_type = std::move(content_type), schema = std::move(schema)](
                  bj::object& op, record::Schemas&) { SetBody(op, content_type, schema, false); });
}

void Operation::SetBody(boost::json::object& op, std::string_view content_type,
                        boost::json::value schema, bool optional) {
  // Further calls add content types to the same body, and only the first one decides whether it is
  // required, because the object is no longer empty afterwards.
  bj::object& body = Obj(op["requestBody"]);
  if (body.empty())
    body["required"] = !optional;
  Obj(body["content"])[content_type] = bj::object{{"schema", std::move(schema)}};
  // Any route with a body can be refused for its size. This and the 400 for JSON replace whatever
  // an earlier step wrote under these statuses, and a later Refuses for the same status replaces
  // them in turn.
  op["responses"].as_object()["413"] = RefTo("responses", "TooLarge");
  if (content_type == kJSON)
    op["responses"].as_object()["400"] = RefTo("responses", "Malformed");
}

void Operation::SetAnswer(boost::json::object& op, int status, std::string_view description,
                          boost::json::value data) {
  // Content types gather over several calls for one status, but description and headers are set
  // afresh. A header put on the answer before this step is therefore lost; one added by a later
  // step stays.
  bj::object& answer = Obj(op["responses"].as_object()[std::to_string(status)]);
  answer["description"] = description;
  answer["headers"] = AnswerHeaders();
  Obj(answer["content"])[kJSON] = bj::object{{"schema", SuccessEnvelope(std::move(data))}};
}

Operation& Operation::AnswerData(int status, std::string description, boost::json::value data) {
  return Step([status, description = std::move(description), data = std::move(data)](
                  bj::object& op, record::Schemas&) { SetAnswer(op, status, description, data); });
}

Operation& Operation::AnswerMessage(int status, std::string description) {
  // The message is the data of the success envelope, not a member next to it.
  return AnswerData(status, std::move(description), ObjectOf({{"message", TextSchema()}}));
}

void Operation::SetChanged(boost::json::object& op, std::string_view description,
                           boost::json::value record) {
  // With allOf the data must fit the record's schema and also hold a message, so the record's own
  // schema needs no change for it.
  SetAnswer(
      op, 200, description,
      bj::object{{"allOf", bj::array{std::move(record), ObjectOf({{"message", TextSchema()}})}}});
  // Comes after SetAnswer, which resets the headers. The ETag is described inline rather than by
  // the shared reference, as its text differs for a changed record.
  Obj(Obj(op["responses"].as_object()["200"])["headers"])["ETag"] = bj::object{
      {"description",
       "The changed record's version, the one its GET now shows: send it back in If-Match for "
       "the next change. An answer given back for a repeated Idempotency-Key has none (the "
       "record may have changed since): read the record for its current one."},
      {"schema", TextSchema()}};
}

// The schema stands as given, without the success envelope, for answers that are not the usual
// JSON, such as files.
Operation& Operation::AnswerRaw(int status, std::string description, std::string content_type,
                                boost::json::value schema) {
  return Step([status, description = std::move(description), content_type = std::move(content_type),
               schema = std::move(schema)](bj::object& op, record::Schemas&) {
    bj::object& answer = Obj(op["responses"].as_object()[std::to_string(status)]);
    answer["description"] = description;
    answer["headers"] = AnswerHeaders();
    Obj(answer["content"])[content_type] = bj::object{{"schema", schema}};
  });
}

Operation& Operation::AnswerHeader(std::string name, std::string description) {
  return Step([name = std::move(name), description = std::move(description)](bj::object& op,
                                                                             record::Schemas&) {
    // Reaches only the answers that earlier steps have put in; a success status described later in
    // the chain does not get the header.
    for (auto& [status, answer] : op["responses"].as_object()) {
      if (status.starts_with('2')) {
        Obj(answer.as_object()["headers"])[name] =
            bj::object{{"description", description}, {"schema", TextSchema()}};
      }
    }
  });
}

Operation& Operation::Refuses(std::initializer_list<int> statuses) {
  // The array behind an initializer_list ends with the caller's expression, while the step runs in
  // Build, so the statuses are copied first.
  std::vector<int> list(statuses);
  return Step([list](bj::object& op, record::Schemas&) {
    for (const int status : list) {
      // A status without a text of its own is still documented, with the plain word "Refused.".
      const auto text = RefusalTexts().find(status);
      op["responses"].as_object()[std::to_string(status)] =
          ErrorResponse(text != RefusalTexts().end() ? text->second : std::string_view("Refused."));
    }
  });
}

Operation& Operation::Idempotent() {
  Step([](bj::object& op, record::Schemas&) {
    op["parameters"].as_array().push_back(bj::object{
        {"name", "Idempotency-Key"},
        {"in", "header"},
        {"description",
         "1-255 visible ASCII characters. The request runs once per key in the store; a repeat "
         "gets the first answer back with Idempotent-Replayed: true. Only successful answers "
         "are kept; keys expire after 24 hours."},
        {"schema", bj::object{{"type", "string"}, {"minLength", 1}, {"maxLength", 255}}}});
    // The replay header goes on the success answers present at this point in the chain, since only
    // those are stored and given back.
    for (auto& [status, answer] : op["responses"].as_object()) {
      if (status.starts_with('2') && answer.is_object())
        Obj(answer.as_object()["headers"])["Idempotent-Replayed"] =
            RefTo("headers", "Idempotent-Replayed");
    }
  });
  // 409 stands for a run of the same key still under way, 422 for a key already used with another
  // request.
  return Refuses({409, 422});
}

Operation& Operation::Conditional() {
  Step([](bj::object& op, record::Schemas&) {
    op["parameters"].as_array().push_back(bj::object{
        {"name", "If-Match"},
        {"in", "header"},
        {"description",
         "The record's ETag (or *): the change runs only while the record still has it."},
        {"schema", TextSchema()}});
  });
  return Step([](bj::object& op, record::Schemas&) {
    // The 412 is built here rather than through Refuses, because it also carries the ETag of the
    // current version, which a client needs to try again.
    bj::object answer = ErrorResponse(RefusalTexts().at(412));
    answer["headers"].as_object()["ETag"] = RefTo("headers", "ETag");
    op["responses"].as_object()["412"] = std::move(answer);
  });
}

Operation& Operation::Tagged() {
  return Step([](bj::object& op, record::Schemas&) {
    // Creates whatever is missing on the way down to the 200 answer's headers, so it does not
    // depend on the answer being described first.
    Obj(Obj(Obj(op["responses"])["200"])["headers"])["ETag"] = RefTo("headers", "ETag");
  });
}

boost::json::object Operation::Build(record::Schemas& s) const {
  // Many steps call as_array or as_object on these two without a check, so both must exist before
  // the first step runs.
  bj::object op{{"parameters", bj::array{}}, {"responses", bj::object{}}};
  for (const BuildStep& step : steps_)
    step(op, s);
  // The scheme's name has to match the one under securitySchemes in Components. The empty list of
  // a public route says outright that no token is needed.
  if (needs_token_)
    op["security"] = bj::array{bj::object{{"bearer", bj::array{}}}};
  else
    op["security"] = bj::array{};
  // Runs last, so that it fills only the gaps the steps have left for 401 and 429.
  AddCommonRefusals(op["responses"].as_object(), needs_token_);
  return op;
}

ApiDoc::ApiDoc() {
  // The records answers show, named once; records held only inside one of them stay inline.
  schemas_.Name<domain::UserView>("User")
      .Name<domain::Store>("Store")
      .Name<domain::Product>("Product")
      .Name<domain::StockMovement>("StockMovement")
      .Name<domain::StockAlert>("StockAlert")
      .Name<domain::OrderItem>("OrderItem")
      .Name<domain::Order>("Order")
      .Name<domain::InvoiceParty>("InvoiceParty")
      .Name<domain::InvoiceLine>("InvoiceLine")
      .Name<domain::InvoiceDocument>("Invoice")
      .Name<ports::SettingsResponse>("Settings")
      .Name<ports::SalesChartData>("SalesChartPoint")
      .Name<ports::DashboardMetrics>("Dashboard")
      .Name<ports::InventoryAnalytics>("InventoryFigures")
      .Name<ports::SalesRow>("SalesFigures")
      .Name<ports::SalesReport>("SalesReport")
      .Name<ports::ProductReport>("ProductReport")
      .Name<ports::ImportReport>("ImportReport");
}

void ApiDoc::Describe(std::string route_name, Operation op) {
  // The name is the link to the router's table, so it must equal the route's name there. A second
  // description under the same name replaces the first.
  operations_.insert_or_assign(std::move(route_name), std::move(op));
}

// Kept apart from the description, so the two may be given in any order; a route without an entry
// here is documented without roles.
void ApiDoc::Allow(std::string route_name, platform::Permission needs) {
  roles_.insert_or_assign(std::move(route_name), needs);
}

Result<std::string> ApiDoc::Build(const std::vector<http::RouteEntry>& routes) {
  bj::object paths;
  // Both sets hold views: of the keys of operations_ and of the names in routes, neither of which
  // changes during the build.
  std::set<std::string_view> described, names_taken;
  std::string missing;
  for (const http::RouteEntry& route : routes) {
    const auto it = operations_.find(route.name);
    // The loop goes on after a gap, so one failed build names all the routes that lack a
    // description.
    if (it == operations_.end()) {
      missing += "\n  " + route.method + " " + route.path + " (" + route.name + ")";
      continue;
    }
    described.insert(it->first);
    bj::object op = it->second.Build(schemas_);
    if (const auto allowed = roles_.find(route.name); allowed != roles_.end()) {
      bj::array names;
      for (std::string_view name : platform::RolesOf(allowed->second).Names())
        names.emplace_back(name);
      // Counted before names is moved into the document. When as many roles are allowed as there
      // are for any member, no role can be refused, and the 403 below is left out.
      const bool everyone = names.size() == platform::kAnyMember.Names().size();
      op["x-roles"] = std::move(names);
      op["x-permission"] = platform::PermissionName(allowed->second);
      bj::object& responses = op["responses"].as_object();
      // A 403 from a step, such as the one Csv adds, is kept.
      if (!everyone && !responses.contains("403"))
        responses["403"] = ErrorResponse(RefusalTexts().at(403));
    }
    bj::array& params = op["parameters"].as_array();
    for (const std::string_view seg : {route.path}) {
      // Every ":name" or "*name" of the pattern is a path parameter.
      size_t at = 0;
      // In "/orders/:id/items" the colon is at 8 and the next slash at 11, so the name is the 2
      // characters from 9, "id". Without a further slash find returns npos, the largest value, and
      // min takes the end of the pattern.
      while ((at = seg.find_first_of(":*", at)) != std::string_view::npos) {
        const size_t end = std::min(seg.find('/', at), seg.size());
        params.push_back(bj::object{{"name", seg.substr(at + 1, end - at - 1)},
                                    {"in", "path"},
                                    {"required", true},
                                    {"schema", TextSchema()}});
        at = end;
      }
    }
    // The same handler may serve several methods (a file's GET and HEAD): ids stay unique.
    std::string id = route.name;
    // The first route of a name keeps it bare and a later one has its method appended: for a name
    // "File" on GET and then HEAD the ids are "File" and "FileHEAD".
    if (!names_taken.insert(route.name).second)
      id += route.method;
    op["operationId"] = id;
    // OpenAPI wants the method keys in lower case. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    std::string method = route.method;
    for (char& ch : method)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Methods that share a pattern meet in one path object: GET and PATCH of "/orders/:id" both go
    // under "/orders/{id}". The references into op taken above must not be used after this move.
    Obj(paths[DocumentPath(route.path)])[method] = std::move(op);
  }
  std::string unused;
  // The check in the other direction: a description left over from a renamed or removed route is
  // reported as well.
  for (const auto& [name, op] : operations_) {
    if (!described.contains(name))
      unused += "\n  " + name;
  }
  // Any mismatch fails the whole build, so a document is given out only when routes and
  // descriptions agree; the message lists both kinds together.
  if (!missing.empty() || !unused.empty()) {
    return Fail("the API document does not match the routes" +
                (missing.empty() ? "" : "; routes without a description:" + missing) +
                (unused.empty() ? "" : "; descriptions without a route:" + unused));
  }
  bj::object doc{
      {"openapi", "3.1.0"},
      {"info",
       bj::object{{"title", "Kovalta API"},
                  {"version", "1.0.0"},
                  {"description",
                   "The back end of a selling tool for small merchants: accounts, one store per "
                   "merchant, a catalogue with stock, orders with their status and payment "
                   "states, invoices, and sales and inventory figures. Every /api/v1 answer is "
                   "an envelope: {\"success\":true,\"data\":...} or "
                   "{\"success\":false,\"error\":{\"code\",\"message\",\"details\"}}. Amounts are "
                   "JSON numbers exact to the cent; times are RFC 3339."}}},
      {"servers", bj::array{bj::object{{"url", "/"}}}},
      {"tags", Tags()},
      {"paths", std::move(paths)},
      {"components", Components(schemas_)},
  };
  return bj::serialize(doc);
}

}  // namespace handler
