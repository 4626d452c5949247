#pragma once

#include <memory>

#include "pkg/logger/logger.hpp"
#include "pkg/pg/pool.hpp"

namespace repository {

// Every query of the system; the only place that speaks SQL.
class Repository {
 public:
  Repository(std::shared_ptr<pg::Pool> db, logger::Logger& log) : db_(std::move(db)), log_(log) {}

 protected:
  std::shared_ptr<pg::Pool> db_;
  logger::Logger& log_;
};

}  // namespace repository
