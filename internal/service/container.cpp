#include "internal/service/container.hpp"

#include "internal/service/store_service.hpp"
#include "internal/service/user_service.hpp"

namespace service {

std::shared_ptr<ServiceContainer> NewService(RepoContainer repos, logger::Logger& log,
                                             std::string tokenKey, config::MailConfig mail) {
  auto c = std::make_shared<ServiceContainer>();
  c->UserService = std::make_shared<userService>(repos, log, std::move(tokenKey), std::move(mail));
  c->StoreService = std::make_shared<storeService>(repos, log);
  c->SettingsService = std::make_shared<settingsService>(repos, log);
  return c;
}

}  // namespace service
