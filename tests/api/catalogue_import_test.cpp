#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::Str;

class CatalogueImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ApiServer(); }
  static void TearDownTestSuite() { delete server; }

  static ApiServer::Reply Import(const std::string& csv, const std::string& token,
                                 const std::string& query = "") {
    return server->Call("POST", "/api/v1/products/import" + query, csv, token,
                        {{"Content-Type", "text/csv"}});
  }
  static std::string Product(const std::string& token, const std::string& body) {
    const auto made = server->Call("POST", "/api/v1/products", body, token);
    EXPECT_EQ(made.status, 201) << made.body;
    return Str(made.json, "data.id");
  }
  static boost::json::value Get(const std::string& token, const std::string& id) {
    return At(server->Call("GET", "/api/v1/products/" + id, "", token).json, "data");
  }
  static std::string Refusals(const ApiServer::Reply& r) {
    std::string out;
    for (const auto& f : At(r.json, "data.refused").as_array()) {
      out += std::to_string(f.at("row").as_int64()) + ":" + std::string(f.at("field").as_string()) +
             ";";
    }
    return out;
  }
  static inline ApiServer* server = nullptr;
};

// The export read back changes nothing: every row is its product (found by its id, so products
// without a SKU or sharing one are found too), unchanged, whatever its texts.
TEST_F(CatalogueImportTest, AnExportReadBackChangesNothing) {
  const std::string token = server->MerchantToken("import-trip@example.com", "Import Trip");
  Product(token, R"({"name":"=cmd|' /C calc'!A0","sku":"F-1","price":12.5,"stock_quantity":3})");
  Product(token, R"({"name":"Comma, \"quote\"","sku":"C-2","price":0.1,"cost_price":0.05,)"
                 R"("description":" padded\nline ","category":"Tea","weight":1.25,"unit":"kg",)"
                 R"("allow_backorder":true,"low_stock_threshold":4})");
  Product(token, R"({"name":"No SKU","price":1})");
  Product(token, R"({"name":"Shared red","sku":"S-1","price":2})");
  Product(token, R"({"name":"Shared blue","sku":"S-1","price":3})");
  const auto exported = server->Call("GET", "/api/v1/products?format=csv", "", token);
  ASSERT_EQ(exported.status, 200);

  const std::string unchanged =
      R"("rows":5,"created":0,"updated":0,"unchanged":5,"refused":[],"refused_count":0}})";
  const auto dry = Import(exported.body, token, "?dry_run=true");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.body, R"({"success":true,"data":{"dry_run":true,"atomic":false,"applied":false,)" +
                          unchanged);
  const auto applied = Import(exported.body, token);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(
      applied.body,
      R"({"success":true,"data":{"dry_run":false,"atomic":false,"applied":true,)" + unchanged);
  EXPECT_EQ(At(server->Call("GET", "/api/v1/products", "", token).json, "data.total"),
            boost::json::value(5));

  // A row's id is matched before its SKU: the second shared-SKU product takes the row's name.
  // An id twice in a file is refused the second time.
  const std::string blue = Product(token, R"({"name":"Blue too","sku":"S-1","price":4})");
  const auto by_id =
      Import("id,sku,name\r\n" + blue + ",S-1,Navy\r\n" + blue + ",S-1,Teal\r\n", token);
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  EXPECT_EQ(At(by_id.json, "data.updated"), boost::json::value(1));
  EXPECT_EQ(Refusals(by_id), "3:id;");
  EXPECT_EQ(Str(Get(token, blue), "name"), "Navy");
}

// Good rows are applied and bad ones reported by row and column; with atomic, nothing is applied
// when any row is refused.
TEST_F(CatalogueImportTest, RowsAreCheckedCellByCell) {
  const std::string token = server->MerchantToken("import-rows@example.com", "Import Rows");
  const std::string mug =
      Product(token, R"({"name":"Mug","sku":"MUG","price":4,"stock_quantity":10})");
  // Another store's SKU is not this store's product.
  const std::string other = server->MerchantToken("import-other@example.com", "Import Other");
  const std::string theirs = Product(other, R"({"name":"Theirs","sku":"CUP","price":9})");

  const std::string file =
      "sku,name,price,stock_quantity,category,allow_backorder\r\n"
      "MUG,Mug,4.5,25,Ware,\r\n"    // 2: updates the mug: price and a counted stock
      "CUP,Cup,3,5,Ware,false\r\n"  // 3: a new product here
      "BAD,Bad price,abc,1,,\r\n"   // 4: price is no number
      "NEG,Negative,-1,1,,\r\n"     // 5: price must be above zero
      ",,2,1,,\r\n"                 // 6: a new product needs a name
      "SHORT,Short\r\n"             // 7: too few fields
      "CUP,Cup again,3,5,,\r\n"     // 8: the SKU is already on row 3
      "FLAG,Flag,1,1,,maybe\r\n";   // 9: not a flag

  const auto atomic = Import(file, token, "?atomic=true");
  ASSERT_EQ(atomic.status, 200) << atomic.body;
  EXPECT_EQ(At(atomic.json, "data.applied"), boost::json::value(false));
  EXPECT_EQ(Refusals(atomic), "4:price;5:price;6:name;7:;8:sku;9:allow_backorder;");
  EXPECT_EQ(At(Get(token, mug), "price"), boost::json::value(4));

  const auto applied = Import(file, token, "?stock=set");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(At(applied.json, "data.applied"), boost::json::value(true));
  EXPECT_EQ(At(applied.json, "data.created"), boost::json::value(1));
  EXPECT_EQ(At(applied.json, "data.updated"), boost::json::value(1));
  EXPECT_EQ(Refusals(applied), "4:price;5:price;6:name;7:;8:sku;9:allow_backorder;");
  const auto updated = Get(token, mug);
  EXPECT_EQ(updated.at("price"), boost::json::value(4.5));
  EXPECT_EQ(updated.at("stock_quantity"), boost::json::value(25));
  EXPECT_EQ(updated.at("category"), boost::json::value("Ware"));
  // The stock set by the import is a count in the ledger.
  const auto moves = server->Call("GET", "/api/v1/inventory/" + mug + "/movements", "", token);
  EXPECT_EQ(At(moves.json, "data.data").as_array().at(0).at("reason"), boost::json::value("count"));
  EXPECT_EQ(At(server->Call("GET", "/api/v1/products?search=Cup", "", token).json, "data.total"),
            boost::json::value(1));
  EXPECT_EQ(At(Get(other, theirs), "name"), boost::json::value("Theirs"));

  // The same file again: the mug is as the file says, the cup now exists.
  const auto again = Import(file, token, "?dry_run=true&stock=set");
  EXPECT_EQ(At(again.json, "data.unchanged"), boost::json::value(2));

  // Without stock=set a file's stock leaves an existing product's alone: an export read back
  // after sales must not give the sold units back.
  const std::string count = "sku,stock_quantity\r\nMUG,99\r\n";
  const auto kept = Import(count, token);
  EXPECT_EQ(At(kept.json, "data.unchanged"), boost::json::value(1)) << kept.body;
  EXPECT_EQ(At(Get(token, mug), "stock_quantity"), boost::json::value(25));
  EXPECT_EQ(At(Import(count, token, "?stock=set").json, "data.updated"), boost::json::value(1));
  EXPECT_EQ(At(Get(token, mug), "stock_quantity"), boost::json::value(99));
  EXPECT_EQ(Import(count, token, "?stock=maybe").status, 400);
}

// Each refused cell says what its column must be in words a merchant reads: never the binder's
// texts (request type names, member types, JSON offsets).
TEST_F(CatalogueImportTest, RefusalsInPlainWords) {
  const std::string token = server->MerchantToken("import-words@example.com", "Import Words");
  struct Case {
    std::string column, cell, reason;
  } cases[] = {
      {"price", "abc", "must be a number"},
      {"price", "-1", "must be more than 0"},
      {"price", "1e400", "must be a number"},
      {"price", "1.234", "must be an amount with at most two decimals"},
      {"price", "10000000000", "must be at most 9999999999.99"},
      {"stock_quantity", "1.5", "must be a whole number"},
      {"stock_quantity", "-2", "must be at least 0"},
      {"weight", "99999999", "must be at most 9999999.999"},
      {"name", std::string(256, 'n'), "must have at most 255 characters"},
      {"sku", "\"A\rB\"", "must be one line, without tabs or other control characters"},
      {"category", "\"Tea\nCakes\"", "must be one line, without tabs or other control characters"},
      {"allow_backorder", "maybe", "must be true or false"},
  };
  for (const auto& c : cases) {
    const std::string other = c.column == "name" ? "sku" : "name";
    const auto r =
        Import(other + "," + c.column + "\r\nX," + c.cell + "\r\n", token, "?dry_run=true");
    ASSERT_EQ(r.status, 200) << c.column << " " << c.cell << ": " << r.body;
    const auto& refused = At(r.json, "data.refused").as_array();
    ASSERT_EQ(refused.size(), 1u) << c.column << " " << c.cell << ": " << r.body;
    EXPECT_EQ(refused.at(0).at("field"), boost::json::value(c.column)) << r.body;
    EXPECT_EQ(refused.at(0).at("reason"), boost::json::value(c.reason)) << c.cell;
  }
}

TEST_F(CatalogueImportTest, FilesThatCannotBeReadAreRefused) {
  const std::string token = server->MerchantToken("import-files@example.com", "Import Files");
  std::string many = "name,price\r\n";
  for (int i = 0; i <= 20000; ++i)
    many += "P" + std::to_string(i) + ",1\r\n";
  struct Case {
    std::string file, query;
  } cases[] = {
      {"name,price\r\n\"open quote,1\r\n", ""},  // malformed
      {"", ""},                                  // no header
      {"title,cost\r\nA,1\r\n", ""},             // neither name nor sku
      {"name,name\r\nA,B\r\n", ""},              // a column twice
      {many, ""},                                // 20,001 rows
      {"name,price\r\nA,1\r\n", "?dry_run=yes"},
  };
  for (const auto& c : cases) {
    const auto r = Import(c.file, token, c.query);
    EXPECT_EQ(r.status, 400) << c.file.substr(0, 40) << c.query << ": " << r.body;
  }
  // The count is of rows besides the header.
  EXPECT_EQ(Str(Import(many, token).json, "error.details"), "more than 20000 rows");
  // Past 10 MiB the file is refused with a message that says so.
  const auto large = Import("name,price\r\n" + std::string(10 << 20, 'x') + ",1\r\n", token);
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(Str(large.json, "error.message"), "File too large") << large.body.substr(0, 200);
  // A form upload is read from its "file" part.
  const std::string form =
      "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.csv\"\r\n"
      "Content-Type: text/csv\r\n\r\nname,price\r\nFrom a form,2\r\n--XYZ--\r\n";
  const auto r = server->Call("POST", "/api/v1/products/import", form, token,
                              {{"Content-Type", "multipart/form-data; boundary=XYZ"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(At(r.json, "data.created"), boost::json::value(1));
  EXPECT_EQ(At(server->Call("GET", "/api/v1/products?search=form", "", token).json, "data.total"),
            boost::json::value(1));
}

}  // namespace
