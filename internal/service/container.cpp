#include "internal/service/container.hpp"

namespace service {

std::shared_ptr<ServiceContainer> NewService(RepoContainer repos, logger::Logger& log,
                                             std::string tokenKey) {
  (void)repos;
  (void)log;
  (void)tokenKey;
  return std::make_shared<ServiceContainer>();
}

}  // namespace service
