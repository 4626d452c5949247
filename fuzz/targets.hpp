#pragma once

#include <string_view>
#include <vector>

// Fuzz harnesses for every parser of outside input. Each takes arbitrary bytes, must never
// crash, hang or trip a sanitizer, and aborts when a property of its parser fails.
namespace fuzz {

void Ini(std::string_view data);
void Json(std::string_view data);
void Token(std::string_view data);
void Multipart(std::string_view data);
void Query(std::string_view data);
void StaticPath(std::string_view data);
void HttpRequest(std::string_view data);

struct Target {
  const char* name;  // the folder of its seeds under fuzz/corpus and fuzz/regressions
  void (*run)(std::string_view);
};
const std::vector<Target>& Targets();

// Aborts with the property that failed.
void Check(bool holds, const char* property);

}  // namespace fuzz
