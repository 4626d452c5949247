// Invoices and credit notes: issued in the payment's own transaction, numbered without gaps per
// store, corrected by credit notes, and never changed once issued.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tests/support/api.hpp"
#include "tests/support/process.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::CommandOutput;
using testing_support::Str;

// The tests share one server and two stores, so invoice numbers run on from test to test. The
// first test expects its store's series to begin at 1 and relies on GoogleTest running tests in
// the order they are declared; a test that pays an order of either store must come after it.
class InvoicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ApiServer();
    token = server->MerchantToken("invoices@example.com", "Invoice Shop");
    other = server->MerchantToken("other-invoices@example.com", "Other Invoice Shop");
    // One product per store serves the whole suite. Its stock of 100000 is far more than the
    // orders of two units use up.
    product = Product(token);
    other_product = Product(other);
  }
  static void TearDownTestSuite() { delete server; }

  static ApiServer::Reply Call(const std::string& m, const std::string& p,
                               const std::string& b = "", const std::string& as = token) {
    return server->Call(m, p, b, as);
  }
  // The name mixes scripts so that the invoice line can be checked for keeping it unchanged.
  static std::string Product(const std::string& as) {
    const auto r = Call("POST", "/api/v1/products",
                        R"({"name":"Łódź Ünïcode 茶","price":10,"stock_quantity":100000})", as);
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.json, "data.id");
  }
  // A fresh order of two units at 12.50 less 1.00, with 10% tax.
  static std::string Order(const std::string& as = token) {
    // Any token but the first store's gets the second store's product, so a third store would need
    // its own case here.
    const std::string p = as == token ? product : other_product;
    // The discount comes off the line, not off each unit: 2 x 12.5 - 1 = 24, the tax is 2.4 and
    // the total 26.4. The refund test checks these figures.
    const auto r = Call("POST", "/api/v1/orders",
                        R"({"customer_name":"Zoë Buyer","customer_email":"zoe@example.com",)"
                        R"("tax_rate":10,"items":[{"product_id":")" +
                            p + R"(","quantity":2,"unit_price":12.5,"discount":1}]})",
                        as);
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.json, "data.id");
  }
  // The status is left to the caller, since one test expects this request to fail with 500.
  static ApiServer::Reply Pay(const std::string& order, const std::string& status,
                              const std::string& as = token) {
    return Call("PATCH", "/api/v1/orders/" + order + "/payment", R"({"status":")" + status + "\"}",
                as);
  }
  // Also returns unchecked, because several tests expect a 404 here.
  static ApiServer::Reply InvoiceOf(const std::string& order, const std::string& as = token) {
    return Call("GET", "/api/v1/orders/" + order + "/invoice", "", as);
  }
  // The numbers of the store's documents of one kind, in issue order.
  static std::vector<std::string> Numbers(const std::string& kind, const std::string& as = token) {
    std::vector<std::string> out;
    // Pages hold 100, the largest size the endpoint takes. A short page ends the loop; a store
    // with exactly 100 documents costs one more request, which comes back empty.
    for (int page = 1;; ++page) {
      const auto r = Call(
          "GET", "/api/v1/invoices?page_size=100&kind=" + kind + "&page=" + std::to_string(page),
          "", as);
      EXPECT_EQ(r.status, 200) << r.body;
      const auto& data = At(r.json, "data.data").as_array();
      for (const auto& d : data)
        out.emplace_back(d.at("number").as_string());
      if (data.size() < 100)
        break;
    }
    // Numbers are padded to a fixed width, so within one year text order is number order, and the
    // result does not depend on how the endpoint sorts its list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Cuts the year out of the first listed number, so the test needs no clock of its own:
  // "INV-2031-000007" gives "2031". The store must already have an invoice, and no credit note may
  // come first, because the shorter "CN-" prefix would shift the cut by one.
  static std::string Year() {
    const auto r = Call("GET", "/api/v1/invoices?page_size=1");
    return std::string(r.json.at("data").at("data").at(0).at("number").as_string()).substr(4, 4);
  }

  static inline ApiServer* server = nullptr;
  static inline std::string token, other, product, other_product;
};

// Builds the expected text of a number: "INV", "2031" and 7 give "INV-2031-000007". The result is
// 15 characters, well inside the buffer.
std::string Numbered(const std::string& prefix, const std::string& year, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%s-%06d", prefix.c_str(), year.c_str(), n);
  return buf;
}

// Concurrent payments draw one number each, in one series without gaps; a payment that fails
// after drawing its number gives it back; another store's series is its own.
TEST_F(InvoicesTest, NumbersAreConsecutivePerStoreUnderConcurrencyAndRollback) {
  constexpr int kOrders = 50;
  // The orders are made one by one beforehand, so that the payments alone compete for numbers.
  std::vector<std::string> orders;
  orders.reserve(kOrders);
  for (int i = 0; i < kOrders; ++i)
    orders.push_back(Order());
  std::vector<std::future<int>> paid;
  paid.reserve(orders.size());
  for (const auto& id : orders)
    paid.push_back(std::async(std::launch::async, [id] { return Pay(id, "PAID").status; }));
  // Waiting for every payment here also means that the year and the list below are read after the
  // last number was drawn.
  for (auto& p : paid)
    EXPECT_EQ(p.get(), 200);
  const std::string year = Year();
  std::vector<std::string> want;
  // Comparing the whole list with 1 to 50 catches a gap, a duplicate and an extra document at
  // once.
  for (int n = 1; n <= kOrders; ++n)
    want.push_back(Numbered("INV", year, n));
  EXPECT_EQ(Numbers("invoice"), want);

  // The order's update fails after the invoice has drawn its number: nothing of it stays.
  const std::string doomed = Order();
  // The function stays in the database after the test, as only its trigger is dropped. Creating it
  // again under this name on the same server would fail.
  server->Database().Query(R"sql(
      CREATE FUNCTION refuse_update() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN
        RAISE EXCEPTION 'refused for the test';
      END $$)sql");
  // The WHEN clause limits the failure to this one order. Its id is joined into the text because
  // PostgreSQL takes no bind parameters in CREATE TRIGGER.
  server->Database().Query(
      "CREATE TRIGGER refuse_doomed BEFORE UPDATE ON orders FOR EACH ROW "
      "WHEN (OLD.id = '" +
      doomed + "') EXECUTE FUNCTION refuse_update()");
  EXPECT_EQ(Pay(doomed, "PAID").status, 500);
  EXPECT_EQ(InvoiceOf(doomed).status, 404);
  server->Database().Query("DROP TRIGGER refuse_doomed ON orders");
  const std::string next = Order();
  ASSERT_EQ(Pay(next, "PAID").status, 200);
  // The failed payment must leave no trace in the series: the next number is 51, where a lost draw
  // would make it 52.
  EXPECT_EQ(Str(InvoiceOf(next).json, "data.number"), Numbered("INV", year, kOrders + 1));

  const std::string theirs = Order(other);
  ASSERT_EQ(Pay(theirs, "PAID", other).status, 200);
  // The first store is at 51 by now, yet this one starts at 1.
  EXPECT_EQ(Str(InvoiceOf(theirs, other).json, "data.number"), Numbered("INV", year, 1));
  // Another store's documents are not found.
  EXPECT_EQ(InvoiceOf(theirs).status, 404);
  // The same id is read with both tokens, so the 404 for the first store comes from ownership and
  // not from a wrong id.
  const std::string their_invoice = Str(InvoiceOf(theirs, other).json, "data.id");
  EXPECT_EQ(Call("GET", "/api/v1/invoices/" + their_invoice).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/invoices/" + their_invoice, "", other).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/invoices/not-a-uuid").status, 404);
}

// The invoice freezes the order as paid; a refund or a cancellation issues the credit note that
// negates it in full, once.
TEST_F(InvoicesTest, RefundAndCancellationIssueACreditNoteOnce) {
  const std::string refunded = Order();
  ASSERT_EQ(Pay(refunded, "PAID").status, 200);
  const auto issued = InvoiceOf(refunded);
  ASSERT_EQ(issued.status, 200) << issued.body;
  // Refers into the reply saved before the refund, so it keeps the figures as issued for the
  // comparison with the credit note.
  const auto& inv = issued.json.at("data");
  EXPECT_EQ(Str(issued.json, "data.kind"), "invoice");
  EXPECT_EQ(Str(issued.json, "data.status"), "issued");
  EXPECT_EQ(Str(issued.json, "data.seller.name"), "Invoice Shop");
  EXPECT_EQ(Str(issued.json, "data.buyer.name"), "Zoë Buyer");
  EXPECT_EQ(Str(issued.json, "data.currency"), "NGN");
  const auto& line = inv.at("lines").at(0);
  EXPECT_EQ(line.at("name"), boost::json::value("Łódź Ünïcode 茶"));
  EXPECT_EQ(line.at("quantity"), boost::json::value(2));
  // Boost.JSON does not treat an integer and a double as equal, so the total has to arrive as the
  // whole number 24.
  EXPECT_EQ(line.at("total"), boost::json::parse("24"));
  EXPECT_EQ(At(issued.json, "data.subtotal"), boost::json::parse("24"));
  EXPECT_EQ(At(issued.json, "data.tax"), boost::json::parse("2.4"));
  EXPECT_EQ(At(issued.json, "data.total"), boost::json::parse("26.4"));

  // A repeated PAID issues nothing new.
  EXPECT_EQ(Pay(refunded, "PAID").status, 200);
  // The same id shows that the first invoice still stands and was not replaced by a new one.
  EXPECT_EQ(Str(InvoiceOf(refunded).json, "data.id"), Str(issued.json, "data.id"));

  ASSERT_EQ(Pay(refunded, "REFUNDED").status, 200);
  // The order keeps pointing at its invoice, now marked as credited; the credit note has to be
  // looked up through the list.
  EXPECT_EQ(Str(InvoiceOf(refunded).json, "data.status"), "credited");
  const auto notes = Call("GET", "/api/v1/invoices?kind=credit_note&order_id=" + refunded);
  // In a list reply, data.total is the number of matching documents, not an amount of money.
  ASSERT_EQ(At(notes.json, "data.total"), boost::json::value(1))
      << notes.body << server->Process().Stdout();
  const auto& note = notes.json.at("data").at("data").at(0);
  EXPECT_EQ(note.at("corrects_id"), inv.at("id"));
  EXPECT_EQ(std::string(note.at("number").as_string()).substr(0, 3), "CN-");
  // Exact comparison of doubles works here because negating one loses nothing: 26.4 must come back
  // as -26.4.
  for (const char* amount : {"subtotal", "tax", "total"}) {
    EXPECT_EQ(note.at(amount).to_number<double>(), -inv.at(amount).to_number<double>()) << amount;
  }
  EXPECT_EQ(note.at("lines").at(0).at("quantity"), boost::json::value(-2));
  EXPECT_EQ(note.at("lines").at(0).at("total"), boost::json::parse("-24"));
  // The log is waited for, since the reply may reach the test before the line does.
  ASSERT_TRUE(server->Process().WaitForStdout("Invoice " + Str(issued.json, "data.number") +
                                              " voided: Order refunded"));

  // Cancelling a paid order credits its invoice; cancelling an unpaid one issues nothing.
  const std::string cancelled = Order();
  ASSERT_EQ(Pay(cancelled, "PAID").status, 200);
  // Cancels through DELETE, a different route from the payment change used for the refund above.
  ASSERT_EQ(Call("DELETE", "/api/v1/orders/" + cancelled).status, 200);
  EXPECT_EQ(Str(InvoiceOf(cancelled).json, "data.status"), "credited");
  const auto cancelled_notes =
      Call("GET", "/api/v1/invoices?kind=credit_note&order_id=" + cancelled);
  EXPECT_EQ(At(cancelled_notes.json, "data.total"), boost::json::value(1));
  const std::string unpaid = Order();
  ASSERT_EQ(Call("DELETE", "/api/v1/orders/" + unpaid).status, 200);
  // With no kind in the query, this rules out an invoice as well as a credit note.
  EXPECT_EQ(At(Call("GET", "/api/v1/invoices?order_id=" + unpaid).json, "data.total"),
            boost::json::value(0));
}

// An issued document is kept by the database itself: no statement changes or removes it.
TEST_F(InvoicesTest, TheDatabaseRefusesToChangeAnIssuedDocument) {
  const std::string order = Order();
  ASSERT_EQ(Pay(order, "PAID").status, 200);
  const std::string id = Str(InvoiceOf(order).json, "data.id");
  auto& db = server->Database();
  // The second statement joins the status change a refund makes to a changed total, so an allowed
  // change cannot carry a forbidden one along. TRUNCATE is tried separately because PostgreSQL
  // does not fire row-level triggers for it.
  for (const std::string& sql : {
           "UPDATE invoices SET total = 0 WHERE id = '" + id + "'",
           "UPDATE invoices SET status = 'credited', total = 0 WHERE id = '" + id + "'",
           "DELETE FROM invoices WHERE id = '" + id + "'",
           std::string("TRUNCATE invoices CASCADE"),
       }) {
    EXPECT_THROW(db.Query(sql), std::runtime_error) << sql;
  }
  // Read after all four attempts, to show that none of them took effect.
  EXPECT_EQ(Str(InvoiceOf(order).json, "data.status"), "issued");
}

// Issuing on request: a paid order without an invoice gets one (201), an order that has one gets
// it back (200), an unpaid order has none to issue (409).
TEST_F(InvoicesTest, IssuingOnRequest) {
  const std::string unpaid = Order();
  const auto refused = Call("POST", "/api/v1/orders/" + unpaid + "/invoice");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(Str(refused.json, "error.message"), "Order is not paid");

  // An order paid before invoices were stored: its invoice id names nothing.
  const std::string earlier = Order();
  // Writing the columns directly marks the order as paid without running the payment route, so no
  // invoice is made and the random id matches no document.
  server->Database().Query(
      "UPDATE orders SET payment_status = 'PAID', invoice_id = gen_random_uuid() WHERE id = $1",
      pg::Args(earlier));
  EXPECT_EQ(InvoiceOf(earlier).status, 404);
  const auto made = Call("POST", "/api/v1/orders/" + earlier + "/invoice");
  ASSERT_EQ(made.status, 201) << made.body;
  // The id that named nothing has been replaced by that of the new invoice.
  EXPECT_EQ(Str(Call("GET", "/api/v1/orders/" + earlier).json, "data.invoice_id"),
            Str(made.json, "data.id"));
  const auto again = Call("POST", "/api/v1/orders/" + earlier + "/invoice");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Str(again.json, "data.id"), Str(made.json, "data.id"));
  // The invoice exists by now, and still the other store gets 404 rather than the document.
  EXPECT_EQ(Call("POST", "/api/v1/orders/" + earlier + "/invoice", "", other).status, 404);

  // An unknown kind, a thirteenth month, an id that is no UUID and a page size above 100 are
  // refused rather than ignored.
  for (const char* query : {"?kind=draft", "?from=2026-13-01", "?order_id=x", "?page_size=101"}) {
    EXPECT_EQ(Call("GET", std::string("/api/v1/invoices") + query).status, 400) << query;
  }
}

// Mailing a document needs mail set up: this server has no outbox, and says so.
TEST_F(InvoicesTest, MailingWithoutMailSetUpIsUnavailable) {
  const std::string order = Order();
  ASSERT_EQ(Pay(order, "PAID").status, 200);
  const std::string id = Str(InvoiceOf(order).json, "data.id");
  // The invoice is issued and the address well formed, which leaves the missing mail setup as the
  // reason for the refusal.
  const auto r = Call("POST", "/api/v1/invoices/" + id + "/send", R"({"to":"a@example.com"})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Str(r.json, "error.code"), "unavailable");
  EXPECT_EQ(Str(r.json, "error.message"), "Mail is not configured on this server");
}

// The PDF is a real one: a parser reads back the number, every line's name in its own script,
// and the totals to the cent; a long order runs over several pages; the bytes never change.
TEST_F(InvoicesTest, ThePdfHoldsTheDocumentInAnyScriptOverSeveralPages) {
  const std::string names[] = {"Čaj Ğüzel Straße Ñandú", "Ελληνικό τσάι", "Русский чай"};
  std::string lines;
  for (int i = 0; i < 100; ++i) {
    const std::string name = i < 3 ? names[i] : "Line " + std::to_string(i);
    // The product is created without stock; allow_backorder lets the order take three of it
    // anyway.
    const auto made = Call("POST", "/api/v1/products",
                           R"({"name":")" + name + R"(","sku":"SKU-)" + std::to_string(i) +
                               R"(","price":1,"allow_backorder":true})");
    ASSERT_EQ(made.status, 201) << made.body;
    // A line comes to 3 x 1234.56 - 0.5 = 3703.18, the figure searched for in the PDF text below.
    lines += std::string(i ? "," : "") + R"({"product_id":")" + Str(made.json, "data.id") +
             R"(","quantity":3,"unit_price":1234.56,"discount":0.5})";
  }
  const auto order =
      Call("POST", "/api/v1/orders",
           R"({"customer_name":"Şule Müşteri","tax_rate":7.5,"items":[)" + lines + "]}");
  ASSERT_EQ(order.status, 201) << order.body;
  const std::string id = Str(order.json, "data.id");
  ASSERT_EQ(Pay(id, "PAID").status, 200);
  const auto invoice = InvoiceOf(id);
  const std::string number = Str(invoice.json, "data.number");

  const std::string path = "/api/v1/invoices/" + Str(invoice.json, "data.id") + "/pdf";
  const auto pdf = Call("GET", path);
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_NE(pdf.head.find("Content-Type: application/pdf"), std::string::npos) << pdf.head;
  // The file name is the document's number, and inline asks the browser to show the file instead
  // of saving it.
  EXPECT_NE(pdf.head.find("Content-Disposition: inline; filename=\"" + number + ".pdf\""),
            std::string::npos)
      << pdf.head;
  // rfind with position 0 looks at the very start and nowhere else, which makes this a prefix
  // test.
  EXPECT_EQ(pdf.body.rfind("%PDF-", 0), 0u);
  EXPECT_EQ(Call("GET", path).body, pdf.body);  // rendered again, byte for byte the same
  EXPECT_EQ(Call("GET", path, "", other).status, 404);

  const std::string dir = testing_support::MakeTempDir();
  testing_support::WriteFile(dir + "/invoice.pdf", pdf.body);
  // The final "-" makes pdftotext write to standard output. The Poppler tools pdftotext and
  // pdfinfo must be installed for this test.
  const std::string text = CommandOutput("pdftotext -layout " + dir + "/invoice.pdf -");
  for (const std::string& want :
       {number, std::string("INVOICE"), std::string("Şule Müşteri"), names[0], names[1], names[2],
        std::string("Line 99"), std::string("SKU-99"), std::string("3703.18"),
        Str(invoice.json, "data.issue_date")}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  // A hundred such lines make 370318.00, tax at 7.5% is 27773.85 and the total 398091.85. The
  // search needs the digits in one run, so the PDF may not put thousands separators into them.
  for (const char* amount : {"subtotal", "tax", "total"}) {
    char cents[64];
    std::snprintf(cents, sizeof cents, "%.2f",
                  At(invoice.json, std::string("data.") + amount).to_number<double>());
    EXPECT_NE(text.find(cents), std::string::npos) << amount << " " << cents;
  }
  const std::string info = CommandOutput("pdfinfo " + dir + "/invoice.pdf");
  const size_t pages = info.find("Pages:");
  ASSERT_NE(pages, std::string::npos) << info;
  // Skips the six characters of "Pages:"; atoi then passes over the blanks before the count.
  EXPECT_GE(std::atoi(info.c_str() + pages + 6), 3) << info;

  // The credit note names itself and the invoice it corrects.
  ASSERT_EQ(Pay(id, "REFUNDED").status, 200);
  const auto notes = Call("GET", "/api/v1/invoices?kind=credit_note&order_id=" + id);
  // The id is taken from the list, because the order's invoice route goes on returning the invoice
  // itself.
  const std::string note_id(notes.json.at("data").at("data").at(0).at("id").as_string());
  testing_support::WriteFile(dir + "/note.pdf",
                             Call("GET", "/api/v1/invoices/" + note_id + "/pdf").body);
  const std::string note = CommandOutput("pdftotext -layout " + dir + "/note.pdf -");
  EXPECT_NE(note.find("CREDIT NOTE"), std::string::npos) << note;
  EXPECT_NE(note.find("Corrects invoice " + number), std::string::npos) << note;
  std::filesystem::remove_all(dir);
}

}  // namespace
