// Targeted changes: a patch names only what a request named, its statement writes only those
// columns of the store's own row, and it answers the row before and after with what changed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "internal/catalogue/product_repository.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/database/migrations.hpp"
#include "pkg/context/run.hpp"
#include "tests/support/pg.hpp"

namespace {

using context::Context;
using context::RunSync;
using testing_support::TestDatabase;

TEST(Patch, NamesOnlyTheMembersARequestGaveSaveThoseHandledApart) {
  ports::UpdateProductRequest req;
  req.price = money::Money::FromCents(1250);
  req.name = "Mug";
  req.stock_quantity = 4;  // a ledger movement, never a patched column
  const auto patch = record::PatchFrom<domain::Product>(req, {"stock_quantity", "is_active"});
  // In the request's order, whatever order they were set in.
  EXPECT_EQ(patch.Members(), (std::vector<std::string_view>{"name", "price"}));
  EXPECT_EQ(patch.Values().name, "Mug");
  EXPECT_FALSE(patch.Names("stock_quantity"));
  EXPECT_FALSE(patch.Names("description"));

  pg::Params params = pg::Args(std::string("store"), std::string("id"));
  EXPECT_EQ(record::SetList(patch, 3, params), "name = $3,\n          price = $4");
  ASSERT_EQ(params.size(), 4U);
  EXPECT_EQ(params[2], std::optional<std::string>("Mug"));
  EXPECT_EQ(params[3], std::optional<std::string>("12.50"));

  domain::Product stored;
  stored.name = "Cup";
  stored.description = "Kept";
  record::Apply(patch, stored);
  EXPECT_EQ(stored.name, "Mug");
  EXPECT_EQ(stored.description, "Kept");

  // Setting a member twice names it once, with the later value.
  record::Patch<domain::Product> twice;
  twice.Set(&domain::Product::sku, std::string("A"));
  twice.Set(&domain::Product::sku, std::string("B"));
  EXPECT_EQ(twice.Members(), (std::vector<std::string_view>{"sku"}));
  EXPECT_EQ(twice.Values().sku, "B");
}

class PatchProductTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = db_.Open(io_);
    auto migrated = RunSync(
        io_, repository::Migrate(*pool_, Context::Background(), repository::EmbeddedMigrations()));
    ASSERT_TRUE(migrated) << migrated.error().Text();
    db_.Query(R"(
        INSERT INTO users (id, email, password_hash, first_name, last_name)
        VALUES (md5('u')::uuid, 'u@example.com', 'x', 'U', 'V'))");
    db_.Query(R"(
        INSERT INTO stores (id, user_id, name, slug)
        VALUES (md5('a')::uuid, md5('u')::uuid, 'A', 'a'),
               (md5('b')::uuid, md5('u')::uuid, 'B', 'b'))");
    db_.Query(R"(
        INSERT INTO products (id, store_id, name, sku, description, price, stock_quantity,
                              category, created_at, updated_at)
        VALUES (md5('p')::uuid, md5('a')::uuid, 'Cup', 'C-1', 'Blue', 4.00, 7, 'Kitchen',
                now(), now()))");
  }

  std::optional<record::Change<domain::Product>> Patch(
      const std::string& store, const record::Patch<domain::Product>& patch) {
    repository::ProductRepository products(pool_);
    auto done =
        RunSync(io_, products.PatchProduct(Context::Background(), Id(store), Id("p"), patch));
    EXPECT_TRUE(done) << done.error().Text();
    return done ? *done : std::nullopt;
  }

  std::string Id(const std::string& seed) {
    return std::string(db_.Query("SELECT md5($1)::uuid", pg::Args(seed)).Text(0, 0));
  }

  boost::asio::io_context io_;
  TestDatabase db_;
  std::shared_ptr<pg::Pool> pool_;
};

TEST_F(PatchProductTest, WritesOnlyTheNamedColumnsAndAnswersBeforeAndAfter) {
  // A change made meanwhile by other means, to a column the patch does not name, stays.
  db_.Query("UPDATE products SET description = 'Green', stock_quantity = 9");
  record::Patch<domain::Product> patch;
  patch.Set(&domain::Product::name, std::string("Mug"));
  patch.Set(&domain::Product::category, std::string("Kitchen"));  // the value it has
  const std::optional<record::Change<domain::Product>> patched = Patch("a", patch);
  ASSERT_TRUE(patched.has_value());
  const record::Change<domain::Product>* change = patched ? &*patched : nullptr;
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->before.name, "Cup");
  EXPECT_EQ(change->after.name, "Mug");
  EXPECT_EQ(change->after.description, "Green");
  EXPECT_EQ(change->after.stock_quantity, 9);
  // Only what differs counts as changed: the category was named but kept its value.
  EXPECT_EQ(change->changed, (std::vector<std::string_view>{"name"}));
  EXPECT_TRUE(change->Changed("name"));
  EXPECT_FALSE(change->Changed("category"));
  const auto row = db_.Query("SELECT name, description, stock_quantity FROM products");
  EXPECT_EQ(row.Text(0, 0), "Mug");
  EXPECT_EQ(row.Text(0, 1), "Green");
  EXPECT_EQ(row.Int(0, 2), 9);
}

TEST_F(PatchProductTest, AnotherStoresOrADeletedRowIsNotFoundAndUntouched) {
  record::Patch<domain::Product> patch;
  patch.Set(&domain::Product::name, std::string("Taken"));
  EXPECT_FALSE(Patch("b", patch));
  db_.Query("UPDATE products SET is_active = false");
  EXPECT_FALSE(Patch("a", patch));
  EXPECT_EQ(db_.Query("SELECT name FROM products").Text(0, 0), "Cup");
}

}  // namespace
