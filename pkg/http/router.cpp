/*
 * Turns a request's method and path into a chain of steps and runs it. Registration copies the
 * router's steps, the group's steps, the body read and the handler into one chain and hangs it on
 * a tree of path segments, one tree per method. Serve has Find walk that tree, runs the chain it
 * yields and records status and time in the matching counters. Use must come before the routes it
 * is to cover, since chains are copied at registration. No lock guards the trees, so registration
 * must be over before requests are served.
 */
#include "pkg/http/router.hpp"

#include <algorithm>

namespace http {
namespace {

// A decoded path made a URL path again: every byte but letters, digits and the path's own
// punctuation is percent-encoded, so a decoded %0D%0A can never split the Location header.
std::string EncodePath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // A plain char may be negative for bytes above 0x7f, and the shift below would then index
    // outside kHex; as unsigned, 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(ch);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || kKept.find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Exactly one slash ends up at the seam: "/api/" and "/v1" give "/api/v1", and "" with "v1" gives
// "/v1". An empty rel returns base untouched, so two empty parts stay empty and the callers turn
// that into "/".
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty())
    return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/')
    out.pop_back();
  if (rel.front() != '/')
    out += '/';
  out.append(rel);
  return out;
}

// The leading slash opens no segment, but a trailing one leaves an empty last segment: "/a/b"
// gives "a", "b"; "/a/" gives "a", ""; "/" gives one empty segment. That keeps "/a" and "/a/"
// distinct routes. The views point into path, which must outlive them.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t i = path.empty() || path.front() != '/' ? 0 : 1;
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    segs.push_back(path.substr(i, end - i));
    if (slash == std::string_view::npos)
      break;
    i = slash + 1;
  }
  return segs;
}

Task<void> AnswerNotFound(Ctx& c) {
  WriteNotFound(c);
  co_return;
}

}  // namespace

void WriteNotFound(Ctx& c) {
  c.Write(404, "text/plain", "404 page not found");
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersand of an entity just written is never escaped again.
  for (const char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// The methods whose unmatched requests are told apart; any other is counted as "other", so a
// client cannot make up label values.
constexpr std::array<std::string_view, 7> kCommonMethods = {"GET",   "HEAD",   "POST",   "PUT",
                                                            "PATCH", "DELETE", "OPTIONS"};

void RouteTraffic::Record(int status, std::chrono::steady_clock::duration took) {
  // The class is the hundreds digit, shifted to an index: 404 gives 4, then slot 3. Clamping keeps
  // odd statuses inside the array: 0 lands in slot 0 and 700 in slot 4.
  by_class[static_cast<size_t>(std::clamp(status / 100, 1, 5) - 1)].Inc();
  seconds.Observe(std::chrono::duration<double>(took).count());
}

Router::Router(bool debug_mode, std::FILE* diagnostics)
    : debug_(debug_mode), diagnostics_(diagnostics), not_found_{{AnswerNotFound}, nullptr} {
  // Slots follow the order of kCommonMethods, with the one after them for "other"; Unmatched
  // relies on this layout.
  for (size_t i = 0; i < unmatched_.size(); ++i) {
    const std::string_view method = i < kCommonMethods.size() ? kCommonMethods[i] : "other";
    unmatched_[i] = std::make_unique<RouteTraffic>(std::string(method), "unmatched");
  }
}

void Router::Use(HandlerFunc step) {
  global_.push_back(std::move(step));
  // Rebuilt from the global steps each time, so the 404 answer stays last however many steps are
  // added.
  not_found_.chain = global_;
  not_found_.chain.push_back(AnswerNotFound);
}

RouteTraffic& Router::Unmatched(std::string_view method) const {
  size_t i = 0;
  while (i < kCommonMethods.size() && kCommonMethods[i] != method)
    ++i;
  // A method not in the list leaves i at 7, the slot of "other".
  return *unmatched_[i];
}

std::vector<const RouteTraffic*> Router::Traffic() const {
  std::vector<const RouteTraffic*> out;
  out.reserve(traffic_.size() + unmatched_.size());
  for (const auto& t : traffic_)
    out.push_back(t.get());
  for (const auto& t : unmatched_)
    out.push_back(t.get());
  return out;
}

RouterGroup RouterGroup::Group(std::string_view prefix, HandlersChain steps) const {
  // The parent's steps come first, and they are copied, so the parent group stays as it was.
  HandlersChain all = steps_;
  all.insert(all.end(), steps.begin(), steps.end());
  RouterGroup out(router_, JoinPaths(prefix_, prefix), std::move(all));
  // The constructor sets the default limit, so the parent's has to be carried over by hand.
  out.body_limit_ = body_limit_;
  return out;
}

void RouterGroup::Handle(std::string_view method, std::string_view path, std::string_view name,
                         HandlerFunc handler) const {
  std::string full = JoinPaths(prefix_, path);
  if (full.empty())
    full = "/";
  router_->AddRoute(method, full, name, steps_, body_limit_, std::move(handler));
}

void RouterGroup::HandleReadingBody(std::string_view method, std::string_view path,
                                    std::string_view name, HandlerFunc handler) const {
  std::string full = JoinPaths(prefix_, path);
  if (full.empty())
    full = "/";
  router_->AddRoute(method, full, name, steps_, std::nullopt, std::move(handler));
}

void Router::AddRoute(std::string_view method, const std::string& path, std::string_view name,
                      HandlersChain steps, std::optional<uint64_t> body_limit,
                      HandlerFunc handler) {
  // Held by pointer, so the address kept in the route stays valid when the vector grows.
  traffic_.push_back(std::make_unique<RouteTraffic>(std::string(method), path));
  auto route = std::make_unique<Route>(Route{global_, traffic_.back().get()});
  HandlersChain* chain = &route->chain;
  chain->insert(chain->end(), steps.begin(), steps.end());
  // The body is read only once every step before the handler has let the request through.
  if (body_limit) {
    chain->push_back([limit = *body_limit](Ctx& c) -> Task<void> {
      if (!co_await c.ReadBody(limit))
        c.Abort();
    });
  }
  chain->push_back(std::move(handler));
  // The body's read is the router's, not a handler.
  const size_t handlers = chain->size() - (body_limit ? 1 : 0);
  if (debug_) {
    // Method and name are views with no promised terminator, so their lengths are passed along.
    std::fprintf(diagnostics_, "[ROUTER-debug] %-7.*s %-30s --> %.*s (%zu handlers)\n",
                 static_cast<int>(method.size()), method.data(), path.c_str(),
                 static_cast<int>(name.size()), name.data(), handlers);
    std::fflush(diagnostics_);
  }

  routes_.push_back({std::string(method), path, std::string(name)});
  auto it = trees_.find(method);
  if (it == trees_.end())
    it = trees_.emplace(std::string(method), Node{}).first;
  Node* node = &it->second;
  for (const auto seg : SplitSegments(path)) {
    if (!seg.empty() && seg.front() == '*') {
      node->catch_all_name = std::string(seg.substr(1));
      node->catch_all_handlers = std::move(route);
      // A catch-all ends the pattern: segments after it are not looked at.
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      // The first route with a parameter at this place names it; later routes through the same
      // node share that name.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(seg.substr(1));
      }
      node = node->param.get();
      continue;
    }
    auto child = node->fixed.find(seg);
    if (child == node->fixed.end()) {
      child = node->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    node = child->second.get();
  }
  node->handlers = std::move(route);
}

const Router::Route* Router::Match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  const auto tree = trees_.find(method);
  if (tree == trees_.end() || path.empty() || path.front() != '/')
    return nullptr;
  const auto segs = SplitSegments(path);

  // Depth-first: fixed segment, then parameter, then catch-all; the first full match wins.
  struct Walker {
    const std::vector<std::string_view>& segs;
    std::string_view path;
    std::vector<std::pair<std::string, std::string>>* params;

    // A null result sends the caller on to its next choice. With "/p/new" and "/p/:id/edit"
    // registered, "/p/new/edit" first takes the fixed "new", finds no "edit" below it, then comes
    // back and matches with id = "new".
    const Route* Walk(const Node* node, size_t i) {
      if (i == segs.size())
        return node->handlers.get();
      const auto seg = segs[i];
      if (auto f = node->fixed.find(seg); f != node->fixed.end()) {
        if (auto* h = Walk(f->second.get(), i + 1))
          return h;
      }
      // A parameter takes no empty segment, so "/p/" does not match "/p/:id".
      if (node->param && !seg.empty()) {
        params->emplace_back(node->param_name, std::string(seg));
        if (auto* h = Walk(node->param.get(), i + 1))
          return h;
        // Takes back the value bound for the branch that failed, so only the winning path's
        // parameters remain.
        params->pop_back();
      }
      if (node->catch_all_handlers) {
        // The rest of the path, from the slash before segment i.
        size_t offset = 0;
        for (size_t k = 0; k < i; ++k)
          offset += 1 + segs[k].size();
        params->emplace_back(node->catch_all_name, std::string(path.substr(offset)));
        return node->catch_all_handlers.get();
      }
      return nullptr;
    }
  };
  Walker walker{segs, path, params};
  return walker.Walk(&tree->second, 0);
}

const Router::Route* Router::Find(Ctx& c) const {
  if (const auto* route = Match(c.req.method, c.req.path, &c.params))
    return route;
  c.params.clear();

  const std::string& path = c.req.path;
  if (path.size() > 1) {
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    // This match only asks whether the other spelling exists; its parameters must not reach the
    // request.
    std::vector<std::pair<std::string, std::string>> ignored;
    if (Match(c.req.method, other, &ignored)) {
      // The request's path was decoded on arrival, so it is encoded anew, while the query was kept
      // raw and is appended as it came.
      std::string location = EncodePath(other);
      if (!c.req.raw_query.empty())
        location += "?" + c.req.raw_query;
      // 307 makes the client repeat the same method and body, where a 301 may be followed with a
      // GET.
      const int status = c.req.method == "GET" ? 301 : 307;
      c.SetHeader("Location", location);
      if (c.req.method == "GET" || c.req.method == "HEAD") {
        const char* text = status == 301 ? "Moved Permanently" : "Temporary Redirect";
        c.Write(status, "text/html; charset=utf-8",
                "<a href=\"" + HtmlEscape(location) + "\">" + text + "</a>.\n\n");
      } else {
        c.WriteStatus(status);
      }
      return nullptr;
    }
  }
  return &not_found_;
}

Task<void> Router::Serve(Ctx& c) const {
  const auto started = std::chrono::steady_clock::now();
  // Held in the coroutine's frame, so the request counts as in flight until Serve ends, by an
  // exception too.
  const metrics::GaugeHold in_flight(in_flight_);
  const Route* route = Find(c);
  // A trailing-slash redirect (no route) and the not-found chain count as unmatched.
  RouteTraffic& traffic =
      route != nullptr && route->traffic != nullptr ? *route->traffic : Unmatched(c.req.method);
  if (route != nullptr) {
    c.SetChain(&route->chain);
    co_await c.Next();
  }
  // The status is read only now, after the chain or the redirect has set it.
  traffic.Record(c.resp.status, std::chrono::steady_clock::now() - started);
}

}  // namespace http
