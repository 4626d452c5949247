#include "config/config.hpp"
#include "config/ini.hpp"
#include "fuzz/targets.hpp"

namespace fuzz {

// The configuration file: INI syntax, references, and the mapping onto the settings.
void Ini(std::string_view data) {
  if (auto file = config::ParseIni(data)) {
    for (const char* section : {"", "app", "database", "jwt", "DEFAULT"}) {
      for (const char* key : {"host", "port", "password", "secret", "name", "a", "b"})
        (void)file->Get(section, key);
    }
  }
  if (auto cfg = config::Parse(data)) {
    (void)cfg->database.DSN();
    (void)config::TokenKey(*cfg);
  }
}

}  // namespace fuzz
